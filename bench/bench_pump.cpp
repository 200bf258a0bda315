// Many small files through the transfer pump, and the same files through
// `curl -Z --parallel-max 10` to the same disk, from the same local server
// in the same run. KS_BENCH_FILES files (2000 unless set) of 32 KiB are
// generated in a temporary folder and served on 127.0.0.1 by Debian's
// nginx (KS_BENCH_NGINX names another binary). Counters: files_per_second, and the CPU
// seconds of the downloading side per thousand files (the server's
// excluded), and for the pump the process's peak resident memory.

#include "ks_sdk/context.hpp"
#include "ks_sdk/records.hpp"
#include "ks_sdk/transfer/pump.hpp"

#include "support/file_server.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace ks_sdk;
using namespace ks_sdk::transfer;

constexpr std::size_t FILE_SIZE = 32 * 1024;

using ks_bench::cpu_seconds;

class Site {
 public:
  static Site& get() {
    static Site site;
    return site;
  }
  std::size_t files() const { return served_.files(); }
  std::string url(std::size_t i) const { return served_.url(i); }
  fs::path fresh_out(const char* name) const {
    const fs::path out = root() / name;
    fs::remove_all(out);
    fs::create_directories(out);
    return out;
  }
  const fs::path& root() const { return served_.root(); }
  const ks_bench::ServedFiles& served() const { return served_; }

 private:
  Site() = default;

  ks_bench::ServedFiles served_{"ks-bench-pump", FILE_SIZE};
};

// The core's side, reduced to what the pump asks: an empty skip list, no
// known paths; records are counted and dropped.
class BenchOutbox final : public Outbox {
 public:
  void add_state(Json) override { ++records; }
  void add_durable(Json frame) override {
    if (frame.value("class", "") != "rpc" || !ctx) {
      ++records;
      return;
    }
    const std::string method = frame.value("method", "");
    Json result = method == "items.skip" ? Json{{"keys", Json::array()}, {"cursor", nullptr}}
                                         : Json{{"items", Json::array()}, {"cursor", nullptr}};
    ctx->resolve(frame.value("request_id", ""), std::move(result), nullptr);
  }
  void add_relay(Json) override {}
  void set_progress(Json) override {}
  void flush_records() override {}
  RunContext* ctx = nullptr;
  std::atomic<std::size_t> records{0};
};

void BM_Pump(benchmark::State& state) {
  Site& site = Site::get();
  double cpu = 0;
  for (auto _ : state) {
    // The last round's files go, and this round's list is made, untimed.
    state.PauseTiming();
    const fs::path out = site.fresh_out("pump");
    auto outbox = std::make_shared<BenchOutbox>();
    auto ctx = std::make_shared<RunContext>(outbox, "bench");
    outbox->ctx = ctx.get();
    PumpRun run;
    run.state_dir = site.root() / "state";
    run.destination_root = out;
    std::vector<Wanted> files;
    for (std::size_t i = 0; i < site.files(); ++i) {
      ItemFields fields;
      fields.key = "k" + std::to_string(i);
      fields.url = site.url(i);
      files.push_back(Wanted::of(Item(std::move(fields))));
    }
    state.ResumeTiming();
    const double before = cpu_seconds(RUSAGE_SELF);
    Pump pump(ctx, run);
    const PumpSummary summary = pump.fetch(std::move(files));
    pump.close();
    cpu += cpu_seconds(RUSAGE_SELF) - before;
    if (summary.landed != static_cast<int>(site.files())) state.SkipWithError("files missing");
  }
  const double total = static_cast<double>(state.iterations() * site.files());
  state.counters["files_per_second"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_1000"] = cpu / total * 1000.0;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CurlParallel(benchmark::State& state) {
  Site& site = Site::get();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path config = site.served().curl_config(site.root() / "curl");
    state.ResumeTiming();
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    const bool fetched = ks_bench::run_curl({"-Z", "--parallel-max", "10", "-K", config.string()});
    cpu += cpu_seconds(RUSAGE_CHILDREN) - before;
    if (!fetched) state.SkipWithError("curl failed");
  }
  const double total = static_cast<double>(state.iterations() * site.files());
  state.counters["files_per_second"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_1000"] = cpu / total * 1000.0;
}

// Alternated, so that a warm or cold page cache favours neither.
BENCHMARK(BM_CurlParallel)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pump)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlParallel)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pump)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
