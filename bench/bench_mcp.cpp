// The MCP server's per-call costs: checking a call's arguments against a
// tool's schema, a plugin's pattern at its worst, and the JSON reader of our
// own beside nlohmann's parser, which it replaced, on the same texts.
#include "ks_core/mcp/schema.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/protocol.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using ks_sdk::Json;

// Ten properties of the kinds tools declare, three of them required.
Json ten_property_schema() {
  Json properties = Json::object();
  properties["url"] = {{"type", "string"}, {"description", "d"}, {"minLength", 1}, {"maxLength", 2048}};
  properties["name"] = {{"type", "string"}, {"description", "d"}, {"pattern", "^[a-z][a-z0-9_-]{0,63}$"}};
  properties["count"] = {{"type", "integer"}, {"description", "d"}, {"minimum", 0}, {"maximum", 1000}};
  properties["ratio"] = {{"type", "number"}, {"description", "d"}, {"exclusiveMinimum", 0}};
  properties["deep"] = {{"type", "boolean"}, {"description", "d"}};
  properties["kind"] = {{"type", "string"}, {"description", "d"}, {"enum", {"page", "album", "user"}}};
  properties["tags"] = {{"type", "array"}, {"description", "d"}, {"items", {{"type", "string"}}}, {"maxItems", 20}};
  properties["headers"] = {{"type", "object"},
                           {"description", "d"},
                           {"additionalProperties", {{"type", "string"}}}};
  properties["page"] = {{"type", Json::array({"integer", "null"})}, {"description", "d"}};
  properties["note"] = {{"type", "string"}, {"description", "d"}};
  return {{"type", "object"},
          {"properties", properties},
          {"required", {"url", "name", "count"}},
          {"additionalProperties", false}};
}

Json typical_arguments() {
  return {{"url", "https://example.com/gallery/12345"}, {"name", "cats_2026"}, {"count", 40}, {"ratio", 0.5},
          {"deep", true}, {"kind", "album"}, {"tags", {"cats", "été"}}, {"headers", {{"Referer", "https://x/"}}},
          {"page", nullptr}};
}

void BM_ValidateTypicalArguments(benchmark::State& state) {
  const ks_core::mcp::SchemaValidator validator(ten_property_schema());
  const Json arguments = typical_arguments();
  if (!validator.errors(arguments).empty()) state.SkipWithError("the typical arguments do not pass");
  for (auto _ : state) benchmark::DoNotOptimize(validator.errors(arguments));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateTypicalArguments);

// Nested quantifiers over a text that almost matches: backtracking without
// end, were it not for the match limit.
void BM_WorstCasePattern(benchmark::State& state) {
  const ks_core::mcp::SchemaValidator validator(Json{{"type", "string"}, {"pattern", "^(a+)+$"}});
  const Json text = std::string(static_cast<std::size_t>(state.range(0)), 'a') + "!";
  if (validator.errors(text).empty()) state.SkipWithError("the pattern matched");
  for (auto _ : state) benchmark::DoNotOptimize(validator.errors(text));
}
BENCHMARK(BM_WorstCasePattern)->Arg(30)->Arg(10000)->Unit(benchmark::kMillisecond);

Json small_frame() {
  return Json{{"class", "state"},
              {"records",
               {{{"kind", "item"}, {"key", "https://example.com/a/1"}, {"url", "https://example.com/file/1.jpg"},
                 {"path", "album/1.jpg"}, {"size", 123456}, {"title", "Ein Bild – été"}}}}};
}

// About 4 MiB of many small records, the shape of a big body.
std::string large_body() {
  Json records = Json::array();
  std::string text;
  for (int n = 0; text.size() < 4u * 1024 * 1024; ++n) {
    records.push_back({{"kind", "item"}, {"key", "https://example.com/a/" + std::to_string(n)},
                       {"title", "Ein Bild – été \\u00e9"}, {"size", n}});
    if (n % 1000 == 0) text = ks_sdk::write_json(records);
  }
  return ks_sdk::write_json(records);
}

// Arg 0: our reader; arg 1: nlohmann's parser with the same depth of trust.
void read_with(benchmark::State& state, const std::string& text) {
  const bool ours = state.range(0) == 0;
  for (auto _ : state) {
    if (ours) benchmark::DoNotOptimize(ks_sdk::read_json(text));
    else benchmark::DoNotOptimize(Json::parse(text));
  }
  state.SetLabel(ours ? "read_json" : "nlohmann");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ReadSmallFrame(benchmark::State& state) {
  static const std::string text = ks_sdk::write_json(small_frame());
  read_with(state, text);
}
BENCHMARK(BM_ReadSmallFrame)->Arg(0)->Arg(1)->Arg(0)->Arg(1);

void BM_ReadLargeBody(benchmark::State& state) {
  static const std::string text = large_body();
  read_with(state, text);
}
BENCHMARK(BM_ReadLargeBody)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
