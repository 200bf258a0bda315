// Many small files through one whole run of the real run manager (the pump
// fixture plugin under `ks-core --run-worker`, every record committed to
// project.db, every event published, the history and the count written),
// and the same files through `curl -Z --parallel-max 10` to the same disk,
// from the same local server in the same run: KS_BENCH_FILES files (2000
// unless set) of 32 KiB, then one file of KS_BENCH_BIG_MIB MiB (1024 unless
// set) against plain curl. Served on 127.0.0.1 by Debian's nginx
// (KS_BENCH_NGINX names another binary). Counters: files_per_second, bytes_per_second; a run's time
// includes its worker's start, as curl's includes its own. The small files
// go through the plugin twice: with its hooks (an awaitable headers hook, a
// body hook and a refusal hook, each called in Python for every file), and
// plain, with no hooks, as a plugin that only hands its files over.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>

#include "run_parts.hpp"
#include "support/file_server.hpp"

namespace {

namespace fs = std::filesystem;
using ks_sdk::Json;

constexpr std::size_t FILE_SIZE = 32 * 1024;

// prefix, i and suffix joined (built step by step: GCC 12 warns wrongly
// about "text" + std::string).
std::string numbered(const char* prefix, std::size_t i, const char* suffix = "") {
  std::string out(prefix);
  out += std::to_string(i);
  out += suffix;
  return out;
}

class Site {
 public:
  static Site& get() {
    static Site site;
    return site;
  }
  // The big file, written at its first use.
  std::size_t big_size() {
    if (big_ == 0) {
      const char* mib = std::getenv("KS_BENCH_BIG_MIB");
      big_ = static_cast<std::size_t>(mib != nullptr ? std::atoll(mib) : 1024) << 20;
      std::string block(1 << 20, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + 7) % 251);
      std::ofstream out(served_.served_dir() / "big.bin", std::ios::binary);
      for (std::size_t written = 0; written < big_; written += block.size()) out << block;
    }
    return big_;
  }
  std::string big_url() const { return served_.url("big.bin"); }
  std::size_t files() const { return served_.files(); }
  std::string url(std::size_t i) const { return served_.url(i); }
  const fs::path& root() const { return served_.root(); }
  const ks_bench::ServedFiles& served() const { return served_; }

 private:
  Site() = default;

  ks_bench::ServedFiles served_{"ks-bench-runs", FILE_SIZE};
  std::size_t big_ = 0;
};

// One whole run of `plan` as a fresh project `name`, timed from its start to
// its end; `whole` then judges what it left. False: the benchmark is skipped
// with `missing`, its timing left paused (a skipped benchmark must not
// resume it).
bool timed_run(benchmark::State& state, const char* name, const Json& plan, double seconds,
               const std::function<bool(ks_test::RunParts&)>& whole, const char* missing) {
  state.PauseTiming();
  // Removed while the timing is paused, as curl's files are.
  auto root = std::make_unique<ks_bench::TempFolder>("ks-bench-run");
  auto parts = std::make_unique<ks_test::RunParts>(fs::canonical(root->path()));
  const auto project = parts->add_project(name, plan);
  state.ResumeTiming();
  parts->start(project);
  const bool ended = parts->run_until([&] { return parts->ends == 1; }, seconds);
  state.PauseTiming();
  const bool landed = ended && whole(*parts);
  parts.reset();
  root.reset();
  if (!landed) {
    state.SkipWithError(missing);
    return false;
  }
  state.ResumeTiming();
  return true;
}

void run_files(benchmark::State& state, bool plain) {
  Site& site = Site::get();
  Json files = Json::array();
  for (std::size_t i = 0; i < site.files(); ++i)
    files.push_back({{"key", numbered("k", i)}, {"name", numbered("f", i, ".bin")}, {"url", site.url(i)}});
  const Json plan{{"files", files}, {"plain", plain}};
  const auto all_landed = [&](ks_test::RunParts& parts) {
    const auto finished = parts.seen("run.finished");
    return !finished.empty() && finished[0].value("landed", 0) == static_cast<int>(site.files());
  };
  for (auto _ : state)
    if (!timed_run(state, "Bench", plan, 600, all_landed, "files missing")) break;
  const double total = static_cast<double>(state.iterations() * site.files());
  state.counters["files_per_second"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
}

void BM_Run(benchmark::State& state) { run_files(state, false); }
void BM_RunPlain(benchmark::State& state) { run_files(state, true); }

void BM_CurlParallel(benchmark::State& state) {
  Site& site = Site::get();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path config = site.served().curl_config(site.root() / "curl");
    state.ResumeTiming();
    if (!ks_bench::run_curl({"-Z", "--parallel-max", "10", "-K", config.string()})) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  const double total = static_cast<double>(state.iterations() * site.files());
  state.counters["files_per_second"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
}

void BM_RunBig(benchmark::State& state) {
  Site& site = Site::get();
  const std::size_t size = site.big_size();
  const Json plan{{"files", Json::array({Json{{"key", "big"}, {"name", "big.bin"}, {"url", site.big_url()}}})}};
  const auto landed_whole = [&](ks_test::RunParts& parts) {
    std::error_code error;
    return fs::file_size(parts.paths.downloads_dir() / "Big" / "big.bin", error) == size;
  };
  for (auto _ : state)
    if (!timed_run(state, "Big", plan, 1200, landed_whole, "the file did not land whole")) break;
  state.counters["bytes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * size), benchmark::Counter::kIsRate,
                         benchmark::Counter::kIs1024);
}

void BM_CurlBig(benchmark::State& state) {
  Site& site = Site::get();
  const std::size_t size = site.big_size();
  const fs::path out = site.root() / "big-curl.bin";
  const std::string url = site.big_url();
  for (auto _ : state) {
    if (!ks_bench::run_curl({"-o", out.string(), url})) {
      state.SkipWithError("curl failed");
      break;
    }
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.counters["bytes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * size), benchmark::Counter::kIsRate,
                         benchmark::Counter::kIs1024);
}

// Alternated, so that a warm or cold page cache favours neither.
BENCHMARK(BM_CurlParallel)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunPlain)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlParallel)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunPlain)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlBig)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunBig)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlBig)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunBig)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
