// The engine store on the main road: the lease and release every worker
// spawn takes (with two copies in use, and for a plugin without engines),
// and the settle of 50 plugins with two copies each that start-up runs.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ks_core/engines/store.hpp"
#include "ks_sdk/json.hpp"

namespace {

namespace fs = std::filesystem;
using ks_core::engines::ActiveCopy;
using ks_core::engines::DiskEngineStore;
using ks_core::engines::PluginState;
using ks_sdk::Json;

struct Install {
  fs::path root;
  Install() {
    std::string pattern = (fs::temp_directory_path() / "bench-engines-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
  }
  ~Install() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A plugin declaring two packages, each with a copy newer than its floor,
// and a few leftovers in its engines folder.
ks_sdk::Manifest plugin(const Install& install, DiskEngineStore& store, const std::string& id) {
  const fs::path directory = install.root / "plugins" / id;
  write(directory / "libs.txt", "alpha==1.0\nbeta==2.0\n");
  Json raw = {{"id", id}, {"addresses", {"*"}}, {"version", "1.0"}, {"protocol", 1}, {"entry", "worker.py"},
              {"engine_updates", {{{"package", "alpha"}, {"channel", "stable"}}, {{"package", "beta"}, {"channel", "stable"}}}}};
  PluginState state;
  state.floor.set("alpha", "1.0");
  state.floor.set("beta", "2.0");
  state.active.set("alpha", ActiveCopy{"1.1", "0000000a", "x", "", ""});
  state.active.set("beta", ActiveCopy{"2.1", "0000000b", "x", "", ""});
  store.write(id, state);
  for (const char* folder : {"0000000a", "0000000b"}) write(store.plugin_dir(id) / folder / "engine.zip", "zip");
  for (int i = 0; i < 20; ++i) write(store.plugin_dir(id) / ("notes-" + std::to_string(i) + ".txt"), "n");
  return ks_sdk::parse_manifest(raw, directory);
}

void BM_LeaseAndRelease(benchmark::State& state) {
  Install install;
  DiskEngineStore store(install.root / "engines");
  const auto manifest = plugin(install, store, "p");
  const auto worker = ks_core::plugins::WorkerPlugin::of(manifest);
  for (auto _ : state) {
    auto lease = store.lease(worker);
    benchmark::DoNotOptimize(lease.env);
    lease.release();
  }
}
BENCHMARK(BM_LeaseAndRelease);

void BM_LeaseWithoutEngines(benchmark::State& state) {
  Install install;
  DiskEngineStore store(install.root / "engines");
  const ks_core::plugins::WorkerPlugin worker{"p", "/nowhere/worker.py", {}};
  for (auto _ : state) {
    auto lease = store.lease(worker);
    benchmark::DoNotOptimize(lease.env);
    if (lease.release) lease.release();
  }
}
BENCHMARK(BM_LeaseWithoutEngines);

void BM_SettleFiftyPlugins(benchmark::State& state) {
  Install install;
  DiskEngineStore store(install.root / "engines");
  std::vector<ks_sdk::Manifest> manifests;
  for (int i = 0; i < 50; ++i) manifests.push_back(plugin(install, store, "plugin-" + std::to_string(i)));
  std::vector<std::reference_wrapper<const ks_sdk::Manifest>> installed(manifests.begin(), manifests.end());
  for (auto _ : state) store.settle(installed);
}
BENCHMARK(BM_SettleFiftyPlugins)->Unit(benchmark::kMillisecond);

}  // namespace
