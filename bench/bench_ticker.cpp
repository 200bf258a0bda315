// One pass of the run manager's progress ticker over ten live runs, each with
// a board of 20 plugin rows and N files in flight: the cost against the
// 0.25 s period, in the steady state (nothing changed: build and compare
// only) and when every run moved (build, compare and publish).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ks_core/run/manager.hpp"
#include "support/file_server.hpp"

namespace asio = boost::asio;
using namespace ks_core::run;
using ks_sdk::Json;

namespace {

// A live run with a fixed board that doesn't finish by itself: execute waits on a timer set to the
// latest possible time. Its status differs between calls only through `bytes`, so the caller
// decides whether a pass sees a change.
class BusyRun : public LiveRun {
 public:
  BusyRun(ProjectRef project, std::string id, int files, asio::any_io_executor loop)
      : project_(std::move(project)), id_(std::move(id)), forever_(loop, asio::steady_timer::time_point::max()) {
    for (int i = 0; i < 20; ++i)
      rows_.push_back(Json{{"source", "plugin"}, {"id", "row" + std::to_string(i)}, {"label", "plugin.row"},
                           {"value", i}, {"unit", "count"}});
    // `done` stays below `total` at the sizes used: with 1,000 files the last has 999,000 of
    // 1,000,000.
    for (int i = 0; i < files; ++i)
      flight_.push_back(Json{{"key", "item-" + std::to_string(i)}, {"done", 1000 * i}, {"total", 1000000}});
  }
  const std::string& id() const override { return id_; }
  const ProjectRef& project() const override { return project_; }
  asio::awaitable<void> execute() override { co_await forever_.async_wait(asio::use_awaitable); }
  asio::awaitable<void> request_stop() override { co_return; }
  // Builds a fresh snapshot per call, copying all rows and in-flight entries. That copying is part
  // of the measured pass and grows with the file count.
  RunStatus status() const override {
    RunStatus::Fields f;
    f.id = id_;
    f.project_id = project_.id;
    f.project_name = project_.name;
    f.plugin_id = "site";
    f.state = RunState::RUNNING;
    f.started_at = "2026-12-26T10:00:00+00:00";
    f.rows = rows_;
    f.in_flight = flight_;
    f.bytes_done = bytes;
    return RunStatus(f);
  }
  void set_state(RunState) override {}
  void fail(std::string, Json) override {}
  bool arrivals_pending() const override { return false; }
  double announced_at() const override { return 0.0; }
  Json take_arrivals(double) override { return Json::object(); }
  // Public so that a benchmark can make the run appear to have moved.
  std::int64_t bytes = 0;

 private:
  ProjectRef project_;
  std::string id_;
  Json rows_ = Json::array();
  Json flight_ = Json::array();
  asio::steady_timer forever_;
};

// Members are destroyed in reverse order, so the manager goes before the loop its runs' timers
// belong to. Keep `loop` declared above `manager`.
struct World {
  ks_bench::TempFolder folder{"ks-bench-ticker"};
  asio::io_context loop;
  // Non-owning pointers, filled by the launcher; the runs themselves are handed to the manager.
  std::vector<BusyRun*> runs;
  std::unique_ptr<RunManager> manager;

  explicit World(int files) {
    RunManagerOptions options;
    options.install_dir = folder.path();
    // Matches the ten projects started below, leaving room for all of them to be live together.
    options.max_runs = 10;
    options.progress_every = std::chrono::hours(1);  // passes are driven by hand
    options.fetch_project = [](const std::string& id) -> std::optional<ProjectRef> {
      return ProjectRef{id, "Project " + id, "2026-01-01T00:00:00+00:00", "site"};
    };
    options.launcher = [this, files](const ProjectRef& project, const QueueEntry&, const std::string& run_id,
                                     const RunNumbers&) -> std::unique_ptr<LiveRun> {
      auto run = std::make_unique<BusyRun>(project, run_id, files, loop.get_executor());
      // The raw pointer is taken before the return gives up ownership.
      runs.push_back(run.get());
      return run;
    };
    options.record_start = [](LiveRun&, const RunStatus&, const QueueEntry&) {};
    manager = std::make_unique<RunManager>(loop.get_executor(), std::move(options));
    for (int i = 0; i < 10; ++i) {
      const ProjectRef project{"p" + std::to_string(i), "P", "2026-01-01T00:00:00+00:00", "site"};
      // `project` is captured by value because the coroutine first runs in the poll below, after
      // this iteration's local is gone.
      asio::co_spawn(
          loop, [this, project]() -> asio::awaitable<void> { co_await manager->start(project); }, asio::detached);
    }
    // poll runs what is ready and returns. run would block here, since the timers in execute don't
    // expire.
    loop.poll();
    manager->_progress_pass(0.0);  // every run published once
  }
};

void BM_TickSteady(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)));
  for (auto _ : state) world.manager->_progress_pass(0.0);
  // Reported so that a reader can check that ten runs were really live.
  state.counters["live"] = static_cast<double>(world.manager->live().size());
  // The inverted rate yields seconds per pass divided by 0.25: a pass of 2.5 ms shows as 0.01, one
  // per cent of the period.
  state.counters["share_of_period"] =
      benchmark::Counter(0.25, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TickAllMoved(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)));
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    // n starts at 1, so even the first timed pass differs from the zero bytes seen in the
    // constructor's pass, and each later one from its predecessor.
    for (auto* run : world.runs) run->bytes = n;
    world.manager->_progress_pass(0.0);
  }
  state.counters["share_of_period"] =
      benchmark::Counter(0.25, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

// The argument is files per run: over ten runs, 100 and 1000 mean 1,000 and 10,000 entries in
// flight.
BENCHMARK(BM_TickSteady)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickAllMoved)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
