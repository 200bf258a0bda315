// Item records from a worker landing in project.db through one whole run of
// the real run manager: the plugin in bench/records, under the real
// `ks-core --run-worker`, emits KS_BENCH_RECORDS bare items (100,000 unless
// set) in the SDK's frames of 100; the run applies each frame through the
// project registry into a real project.db. Once on an empty project, once on
// a project already holding as many rows (seeded by a first, untimed run).
//
// Counters (the worst of the iterations for the holds, the mean rate):
//   records_per_second  new rows over the time from asking for the run to the
//                       last progress event that showed more of them (the
//                       worker's start included, the end sequence not);
//   max_hold_ms         the longest the loop was held while the records came
//                       in, seen by a probe timer due every millisecond on the
//                       run's loop: the largest gap between its wake-ups, less
//                       its period (a frame's handling has no hook of its own);
//   p99_hold_ms         the same at the 99th percentile of the probe's gaps.
// KS_BENCH_LOGS names a folder to keep the core's log in.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ks_core/logs.hpp"
#include "run_parts.hpp"
#include "support/file_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using ks_sdk::Json;
using Clock = std::chrono::steady_clock;

constexpr auto PROBE_EVERY = std::chrono::milliseconds(1);

std::int64_t record_count() {
  const char* count = std::getenv("KS_BENCH_RECORDS");
  return count != nullptr ? std::atoll(count) : 100000;
}

// The loop's wake-ups of a timer due every millisecond: each gap between two,
// less the period, is how long something else held the loop.
class LoopProbe {
 public:
  struct Gap {
    Clock::time_point from, to;
    double held_ms;
  };

  explicit LoopProbe(asio::io_context& loop) : timer_(loop) { asio::co_spawn(loop, tick(), asio::detached); }
  void stop() {
    stopping_ = true;
    timer_.cancel();
  }
  bool stopped() const { return stopped_; }

  // The held times of the gaps wholly inside [from, to].
  std::vector<double> held_within(Clock::time_point from, Clock::time_point to) const {
    std::vector<double> out;
    for (const auto& gap : gaps_)
      if (gap.from >= from && gap.to <= to) out.push_back(gap.held_ms);
    return out;
  }

 private:
  asio::awaitable<void> tick() {
    auto last = Clock::now();
    while (!stopping_) {
      timer_.expires_after(PROBE_EVERY);
      try {
        co_await timer_.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
      }
      const auto now = Clock::now();
      gaps_.push_back({last, now, std::max(0.0, std::chrono::duration<double, std::milli>(now - last - PROBE_EVERY).count())});
      last = now;
    }
    stopped_ = true;
  }

  asio::steady_timer timer_;
  std::vector<Gap> gaps_;
  bool stopping_ = false;
  bool stopped_ = false;
};

struct Measured {
  bool ok = false;
  double records_per_second = 0;
  double seconds = 0;
  double max_hold_ms = 0;
  double p99_hold_ms = 0;
};

// One run of `count` records onto `project`, which already holds `before`
// rows. The figures stop at the last progress event that showed more rows:
// what follows is the run's end sequence, not its frames.
Measured one_run(ks_test::RunParts& parts, const ks_core::projects::Project& project, std::int64_t before,
                 std::int64_t count) {
  Measured out;
  const int ends = parts.ends;
  std::size_t read_upto = parts.events_seen.size();
  std::optional<Clock::time_point> started;
  Clock::time_point grew_at;
  std::int64_t total = before;
  LoopProbe probe(parts.loop);
  const auto began = Clock::now();
  parts.start(project);
  const auto read_events = [&] {
    for (; read_upto < parts.events_seen.size(); ++read_upto) {
      const auto& [name, payload] = parts.events_seen[read_upto];
      if (name == "run.started" && !started) started = Clock::now();
      if (name != "run.progress") continue;
      const auto counts = payload.find("counts");
      const std::int64_t now_total = counts != payload.end() && counts->is_object() ? counts->value("total", total) : total;
      if (now_total > total) {
        total = now_total;
        grew_at = Clock::now();
      }
    }
  };
  const bool ended = parts.run_until(
      [&] {
        read_events();
        return parts.ends > ends;
      },
      900);
  probe.stop();
  parts.run_until([&] { return probe.stopped(); }, 10);
  std::int64_t finished_total = 0;
  if (const auto finished = parts.seen("run.finished"); !finished.empty())
    finished_total = finished.back().value("/counts/total"_json_pointer, std::int64_t{0});
  out.ok = ended && started && finished_total == before + count && total > before;
  if (!out.ok) {
    std::fprintf(stderr, "the run %s; %lld of %lld rows at its end; %s\n", ended ? "ended" : "did not end",
                 static_cast<long long>(finished_total), static_cast<long long>(before + count),
                 parts.seen("run.finished").empty() ? "" : parts.seen("run.finished").back().dump().c_str());
    return out;
  }
  out.seconds = std::chrono::duration<double>(grew_at - began).count();
  out.records_per_second = static_cast<double>(total - before) / out.seconds;
  auto held = probe.held_within(*started, grew_at);
  if (!held.empty()) {
    std::sort(held.begin(), held.end());
    out.max_hold_ms = held.back();
    out.p99_hold_ms = held[static_cast<std::size_t>(0.99 * static_cast<double>(held.size() - 1))];
  }
  return out;
}

// Fresh parts whose "pump" plugin is the record emitter.
std::unique_ptr<ks_test::RunParts> make_parts(const fs::path& root) {
  auto parts = std::make_unique<ks_test::RunParts>(root);
  fs::copy_file(fs::path(KS_BENCH_DIR) / "records" / "plugin.py", parts->paths.plugins_dir() / "pump" / "plugin.py",
                fs::copy_options::overwrite_existing);
  return parts;
}

void BM_Records(benchmark::State& state) {
  // KS_BENCH_LOGS names a folder that keeps the core's log (logs/core.log).
  if (const char* logs = std::getenv("KS_BENCH_LOGS")) ks_core::logs::configure(logs, "INFO", false);
  const bool seeded = state.range(0) != 0;
  const std::int64_t count = record_count();
  const Json plan{{"count", count}};
  double rate = 0, max_hold = 0, p99_hold = 0;
  for (auto _ : state) {
    ks_bench::TempFolder root("ks-bench-records");
    auto parts = make_parts(fs::canonical(root.path()));
    const auto project = parts->add_project("Records", plan);
    std::int64_t before = 0;
    if (seeded) {
      if (!one_run(*parts, project, 0, count).ok) {
        state.SkipWithError("the seeding run did not land its records");
        break;
      }
      before = count;
    }
    const Measured run = one_run(*parts, project, before, count);
    if (!run.ok) {
      state.SkipWithError("the records did not all land");
      break;
    }
    state.SetIterationTime(run.seconds);
    rate += run.records_per_second;
    max_hold = std::max(max_hold, run.max_hold_ms);
    p99_hold = std::max(p99_hold, run.p99_hold_ms);
    parts.reset();
  }
  state.counters["records_per_second"] = rate / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["max_hold_ms"] = max_hold;
  state.counters["p99_hold_ms"] = p99_hold;
}

BENCHMARK(BM_Records)->ArgName("seeded")->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
