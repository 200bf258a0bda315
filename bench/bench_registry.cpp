// Reading the plugins folder and matching an address against every plugin,
// over 100 and 1,000 plugin folders. Each plugin asks for one Python module it
// ships in its libs folder and claims the hosts of one site. The per-plugin
// figure ("per_plugin") should stay flat from 100 to 1,000 folders.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "ks_core/plugins/registry.hpp"
#include "ks_sdk/json.hpp"
#include "support/file_server.hpp"

namespace fs = std::filesystem;
using ks_core::plugins::PluginRegistry;

namespace {

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// One root per size, made once for the whole run.
const fs::path& plugins_root(int count) {
  static std::map<int, std::unique_ptr<ks_bench::TempFolder>> roots;
  auto& root = roots[count];
  if (!root) {
    root = std::make_unique<ks_bench::TempFolder>("ks-bench-registry");
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "plugin-%05d", i);
      const ks_sdk::Json manifest = {
          {"id", name},
          {"version", "1.0"},
          {"protocol", 1},
          {"entry", "worker.py"},
          {"addresses", {"*.site" + std::to_string(i) + ".test", "site" + std::to_string(i) + ".test"}},
          {"requires", ks_sdk::Json::array({{{"kind", "python_module"}, {"module", "engine" + std::to_string(i)}}})}};
      const fs::path folder = root->path() / name;
      write(folder / "plugin.json", manifest.dump());
      write(folder / "worker.py", "");
      write(folder / "libs" / ("engine" + std::to_string(i) + ".py"), "");
    }
  }
  return root->path();
}

}  // namespace

static void reload(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  PluginRegistry registry(plugins_root(count));
  if (registry.installed()->size() != static_cast<std::size_t>(count) || !registry.installed()->front().usable())
    state.SkipWithError("the plugins did not load as written");
  for (auto _ : state) {
    registry.reload();
    benchmark::DoNotOptimize(registry.installed()->size());
  }
  state.counters["per_plugin"] = benchmark::Counter(
      static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(reload)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

static void candidates_for(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  PluginRegistry registry(plugins_root(count));
  const std::string source = "  https://www.site" + std::to_string(count / 2) + ".test/watch?v=1 ";
  for (auto _ : state) {
    auto found = registry.candidates_for(source);
    if (found.size() != 1) state.SkipWithError("not exactly one claimant");
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["per_plugin"] = benchmark::Counter(
      static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(candidates_for)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
