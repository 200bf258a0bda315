// Rendering journal keys at the API boundary and reading plugin manifests,
// the two paths of the manifest module that run often.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ks_core/api/shapes/strings.hpp"
#include "ks_sdk/manifest.hpp"

namespace fs = std::filesystem;

// A key the plugin lacks, asked in a regional locale: walks uk-UA, uk, en
// through the plugin's tables and the SDK's before the core's.
static void render_core_key_in_regional_locale(benchmark::State& state) {
  ks_sdk::Manifest plugin{.id = "p", .version = "1", .protocol = 1, .entry = "w.py", .directory = "/p/p"};
  plugin.i18n = ks_sdk::i18n::read_tables(ks_sdk::read_json(R"({"en": {"plugin.name": "P"}, "uk": {"x": "y"}})"));
  const ks_sdk::Json params = {{"seconds", 300}};
  for (auto _ : state)
    benchmark::DoNotOptimize(ks_core::api::render(&plugin, "run.worker_silent", params, "uk-UA"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(render_core_key_in_regional_locale);

static void render_sdk_key_with_parameters(benchmark::State& state) {
  const ks_sdk::Json params = {{"written", 10}, {"expected", 20}};
  for (auto _ : state)
    benchmark::DoNotOptimize(ks_core::api::render(nullptr, "download.body_truncated", params, "ja"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(render_sdk_key_with_parameters);

// One plugin folder read and validated, as the registry does for each plugin.
static void load_one_manifest(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("ks-bench-words-" + std::to_string(::getpid()));
  fs::create_directories(root / "gallery");
  std::ofstream(root / "gallery" / "plugin.json") << R"({
    "id": "gallery", "version": "1.0", "protocol": 1, "entry": "worker.py", "addresses": ["*"],
    "name": "plugin.name", "hosts": [{"mask": "*.example.org", "connections": 2}],
    "settings_schema": [{"id": "s", "label": "S", "fields": [
      {"id": "size", "type": "choice", "label": "L", "measures": "picture.width",
       "options": [{"value": "best"}, {"value": 1080, "worth": 1080}]},
      {"id": "name", "type": "string", "label": "N", "pattern": "^[a-z]+$"}]}, {"use": "sdk:transfer"}],
    "i18n": {"en": {"plugin.name": "Gallery"}, "de": {"plugin.name": "Galerie"}}})";
  for (auto _ : state) benchmark::DoNotOptimize(ks_sdk::load_manifest(root / "gallery"));
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(root);
}
BENCHMARK(load_one_manifest);
