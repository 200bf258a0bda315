// The project registry on a real project.db:
// - apply: batches of 1, 100 and 1,000 announced items (five metadata fields
//   each) into a table of 0 and 100,000 rows; items_per_second should stay
//   above 20,000 in batches of 100, and at 100,000 rows keep two thirds of
//   the rate at 0;
// - reconcile of 100,000 recorded partial files: "hold_ms" is the longest
//   stretch the loop is held while reconcile releases, reads, looks at the
//   disk and writes back on the pool through its own connection; at most
//   100 ms, also on a busy disk (run a writer such as
//   `dd if=/dev/zero of=<file on the same disk> bs=1M count=4000 oflag=direct`
//   beside it);
// - a name-sorted page and a two-word search at 10,000 and 100,000 rows,
//   which should grow no faster than the rows;
// - an ASCII-only search with the folding's ASCII road and with full
//   folding, in the same run ("full" should take at least twice as long).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ks_core/run/registry.hpp"
#include "ks_core/storage/fold.hpp"
#include "ks_core/storage/project_db.hpp"
#include "support/file_server.hpp"

namespace fs = std::filesystem;
using ks_core::run::ListingQuery;
using ks_core::run::ProjectRegistry;
using ks_sdk::Json;

namespace {

Json announced(const std::string& key) {
  return Json{{"kind", "item"},
              {"key", key},
              {"url", "https://cdn.example/" + key},
              {"relative_path", "gallery/" + key + ".jpg"},
              {"meta", {{"camera", "X100"}, {"likes", 12}, {"author", "someone"}, {"tags", {"a", "b"}}, {"nsfw", false}}}};
}

// A project.db with `rows` items of plugin "p", names of two words each.
struct Project {
  explicit Project(int rows, const std::string& tag = "ks-bench-project")
      : folder(tag), db(ks_core::storage::project_db::open_project_db(folder.path())) {
    ProjectRegistry registry(db, "p");
    std::vector<Json> batch;
    for (int i = 0; i < rows; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "seed-%07d", i);
      batch.push_back(announced(key));
      if (batch.size() == 5000 || i + 1 == rows) {
        registry.apply(batch);
        batch.clear();
      }
    }
    db.exec("UPDATE item SET state = 'done', path = 'Album ' || (rowid % 97) || '/Photo_' || rowid || '.jpg', "
            "size = rowid, part_path = NULL");
  }
  ks_bench::TempFolder folder;
  ks_core::storage::Connection db;
};

}  // namespace

static void apply_batches(benchmark::State& state) {
  const int batch_size = static_cast<int>(state.range(0));
  const int prefill = static_cast<int>(state.range(1));
  Project project(prefill);
  ProjectRegistry registry(project.db, "p");
  long long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Json> batch;
    for (int i = 0; i < batch_size; ++i) batch.push_back(announced("new-" + std::to_string(n++)));
    state.ResumeTiming();
    benchmark::DoNotOptimize(registry.apply(batch));
  }
  state.SetItemsProcessed(state.iterations() * batch_size);
}
BENCHMARK(apply_batches)
    ->ArgsProduct({{1, 100, 1000}, {0, 100000}})
    ->ArgNames({"batch", "rows"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A run's records as the pump sends them and a run gathers them, in batches
// of 1,000 (some 40 ms of small files): each file announced, and landed once
// the 160 announced before it have been; its file on the real disk when it
// lands. CPU time per file is what counts.
static void announce_and_land(benchmark::State& state) {
  constexpr int FILES = 10000;
  constexpr int AHEAD = 160;
  constexpr std::size_t BATCH = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    auto project = std::make_unique<Project>(0, "ks-bench-landing");
    ks_bench::TempFolder out("ks-bench-landing", "/var/tmp");
    auto registry = std::make_unique<ProjectRegistry>(project->db, "p", out.path());
    const auto record = [](int i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      return Json{{"kind", "item"}, {"key", "http://127.0.0.1:8000/" + name}, {"url", "http://127.0.0.1:8000/" + name},
                  {"relative_path", name}};
    };
    std::vector<std::vector<Json>> batches(1);
    const auto add = [&](Json one) {
      if (batches.back().size() == BATCH) batches.emplace_back();
      batches.back().push_back(std::move(one));
    };
    for (int i = 0; i < FILES + AHEAD; ++i) {
      if (i < FILES) add(record(i));
      if (i >= AHEAD) {
        Json landed = record(i - AHEAD);
        landed["path"] = landed["relative_path"];
        add(std::move(landed));
      }
    }
    state.ResumeTiming();
    int landed = 0;
    for (const auto& batch : batches) {
      state.PauseTiming();
      // The worker links each file in before its landing is sent.
      for (const auto& one : batch)
        if (one.contains("path")) std::ofstream(out.path() / one["path"].get<std::string>()) << "data";
      state.ResumeTiming();
      landed += static_cast<int>(registry->apply(batch).landed.size());
    }
    if (landed != FILES) state.SkipWithError("not every file landed");
    state.PauseTiming();
    registry.reset();
    project.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * FILES);
}
BENCHMARK(announce_and_land)->Unit(benchmark::kMillisecond)->Iterations(5);

static void reconcile_partial_files(benchmark::State& state) {
  Project project(0);
  const fs::path destination = project.folder.path() / "dest";
  fs::create_directories(destination);
  ProjectRegistry registry(project.db, "p", destination);
  boost::asio::thread_pool pool(2);
  double hold_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    project.db.exec("DELETE FROM item_meta");
    project.db.exec("DELETE FROM item");
    std::vector<Json> batch;
    for (int i = 0; i < 100000; ++i) {
      batch.push_back(Json{{"kind", "item"}, {"key", "k" + std::to_string(i)}, {"relative_path", "f" + std::to_string(i)}});
      if (batch.size() == 5000) {
        registry.apply(batch);
        batch.clear();
      }
    }
    state.ResumeTiming();
    // A ticker on the loop measures the longest stretch between two of its
    // turns: what reconcile holds the loop for.
    using Clock = std::chrono::steady_clock;
    boost::asio::io_context loop;
    bool finished = false;
    auto last = Clock::now();
    std::function<void()> tick = [&] {
      const auto now = Clock::now();
      hold_ms = std::max(hold_ms, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
      if (!finished) boost::asio::post(loop, tick);
    };
    boost::asio::post(loop, tick);
    boost::asio::co_spawn(loop, registry.reconcile(destination, pool.get_executor()),
                          [&](std::exception_ptr failure, Json out) {
                            finished = true;
                            if (failure) std::rethrow_exception(failure);
                            benchmark::DoNotOptimize(out);
                          });
    loop.run();
  }
  state.counters["hold_ms"] = hold_ms;
}
BENCHMARK(reconcile_partial_files)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

namespace {

Project& listed(int rows) {
  static std::map<int, std::unique_ptr<Project>> projects;
  auto& project = projects[rows];
  if (!project) project = std::make_unique<Project>(rows);
  return *project;
}

}  // namespace

static void name_sorted_page(benchmark::State& state) {
  auto& project = listed(static_cast<int>(state.range(0)));
  ProjectRegistry registry(project.db, "p");
  for (auto _ : state) benchmark::DoNotOptimize(registry.listing({.offset = 1000, .order = "name"}));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(name_sorted_page)->Arg(10000)->Arg(100000)->ArgName("rows")->Unit(benchmark::kMillisecond);

static void two_word_search(benchmark::State& state) {
  auto& project = listed(static_cast<int>(state.range(0)));
  ProjectRegistry registry(project.db, "p");
  for (auto _ : state) benchmark::DoNotOptimize(registry.listing({.search = "album photo_12"}));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(two_word_search)->Arg(10000)->Arg(100000)->ArgName("rows")->Unit(benchmark::kMillisecond);

// range(0): 1 with the ASCII road (the functions as registered), 0 with
// full folding of every text.
static void ascii_search(benchmark::State& state) {
  Project project(100000, "ks-bench-fold");
  if (state.range(0) == 0) ks_core::storage::register_functions(project.db.handle(), false);
  ProjectRegistry registry(project.db, "p");
  for (auto _ : state) benchmark::DoNotOptimize(registry.listing({.search = "photo_4242"}));
}
BENCHMARK(ascii_search)->Arg(1)->Arg(0)->ArgName("ascii_road")->Unit(benchmark::kMillisecond);
