/*
 * Drives the run manager and its saved queue through scripted runs, with no real plugin, on an
 * event loop that the test itself turns. A test builds a Script, starts projects through it, ends
 * the fake runs by hand and lets the loop settle, then compares what came out: the events told,
 * the journal rows, the bytes of queue.json and the status of ended runs. The manager asks the
 * Script's launcher for a run and gets a thin wrapper, while the Script keeps the fake run behind
 * it, so both sides act on the same object. Nothing moves unless the loop is turned, so a check
 * placed before settling sees the state from before the change. Temporary folders hold the
 * database, queue file and logs.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>

#include "ks_core/isotime.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/storage/core_db.hpp"
#include "temp_folder.hpp"

namespace asio = boost::asio;
namespace bg = ks_core::background;
using namespace ks_core::run;
using namespace std::chrono_literals;
using ks_sdk::Json;

namespace {

// Binary mode keeps the bytes as they are on disk, so tests can compare exact text and sizes. A
// missing file gives an empty string, the same as an empty file, so existence has to be checked
// apart.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// FakeRun keeps a reference to its Script and Script keeps a map of FakeRuns. This declaration
// breaks the circle, and close_books(), which reaches into the Script, is defined only after
// Script is complete.
struct Script;

// A run whose life the test scripts: it runs until told how it ends.
class FakeRun : public LiveRun {
 public:
  // The gate is a timer set to the farthest time there is, used as a signal and not as a clock: it
  // does not expire in a test, and cancelling it is what wakes execute().
  FakeRun(Script& script, ProjectRef project, std::string id, asio::any_io_executor loop)
      : script_(script), project_(std::move(project)), id_(std::move(id)), gate_(loop, asio::steady_timer::time_point::max()) {}

  const std::string& id() const override { return id_; }
  const ProjectRef& project() const override { return project_; }

  asio::awaitable<void> execute() override;
  asio::awaitable<void> close_books() override;
  // Acts only on a run that is starting or running, so a second stop changes nothing. A stuck run
  // goes to STOPPING but leaves its gate shut, so only a cancellation from outside gets execute()
  // out of its wait.
  asio::awaitable<void> request_stop() override {
    if (state_ == RunState::STARTING || state_ == RunState::RUNNING) {
      state_ = RunState::STOPPING;
      stop_asked = true;
      if (!stuck) end(RunResult::STOPPED);
    }
    co_return;
  }
  // Builds a fresh status from the current fields at each call, so a test changes what the manager
  // sees by setting `landed` or `broken_status` between two passes of the loop.
  RunStatus status() const override {
    if (broken_status) throw std::runtime_error("status broke");
    RunStatus::Fields f;
    f.id = id_;
    f.project_id = project_.id;
    f.project_name = project_.name;
    f.plugin_id = "site";
    f.state = state_;
    f.started_at = "2026-12-26T10:00:00+00:00";
    f.result = result_;
    f.error_key = error_key_;
    f.error_params = error_params_;
    f.landed = landed;
    return RunStatus(f);
  }
  void set_state(RunState state) override { state_ = state; }
  // Only records the failure for status() to report. It neither opens the gate nor sets `ended`,
  // since it is meant for a run whose execute() is already over.
  void fail(std::string key, Json params) override {
    result_ = RunResult::FAILED;
    error_key_ = std::move(key);
    error_params_ = std::move(params);
  }
  bool arrivals_pending() const override { return arrived > announced; }
  double announced_at() const override { return last_announced; }
  // Moves `announced` up to `arrived`, so nothing is pending until more arrives. With 2 arrived,
  // then 5, the first call reports up_to 2 and added 2, the second up_to 5 and added 3.
  Json take_arrivals(double now) override {
    last_announced = now;
    const int added = arrived - announced;
    announced = arrived;
    return Json{{"project_id", project_.id}, {"run_id", id_}, {"up_to", arrived}, {"added", added}};
  }

  // How the test ends it.
  void end(std::optional<RunResult> result) {
    result_ = result;
    // Wakes execute() if it is waiting. The waiter resumes only when the loop next runs, so
    // `ended` on the next line is set before it looks. If execute() has not reached its wait yet,
    // there is nothing to cancel and `ended` alone makes it skip the wait.
    gate_.cancel();
    ended = true;
  }
  // Ends the run with an exception that execute() rethrows. result_ stays empty here: it is filled
  // when the manager answers the exception by calling fail().
  void end_with(std::exception_ptr error) {
    failure_ = error;
    gate_.cancel();
    ended = true;
  }

  // Keeps the run from ending when asked to stop, which leaves it to be cancelled at the
  // shutdown's bound.
  bool stuck = false;
  bool stop_asked = false;
  // Tells a wake through end() or end_with() from a cancellation that came from outside; execute()
  // reads it on both sides of its wait.
  bool ended = false;
  bool broken_status = false;
  bool cancelled = false;
  // A count and not a flag, so a test can tell one closing from two.
  int closed = 0;
  bool closed_after_told = false;  // its "run.finished" was out when it closed
  int arrived = 0;
  int announced = 0;
  std::int64_t landed = 0;
  // Starts at 0.0, the time of the last announcement as the manager's clock gives it. A test that
  // wants its first announcement due at once sets it far into the past.
  double last_announced = 0.0;
  std::chrono::steady_clock::time_point cancelled_at;

 private:
  Script& script_;
  ProjectRef project_;
  std::string id_;
  asio::steady_timer gate_;
  RunState state_ = RunState::STARTING;
  std::optional<RunResult> result_;
  std::optional<std::string> error_key_;
  std::optional<Json> error_params_;
  std::exception_ptr failure_;
};

// What the manager holds of a fake run: the run itself stays with the test.
class Held : public LiveRun {
 public:
  // The manager owns this wrapper through a unique_ptr and may destroy it at the end of the run.
  // The shared pointer inside means that only one share of the fake run goes with it.
  explicit Held(std::shared_ptr<FakeRun> run) : run_(std::move(run)) {}
  const std::string& id() const override { return run_->id(); }
  const ProjectRef& project() const override { return run_->project(); }
  asio::awaitable<void> execute() override { return run_->execute(); }
  asio::awaitable<void> request_stop() override { return run_->request_stop(); }
  RunStatus status() const override { return run_->status(); }
  void set_state(RunState state) override { run_->set_state(state); }
  void fail(std::string key, Json params) override { run_->fail(std::move(key), std::move(params)); }
  bool arrivals_pending() const override { return run_->arrivals_pending(); }
  double announced_at() const override { return run_->announced_at(); }
  Json take_arrivals(double now) override { return run_->take_arrivals(now); }
  asio::awaitable<void> close_books() override { return run_->close_books(); }

 private:
  std::shared_ptr<FakeRun> run_;
};

// The world of one test: a loop, core.db with projects, a manager and its runs.
struct Script {
  // Members are built from top to bottom and destroyed in reverse, so the order matters: the
  // manager goes first, before the hub and the database it has pointers to, and the database
  // connection goes before the folder its file lies in.
  ks_test::TempFolder dir;
  asio::io_context loop;
  ks_core::storage::Connection db = ks_core::storage::core_db::open_core_db(dir.path());
  ks_core::events::Broadcaster hub{0};
  // Joined before the manager exists, so the listener is there for the first event the manager
  // tells.
  std::shared_ptr<ks_core::events::Listener> listener = hub.join();
  std::shared_ptr<ks_core::events::Listener> ends = hub.join();  // the runs' own look at what was told
  std::map<std::string, ProjectRef> projects;
  // By project id, the newest run; kept alive after the manager lets it go,
  // so a test can still look at how it was treated.
  std::map<std::string, std::shared_ptr<FakeRun>> runs;
  std::set<std::string> refuse;         // projects whose launch is refused
  std::unique_ptr<RunManager> manager;

  // `extra` carries only what a test wants to vary, such as shutdown_wait, restore_ttl or
  // record_finish. The database, folder, window size, hub, progress interval, project lookup and
  // launcher are set here whatever `extra` says.
  explicit Script(int max_runs = 1, RunManagerOptions extra = {}) {
    RunManagerOptions options = std::move(extra);
    options.core_db = &db;
    options.install_dir = dir.path();
    options.max_runs = max_runs;
    options.events = &hub;
    // Short, so that a test sees several ticker passes within a few turns of the loop.
    options.progress_every = 5ms;
    // The default value serves as the sign that the test did not choose an interval. With the long
    // one, arrivals come out only when a run ends, and the expected event lists do not depend on
    // when the ticker passes.
    if (options.arrivals_every == ARRIVALS_EVERY) options.arrivals_every = 1e12;  // the ticker holds every announcement back
    // Answers from the map and not from the database. An id that was never given to project()
    // yields nothing, which is how a saved line for a project that is gone gets exercised.
    options.fetch_project = [this](const std::string& id) -> std::optional<ProjectRef> {
      auto found = projects.find(id);
      if (found == projects.end()) return std::nullopt;
      return found->second;
    };
    // Stands in for the launch of a plugin. A refusal throws before a FakeRun is made, so `runs`
    // gets no entry for it, or keeps the project's earlier run. A test can therefore look in
    // `runs` to learn whether a launch happened.
    options.launcher = [this](const ProjectRef& project, const QueueEntry&, const std::string& run_id,
                              const RunNumbers&) -> std::unique_ptr<LiveRun> {
      if (refuse.count(project.id)) throw RunError("plugin Site is missing: ffmpeg");
      auto run = std::make_shared<FakeRun>(*this, project, run_id, loop.get_executor());
      runs[project.id] = run;
      return std::make_unique<Held>(run);
    };
    // Comes last because the options are moved into the manager and the lambdas in them use this
    // Script's maps, which must be in place by then.
    manager = std::make_unique<RunManager>(loop.get_executor(), std::move(options));
  }

  // Registers the project twice, as a row in core.db and in the map that fetch_project reads. The
  // creation time matters to tests with several projects, because waiting entries are ordered by
  // it. The returned reference stays valid as further projects are added, since std::map does not
  // move its elements.
  ProjectRef& project(const std::string& id, const std::string& created_at = "2026-01-01T00:00:00+00:00") {
    auto insert = db.prepare("INSERT INTO project (id, name, destination, plugin_id, created_at) VALUES (?, ?, '/d', 'site', ?)");
    insert.bind(1, id);
    insert.bind(2, "Project " + id);
    insert.bind(3, created_at);
    insert.exec();
    return projects[id] = ProjectRef{id, "Project " + id, created_at, "site"};
  }

  // Runs `body` on the loop, then the loop until it is idle.
  template <class F>
  void on_loop(F body) {
    // The coroutine refers to these locals and to the captures inside `body`. Both live in this
    // call, which does not return before `done` is set, so they outlast each point where the
    // coroutine waits.
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(loop, body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    while (!done) loop.run_one_for(1s);
    // Settling comes before the rethrow, so a test that expects an exception still finds the loop
    // idle and the follow-up work of the manager carried out.
    settle();
    if (failure) std::rethrow_exception(failure);
  }
  // Lets the loop run what is due without waiting for timers far off; the
  // queue's file is written meanwhile.
  void settle() {
    // One round is not enough: a finished file write can let a waiting start go on, and that in
    // turn queues more work. The repeated rounds let such chains run out without sleeping.
    for (int i = 0; i < 50; ++i) {
      manager->queue().wait_written();
      loop.poll();
      // poll() leaves the context stopped once it has no work left, and a stopped context runs
      // nothing until it is restarted. Without this, later rounds and later calls would do
      // nothing.
      loop.restart();
    }
  }
  // For starts that are expected to be accepted, whether they run or wait. `placed` is filled only
  // when the manager has answered, which has to happen within settle() for the dereference at the
  // end to be valid.
  Placement start(const std::string& id) {
    std::optional<Placement> placed;
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { placed.emplace(co_await manager->start(projects.at(id))); },
        [](std::exception_ptr e) {
          // An exception thrown from a completion handler passes out of loop.poll(), so a start
          // that fails unexpectedly surfaces in the test that asked for it.
          if (e) std::rethrow_exception(e);
        });
    settle();
    return *placed;
  }
  // Returns the text of the RunError, or "accepted" if the start went through, so a comparison
  // with an expected message fails readably. An exception of another type is not caught here and
  // leaves through the loop.
  std::string refused_start(const std::string& id) {
    std::string message = "accepted";
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { co_await manager->start(projects.at(id)); }, [&](std::exception_ptr e) {
      try {
        if (e) std::rethrow_exception(e);
      } catch (const RunError& error) {
        message = error.what();
      }
    });
    settle();
    return message;
  }
  // Event names seen since the last call ("queue.changed" with its payload).
  std::vector<std::string> events() {
    // Drains the listener, so a second call returns only what was told in between; tests also call
    // it just to throw away earlier events. Progress events are skipped because their number
    // depends on timing.
    std::vector<std::string> out;
    while (auto event = listener->try_pop()) {
      if (event->name() == "run.progress") continue;
      std::string line = event->name();
      if (event->name() == "queue.changed" || event->name() == "items.arrived") line += " " + ks_sdk::write_json(event->payload());
      if (event->name() == "run.started" || event->name() == "run.finished")
        line += " " + event->payload()["project_id"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  // Unlike events(), this reads the whole table each time and consumes nothing. Ordering by id
  // gives the rows in the order they were added.
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    auto st = db.prepare("SELECT project_id, key, params FROM core_journal ORDER BY id");
    while (st.executeStep())
      out.push_back(st.getColumn(0).getString() + " " + st.getColumn(1).getString() + " " + st.getColumn(2).getString());
    return out;
  }
};

// Returns normally for an end with a result, throws what end_with() was given, or throws Cancelled
// when the wait was broken from outside. The result itself is already in result_ by then.
asio::awaitable<void> FakeRun::execute() {
  // A stop that came while it was starting holds, as it does for a real run.
  if (state_ == RunState::STARTING) state_ = RunState::RUNNING;
  // as_tuple hands back the error code of the cancelled wait as a value. Otherwise end()
  // cancelling the gate would show up as an exception, even for a run that completed.
  if (!ended) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ended) {
    // Cancelled from outside (the shutdown's bound): clean up, let it through.
    cancelled = true;
    // Lets the shutdown test compare when different runs were cancelled, and so tell whether they
    // were waited for side by side.
    cancelled_at = std::chrono::steady_clock::now();
    throw bg::Cancelled();
  }
  if (failure_) std::rethrow_exception(failure_);
}

asio::awaitable<void> FakeRun::close_books() {
  ++closed;
  // Looks through what has been told since this listener was last read. If the run's own finish is
  // there, the end went out before the closing. Reading takes the events away, so one told event
  // is seen by only one closing run.
  while (auto event = script_.ends->try_pop())
    if (event->name() == "run.finished" && event->payload()["id"] == id_) closed_after_told = true;
  co_return;
}

// Builds the line that Script::events() gives for a queue change, in the order of the arguments.
// Position 0 stands for null, the form for a run that has a slot: q({{"a", true, 0}, {"b", false,
// 1}}) means a is running and b is first in line.
std::string q(std::initializer_list<std::tuple<const char*, bool, int>> entries) {
  Json list = Json::array();
  for (const auto& [id, active, position] : entries)
    list.push_back(Json{{"project_id", id}, {"active", active}, {"position", position ? Json(position) : Json(nullptr)}});
  return "queue.changed " + ks_sdk::write_json(Json{{"queue", list}});
}

}  // namespace

// Pins the vocabulary shared with readers of the wire form: which keys a status has and in what
// order, what a RunError carries when nothing is given, and that a placement is either a run or a
// place in line.
TEST(RunVocabulary, StatusWireFormErrorAndPlacement) {
  RunStatus::Fields f;
  f.id = "0123456789ab";
  f.project_id = "p";
  f.project_name = "P";
  f.started_at = "2026-12-26T10:00:00+00:00";
  f.rows = Json::array({Json{{"source", "core"}, {"id", "files"}}});
  const Json wire = RunStatus(f).to_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : wire.items()) keys.push_back(key);
  // Compares vectors and not sets, so the order of the keys counts. A new status field has to be
  // added here at its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "project_name", "plugin_id", "state", "resumed",
                                            "started_at", "asked_by", "result", "error_key", "error_params",
                                            "resumable", "counts", "rows", "waiting", "progress", "bytes_done",
                                            "landed", "finding", "speed", "in_flight"}));
  EXPECT_EQ(wire["state"], "starting");
  // These fields were not set above. They must still be there with null as their value, so a
  // reader need not tell a missing key from an empty one.
  for (const char* null_key : {"plugin_id", "result", "error_key", "error_params", "progress", "speed"})
    EXPECT_TRUE(wire[null_key].is_null()) << null_key;
  EXPECT_EQ(wire["resumable"], false);
  EXPECT_EQ(wire["counts"].size(), 8u);
  EXPECT_FALSE(wire["counts"].contains("finished"));

  RunError plain("broken");
  RunError other("other");
  EXPECT_FALSE(plain.key());
  EXPECT_TRUE(plain.params().is_object() && plain.params().empty());
  // Two errors built without params must each have their own object, or a change made through one
  // would show in the other.
  EXPECT_NE(&plain.params(), &other.params());
  const RunError keyed("gone", std::string(DESTINATION_UNREACHABLE), Json{{"path", "/x"}});
  EXPECT_EQ(keyed.key(), "run.destination_unreachable");

  const Placement running("p", RunStatus(f));
  const Placement waiting("p", std::optional<int>(1));
  EXPECT_TRUE(running.started());
  EXPECT_FALSE(waiting.started());
  EXPECT_EQ(waiting.position(), 1);
}

// Covers the queue by itself, without a manager: its order, the positions it gives out and the
// exact text it saves.
TEST(RunQueueFile, OrderPositionsAndTheSavedFile) {
  ks_test::TempFolder dir;
  RunQueue queue(dir / "queue.json");
  EXPECT_TRUE(queue.add({.project_id = "b", .created_at = "2026-01-02T00:00:00+00:00"}));
  EXPECT_TRUE(queue.add({.project_id = "a", .created_at = "2026-01-02T00:00:00+00:00", .resume = true}));
  EXPECT_TRUE(queue.add({.project_id = "c", .created_at = "2026-01-01T00:00:00+00:00"}));
  // The project id alone decides what a duplicate is. The second add for a is refused and the
  // first entry stays untouched, as its `resume` in the file below shows.
  EXPECT_FALSE(queue.add({.project_id = "a", .created_at = "x"}));
  queue.mark_active("b");
  std::vector<std::string> order;
  for (const auto& e : queue.entries()) order.push_back(e.project_id);
  // b leads because it is active, though c is older. c then goes before a by creation time, though
  // it was added last.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
  // Positions count from 1 and pass over the ids in the second argument. c is second in the list,
  // but with b left out it is first in line; b itself, and an unknown id, have no position.
  EXPECT_EQ(queue.position_of("c", {"b"}), 1);
  EXPECT_EQ(queue.position_of("b", {"b"}), std::nullopt);
  EXPECT_EQ(queue.position_of("z", {}), std::nullopt);
  queue.wait_written();
  // Compared as raw text to pin the spacing and key order of the saved form. created_at is not
  // saved, so it has to come from the project when the file is read back.
  EXPECT_EQ(slurp(dir / "queue.json"),
            "{\"version\": 1, \"entries\": [{\"project_id\": \"b\", \"resume\": false, \"active\": true}, "
            "{\"project_id\": \"c\", \"resume\": false, \"active\": false}, "
            "{\"project_id\": \"a\", \"resume\": true, \"active\": false}]}");
  EXPECT_EQ(read_saved(dir / "queue.json"),
            (std::vector<SavedEntry>{{"b", false, true}, {"c", false, false}, {"a", true, false}}));
  queue.clear();
  queue.wait_written();
  // 29 bytes is the length of {"version": 1, "entries": []} with no newline after it. Clearing
  // writes an empty list and does not delete the file.
  EXPECT_EQ(slurp(dir / "queue.json").size(), 29u);
  EXPECT_TRUE(read_saved(dir / "missing.json").empty());
  // Broken syntax, a root that is not an object and another version number: each reads as an empty
  // queue and does not throw.
  for (const char* bad : {"{broken", "[1]", "{\"version\": 2, \"entries\": []}"}) {
    { std::ofstream(dir / "bad.json") << bad; }
    EXPECT_TRUE(read_saved(dir / "bad.json").empty()) << bad;
  }
}

// Holds can nest, and only the end of the outermost one writes, so several changes made together
// reach the disk as one save.
TEST(RunQueueFile, SavesWaitForTheLastHoldToEnd) {
  ks_test::TempFolder dir;
  RunQueue queue(dir / "queue.json");
  {
    const auto outer = queue.hold_saves();
    EXPECT_TRUE(queue.add({.project_id = "a", .created_at = "2026-01-01T00:00:00+00:00"}));
    {
      const auto inner = queue.hold_saves();
      queue.mark_active("a");
    }
    queue.wait_written();
    // Neither the two changes nor the end of the inner hold has written, because the outer hold is
    // still alive.
    EXPECT_FALSE(std::filesystem::exists(dir / "queue.json"));
  }
  queue.wait_written();
  EXPECT_EQ(read_saved(dir / "queue.json"), (std::vector<SavedEntry>{{"a", false, true}}));
  // Taking the file away makes a write visible: a hold under which nothing changed must not bring
  // it back.
  std::filesystem::remove(dir / "queue.json");
  { const auto idle = queue.hold_saves(); }
  queue.wait_written();
  EXPECT_FALSE(std::filesystem::exists(dir / "queue.json"));
  EXPECT_TRUE(queue.remove("a"));
  queue.wait_written();
  EXPECT_TRUE(read_saved(dir / "queue.json").empty());
  // The empty read above would pass for a missing file too. This check shows that removing the
  // last entry really wrote one.
  EXPECT_TRUE(std::filesystem::exists(dir / "queue.json"));
}

// A start may answer only when the entry is on disk, so that a core that goes down right after the
// answer still finds it there. The file is read inside the coroutine, with no wait after start()
// that would give a late write time to land.
TEST(RunManagerWindow, AStartAnswersOnceTheFileHoldsItsEntry) {
  Script s(1);
  s.project("a");
  std::string saved;
  std::string run_id;
  s.on_loop([&]() -> asio::awaitable<void> {
    const auto placed = co_await s.manager->start(s.projects.at("a"));
    saved = slurp(s.dir / "queue.json");  // before anything else is let run
    run_id = placed.run()->fields().id;
  });
  // The line names its live run: the next start tells by it whether the run had ended.
  EXPECT_EQ(read_saved(s.dir / "queue.json"), (std::vector<SavedEntry>{{"a", false, true, run_id}}));
  // The bytes read at the moment of the answer equal those after settling, so the answer did not
  // come on a half-finished state that was completed later.
  EXPECT_EQ(saved, slurp(s.dir / "queue.json"));
}

// Follows one slot through a whole shift: a runs, b and c wait, b's launch is refused when its
// turn comes, and c takes the slot.
TEST(RunManagerWindow, OneSlotThenNextAndRefusalsRetired) {
  Script s(1);
  s.project("a", "2026-01-01T00:00:00+00:00");
  s.project("b", "2026-01-02T00:00:00+00:00");
  s.project("c", "2026-01-03T00:00:00+00:00");
  const auto first = s.start("a");
  ASSERT_TRUE(first.started());
  // The run as just built: it begins only once the door has answered.
  EXPECT_EQ(first.run()->fields().state, RunState::STARTING);
  const auto second = s.start("b");
  EXPECT_FALSE(second.started());
  EXPECT_EQ(second.position(), 1);
  EXPECT_EQ(s.start("c").position(), 2);
  EXPECT_EQ(s.refused_start("a"), "project 'Project a' is already running");
  EXPECT_EQ(s.refused_start("b"), "project 'Project b' is already in the queue");
  // The three accepted starts make one queue event each. The two refused ones, made before this
  // call, leave no trace here.
  EXPECT_EQ(s.events(), (std::vector<std::string>{"run.started a", q({{"a", true, 0}}), q({{"a", true, 0}, {"b", false, 1}}),
                                                  q({{"a", true, 0}, {"b", false, 1}, {"c", false, 2}})}));
  // b's plugin goes away while it waits: the end of a shifts it out, c starts.
  s.refuse.insert("b");
  // Arrivals not yet announced when the run ends; the long interval set by Script leaves them for
  // the end to tell.
  s.runs["a"]->arrived = 3;
  s.runs["a"]->end(RunResult::COMPLETED);
  s.settle();
  // The order is the rule under test: a leaves the queue, its last arrivals come out, its end is
  // told, and only then does the next run start. b's refusal makes no event of its own and shows
  // by its absence from the last queue line.
  EXPECT_EQ(s.events(), (std::vector<std::string>{q({{"b", false, 1}, {"c", false, 2}}),
                                                  "items.arrived {\"project_id\":\"a\",\"run_id\":\"" +
                                                      s.manager->status(s.runs["a"]->id()).fields().id +
                                                      "\",\"up_to\":3,\"added\":3}",
                                                  "run.finished a", "run.started c", q({{"c", true, 0}})}));
  const auto journal = s.journal();
  // Four rows: a started, a finished, b refused, c started. A waiting project that is refused has
  // nobody to throw to, so the journal is where the reason goes.
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].substr(0, 14), "a run.started ");
  EXPECT_EQ(journal[1].substr(0, 15), "a run.finished ");
  EXPECT_NE(journal[1].find("\"result\":\"completed\""), std::string::npos);
  EXPECT_EQ(journal[2], "b run.refused {\"reason\":\"plugin Site is missing: ffmpeg\"}");
  EXPECT_EQ(s.manager->status(s.runs["a"]->id()).fields().state, RunState::FINISHED);
  EXPECT_EQ(s.manager->queue().size(), 1u);

  // The asker of a refused start hears it to their face.
  s.refuse.insert("a");
  // c has to free the slot first. With the slot taken, a would just be queued and the launcher
  // would not be asked, so there would be no refusal to hear.
  s.runs["c"]->end(RunResult::COMPLETED);
  s.settle();
  EXPECT_EQ(s.refused_start("a"), "plugin Site is missing: ffmpeg");
  EXPECT_FALSE(s.manager->queue().contains("a"));
  EXPECT_THROW(s.manager->status("nope"), NoSuchRun);
}

// The window can grow while runs are live. Growing fills the new slots at once, shrinking leaves
// live runs alone, and only a waiting entry can be cancelled.
TEST(RunManagerWindow, ThreeSlotsRaisedWindowAndCancelQueued) {
  Script s(1);
  // The id's letter becomes the last digit of the seconds: a gives 00:00:00 and d gives 00:00:03.
  // Distinct times fix the order in which the projects get their slots.
  for (const char* id : {"a", "b", "c", "d"}) s.project(id, std::string("2026-01-01T00:00:0") + (char)('0' + (id[0] - 'a')) + "+00:00");
  s.start("a");
  s.start("b");
  s.start("c");
  s.start("d");
  EXPECT_EQ(s.manager->live().size(), 1u);
  s.events();
  s.manager->retune(3, 300.0, 20000);
  s.settle();
  EXPECT_EQ(s.manager->live().size(), 3u);
  // Two runs start in one shift, followed by a single queue event that shows the final state.
  EXPECT_EQ(s.events(), (std::vector<std::string>{"run.started b", "run.started c",
                                                  q({{"a", true, 0}, {"b", true, 0}, {"c", true, 0}, {"d", false, 1}})}));
  s.manager->retune(3, 300.0, 20000);  // the same value starts nothing
  s.manager->retune(1, 300.0, 20000);  // lower stops nothing
  s.settle();
  EXPECT_EQ(s.manager->live().size(), 3u);
  EXPECT_TRUE(s.events().empty());
  // a has a slot, so it is not a waiting entry and the call refuses it. d goes once, and the
  // second try finds nothing. Only the call that removed something tells a queue event.
  EXPECT_FALSE(s.manager->cancel_queued("a"));
  EXPECT_TRUE(s.manager->cancel_queued("d"));
  EXPECT_FALSE(s.manager->cancel_queued("d"));
  EXPECT_EQ(s.events(), (std::vector<std::string>{q({{"a", true, 0}, {"b", true, 0}, {"c", true, 0}})}));
}

// Checks how an exception from a run turns into an error key with params, and that trouble while
// recording a finish is logged but does not keep the slot taken.
TEST(RunManagerEnd, FailuresBecomeKeysAndAFailedFinishRecordFreesTheSlot) {
  ks_test::TempFolder logs_dir;
  const auto log = ks_core::logs::configure(logs_dir.path(), "INFO", false);
  bool locked = true;
  RunManagerOptions options;
  // Captures `locked` by reference, so the test can let recording succeed later, although the
  // options were handed over when the Script was built.
  options.record_finish = [&](LiveRun&, const RunStatus&) {
    if (locked) throw std::runtime_error("database is locked");
  };
  Script s(1, options);
  s.project("a", "2026-01-01T00:00:00+00:00");
  s.project("b", "2026-01-02T00:00:00+00:00");
  s.project("c", "2026-01-03T00:00:00+00:00");
  s.start("a");
  s.start("b");
  s.start("c");
  const std::string a = s.runs["a"]->id();
  s.runs["a"]->end_with(std::make_exception_ptr(RunError("gone", std::string(DESTINATION_UNREACHABLE), Json{{"path", "/x"}})));
  s.settle();
  const auto ended = s.manager->status(a);
  // A RunError with a key passes its key and params through unchanged to the status.
  EXPECT_EQ(ended->result, RunResult::FAILED);
  EXPECT_EQ(ended->error_key, "run.destination_unreachable");
  EXPECT_EQ(ended->error_params, (Json{{"path", "/x"}}));
  ASSERT_EQ(s.manager->live().size(), 1u);  // the slot was freed and b started
  EXPECT_EQ(s.manager->live()[0]->project_id, "b");
  EXPECT_NE(slurp(log).find("run " + a + ": recording its finish failed: database is locked"), std::string::npos);

  locked = false;
  const std::string b = s.runs["b"]->id();
  s.runs["b"]->end_with(std::make_exception_ptr(std::invalid_argument("bad value")));
  s.settle();
  EXPECT_EQ(s.manager->status(b)->error_key, "run.core_error");
  // An exception that is not a RunError gets the general key, with a type name and its what() as
  // params. std::invalid_argument is reported under the name "ValueError", so readers of the
  // status do not see a C++ type.
  EXPECT_EQ(s.manager->status(b)->error_params, (Json{{"error", "ValueError"}, {"detail", "bad value"}}));
  const std::string c = s.runs["c"]->id();
  s.runs["c"]->end_with(std::make_exception_ptr(RunError("no key")));
  s.settle();
  // A RunError without a key has none to pass on, so its params take the general form too, under
  // the name "RunError" and with its message as the detail.
  EXPECT_EQ(s.manager->status(c)->error_params, (Json{{"error", "RunError"}, {"detail", "no key"}}));
  EXPECT_TRUE(s.manager->live().empty());
  EXPECT_EQ(s.manager->queue().size(), 0u);
}

// One run completes and the other fails, since closing must happen on both paths: exactly once,
// and after run.finished went out.
TEST(RunManagerEnd, TheBooksCloseOnceAfterTheEndIsTold) {
  Script s(2);
  s.project("a");
  s.project("b");
  s.start("a");
  s.start("b");
  s.runs["a"]->end(RunResult::COMPLETED);
  s.runs["b"]->end_with(std::make_exception_ptr(std::runtime_error("broke")));
  s.settle();
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(s.runs[id]->closed, 1) << id;
    EXPECT_TRUE(s.runs[id]->closed_after_told) << id;
  }
}

// Ended runs stay readable by id up to a bound, but the last run of a project is exempt, so a busy
// project cannot push out the history of a quiet one.
TEST(RunManagerEnd, EndedRunsKeptAreBoundedAndEachProjectsLastStays) {
  Script s(1);
  s.project("a");
  s.project("b");
  // Starts the project, ends its run and returns the id. The id is copied before the next round,
  // because `runs` keeps only the newest run of a project.
  auto run_to_end = [&](const std::string& project_id) {
    s.start(project_id);
    const std::string run_id = s.runs[project_id]->id();
    s.runs[project_id]->end(RunResult::COMPLETED);
    s.settle();
    return run_id;
  };
  const std::string of_b = run_to_end("b");
  std::vector<std::string> of_a;
  // With N as the bound, a ends N + 2 runs after b's single one. The runs at index 0 and 1 are
  // dropped, and the one at index 2 is the oldest that remains.
  for (std::size_t i = 0; i < ENDED_RUNS_KEPT + 2; ++i) of_a.push_back(run_to_end("a"));
  // b's last run stays however many ended since; a's two oldest are let go.
  EXPECT_EQ(s.manager->status(of_b)->project_name, "Project b");
  EXPECT_EQ(s.manager->for_project("b")->fields().id, of_b);
  EXPECT_THROW(s.manager->status(of_a[0]), NoSuchRun);
  EXPECT_THROW(s.manager->status(of_a[1]), NoSuchRun);
  const RunStatus kept = s.manager->status(of_a[2]);
  EXPECT_EQ(kept->result, RunResult::COMPLETED);
  EXPECT_EQ(kept->project_name, "Project a");
  EXPECT_EQ(s.manager->for_project("a")->fields().id, of_a.back());

  // Forgetting drops the project's ended runs, its last one included, which the bound alone would
  // have spared. Other projects are not touched.
  s.manager->forget_project("a");
  for (const auto& run_id : {of_a[2], of_a.back()}) EXPECT_THROW(s.manager->status(run_id), NoSuchRun) << run_id;
  EXPECT_FALSE(s.manager->for_project("a"));
  EXPECT_EQ(s.manager->status(of_b)->project_name, "Project b");
}

// Ten slots, twelve projects. One run is stopped in the ordinary way, then ten stuck ones are left
// to a shutdown, during which nothing new may start.
TEST(RunManagerStop, StopAndShutdownWithStuckRuns) {
  RunManagerOptions options;
  // Ten of these one after the other would be ten seconds.
  options.shutdown_wait = 1s;
  Script s(10, options);
  // Adding 10 keeps the seconds at two digits, 10 to 21, so the times sort as text in the same
  // order as the numbers.
  for (int i = 0; i < 12; ++i) s.project("p" + std::to_string(i), "2026-01-01T00:00:" + std::to_string(10 + i) + "+00:00");
  for (int i = 0; i < 10; ++i) s.start("p" + std::to_string(i));
  s.start("p10");  // waits
  s.start("p11");  // waits
  ASSERT_EQ(s.manager->live().size(), 10u);

  // A stop asks; the run ends through its supervision and the next starts.
  const std::string first = s.runs["p0"]->id();
  std::optional<RunStatus> answered;
  s.on_loop([&]() -> asio::awaitable<void> { answered = co_await s.manager->stop(first); });
  // The answer is the status at the time of the request. The end comes after it, while on_loop()
  // settles, which is why the next line already finds the result.
  EXPECT_EQ(answered->fields().state, RunState::STOPPING);
  EXPECT_EQ(s.manager->status(first)->result, RunResult::STOPPED);
  EXPECT_EQ(s.manager->live().size(), 10u);  // p10 took the slot
  // A finished run cannot be stopped again, even though its status can still be read.
  EXPECT_THROW(s.on_loop([&]() -> asio::awaitable<void> { co_await s.manager->stop(first); }), NoSuchRun);

  // Ten runs that ignore the stop: each is cancelled at its bound, side by side.
  for (auto& [id, run] : s.runs) run->stuck = true;
  // Let the run that took p0's slot finish starting before the core closes.
  s.settle();
  s.events();
  const auto began = std::chrono::steady_clock::now();
  std::string refused_meanwhile;
  s.on_loop([&]() -> asio::awaitable<void> {
    // Spawned beside this coroutine and not awaited, so the lines below can act while the shutdown
    // is waiting on the stuck runs.
    const auto closing = bg::spawn(s.loop.get_executor(), "closing", s.manager->shutdown());
    while (!s.manager->closing()) co_await bg::sleep_for(0ms);
    // While it waits on the stuck runs: no start, no wider window and no shift
    // already under way launches anything, or that run would outlive it.
    try {
      co_await s.manager->start(s.projects.at("p0"));
    } catch (const RunError& error) {
      refused_meanwhile = error.what();
    }
    s.manager->retune(12, DEFAULT_SILENCE_TIMEOUT, static_cast<int>(JOURNAL_LIMIT));
    // Asks for a shift directly. With the window at 12 and p11 still waiting, it would launch p11
    // if closing did not hold it back.
    co_await s.manager->_pump();
    co_await closing->join();
  });
  EXPECT_EQ(refused_meanwhile, "the core is shutting down; project 'Project p0' cannot start now");
  EXPECT_TRUE(s.manager->live().empty());
  // The launcher adds an entry for each run it builds, so the absence of p11 proves it was not
  // launched. count() is used because operator[] would create the entry.
  EXPECT_EQ(s.runs.count("p11"), 0u);
  std::vector<std::chrono::steady_clock::time_point> cancels;
  for (int i = 1; i <= 10; ++i) {
    const auto& run = s.runs["p" + std::to_string(i)];
    EXPECT_TRUE(run->stop_asked);
    EXPECT_TRUE(run->cancelled);
    cancels.push_back(run->cancelled_at);
    EXPECT_EQ(s.manager->status(run->id())->state, RunState::FINISHED);
    // A run cut off by the shutdown ends as FINISHED with no result: it neither completed, failed
    // nor was stopped in time.
    EXPECT_FALSE(s.manager->status(run->id())->result);
  }
  // Side by side: one after the other would spread the ten cancellations over
  // ten bounds; side by side they all land soon after the first bound, and half
  // of ten leaves a busy machine all the room it needs to tell the two apart.
  for (const auto& at : cancels) EXPECT_LT(at - began, 5 * options.shutdown_wait);
  // Closing: the entries stay queued, no queue event, no shift; the ends are still told.
  EXPECT_EQ(s.manager->queue().size(), 11u);
  const auto seen = s.events();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& e) { return e.rfind("run.finished", 0) == 0; }), 10);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& e) { return e.rfind("queue.changed", 0) == 0; }), 0);
  EXPECT_EQ(s.refused_start("p0"), "the core is shutting down; project 'Project p0' cannot start now");
  EXPECT_FALSE(s.manager->ticker());
}

// A run that has ended but is still making its cover is waited for too, and
// cut short at the bound, so nothing of it outlives the shutdown.
TEST(RunManagerStop, ShutdownWaitsForAnEndedRunStillFinishing) {
  bool cover_cut = false;
  RunManagerOptions options;
  options.shutdown_wait = 50ms;
  // Sleeps far longer than the shutdown bound, so it can end in this test only by being cancelled.
  // It rethrows after noting that, so the cancellation reaches whoever waits for it.
  options.refresh_cover = [&cover_cut](LiveRun&, Candidates) -> asio::awaitable<void> {
    try {
      co_await bg::sleep_for(std::chrono::hours(1));
    } catch (const bg::Cancelled&) {
      cover_cut = true;
      throw;
    }
  };
  Script s(1, options);
  s.project("a");
  s.start("a");
  s.runs["a"]->end(RunResult::COMPLETED);
  s.settle();
  // The run has left its slot while the cover is still being made, so the live list alone does not
  // tell the shutdown what it has to wait for.
  ASSERT_TRUE(s.manager->live().empty());
  ASSERT_FALSE(cover_cut);
  s.on_loop([&]() -> asio::awaitable<void> { co_await s.manager->shutdown(); });
  EXPECT_TRUE(cover_cut);
}

// The ticker must publish a status only when it changed, survive a run whose status throws, and be
// one task shared by the live runs.
TEST(RunManagerTicker, PublishesOnChangeAndSnapshots) {
  Script s(2);
  s.project("a", "2026-01-01T00:00:00+00:00");
  s.project("b", "2026-01-02T00:00:00+00:00");
  s.start("a");
  s.start("b");
  ASSERT_TRUE(s.manager->ticker());
  const auto ticker = s.manager->ticker();
  s.listener->try_pop();
  // Let several passes run: each run is published once, then only on change.
  auto passes = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // Blocks until something happens, up to 50ms, which gives the ticker's timer time to fire.
      // settle() only polls and would not wait for it.
      s.loop.run_one_for(50ms);
      s.settle();
    }
  };
  passes(6);
  std::vector<std::string> progress;
  auto drain = [&] {
    progress.clear();
    // Missing fields become empty strings, so events of other kinds pass through without throwing.
    // The list is cleared first and covers only what came since the last drain.
    while (auto event = s.listener->try_pop())
      progress.push_back(event->name() + " " + event->payload().value("project_id", std::string()) + " " +
                         event->payload().value("state", std::string()));
  };
  drain();
  // On a loaded machine a pass can come before a run's first step and
  // publish it starting; that is a change too. Running, each is told once.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), "run.progress a running"), 1);
  EXPECT_EQ(std::count(progress.begin(), progress.end(), "run.progress b running"), 1);
  s.runs["b"]->landed = 4;
  s.runs["b"]->broken_status = false;
  s.runs["a"]->broken_status = true;  // one bad status silences nobody else
  passes(3);
  drain();
  // Exactly one line after several passes: b's `landed` changed once and is told once, and a's
  // throwing status neither appears nor stops b's.
  EXPECT_EQ(progress, (std::vector<std::string>{"run.progress b running"}));
  EXPECT_EQ(s.manager->ticker(), ticker);  // one ticker for every live run
  s.runs["a"]->broken_status = false;

  const auto snapshot = s.manager->live_events();
  // Two events for each of two runs, a started one followed by its progress, so a newcomer can be
  // brought up to date without having heard the earlier ones.
  ASSERT_EQ(snapshot.size(), 4u);
  EXPECT_EQ(snapshot[0].name(), "run.started");
  EXPECT_EQ(snapshot[1].name(), "run.progress");
  // Compares addresses: the pair shares one payload, so the status is taken once and both events
  // agree.
  EXPECT_EQ(&snapshot[0].payload(), &snapshot[1].payload());
  EXPECT_EQ(snapshot[2].payload()["project_id"], "b");

  s.runs["a"]->end(RunResult::COMPLETED);
  s.runs["b"]->end(RunResult::COMPLETED);
  passes(4);
  // The ticker ends by itself when no run is live, but the manager still holds the finished task,
  // so the pointer is not null here.
  EXPECT_TRUE(s.manager->ticker()->done());
  EXPECT_TRUE(s.manager->live_events().empty());
}

// Covers both sides of the interval: the ticker holds back an announcement that comes too soon,
// and the end of the run releases what was held.
TEST(RunManagerTicker, ArrivalsAtMostOncePerIntervalAndTheLastNotHeldBack) {
  RunManagerOptions options;
  options.arrivals_every = 1000.0;
  Script s(1, options);
  s.project("a");
  s.start("a");
  const auto run = s.runs["a"];
  run->last_announced = -1e9;  // never announced
  run->arrived = 2;
  auto passes = [&](int n) {
    for (int i = 0; i < n; ++i) {
      s.loop.run_one_for(50ms);
      s.settle();
    }
  };
  passes(4);
  // Three more arrive inside the interval that began with the first announcement. They stay
  // pending through these passes.
  run->arrived = 5;
  passes(4);
  const std::string id = run->id();
  run->end(RunResult::COMPLETED);
  s.settle();
  const std::string head = "items.arrived {\"project_id\":\"a\",\"run_id\":\"" + id + "\",";
  // The first announcement covers items 1 and 2, the second the remaining 3. The second comes
  // after the queue change and before run.finished, so a listener has the full number when it
  // hears of the end.
  EXPECT_EQ(s.events(), (std::vector<std::string>{"run.started a", q({{"a", true, 0}}), head + "\"up_to\":2,\"added\":2}",
                                                  q({}), head + "\"up_to\":5,\"added\":3}", "run.finished a"}));
}

namespace {

// The file as a previous core left it, once this one's own writes are done.
void write_saved(Script& s, const std::string& text) {
  s.manager->queue().wait_written();
  // The temporary stream is closed at the end of this statement, so the text is fully on disk
  // before the manager reads it.
  std::ofstream(s.dir / "queue.json") << text;
}

// Like Script::events(), but spells out only the offers and gives other events by name alone. It
// drains the same listener, so the two take events from each other.
std::vector<std::string> names_and_offers(Script& s) {
  std::vector<std::string> out;
  // The ticker's beat is left out, as in Script::events: when it falls is
  // the clock's business.
  while (auto event = s.listener->try_pop())
    if (event->name() != "run.progress")
      out.push_back(event->name() == "queue.offered" ? "offered " + ks_sdk::write_json(event->payload()) : event->name());
  return out;
}

}  // namespace

// Walks an offer through its life: read from the file, told, timed out unanswered, and then a
// second one that is accepted.
TEST(RunManagerRestore, OfferJoinExpiryAcceptDecline) {
  RunManagerOptions options;
  options.restore_ttl = 20ms;
  Script s(1, options);
  s.project("old", "2026-01-01T00:00:00+00:00");
  s.project("new", "2026-03-01T00:00:00+00:00");
  s.project("mid", "2026-02-01T00:00:00+00:00");
  // Five lines of which three can be offered: "gone" is unknown to fetch_project and 7 is not an
  // object. Both are dropped without spoiling the rest.
  write_saved(s, R"({"version": 1, "entries": [{"project_id": "old"}, {"project_id": "gone"},)"
                 R"( {"project_id": "new", "active": true, "resume": true}, {"project_id": "mid"}, 7]})");
  const auto offer = s.manager->open_saved_queue();
  ASSERT_EQ(offer.entries.size(), 3u);
  EXPECT_EQ(offer.entries[0].project_id, "new");  // it was running: first
  EXPECT_TRUE(offer.entries[0].resume && offer.entries[0].was_active);
  EXPECT_EQ(offer.entries[0].trigger, "restore");
  EXPECT_EQ(offer.entries[0].created_at, "2026-03-01T00:00:00+00:00");
  EXPECT_EQ(offer.entries[1].project_id, "old");
  s.manager->queue().wait_written();
  // Reading the saved queue empties the file at once. The entries live only in the offer from here
  // on, until they are accepted.
  EXPECT_EQ(slurp(s.dir / "queue.json"), "{\"version\": 1, \"entries\": []}");
  EXPECT_EQ(names_and_offers(s), (std::vector<std::string>{"offered {\"project_ids\":[\"new\",\"old\",\"mid\"],\"count\":3}"}));
  // An interface that joins now did not hear the offer being made, so the snapshot repeats it.
  const auto snapshot = s.manager->queue_events();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].name(), "queue.offered");

  // The first join starts the one clock; a later join does not restart it.
  s.manager->note_interface_joined();
  const auto clock = s.manager->restore_timer();
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->name(), "queue-restore-offer");
  s.manager->note_interface_joined();
  EXPECT_EQ(s.manager->restore_timer(), clock);
  // Waits for the clock itself and not for a guessed time; the offer has run out when the task
  // ends.
  s.on_loop([&]() -> asio::awaitable<void> { co_await clock->join(); });
  EXPECT_FALSE(s.manager->offer());
  EXPECT_FALSE(s.manager->restore_timer());
  // The end of an offer is told as an empty offer, whether it ran out, was accepted or gave way to
  // a new start.
  EXPECT_EQ(names_and_offers(s), (std::vector<std::string>{"offered {\"project_ids\":[],\"count\":0}"}));
  EXPECT_FALSE(s.manager->decline_restore());
  s.manager->note_interface_joined();
  EXPECT_FALSE(s.manager->restore_timer());

  // Accepting: the offer ends first, the entries are queued, the window shifts.
  write_saved(s, R"({"version": 1, "entries": [{"project_id": "old"}, {"project_id": "new", "active": true}, {"project_id": "old"}]})");
  EXPECT_EQ(s.manager->open_saved_queue().entries.size(), 3u);
  names_and_offers(s);
  int added = 0;
  s.on_loop([&]() -> asio::awaitable<void> { added = co_await s.manager->accept_restore(); });
  // The offer counted three lines, but old is listed twice and the queue takes a project once, so
  // two are added.
  EXPECT_EQ(added, 2);
  EXPECT_EQ(names_and_offers(s), (std::vector<std::string>{"offered {\"project_ids\":[],\"count\":0}", "run.started", "queue.changed"}));
  // new is the younger project, yet it goes first because it was active when the file was saved.
  EXPECT_EQ(s.manager->live()[0]->project_id, "new");
  EXPECT_EQ(s.manager->queued_position("old"), 1);
}

// A core can go down between the end of a run and the removal of its line. core.db decides then: a
// line whose run is recorded as completed, failed or stopped is left out, and in the other cases
// it is offered.
TEST(RunManagerRestore, ALineWhoseRunHadEndedByItselfIsNotOffered) {
  ks_test::TempFolder logs_dir;
  const auto log = ks_core::logs::configure(logs_dir.path(), "INFO", false);
  Script s(1);
  // Project, the run its line names, and how core.db says that run ended
  // (no row for a run core.db never got, a NULL end for one never ended).
  struct Row {
    const char* project;
    const char* run;
    std::optional<const char*> result;
    bool offered;
  };
  // A crash, a missing end and an unknown result word count as not ended by itself. The
  // "elsewhere" row names r1, which belongs to another project, so the lookup has to match the
  // project as well as the run.
  const std::vector<Row> rows = {
      {"completed", "r1", "completed", false},
      {"failed", "r2", "failed", false},
      {"stopped", "r3", "stopped", false},
      {"crashed", "r4", "crashed", true},
      {"unended", "r5", std::nullopt, true},
      {"unknown", "r6", "vanished", true},
      {"elsewhere", "r1", "completed", true},  // another project's run
      {"unrecorded", "r9", std::nullopt, true},
  };
  Json lines = Json::array();
  for (const auto& row : rows) {
    s.project(row.project);
    lines.push_back(Json{{"project_id", row.project}, {"active", true}, {"run", row.run}});
    // These two get no row: r1 is already in the table for its real project, and r9 is the run
    // that core.db never got.
    if (std::string_view(row.project) == "elsewhere" || std::string_view(row.project) == "unrecorded") continue;
    auto insert = s.db.prepare(
        "INSERT INTO run (id, project_id, \"trigger\", started_at, finished_at, result) VALUES (?, ?, 'manual', "
        "'2026-01-01T00:00:00+00:00', ?, ?)");
    insert.bind(1, row.run);
    insert.bind(2, row.project);
    // Parameters left unbound are NULL in SQLite, which gives the row of a run that never ended.
    if (row.result) {
      insert.bind(3, "2026-01-01T00:01:00+00:00");
      insert.bind(4, *row.result);
    }
    insert.exec();
  }
  // Lines older cores wrote, or whose run is not a name, are offered as ever.
  s.project("plain");
  lines.push_back(Json{{"project_id", "plain"}, {"active", true}});
  s.project("odd");
  lines.push_back(Json{{"project_id", "odd"}, {"active", true}, {"run", 7}});
  write_saved(s, ks_sdk::write_json(Json{{"version", 1}, {"entries", std::move(lines)}}));

  // Collected as a set because this test is about which projects are offered, not in what order.
  std::set<std::string> offered;
  for (const auto& entry : s.manager->open_saved_queue().entries) offered.insert(entry.project_id);
  std::set<std::string> expected = {"plain", "odd"};
  for (const auto& row : rows)
    if (row.offered) expected.insert(row.project);
  EXPECT_EQ(offered, expected);
  EXPECT_NE(slurp(log).find("the saved queue mentions completed, whose run r1 had ended (completed) before the core "
                            "went; not offered"),
            std::string::npos);
}

// The run id in a line is what lets the next core look up how that run ended, so it must follow
// the line's current run and be removable without losing the line.
TEST(RunQueueFile, AnActiveLineNamesItsRunUntilClosingLetsItGo) {
  ks_test::TempFolder dir;
  RunQueue queue(dir / "queue.json");
  EXPECT_TRUE(queue.add({.project_id = "a", .created_at = "2026-01-01T00:00:00+00:00", .was_active = true}));
  queue.mark_active("a", "r1");  // a restored line that runs again names its new run
  queue.wait_written();
  EXPECT_EQ(slurp(dir / "queue.json"), "{\"version\": 1, \"entries\": [{\"project_id\": \"a\", \"resume\": false, "
                                       "\"active\": true, \"run\": \"r1\"}]}");
  // Drops only the run id; the line stays active. With no run to look up, such a line is offered
  // at the next start.
  queue.forget_run("a");
  queue.wait_written();
  EXPECT_EQ(read_saved(dir / "queue.json"), (std::vector<SavedEntry>{{"a", false, true}}));
}

// Takes the ways in which an offer does not lead to restored runs: an unreadable file, a refusal,
// a new start and a closing core.
TEST(RunManagerRestore, DeclineStartEndsOfferCorruptFileAndClosing) {
  ks_test::TempFolder logs_dir;
  const auto log = ks_core::logs::configure(logs_dir.path(), "INFO", false);
  Script s(1);
  s.project("a");
  s.project("b");
  write_saved(s, "{not json");
  EXPECT_FALSE(s.manager->open_saved_queue());
  EXPECT_NE(slurp(log).find("WARNING ks_core.run.queue [-] the saved queue could not be read"), std::string::npos);
  s.manager->queue().wait_written();
  // The unreadable text is replaced by an empty queue of 29 bytes, so the same warning does not
  // come back at the next start.
  EXPECT_EQ(slurp(s.dir / "queue.json").size(), 29u);
  EXPECT_TRUE(names_and_offers(s).empty());

  write_saved(s, R"({"version": 1, "entries": [{"project_id": "a"}]})");
  EXPECT_TRUE(s.manager->open_saved_queue());
  EXPECT_TRUE(s.manager->decline_restore());
  // The first call ended the offer, so the second finds none and says so by returning false.
  EXPECT_FALSE(s.manager->decline_restore());
  s.manager->queue().wait_written();
  EXPECT_EQ(slurp(s.dir / "queue.json").size(), 29u);

  write_saved(s, R"({"version": 1, "entries": [{"project_id": "a"}]})");
  EXPECT_TRUE(s.manager->open_saved_queue());
  names_and_offers(s);
  s.start("b");  // a new start supersedes the offer
  EXPECT_FALSE(s.manager->offer());
  const auto seen = names_and_offers(s);
  ASSERT_FALSE(seen.empty());
  // The empty offer comes before the events of the new run, so a listener has dropped the old
  // offer by the time the run shows up.
  EXPECT_EQ(seen[0], "offered {\"project_ids\":[],\"count\":0}");

  s.on_loop([&]() -> asio::awaitable<void> { co_await s.manager->shutdown(); });
  std::string refused;
  s.on_loop([&]() -> asio::awaitable<void> {
    try {
      co_await s.manager->accept_restore();
    } catch (const RunError& e) {
      refused = e.what();
    }
  });
  // The start of b had already ended the offer, so there was nothing left to accept. The message
  // shows that closing is answered first, with an error and not with a count of zero.
  EXPECT_EQ(refused, "the core is shutting down; the saved queue cannot be taken up now");
}
