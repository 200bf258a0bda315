// Admission through one host bucket with many files waiting: every file of
// one site queued at a one-connection (and a four-connection) bucket, each
// holding its slot for one turn of the loop. Reported per file admitted, so
// a flat figure across 100, 1,000 and 10,000 waiting files means each
// release costs the same however long the queue is.
#include "ks_sdk/clock.hpp"
#include "ks_sdk/transfer/gates.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using namespace ks_sdk::transfer;

namespace {

void admit_through_one_bucket(benchmark::State& state, int connections) {
  const int files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    asio::io_context io;
    ks_sdk::VirtualClock clock;
    TransferGates gates(HostPolicy({HostRule("*.gallery.test", connections)}, 10), &clock);
    int admitted = 0;
    for (int i = 0; i < files; ++i) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto slot = co_await gates.slot("img1.gallery.test");
        ++admitted;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }, asio::detached);
    }
    state.ResumeTiming();
    io.run();
    benchmark::DoNotOptimize(admitted);
  }
  state.SetItemsProcessed(state.iterations() * files);
}

void BM_AdmitOneConnectionBucket(benchmark::State& state) { admit_through_one_bucket(state, 1); }

// For comparison: the same queue behind a gate that wakes every waiter on
// every release (each waiter then tests for room and waits again), which is
// what the counting gate avoids.
class WakeAllGate {
 public:
  explicit WakeAllGate(int limit) : limit_(limit) {}
  asio::awaitable<void> acquire() {
    while (active_ >= limit_) {
      asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      waiters_.push_back(&timer);
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    ++active_;
  }
  void release() {
    --active_;
    auto woken = std::move(waiters_);
    waiters_.clear();
    for (auto* timer : woken) timer->cancel();
  }

 private:
  int limit_;
  int active_ = 0;
  std::vector<asio::steady_timer*> waiters_;
};

void BM_AdmitWakeAllForComparison(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    asio::io_context io;
    WakeAllGate gate(1);
    for (int i = 0; i < files; ++i) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await gate.acquire();
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        gate.release();
      }, asio::detached);
    }
    state.ResumeTiming();
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * files);
}
void BM_AdmitFourConnectionBucket(benchmark::State& state) { admit_through_one_bucket(state, 4); }

// The picture the progress ticker takes several times a second.
void BM_SnapshotBuckets(benchmark::State& state) {
  asio::io_context io;
  ks_sdk::VirtualClock clock;
  TransferGates gates(std::nullopt, &clock);
  const int buckets = static_cast<int>(state.range(0));
  for (int i = 0; i < buckets; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto slot = co_await gates.slot("host" + std::to_string(i) + ".test");
    }, asio::detached);
  }
  io.run();
  for (auto _ : state) benchmark::DoNotOptimize(waits_from(gates.snapshot()));
  state.SetItemsProcessed(state.iterations() * buckets);
}

// One admission's policy walk with a hundred wildcard rules.
void BM_LimitsForHundredRules(benchmark::State& state) {
  std::vector<HostRule> rules;
  for (int i = 0; i < 100; ++i) rules.emplace_back("*.site" + std::to_string(i) + ".test", 2);
  const HostPolicy policy(rules);
  for (auto _ : state) benchmark::DoNotOptimize(policy.limits_for("img.site99.test"));
}

}  // namespace

BENCHMARK(BM_AdmitOneConnectionBucket)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdmitWakeAllForComparison)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdmitFourConnectionBucket)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotBuckets)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LimitsForHundredRules);
BENCHMARK_MAIN();
