// The MCP server's per-call costs: checking a call's arguments against a
// tool's schema, a plugin's pattern at its worst, the JSON reader of our own
// beside nlohmann's parser, which it replaced, on the same texts, and one call
// through the tool-call wrapper beside its handler alone.
#include "ks_core/mcp/schema.hpp"
#include "ks_core/mcp/wrapper.hpp"
#include "ks_core/storage/core_db.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/protocol.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <unistd.h>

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

// ---- the wrapper ------------------------------------------------------------------------

namespace tools = ks_sdk::tools;
namespace asio = boost::asio;

tools::ToolResult small_result() { return tools::ToolResult(Json{{"pong", true}, {"n", 40}, {"title", "été"}}); }

// A core tool of the ten-property schema, a real core.db under the state and
// the journal, and the handler that answers at once.
struct Wrapped {
  std::filesystem::path folder;
  std::unique_ptr<ks_core::storage::Connection> db;
  ks_core::events::Broadcaster hub{0};
  std::shared_ptr<ks_core::mcp::ToolCaller> caller;
  asio::io_context io;

  Wrapped() {
    char pattern[] = "/tmp/ks-bench-wrapper-XXXXXX";
    folder = mkdtemp(pattern);
    db = std::make_unique<ks_core::storage::Connection>(ks_core::storage::core_db::open_core_db(folder));
    const tools::Hints hints{true, false, true, false};
    std::vector<ks_core::mcp::CoreTool> own;
    own.push_back({tools::ToolDeclaration("find", "Finds.", ten_property_schema(), hints,
                                          Json::array({"agent", "ui"})),
                   [](Json) -> asio::awaitable<tools::ToolResult> { co_return small_result(); }});
    auto registry = std::make_shared<ks_core::mcp::ToolRegistry>(
        std::move(own), [] { return std::make_shared<const std::vector<ks_core::plugins::InstalledPlugin>>(); },
        [](const ks_sdk::Manifest&) -> asio::awaitable<Json> { co_return Json::object(); });
    ks_core::mcp::ToolCallerParts parts;
    parts.registry = registry;
    parts.state = std::make_shared<ks_core::agent::AgentState>(*db, hub);
    parts.activity = std::make_shared<ks_core::agent::AgentActivity>(*db, hub);
    parts.db = db.get();
    parts.browser_available = [] { return false; };
    parts.locale = [] { return std::string("en"); };
    caller = std::make_shared<ks_core::mcp::ToolCaller>(std::move(parts));
  }
  ~Wrapped() {
    db.reset();
    std::filesystem::remove_all(folder);
  }
};

// Arg 0: the handler alone; 1: through the wrapper for the interface (no
// bookkeeping); 2: for the agent (stop switch read, caller noted, a row of
// activity written to core.db).
void BM_WrapperCallToACoreTool(benchmark::State& state) {
  static Wrapped wrapped;
  const Json arguments = typical_arguments();
  const int kind = static_cast<int>(state.range(0));
  ks_core::agent::CallOptions options;
  options.audience = kind == 2 ? "agent" : "ui";
  for (auto _ : state) {
    if (kind == 0) {
      benchmark::DoNotOptimize(small_result().to_dict());
      benchmark::DoNotOptimize(ks_sdk::write_json(small_result().result()));
      continue;
    }
    asio::co_spawn(
        wrapped.io,
        [&]() -> asio::awaitable<void> {
          auto calling = wrapped.caller->call(std::string("find"), arguments, options);
          benchmark::DoNotOptimize(co_await std::move(calling));
        },
        asio::detached);
    wrapped.io.restart();
    wrapped.io.run();
  }
  state.SetLabel(kind == 0 ? "handler" : kind == 1 ? "wrapper, ui" : "wrapper, agent");
}
BENCHMARK(BM_WrapperCallToACoreTool)->Arg(0)->Arg(1)->Arg(2)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
