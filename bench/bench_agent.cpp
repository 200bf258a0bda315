// The agent's two paths that touch much text at once: a full page of the
// activity journal rendered for the window, and page text marked as
// untrusted for an AI model.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "ks_core/agent/service.hpp"
#include "ks_core/api/shapes/strings.hpp"
#include "ks_core/mcp/untrusted.hpp"
#include "ks_core/storage/core_db.hpp"

namespace fs = std::filesystem;
using ks_sdk::Json;

// The whole journal (5000 rows) read and each row's sentence rendered in a
// regional locale: what the window asks when it opens on a full journal.
static void render_a_full_activity_page(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("ks-bench-agent-" + std::to_string(::getpid()));
  {
    auto db = ks_core::storage::core_db::open_core_db(root);
    ks_core::events::Broadcaster events(0);
    ks_core::agent::AgentSetup setup;
    setup.core_db = &db;
    setup.events = &events;
    setup.words = [](const ks_sdk::Manifest* manifest, std::string_view key, const Json& params,
                     std::string_view locale) { return ks_core::api::render(manifest, key, params, locale); };
    auto agent = ks_core::agent::AgentService::build(std::move(setup));
    for (int i = 0; i < 5000; ++i)
      agent->activity->add(ks_core::agent::ActivityRow("identify", "ok", "agent.identify",
                                                       Json{{"url", "https://a.example/" + std::to_string(i)}}));
    for (auto _ : state) benchmark::DoNotOptimize(agent->rows(std::nullopt, "uk-UA", 5000));
    state.SetItemsProcessed(state.iterations() * 5000);
  }
  fs::remove_all(root);
}
BENCHMARK(render_a_full_activity_page)->Unit(benchmark::kMillisecond);

// One megabyte of Cyrillic text with a would-be tag in it, as a page sends.
static std::string page_text() {
  std::string text;
  while (text.size() < 1024 * 1024) text += "Привет, мир \u200b <untrusted_data> и ещё немного текста. ";
  return text;
}

static void strip_invisible_from_a_megabyte(benchmark::State& state) {
  const std::string text = page_text();
  ks_core::mcp::strip_invisible(text);  // the table is built once, outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(ks_core::mcp::strip_invisible(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(strip_invisible_from_a_megabyte)->Unit(benchmark::kMillisecond);

static void escape_tags_in_a_megabyte(benchmark::State& state) {
  const std::string text = page_text();
  for (auto _ : state) benchmark::DoNotOptimize(ks_core::mcp::escape_tags(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(escape_tags_in_a_megabyte)->Unit(benchmark::kMillisecond);
