// One large file through one transfer attempt, and the same file through
// `curl -o` to the same disk, from the same local server in the same run.
// The file (KS_BENCH_MIB mebibytes, 256 unless set) is generated in a
// temporary folder and served on 127.0.0.1 by Debian's nginx (sendfile,
// one worker; KS_BENCH_NGINX names another binary).
// Counters: bytes_per_second (throughput) and cpu_s_per_GiB (CPU seconds
// of the downloading process, the server's excluded).

#include "ks_sdk/transfer/attempt.hpp"
#include "ks_sdk/transfer/wire.hpp"

#include "support/file_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace ks_sdk::transfer;

constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

using ks_bench::cpu_seconds;

// The served folder, its one file and the server, for the whole run.
class Site {
 public:
  static Site& get() {
    static Site site;
    return site;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big.bin"; }
  std::int64_t size() const { return size_; }
  const fs::path& out() const { return out_; }


 private:
  Site() {
    const char* mib = std::getenv("KS_BENCH_MIB");
    size_ = (mib != nullptr ? std::atoll(mib) : 256) * 1024 * 1024;
    root_ = folder_.path();
    fs::create_directories(root_ / "served");
    fs::create_directories(root_ / "out");
    out_ = root_ / "out";
    {
      std::ofstream file(root_ / "served" / "big.bin", std::ios::binary);
      std::mt19937_64 random(7);
      std::string block(1 << 20, '\0');
      for (std::int64_t done = 0; done < size_; done += static_cast<std::int64_t>(block.size())) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
          const auto word = random();
          std::memcpy(block.data() + i, &word, 8);
        }
        file.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(size_ - done, block.size())));
      }
    }
    server_ = std::make_unique<ks_bench::FileServer>(root_);
    port_ = server_->port();
  }





  // Declared before the server, so the server stops before its folder goes.
  ks_bench::TempFolder folder_{"ks-bench-attempt"};
  fs::path root_;
  fs::path out_;
  std::int64_t size_ = 0;
  std::unique_ptr<ks_bench::FileServer> server_;
  int port_ = 0;
};

void BM_OneAttempt(benchmark::State& state) {
  Site& site = Site::get();
  asio::io_context io;
  auto wire = make_plain_wire(io.get_executor());
  double cpu = 0;
  for (auto _ : state) {
    fs::remove(site.out() / "big.bin");
    ks_sdk::WorkOrder order;
    order.key = "big";
    order.url = site.url();
    order.destination_root = site.out();
    order.relative_path = "big.bin";
    const double before = cpu_seconds(RUSAGE_SELF);
    auto future = asio::co_spawn(io, attempt_transfer(*wire, order), asio::use_future);
    io.restart();
    io.run();
    const auto outcome = future.get();
    cpu += cpu_seconds(RUSAGE_SELF) - before;
    const auto& done = std::get<ks_sdk::Completed>(outcome);
    if (done.size != site.size()) state.SkipWithError("short file");
  }
  state.SetBytesProcessed(state.iterations() * site.size());
  state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(state.iterations()) * site.size() / GIB);
}

void BM_CurlCommand(benchmark::State& state) {
  Site& site = Site::get();
  double cpu = 0;
  const std::string target = (site.out() / "curl.bin").string();
  for (auto _ : state) {
    fs::remove(target);
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    const bool fetched = ks_bench::run_curl({"-o", target, site.url()});
    cpu += cpu_seconds(RUSAGE_CHILDREN) - before;
    if (!fetched) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * site.size());
  state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(state.iterations()) * site.size() / GIB);
}

// Alternated, so that a warm or cold page cache favours neither.
BENCHMARK(BM_CurlCommand)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneAttempt)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommand)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneAttempt)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
