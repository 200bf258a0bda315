// The core's ledger of files on disk as a run of small files meets it: each
// file entered as it is about to get its name (in rounds of forty, about
// what a worker asks at once), then told landed as its record comes, and every change
// written to files.db by the ledger's own thread.
//
//   build/bench/bench_ledger [--benchmark_filter=...]
//
// - Land/N: N files through `landing` and `landed`, files.db flushed at the
//   end; the time is the process's CPU, the writer's included. A whole run
//   of small files pays this in the core beside its books;
//   bench_core_curl.py weighs the whole against curl.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ks_core/ledger/ledger.hpp"

namespace {

namespace fs = std::filesystem;
using ks_core::ledger::FileLedger;
using ks_core::ledger::Identity;

void Land(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path root = fs::temp_directory_path() / "ks-bench-ledger";
  const std::string project = "3f2b8c1e-5d6a-4b7e-9c0d-1a2b3c4d5e6f";
  const std::string folder = "/var/tmp/ks-bench-core-abcdefgh/now/out-0/";
  std::uint64_t inode = 1000000;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    fs::create_directories(root);
    {
      FileLedger ledger(root);
      state.ResumeTiming();
      std::vector<FileLedger::Landed> round;
      for (std::size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const std::string key = "http://127.0.0.1:41234/f" + n + ".bin";
        const std::string path = folder + "f" + n + ".bin";
        const Identity identity{2049, ++inode, 1767225600123456789LL + static_cast<std::int64_t>(i)};
        ledger.landing(project, key, path, identity, 4096);
        round.push_back({key, path, identity, 4096});
        if (round.size() == 40 || i + 1 == count) {
          ledger.landed(project, round);
          round.clear();
        }
      }
      ledger.flush();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  fs::remove_all(root);
}
BENCHMARK(Land)->Arg(10000)->Arg(50000)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
