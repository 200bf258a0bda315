// One run in flight against scripted workers under the real `ks-core
// --run-worker`, over a real project.db: the start command, frames turned
// into records and the live picture, worker calls, viewers and relay,
// silence, a stop enforced, and the result settled.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc_helpers.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/run/run.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_sdk/transfer/pump.hpp"
#include "log_capture.hpp"
#include "plugin_folders.hpp"
#include "temp_folder.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using LiveRunOf = ks_core::run::Run;
using ks_core::run::RunResult;
using ks_core::run::RunSetup;
using ks_core::run::RunState;
using ks_sdk::Json;

namespace {

// Hands the worker its script and where to write what it received.
class ScriptLeases : public ks_core::plugins::Leases {
 public:
  // Both values reach the worker as environment variables, so one scripted plugin can play every
  // scenario.
  ScriptLeases(std::string mode, fs::path controls) : mode_(std::move(mode)), controls_(std::move(controls)) {}
  // Counts leases and releases separately, so a test can tell a lease never taken from one never
  // given back. The release callable captures this object, which must therefore outlive whatever
  // holds the lease.
  ks_core::plugins::Lease lease(const ks_core::plugins::WorkerPlugin&) override {
    ++leased;
    return {{{"KS_TEST_MODE", mode_}, {"KS_TEST_CONTROLS", controls_.string()}}, [this] { ++released; }};
  }
  int leased = 0;
  int released = 0;

 private:
  std::string mode_;
  fs::path controls_;
};

// Builds a whole install in a temporary folder: a plugin, its registry, a run setup and callbacks
// that only record what they were told. A test adjusts `setup`, calls `run()` once and then reads
// the recorded members, the worker's control log and project.db. Members are initialised in the
// order they are declared, so `base_` must stay ahead of `paths_`, and `paths_` ahead of `setup`.
class RunFixture {
  ks_test::TempFolder dir_;
  fs::path base_;
  ks_core::paths::CorePaths paths_;

 public:
  explicit RunFixture(const std::string& mode)
      : dir_("ks-run"),
        base_(fs::canonical(dir_.path())),
        paths_(base_ / "install", base_ / "install" / "projects", base_ / "Downloads", base_ / "install" / "plugins"),
        setup(paths_),
        leases_(mode, base_ / "controls.jsonl") {
    // The plugin folder and both scripts are in place before the registry is built over them,
    // since `get("pics")` below has to find the plugin.
    const fs::path plugin = ks_test::write_plugin(paths_.plugins_dir(), "pics",
                                                  {{"name", "Pics"},
                                                   {"entry", "scripted_run.py"},
                                                   {"hosts", Json::array({Json{{"mask", "*.example"}}})}});
    fs::copy_file(ks_test::fixture("scripted_run.py"), plugin / "scripted_run.py");
    fs::copy_file(ks_test::fixture("wire.py"), plugin / "wire.py");
    registry_ = std::make_unique<ks_core::plugins::PluginRegistry>(paths_.plugins_dir());
    setup.id = "abcdef012345";
    setup.project = {"0123456789abcdef", "Holiday", "2026-01-01T00:00:00+00:00", "pics"};
    setup.destination = base_ / "Downloads" / "Holiday";
    setup.sources = {"http://127.0.0.1/gallery"};
    setup.plugin = registry_->get("pics");
    // The start command is later parsed back and compared with this very object, so these values
    // needn't be repeated in the test.
    setup.numbers.transfer = ks_sdk::transfer::DownloadSettings(15.0, 60.0, 65536, 5, ks_sdk::transfer::RetryPolicy(2));
    setup.numbers.overall = 3;
    // This number shows up in the log line that the ignored-stop test looks for, "was still there
    // 0.3s after a stop"; change both together.
    setup.numbers.stop_timeout = 0.3;
    setup.grace = {0.3, 0.3};
    // A plain pointer to a member: the setup doesn't own the leases.
    setup.engines = &leases_;
    setup.program = ks_test::core_bin();
    setup.pool = pool_.get_executor();
    setup.folder_created = [this] { ++folders_made; };
    // The text is taken by value so that it lives in the coroutine's own frame and not in a
    // caller's temporary.
    setup.describe = [this](std::string text) -> boost::asio::awaitable<bool> {
      described.push_back(text);
      co_return true;
    };
    setup.note_resumable = [this](const std::string&, bool value) { resumable_notes.push_back(value); };
    setup.queue_thumbnail = [this](const std::string& key, const fs::path&) {
      thumbnailed.push_back(key);
      return true;
    };
    setup.picture_landed = [this](const std::string&, const std::string& key, const std::string&) {
      offered.push_back(key);
    };
  }

  // Runs the run; `during` runs beside it once it is running.
  void run(std::function<asio::awaitable<void>(LiveRunOf&)> during = {}) {
    // The lambda captures by reference, which works because this call returns only after the loop
    // is finished with the coroutine. `during` has to last that long as well: a coroutine made
    // from a lambda reads its captures through the closure.
    ks_test::run_on_loop([&]() -> asio::awaitable<void> {
      auto loop = co_await asio::this_coro::executor;
      // The run is made here because it needs the loop's executor, and `setup` is read at this
      // point: changes to it must come before `run()`.
      run_ = std::make_unique<LiveRunOf>(loop, setup);
      if (during) {
        // Started before `execute()`, so `during` has to wait for the state it needs. It is
        // detached, so nobody awaits its end, and it must be done with the run before the reset
        // below destroys it.
        asio::co_spawn(loop, during(*run_), asio::detached);
      }
      try {
        co_await run_->execute();
      } catch (const std::exception& e) {
        // A refusal is kept as text instead of leaving the loop, so the steps below still settle
        // the run and a test can check the message and the leases.
        failure = e.what();
      }
      // `execute()` has returned or thrown by now, so the state is set by hand before the last
      // status is taken.
      run_->set_state(RunState::FINISHED);
      // Status and dropped count are taken out before the reset, as the tests read them when the
      // run no longer exists.
      final.emplace(run_->status());
      dropped = run_->dropped_frames();
      run_.reset();  // its timers belong to this loop
    });
  }

  // Parses what the worker wrote down, one JSON object per line in the order received. A file that
  // was never created gives an empty list, which is how a test sees that a worker got no command
  // at all.
  std::vector<Json> controls() const {
    std::vector<Json> out;
    std::ifstream in(base_ / "controls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // Reads through a fresh connection to project.db, so it sees what was stored and not the run's
  // live picture. An empty string means there is no item with that key.
  std::string item_state(const std::string& key) {
    auto db = ks_core::storage::project_db::open_project_db(paths_.project_dir("0123456789abcdef"));
    auto read = db.prepare("SELECT state FROM item WHERE key = ?");
    read.bind(1, key);
    return read.executeStep() ? read.getColumn(0).getString() : "";
  }

  // Goes through the run's own registry class rather than SQL, so the entries have the shape its
  // readers get.
  Json journal() {
    auto db = ks_core::storage::project_db::open_project_db(paths_.project_dir("0123456789abcdef"));
    ks_core::run::ProjectRegistry registry(db, "pics");
    return registry.entries();
  }

  // Empty until `run()` has settled the run; `value()` throws if a test asks earlier.
  std::optional<ks_core::run::RunStatus> final;
  int dropped = 0;

  // Public so that a test can change single numbers or the destination before `run()`.
  RunSetup setup;
  int folders_made = 0;
  std::vector<std::string> described;
  std::vector<bool> resumable_notes;
  std::vector<std::string> thumbnailed;
  std::vector<std::string> offered;
  // Stays empty when `execute()` returned normally, even if the run's result is a failure: a
  // failed run and a thrown refusal are different outcomes.
  std::string failure;

 private:
  // The pool, leases and registry are declared before `run_`, so they would outlive it even if it
  // were still set when the fixture goes.
  asio::thread_pool pool_{1};
  ScriptLeases leases_;
  std::unique_ptr<ks_core::plugins::PluginRegistry> registry_;
  std::unique_ptr<LiveRunOf> run_;

 public:
  ScriptLeases& leases() { return leases_; }
  const fs::path& base() const { return base_; }
};

asio::awaitable<void> pause(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// The full path of a good run: items "a" and "b" land, "c" stays partial, and one frame is
// malformed. The callbacks, the counts, the database and the start command are all checked against
// that one script.
TEST(RunInFlight, CompletesWithTheStartCommandRecordsAndThePicture) {
  RunFixture f("complete");
  ks_test::LogCapture log("ks_core.run.manager");
  f.run();
  EXPECT_EQ(f.failure, "");
  const auto status = f.final.value();
  EXPECT_EQ(status->result, RunResult::COMPLETED);
  EXPECT_EQ(status->landed, 2);
  EXPECT_EQ(status->bytes_done, 15 + 6);  // landed on disk, and what "c" had received
  EXPECT_EQ(status->counts.done, 2);
  EXPECT_EQ(status->counts.failed, 1);  // "c" never arrived: given up when the run completed
  EXPECT_EQ(f.item_state("c"), "failed");
  EXPECT_EQ(f.folders_made, 1);
  EXPECT_EQ(f.resumable_notes, std::vector<bool>{true});
  EXPECT_EQ(f.thumbnailed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.offered, (std::vector<std::string>{"a", "b"}));
  // The bad frame costs only itself: it is counted and logged once, and the run still completes.
  EXPECT_EQ(f.dropped, 1);
  EXPECT_EQ(log.count("malformed progress frame"), 1);
  EXPECT_EQ(f.leases().leased, 1);
  EXPECT_EQ(f.leases().released, 1);

  const auto controls = f.controls();
  // Must stop the test here, since the first two entries are indexed below.
  ASSERT_GE(controls.size(), 2u);
  const Json& start = controls[0];
  EXPECT_EQ(start["action"], "start");
  EXPECT_EQ(start["to"], "run:abcdef012345");
  for (const char* key : {"run_id", "project_dir", "state_dir", "destination_root", "sources", "settings",
                          "section_settings", "transfer", "hosts", "resume", "locale", "home_dir", "catalog_dir",
                          "core_folders"})
    EXPECT_TRUE(start.contains(key)) << key;
  // The total catches what the loop above can't: a key added to the command without being listed
  // there. 14 listed keys and 4 of the envelope make 18.
  EXPECT_EQ(start.size(), 14u + 4u);  // and the envelope: class, from, to, action
  EXPECT_EQ(ks_sdk::transfer::settings_from_start(start["transfer"]), f.setup.numbers.transfer);
  EXPECT_EQ(ks_sdk::transfer::overall_from_start(start["transfer"]), 3);
  // The manifest named only the mask; the connections and the interval are filled in on the way to
  // the worker.
  EXPECT_EQ(start["hosts"], Json::parse(R"([{"mask": "*.example", "connections": 6, "min_interval": 0.0}])"));
  EXPECT_EQ(start["locale"], "en");
  // The worker is told the viewer count straight after the start, even when it is zero.
  EXPECT_EQ(controls[1]["action"], "viewers");
  EXPECT_EQ(controls[1]["count"], 0);

  // A plugin's "core" line is kept without the category.
  bool found = false;
  // The flag makes a missing entry fail the test; without it the loop would pass with nothing
  // checked.
  for (const auto& line : f.journal())
    if (line["key"] == "found.things") {
      found = true;
      EXPECT_TRUE(line["category"].is_null()) << line.dump();
    }
  EXPECT_TRUE(found);
}

// The script sends eight calls, and each answer is matched by its request id, so their order
// doesn't matter. Good calls, bad arguments, an unavailable method and an unknown one each get an
// answer.
TEST(RunInFlight, AnswersEachCallOfTheWorker) {
  RunFixture f("calls");
  f.run();
  std::map<std::string, Json> answers;
  for (const auto& control : f.controls())
    if (control.value("action", "") == "rpc_result") answers[control["request_id"]] = control;
  ASSERT_EQ(answers.size(), 8u);
  EXPECT_EQ(answers["q1"]["result"]["items"].size(), 1u);  // "limit" "20", state active
  EXPECT_EQ(answers["q1"]["result"]["items"][0]["key"], "p");
  EXPECT_EQ(answers["q2"]["result"]["items"].size(), 2u);  // 20.7 is 20
  // The wording is that of Python's own `int()`, and such an answer carries an error and no
  // result.
  EXPECT_EQ(answers["q3"]["error"], "invalid literal for int() with base 10: 'many'");
  EXPECT_FALSE(answers["q3"].contains("result"));
  EXPECT_EQ(answers["s1"]["result"]["keys"], Json::array({"a"}));
  EXPECT_EQ(answers["d1"]["error"], "items.delete is not available in this version");
  EXPECT_EQ(answers["u1"]["error"], "unknown rpc method 'no.such'");
  // One answer per key asked for: "p" was still active and is cancelled, "a" had finished, and
  // "zz" matches no item. Hence the single cancelled item in the counts below.
  EXPECT_EQ(answers["c1"]["result"], Json::parse(R"({"p": "cancelled", "a": "already_finished", "zz": "unknown"})"));
  EXPECT_EQ(answers["p1"]["result"], true);
  EXPECT_EQ(f.described, std::vector<std::string>{"Pictures"});

  const auto status = f.final.value();
  EXPECT_EQ(status->result, RunResult::FAILED);
  EXPECT_EQ(status->error_key, "site.gone");
  // The parameters arrive as an object with the code still a number.
  EXPECT_EQ(status->error_params, (Json{{"code", 7}}));
  EXPECT_EQ(status->counts.cancelled, 1);
}

// In a completed run, `bytes_done` includes the size of what landed on disk. Zero here, with no
// thumbnail and no picture offered, shows that the reported path was not followed.
TEST(RunInFlight, APathLeavingTheDestinationIsNeverLookedAt) {
  RunFixture f("escape");
  f.run();
  const auto status = f.final.value();
  EXPECT_EQ(status->bytes_done, 0);
  EXPECT_TRUE(f.thumbnailed.empty());
  EXPECT_TRUE(f.offered.empty());
}

// Follows one payload out and back: relayed to the worker, echoed by it and delivered to the
// viewer. The order of the worker's controls is checked as well.
TEST(RunInFlight, ViewersHearTheRelayAndTheWorkerHearsTheViewers) {
  RunFixture f("viewers");
  std::vector<Json> heard;
  f.run([&](LiveRunOf& run) -> asio::awaitable<void> {
    while (run.session_if_open() == nullptr || run.status()->state != RunState::RUNNING) co_await pause(0.02);
    // The viewer's wake-up belongs to the loop: it goes before the loop does.
    LiveRunOf::Viewer viewer = run.watch();
    run.relay(Json{{"hello", 1}});
    while (viewer->empty()) co_await pause(0.02);
    // Leaving before the stop puts the second "viewers 0" ahead of "stop" in the expected list.
    // The local handle keeps the queue, so it can still be drained afterwards.
    run.unwatch(viewer);
    co_await run.request_stop();
    while (!viewer->empty()) heard.push_back(viewer->take());
  });
  EXPECT_EQ(f.failure, "");
  ASSERT_EQ(heard.size(), 1u);  // the text payload was dropped
  EXPECT_EQ(heard.front(), (Json{{"echo", {{"hello", 1}}}}));
  std::vector<std::string> seen;
  for (const auto& control : f.controls()) {
    const std::string action = control.value("action", "");
    seen.push_back(action == "viewers" ? "viewers " + control["count"].dump() : action);
  }
  // The first zero comes with the start, the one from `watch()`, and the last zero from
  // `unwatch()`.
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "viewers 0", "viewers 1", "relay", "viewers 0", "stop"}));
  EXPECT_EQ(f.final.value()->result, RunResult::STOPPED);
  EXPECT_EQ(f.dropped, 1);
}

TEST(RunInFlight, ASilentWorkerFailsTheRun) {
  RunFixture f("silent");
  // Shortened so that the test waits half a second and not the default time.
  f.setup.numbers.silence_timeout = 0.5;
  f.run();
  const auto status = f.final.value();
  EXPECT_EQ(status->result, RunResult::FAILED);
  EXPECT_EQ(status->error_key, "run.worker_silent");
}

// The worker stays after being asked to stop, so the run ends it once `stop_timeout` has passed.
// The result is still STOPPED, because a stop was asked for, and the lease is given back.
TEST(RunInFlight, AWorkerIgnoringTheStopIsEndedAfterTheStopTime) {
  RunFixture f("ignore_stop");
  ks_test::LogCapture log("ks_core.run.manager");
  f.run([&](LiveRunOf& run) -> asio::awaitable<void> {
    while (run.status()->state != RunState::RUNNING) co_await pause(0.02);
    co_await run.request_stop();
  });
  EXPECT_EQ(f.final.value()->result, RunResult::STOPPED);
  EXPECT_EQ(log.count("was still there 0.3s after a stop"), 1);
  EXPECT_EQ(f.leases().released, 1);
}

TEST(RunInFlight, AWorkerDyingMidRunCrashesItAndKeepsWhatLanded) {
  RunFixture f("crash");
  f.run();
  const auto status = f.final.value();
  EXPECT_EQ(status->result, RunResult::CRASHED);
  EXPECT_EQ(status->error_key, "run.worker_crashed");
  EXPECT_EQ(f.item_state("a"), "done");
  // "b" stays pending, unlike "c" of the completed run, which was given up as failed: only a run
  // that completes closes its unfinished items.
  EXPECT_EQ(f.item_state("b"), "pending");
}

TEST(RunInFlight, AStrandedDestinationRefusesBeforeAnythingIsMade) {
  RunFixture f("complete");
  // Not even the parent of this path exists, and the message names that case. The two checks at
  // the end show that the refusal came before the project folder and the lease.
  f.setup.destination = "/nonexistent-ks-test/a/b";
  f.run();
  EXPECT_EQ(f.failure, "the folder holding /nonexistent-ks-test/a/b is not there either");
  EXPECT_FALSE(fs::exists(f.base() / "install" / "projects" / "0123456789abcdef"));
  EXPECT_EQ(f.leases().leased, 0);
}

TEST(RunInFlight, AProjectDbThatCannotBeOpenedEndsTheWorkerStartedBesideIt) {
  RunFixture f("complete");
  const fs::path folder = f.base() / "install" / "projects" / "0123456789abcdef";
  fs::create_directories(folder);
  {
    // The inner scope closes this connection before the run opens the same file.
    SQLite::Database raw((folder / "project.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec("PRAGMA user_version = 999");  // written by a newer core
  }
  f.run();
  EXPECT_NE(f.failure, "");
  // The lease was taken although the database couldn't be opened, so the worker's start doesn't
  // wait for it; the release shows that it was cleaned up after.
  EXPECT_EQ(f.leases().leased, 1);
  EXPECT_EQ(f.leases().released, 1);
  EXPECT_TRUE(f.controls().empty());  // never told to start
}

// Calls the launcher directly, without executing a run. The fixture serves only for its folders
// and the installed plugin.
TEST(RunInFlight, TheLauncherRefusesWithTheRunErrorOfTheCheckOrBuildsTheRun) {
  RunFixture f("complete");
  ks_core::plugins::PluginRegistry registry(f.base() / "install" / "plugins");
  ks_core::run::LaunchServices services(f.setup.paths);
  // A plain pointer, so the registry is declared ahead of the services and the launcher.
  services.plugins = &registry;
  // This context is never run: building a run must not need a turning loop, and its state
  // therefore stays STARTING.
  boost::asio::io_context io;
  const auto launch = ks_core::run::make_launcher(io.get_executor(), services);
  const ks_core::run::QueueEntry entry{"0123456789abcdef", "2026-01-01T00:00:00+00:00"};
  const ks_core::run::RunNumbers numbers;
  struct Case {
    std::optional<std::string> plugin_id;
    std::string refusal;
  };
  // The first case has no plugin id at all, the second an id that the registry doesn't know; each
  // has its own message.
  for (const auto& c : std::vector<Case>{{std::nullopt, "project 'Holiday' has no plugin - nothing can run it"},
                                         {"gone", "project 'Holiday' is handled by a plugin that is not installed"}}) {
    const ks_core::run::ProjectRef project{"0123456789abcdef", "Holiday", "2026-01-01T00:00:00+00:00", c.plugin_id};
    try {
      launch(project, entry, "abcdef012345", numbers);
      // Reached only if the launcher returned instead of throwing. An exception of another type
      // isn't caught here and fails the test too.
      ADD_FAILURE() << c.refusal;
    } catch (const ks_core::run::RunError& error) {
      EXPECT_EQ(error.what(), c.refusal);
      EXPECT_FALSE(error.key());
    }
  }
  const ks_core::run::ProjectRef project{"0123456789abcdef", "Holiday", "2026-01-01T00:00:00+00:00", "pics"};
  auto run = launch(project, entry, "abcdef012345", numbers);
  EXPECT_EQ(run->id(), "abcdef012345");
  EXPECT_EQ(run->status()->state, RunState::STARTING);
  EXPECT_EQ(run->status()->plugin_id, "pics");
}
