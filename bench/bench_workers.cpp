// How the core's one event loop fares with many live workers: the delay of a
// 1 ms timer on the loop while N workers talk (a progress frame every 50 ms
// each) and their frames and output are read on that same loop.
#include "ks_core/ipc/drain.hpp"
#include "ks_core/ipc/session.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ks_core::ipc;

namespace {

std::vector<std::string> talker_command() {
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  const fs::path fixtures = fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures" / "workers_ipc";
  return {(build / "ks-core").string(), "--run-worker", (fixtures / "conversation.py").string(), "talker"};
}

void BM_LoopDelayWithTalkingWorkers(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  asio::io_context io;
  std::vector<std::unique_ptr<WorkerSession>> sessions(workers);
  int opened = 0;
  for (int i = 0; i < workers; ++i)
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      SessionOptions options;
      options.address = "probe:bench" + std::to_string(i);
      options.log_sink = [](std::string_view, std::string_view) {};
      options.grace = {1.0, 1.0};
      sessions[i] = co_await WorkerSession::open(talker_command(), std::move(options));
      Json fields = Json::object();
      fields["request_id"] = "p";
      fields["urls"] = Json::array();
      sessions[i]->send_control("probe", fields);
      ++opened;
      for (;;) {
        auto frame = co_await sessions[i]->receive(std::nullopt);
        if (!frame) break;
      }
    }, asio::detached);
  while (opened < workers) io.run_one();

  asio::steady_timer timer(io);
  for (auto _ : state) {
    bool fired = false;
    const auto begin = std::chrono::steady_clock::now();
    timer.expires_after(std::chrono::milliseconds(1));
    timer.async_wait([&](const boost::system::error_code&) { fired = true; });
    while (!fired) io.run_one();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    state.SetIterationTime(took.count());
  }
  state.counters["workers"] = workers;

  int closed = 0;
  for (auto& session : sessions)
    asio::co_spawn(io, [&, s = session.get()]() -> asio::awaitable<void> {
      co_await s->close(1.0);
      ++closed;
    }, asio::detached);
  while (closed < workers) io.run_one();
  io.run();
}

}  // namespace

// A worker printing short lines as fast as it can: what the drain costs the
// loop per byte while it forwards 100 lines a second and drops the rest.
void BM_DrainShortLines(benchmark::State& state) {
  std::string chunk;
  while (chunk.size() < 65536 - 64) chunk += "progress 12345 of 67890 files, 3.2 MB/s\n";
  std::size_t forwarded = 0;
  OutputDrain drain([&](std::string_view, std::string_view) { ++forwarded; });
  for (auto _ : state) drain.feed("stdout", chunk);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
  state.counters["forwarded"] = static_cast<double>(forwarded);
}

BENCHMARK(BM_DrainShortLines);
BENCHMARK(BM_LoopDelayWithTalkingWorkers)->Arg(1)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
