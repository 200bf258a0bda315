// The run, queue, relay and trash routes through the route table's wrapper,
// over a real core.db, a real plugins folder and a real run manager whose
// runs are scripted: starting and queueing, the refusals, the restore offer,
// the hold a deletion puts on its project, and a run's relay stream.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "ks_core/api/routes/projects/project_routes.hpp"
#include "ks_core/api/routes/route_table.hpp"
#include "ks_core/api/routes/projects/run_routes.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/events.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/settings/owners.hpp"
#include "ks_core/settings/schema.hpp"
#include "ks_core/settings/service.hpp"
#include "ks_core/settings/store.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_core/trash/trash.hpp"
#include "ks_sdk/messages.hpp"
#include "plugin_folders.hpp"
#include "project_fixture.hpp"
#include "registry_helpers.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace run = ks_core::run;
using namespace ks_core::api;
using ks_sdk::Json;

// Wraps a fixture member for services that want a shared_ptr without giving them its lifetime. The
// aliasing constructor takes an empty owner, so the pointer is non-null but has a use count of
// zero and deletes nothing. The referent must therefore outlive every copy.
template <typename T>
std::shared_ptr<T> borrowed(T& thing) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &thing);
}

// A run that lives until the test ends it, keeps its viewers and records
// what the interface relays to it.
class ScriptedRun : public run::LiveRun {
 public:
  // The gate is a timer set to the far end of its clock, so it does not fire by itself during a
  // test. Cancelling it is what lets `execute` return.
  ScriptedRun(run::ProjectRef project, std::string id, run::QueueEntry entry, asio::any_io_executor loop)
      : project_(std::move(project)), id_(std::move(id)), entry_(std::move(entry)),
        gate_(loop, asio::steady_timer::time_point::max()) {}

  const std::string& id() const override { return id_; }
  const run::ProjectRef& project() const override { return project_; }
  // The tuple completion turns the cancelled wait into a returned error code, so a run that was
  // ended leaves this coroutine normally instead of throwing. The wait must have begun before
  // `end` is called: cancelling a timer nobody waits on does nothing, and the later wait would
  // then hang.
  asio::awaitable<void> execute() override {
    state_ = run::RunState::RUNNING;
    co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Moves the run to STOPPING but does not finish it; the test still has to call `end`. A second
  // request finds the state already STOPPING, so `stops_asked` stays at 1.
  asio::awaitable<void> request_stop() override {
    if (state_ == run::RunState::STARTING || state_ == run::RunState::RUNNING) {
      state_ = run::RunState::STOPPING;
      ++stops_asked;
    }
    co_return;
  }
  // Builds a fresh snapshot on each call. `result` stays empty until `end` or `fail` sets it, and
  // the start time is fixed so that answers do not depend on the clock.
  run::RunStatus status() const override {
    run::RunStatus::Fields f;
    f.id = id_;
    f.project_id = project_.id;
    f.project_name = project_.name;
    f.plugin_id = project_.plugin_id;
    f.state = state_;
    f.resumed = entry_.resume;
    f.asked_by = entry_.asked_by;
    f.started_at = "2026-12-26T10:00:00+00:00";
    f.result = result_;
    return run::RunStatus(f);
  }
  void set_state(run::RunState state) override { state_ = state; }
  // Records the failure only. Unlike `end` it leaves the gate shut, so `execute` keeps waiting.
  void fail(std::string, Json) override { result_ = run::RunResult::FAILED; }
  bool arrivals_pending() const override { return false; }
  double announced_at() const override { return 0.0; }
  Json take_arrivals(double) override { return Json::object(); }
  // The set shares ownership, so a viewer stays alive here until it is removed, and adding the
  // same one twice still counts once.
  void add_viewer(const std::shared_ptr<run::RelayViewer>& viewer) override { viewers.insert(viewer); }
  void remove_viewer(const std::shared_ptr<run::RelayViewer>& viewer) override { viewers.erase(viewer); }
  // This is the direction from the interface to the run. Payloads are kept in arrival order so a
  // test can compare them with what was sent; `worker_relays` covers the opposite direction.
  void relay(const Json& payload) override { relayed.push_back(payload); }

  // What its worker relays to every viewer.
  void worker_relays(const Json& payload) {
    for (const auto& viewer : viewers) viewer->put(payload);
  }
  void end(run::RunResult result) {
    // The result is set before the gate opens, so whoever sees `execute` return already finds it.
    // The cancelled wait resumes only when the loop next turns, which is why tests call `settle`
    // after ending a run.
    result_ = result;
    gate_.cancel();
  }

  const run::QueueEntry& entry() const { return entry_; }
  std::set<std::shared_ptr<run::RelayViewer>> viewers;
  std::vector<Json> relayed;
  int stops_asked = 0;

 private:
  run::ProjectRef project_;
  std::string id_;
  run::QueueEntry entry_;
  asio::steady_timer gate_;
  run::RunState state_ = run::RunState::STARTING;
  std::optional<run::RunResult> result_;
};

// Everything on the loop runs in the test's own thread and only while a helper turns it. Between
// helper calls the manager and the handlers stand still, so tests can read and change their state
// without locks.
class RunRoutes : public ::testing::Test {
 protected:
  // With the default of one run at a time, a second start has to wait in the queue, which most of
  // the tests build on.
  explicit RunRoutes(int max_runs = 1) {
    ks_test::write_plugin(fx.paths().plugins_dir(), "pics");
    registry = std::make_shared<ks_core::plugins::PluginRegistry>(fx.paths().plugins_dir());
    store = std::make_unique<ks_core::settings::SettingsStore>(fx.db(), ks_core::settings::built_in_registry(),
                                                               fx.box());
    ServiceParts parts{.paths = fx.paths()};
    parts.core_db = borrowed(fx.db());
    parts.projects = borrowed(fx.repo());
    parts.plugins = registry;
    parts.events = events;
    parts.store = borrowed(*store);
    ks_core::trash::TrashHooks trash_hooks;
    // The hook reads `trash_breaks` and the stored limit at each call, so a test can break the
    // trash or change the limit after the fixture is built.
    trash_hooks.limit = [this] {
      if (trash_breaks) throw std::runtime_error("the trash broke");
      return store->get(ks_core::settings::CORE_OWNER, {"trash_limit"})["trash_limit"];
    };
    trash = std::make_shared<ks_core::trash::TrashRepository>(fx.db(), fx.repo(), fx.box(), trash_hooks);
    parts.trash = trash;
    parts.pool = pool;
    run::RunManagerOptions options;
    // The manager gets plain pointers to the database and the broadcaster, so both must live
    // longer than it does.
    options.core_db = &fx.db();
    options.install_dir = fx.paths().install_dir();
    options.max_runs = max_runs;
    options.events = events.get();
    // An hour is far longer than a test, so nothing paced by this interval falls due in the middle
    // of one.
    options.progress_every = std::chrono::hours(1);
    options.shutdown_wait = std::chrono::seconds(2);
    // Only an unknown id becomes an empty answer. Any other exception from the repository passes
    // through to the manager.
    options.fetch_project = [this](const std::string& id) -> std::optional<run::ProjectRef> {
      try {
        return project_ref(fx.repo().head(id));
      } catch (const ks_core::projects::UnknownProject&) {
        return std::nullopt;
      }
    };
    // Stands in for starting a real worker. The manager owns the run that is returned, while
    // `runs` keeps a bare pointer for the test to steer it by. That pointer is good only as long
    // as the manager keeps the run, and a second run of the same project replaces it.
    options.launcher = [this](const run::ProjectRef& project, const run::QueueEntry& entry, const std::string& run_id,
                              const run::RunNumbers&) -> std::unique_ptr<run::LiveRun> {
      auto made = std::make_unique<ScriptedRun>(project, run_id, entry, loop.get_executor());
      runs[project.id] = made.get();
      ++launches;
      return made;
    };
    // The options are moved from here, so every field and hook has to be set above this line.
    manager = std::make_shared<run::RunManager>(loop.get_executor(), std::move(options));
    parts.runs = manager;
    core = std::make_unique<CoreServices>(std::move(parts));
    table::Handlers handlers;
    // The routes look `core` up through the callback at each request rather than holding a
    // reference taken at mounting.
    add_project_routes(handlers, [this]() -> CoreServices& { return *core; });
    add_run_routes(handlers, [this]() -> CoreServices& { return *core; });
    table::mount(router, handlers);
  }

  // The manager is asked first whether a project still has a live run, because the pointer in
  // `runs` may belong to one that has already ended.
  ~RunRoutes() override {
    // Every run ends and the manager's own tasks stop before the loop goes.
    for (auto& [id, live] : runs)
      if (manager->live_for_project(id)) live->end(run::RunResult::STOPPED);
    // Lets the ended runs finish before shutdown starts, so shutdown does not have to wait for
    // scripted runs that nobody would end.
    settle();
    drive([this]() -> asio::awaitable<void> { co_await manager->shutdown(); });
  }

  struct Answer {
    int status;
    Json body;
  };

  // Runs `work` on the loop to its end, and what is due after it.
  template <typename Work>
  void drive(Work work) {
    // These locals are captured by reference, which holds because the function does not return
    // before `done` is set. `work` stays in this frame for the same reason: a lambda coroutine
    // reads its captures from the lambda object, so that object must outlive the coroutine.
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(loop, work(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    while (!done) loop.run_one_for(std::chrono::seconds(1));
    // The loop is settled before a failure is rethrown, so work left behind by the coroutine does
    // not spill into the next step of the test.
    settle();
    if (failure) std::rethrow_exception(failure);
  }
  // Each round waits for the queue's writing and then runs whatever is ready, since finished
  // writing can make new handlers due and those can cause more writing. The restart is needed
  // because a context that ran out of work is stopped and would run nothing on later calls. The
  // last round also leaves it ready for the next helper.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      manager->queue().wait_written();
      loop.poll();
      loop.restart();
    }
  }

  // A request's handler started on the loop; `done` once it answered.
  struct Pending {
    // Shared between the caller and the coroutine, so the coroutine can still write its answer if
    // the test has let go of it.
    Response response;
    bool done = false;
  };
  // Only starts the request: the handler makes no progress until the loop is turned. This lets a
  // test act while a request is still unanswered, as the deletion test does.
  std::shared_ptr<Pending> send(std::string method, std::string target, std::string body = {}) {
    auto request = std::make_shared<Request>(
        Request::make(std::move(method), std::move(target), {{"Content-Type", "application/json"}}, std::move(body)));
    const auto match = router.match(request->method, request->path);
    EXPECT_EQ(match.kind, Router::Match::Kind::found) << request->target;
    auto pending = std::make_shared<Pending>();
    // EXPECT does not leave the function, so an unmatched route returns here, marked done and with
    // a default response. Otherwise `respond` would wait forever for a handler that was never
    // started.
    if (match.kind != Router::Match::Kind::found) {
      pending->done = true;
      return pending;
    }
    request->params = match.params;
    auto handler = match.handler;
    // The handler takes the request by reference, so the coroutine captures the shared pointer to
    // keep it alive across suspensions.
    asio::co_spawn(
        loop,
        [request, handler, pending]() -> asio::awaitable<void> {
          pending->response = co_await (*handler)(*request);
          pending->done = true;
        },
        [](std::exception_ptr failure) {
          // Rethrown from the completion handler, the exception comes out of whichever call is
          // turning the loop, and so fails the running test.
          if (failure) std::rethrow_exception(failure);
        });
    return pending;
  }
  Response respond(std::string method, std::string target, std::string body = {}) {
    auto pending = send(std::move(method), std::move(target), std::move(body));
    while (!pending->done) loop.run_one_for(std::chrono::seconds(1));
    // Work that the answer set going is carried on here. After a successful start, for example,
    // the scripted run gets to its gate, so the test may end it straight away.
    settle();
    return std::move(pending->response);
  }
  // A stream body or an empty text, as with a 204, reads as JSON null. Any other text must be
  // valid JSON, or the parse throws and fails the test.
  static Answer read(const Response& response) {
    const auto* text = std::get_if<std::string>(&response.body);
    return {response.status, !text || text->empty() ? Json(nullptr) : Json::parse(*text)};
  }
  Answer ask(std::string method, std::string target, std::string body = {}) {
    return read(respond(std::move(method), std::move(target), std::move(body)));
  }

  // Takes one frame from a relay stream, turning the loop until it is there. An empty optional
  // means the stream has ended.
  std::optional<std::string> pull(const StreamBody& body) {
    std::optional<std::string> frame;
    drive([&]() -> asio::awaitable<void> { frame = co_await body.next(); });
    return frame;
  }

  // The destination folder is named after the project, so a test needs a different name for each
  // project whose files must stay apart.
  std::string project(const std::string& name) {
    ks_core::projects::NewProject input;
    input.name = name;
    input.sources = {"shop.example/" + name};
    input.plugin_id = "pics";
    input.destination = fx.root() / name;
    return fx.repo().create(input).id();
  }

  // The queue the previous launch left, offered as at start-up.
  void offer(const std::vector<std::string>& ids) {
    Json entries = Json::array();
    for (const auto& id : ids) entries.push_back(Json{{"project_id", id}, {"resume", false}, {"active", false}});
    // The file stream is a temporary, so it is flushed and closed at the end of this statement,
    // before the manager opens the file on the next line.
    std::ofstream(fx.paths().install_dir() / "queue.json") << Json{{"version", 1}, {"entries", entries}}.dump();
    manager->open_saved_queue();
  }

  // Reads the reasons of the refused runs back from the journal, oldest first. Starts turned down
  // in the queue have no request to answer, so the journal is where a test can see them.
  std::vector<std::string> refusals() {
    std::vector<std::string> out;
    auto line = fx.db().prepare("SELECT params FROM core_journal WHERE key = 'run.refused' ORDER BY id");
    while (line.executeStep()) out.push_back(Json::parse(line.getColumn(0).getString())["reason"]);
    return out;
  }

  // Members are destroyed in reverse order, so their order here matters. The fixture's database
  // and folders go last and the loop just before them, after the manager and its runs, whose
  // timers belong to that loop.
  ks_test::ProjectsFixture fx;
  asio::io_context loop;
  std::shared_ptr<ks_core::plugins::PluginRegistry> registry;
  std::unique_ptr<ks_core::settings::SettingsStore> store;
  std::shared_ptr<ks_core::events::Broadcaster> events = std::make_shared<ks_core::events::Broadcaster>();
  std::shared_ptr<ks_core::trash::TrashRepository> trash;
  // One thread only, so a test can block the whole pool with a single task.
  std::shared_ptr<asio::thread_pool> pool = std::make_shared<asio::thread_pool>(1);
  std::shared_ptr<run::RunManager> manager;
  std::map<std::string, ScriptedRun*> runs;  // by project id, the newest run
  int launches = 0;
  bool trash_breaks = false;
  std::unique_ptr<CoreServices> core;
  Router router;
};

// Leaves room for each case of the body test to have its own live run. With a limit of one, the
// second case would be answered 202 and queued.
class WideRunRoutes : public RunRoutes {
 protected:
  WideRunRoutes() : RunRoutes(20) {}
};

TEST_F(WideRunRoutes, TheStartBodyIsReadByTruthinessAndCut) {
  struct Case {
    std::string body;
    bool resume;
    std::string asked_by;
  };
  // Any non-empty value counts as true, so the string "no" and the list [1] both resume, while 0
  // and an empty string do not. For `asked_by`, falsy values read as empty and 70 letters are cut
  // to 64. An absent body and a null one behave like an empty object.
  const Case cases[] = {
      {"", false, ""},
      {"null", false, ""},
      {"{}", false, ""},
      {R"({"resume": "no", "other": 1})", true, ""},
      {R"({"resume": 0})", false, ""},
      {R"({"resume": ""})", false, ""},
      {R"({"resume": [1]})", true, ""},
      {R"({"asked_by": ")" + std::string(70, 'a') + R"("})", false, std::string(64, 'a')},
      {R"({"asked_by": 0})", false, ""},
      {R"({"asked_by": false})", false, ""},
      {R"({"asked_by": "Ольга"})", false, "Ольга"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = project("p" + std::to_string(n++));
    const Answer answer = ask("POST", "/projects/" + id + "/run?locale=uk", c.body);
    ASSERT_EQ(answer.status, 200) << c.body << answer.body;
    EXPECT_EQ(answer.body["project_id"], id);
    EXPECT_EQ(answer.body["resumed"], c.resume) << c.body;
    EXPECT_EQ(answer.body["asked_by"], c.asked_by) << c.body;
    EXPECT_TRUE(answer.body.contains("error_text"));
    EXPECT_EQ(runs.at(id)->entry().trigger, "manual");
  }
  // No run was ended above, so all eleven are still live, and the first one started is listed
  // first.
  const Answer listed = ask("GET", "/runs");
  ASSERT_EQ(listed.body["runs"].size(), std::size(cases));
  EXPECT_EQ(listed.body["runs"][0]["project_name"], "p0");
  EXPECT_EQ(listed.body["runs"][0]["state"], "running");
}

TEST_F(RunRoutes, StartQueueLeaveReadAndStop) {
  const std::string a = project("Alpha");
  const std::string b = project("Beta");
  EXPECT_EQ(ask("GET", "/runs").body, Json::parse(R"({"runs": []})"));
  const Answer started = ask("POST", "/projects/" + a + "/run");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string run_id = started.body["id"];
  EXPECT_EQ(manager->live_for_project(a), runs.at(a));
  EXPECT_EQ(manager->live_for_project(b), nullptr);

  // Alpha holds the only slot, so Beta is accepted with 202 and told its place instead of being
  // given a run.
  const Answer waiting = ask("POST", "/projects/" + b + "/run", "{}");
  EXPECT_EQ(waiting.status, 202);
  EXPECT_EQ(waiting.body, Json({{"project_id", b}, {"position", 1}}));

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    Json detail;
  };
  // Some rows pin down the order of checks. The same unknown project answers 404 with no body but
  // 422 with a list, so the body is checked before the project is looked up. The encoded slash
  // stays within one path segment while routing and is decoded only in the parameter, and ".." is
  // treated as an ordinary id.
  const Case cases[] = {
      {"POST", "/projects/" + a + "/run", "", 409, "project 'Alpha' is already running"},
      {"POST", "/projects/" + b + "/run", "", 409, "project 'Beta' is already in the queue"},
      {"POST", "/projects/0123456789abcde/run", "", 404, "no project 0123456789abcde"},
      {"POST", "/projects/../run", "", 404, "no project .."},
      {"POST", "/projects/a%2Fb/run", "", 404, "no project a/b"},
      {"POST", "/projects/0123456789abcdef/run", "", 404, "no project 0123456789abcdef"},
      {"POST", "/projects/0123456789abcdef/run", "[1, 2]", 422, "body must be a JSON object"},
      {"DELETE", "/projects/" + a + "/queue", "", 404, "project " + a + " is not waiting in the queue"},
      {"DELETE", "/projects/0123456789abcdef/queue", "", 404, "no project 0123456789abcdef"},
      {"POST", "/queue/restore", "", 404, "there is no queue to restore"},
      {"DELETE", "/queue/restore", "", 404, "there is no queue to restore"},
      {"GET", "/runs/nope", "", 404, "no run nope"},
      {"POST", "/runs/nope/stop", "", 404, "no live run nope"},
      {"GET", "/runs/nope/relay", "", 404, "no live run nope"},
      {"POST", "/runs/nope/relay", "{}", 404, "no live run nope"},
      {"POST", "/runs/" + run_id + "/relay", "[1]", 422, "body must be a JSON object"},
  };
  for (const auto& c : cases) {
    const Answer answer = ask(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(answer.body, Json({{"detail", c.detail}})) << c.method << " " << c.target << " " << c.body;
  }
  // The refusals left the queue as it was. Its size counts the entry of the running Alpha as well
  // as waiting Beta, whereas the position of 1 given above counts only those waiting.
  EXPECT_EQ(manager->queue().size(), 2u);
  // The list body was turned away with 422 before it could reach the live run.
  EXPECT_EQ(runs.at(a)->relayed.size(), 0u);

  const Answer read = ask("GET", "/runs/" + run_id + "?locale=uk");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body["state"], "running");
  // The project's answers carry its live run.
  EXPECT_EQ(ask("GET", "/projects/" + a).body["run"], read.body);
  const Answer projects = ask("GET", "/projects");
  // Only Alpha has a run to show; Beta is merely queued, so its `run` is null.
  for (const auto& shown : projects.body["projects"])
    EXPECT_EQ(shown["run"].is_null(), shown["id"] != a) << shown["name"];
  EXPECT_EQ(ask("DELETE", "/projects/" + b + "/queue").status, 204);
  EXPECT_EQ(ask("DELETE", "/projects/" + b + "/queue").body["detail"], "project " + b + " is not waiting in the queue");

  // Stopping answers at once; asking again while it stops asks nothing new.
  const Answer stopping = ask("POST", "/runs/" + run_id + "/stop");
  EXPECT_EQ(stopping.status, 200);
  EXPECT_EQ(stopping.body["state"], "stopping");
  EXPECT_EQ(ask("POST", "/runs/" + run_id + "/stop").body["state"], "stopping");
  EXPECT_EQ(runs.at(a)->stops_asked, 1);
  // The scripted run stays in the stopping state until it is ended here, and the manager then
  // records the result while the loop settles.
  runs.at(a)->end(run::RunResult::STOPPED);
  settle();
  const Answer finished = ask("GET", "/runs/" + run_id);
  EXPECT_EQ(finished.body["state"], "finished");
  EXPECT_EQ(finished.body["result"], "stopped");
  // Once it ended, the run as core.db keeps it.
  const Json last = ask("GET", "/projects/" + a).body["run"];
  EXPECT_EQ(last["id"], run_id);
  EXPECT_EQ(last["state"], "finished");
  EXPECT_EQ(last["result"], "stopped");
  EXPECT_EQ(last["counts"], finished.body["counts"]);
  // A finished run can still be read by its id, but it is no longer live, so stopping it is a 404.
  EXPECT_EQ(ask("POST", "/runs/" + run_id + "/stop").body["detail"], "no live run " + run_id);
  EXPECT_EQ(ask("GET", "/runs").body["runs"], Json::array());
}

TEST_F(RunRoutes, TheRestoreOfferIsTakenOnceDeclinedOnceAndWithdrawnByAStart) {
  // Made in the same second, the two are queued by id: `a` is the one that runs first.
  std::string a = project("Alpha");
  std::string b = project("Beta");
  // The swap makes `a` the smaller id whatever ids were generated.
  if (b < a) std::swap(a, b);
  offer({a, b});
  const Answer taken = ask("POST", "/queue/restore");
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body, Json({{"queued", 2}}));
  // Both were made in one second: which goes first is the ids' order.
  ASSERT_EQ(runs.size(), 1u);
  const std::string first = runs.begin()->first;
  EXPECT_EQ(runs.at(first)->entry().trigger, "restore");
  // Taking the offer used it up, so it can be neither taken again nor declined afterwards.
  EXPECT_EQ(ask("POST", "/queue/restore").body["detail"], "there is no queue to restore");
  EXPECT_EQ(ask("DELETE", "/queue/restore").status, 404);
  // Ending the first run frees the only slot, and the second restored project is launched without
  // another request.
  runs.at(first)->end(run::RunResult::COMPLETED);
  settle();
  ASSERT_EQ(runs.size(), 2u);
  runs.at(first == a ? b : a)->end(run::RunResult::COMPLETED);
  settle();
  EXPECT_EQ(manager->live().size(), 0u);

  offer({a});
  EXPECT_EQ(ask("DELETE", "/queue/restore").status, 204);
  EXPECT_EQ(ask("POST", "/queue/restore").status, 404);

  offer({a});
  // The project started here is not the one in the offer, which shows that any start withdraws the
  // offer, not just a start of an offered project.
  EXPECT_EQ(ask("POST", "/projects/" + b + "/run").status, 200);
  EXPECT_EQ(ask("POST", "/queue/restore").body["detail"], "there is no queue to restore");
}

TEST_F(RunRoutes, OnceShutdownBeganNeitherAStartNorTheOfferIsTaken) {
  const std::string a = project("Alpha");
  // The offer is made before shutdown so that one exists. The 409 below then comes from the
  // shutdown and not from a missing offer, which would be a 404.
  offer({a});
  // The fixture's destructor shuts the manager down once more, so this test also relies on a
  // second shutdown being harmless.
  drive([this]() -> asio::awaitable<void> { co_await manager->shutdown(); });
  const Answer accepted = ask("POST", "/queue/restore");
  EXPECT_EQ(accepted.status, 409);
  EXPECT_EQ(accepted.body["detail"], "the core is shutting down; the saved queue cannot be taken up now");
  const Answer started = ask("POST", "/projects/" + a + "/run");
  EXPECT_EQ(started.status, 409);
  EXPECT_EQ(started.body["detail"], "the core is shutting down; project 'Alpha' cannot start now");
  EXPECT_EQ(launches, 0);
}

TEST_F(RunRoutes, AProjectBeingDeletedStartsThroughNoDoorAndNothingOfItRemains) {
  const std::string id = project("Cats");
  const fs::path destination = fx.root() / "Cats";
  {
    // The inner scope closes the project's own database before the deletion starts. The item
    // marked done, with its path, is what ties one.jpg to the project.
    fs::create_directories(fx.paths().project_dir(id));
    auto db = ks_core::storage::project_db::open_project_db(fx.paths().project_dir(id));
    ks_core::run::ProjectRegistry registry(db, "pics");
    registry.apply(std::vector<Json>{ks_test::item("k1")});
    db.exec("UPDATE item SET state = 'done', path = 'one.jpg' WHERE key = 'k1'");
  }
  ks_test::write_file(destination / "one.jpg", 10);

  // The pool's one thread is held, so the deletion waits on its files.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // The blocked task takes the pool's only thread, so the deletion's file work queues behind it
  // while the loop stays free to answer other requests.
  asio::post(*pool, [opened] { opened.wait(); });
  auto deleting = send("DELETE", "/projects/" + id + "?files=true");
  settle();
  EXPECT_FALSE(deleting->done);
  // The hold is already in place although no file has been removed yet, so a start is refused
  // during the whole deletion.
  EXPECT_TRUE(manager->being_deleted(id));

  const Answer refused = ask("POST", "/projects/" + id + "/run");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, Json({{"detail", "project 'Cats' is being deleted"}}));
  // The gate has to open before the wait below, because the deletion cannot finish while the
  // pool's thread is held.
  gate.set_value();
  while (!deleting->done) loop.run_one_for(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(read(deleting->response).status, 200) << read(deleting->response).body;

  EXPECT_EQ(launches, 0);
  EXPECT_FALSE(manager->being_deleted(id));
  EXPECT_EQ(manager->queue().size(), 0u);
  EXPECT_EQ(ask("GET", "/projects/" + id).status, 404);
  EXPECT_FALSE(fs::exists(fx.paths().project_dir(id)));
  EXPECT_FALSE(fs::exists(destination / "one.jpg"));
  EXPECT_EQ(trash->list().size(), 1u);
}

// A trash that fails before anything is removed (its terms cannot be read)
// refuses the deletion whole; one that fails after the removal (its record
// cannot be written) lets go of the project and recounts the files left.
TEST_F(RunRoutes, ADeletionWhoseTrashFailsLetsGoAndCountsTheFilesLeft) {
  for (const bool after_removal : {false, true}) {
    SCOPED_TRACE(after_removal ? "the record unwritten" : "the terms unread");
    const std::string name = after_removal ? "Dogs" : "Cats";
    const std::string id = project(name);
    const fs::path destination = fx.root() / name;
    {
      fs::create_directories(fx.paths().project_dir(id));
      auto db = ks_core::storage::project_db::open_project_db(fx.paths().project_dir(id));
      ks_core::run::ProjectRegistry registry(db, "pics");
      registry.apply(std::vector<Json>{ks_test::item("k1"), ks_test::item("k2")});
      db.exec("UPDATE item SET state = 'done', path = 'one.jpg', size = 10 WHERE key = 'k1'");
      // The second item points outside the project's folder. Together the two make the 2 files and
      // 15 bytes noted below, 10 and 5.
      db.exec("UPDATE item SET state = 'done', path = '../outside.jpg', size = 5 WHERE key = 'k2'");
    }
    ks_test::write_file(destination / "one.jpg", 10);
    fx.repo().note_files(id, 2, 15);
    // The trigger aborts the insert of the trash record, so this round fails only after the files
    // are gone. The other round fails earlier, through the limit hook.
    if (after_removal)
      fx.db().exec(
          "CREATE TRIGGER trash_breaks BEFORE INSERT ON deleted_project BEGIN SELECT RAISE(ABORT, 'the trash broke'); "
          "END");
    trash_breaks = !after_removal;
    const Answer failed = ask("DELETE", "/projects/" + id + "?files=true");
    // Both ways of failing are undone before anything else is checked, so the next round starts
    // clean. The first round creates no trigger, hence IF EXISTS.
    trash_breaks = false;
    fx.db().exec("DROP TRIGGER IF EXISTS trash_breaks");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(fs::exists(destination / "one.jpg"), !after_removal);
    EXPECT_FALSE(manager->being_deleted(id));
    // When nothing was removed, the noted count of 2 stands. After the removal one.jpg is gone and
    // the item outside the folder is not counted, which leaves 0.
    EXPECT_EQ(fx.repo().get(id).files_count(), after_removal ? 0 : 2);
    EXPECT_EQ(ask("POST", "/projects/" + id + "/run").status, 200);
    runs.at(id)->end(run::RunResult::COMPLETED);
    // The run must be over before the next round, since the single slot is needed again for its
    // own start.
    settle();
  }
}

TEST_F(RunRoutes, AHeldProjectAlreadyQueuedIsRetiredAndLeftOutOfARestore) {
  const std::string a = project("Alpha");
  const std::string b = project("Beta");
  const std::string c = project("Gamma");
  ASSERT_EQ(ask("POST", "/projects/" + a + "/run").status, 200);
  ASSERT_EQ(ask("POST", "/projects/" + b + "/run").status, 202);
  {
    run::DeletionHold held = manager->hold_for_deletion(b);
    // Moving the hold must carry it over without releasing it: Beta is still refused below,
    // although `held` no longer stands for it.
    run::DeletionHold moved = std::move(held);
    // The freed slot brings the manager to Beta, which is still held. It is dropped from the queue
    // and journalled instead of being launched or left waiting.
    runs.at(a)->end(run::RunResult::COMPLETED);
    settle();
    EXPECT_EQ(manager->live_for_project(b), nullptr);
    EXPECT_EQ(manager->queue().size(), 0u);
    EXPECT_EQ(refusals(), (std::vector<std::string>{"project 'Beta' is being deleted"}));

    run::DeletionHold other = manager->hold_for_deletion(c);
    offer({b, c});
    // Both offered projects are held, so the restore succeeds with nothing queued. The one launch
    // counted is Alpha's.
    EXPECT_EQ(ask("POST", "/queue/restore").body, Json({{"queued", 0}}));
    EXPECT_EQ(launches, 1);
  }
  // The holds ended with the scope above, so Beta can be started again.
  EXPECT_FALSE(manager->being_deleted(b));
  EXPECT_EQ(ask("POST", "/projects/" + b + "/run").status, 200);

  // A hold let go after its manager is gone touches nothing.
  run::DeletionHold late;
  {
    run::RunManagerOptions options;
    options.install_dir = fx.root();
    run::RunManager gone(loop.get_executor(), std::move(options));
    // `late` is declared outside this block, so it is destroyed after the manager that issued it.
    late = gone.hold_for_deletion(a);
    EXPECT_TRUE(gone.being_deleted(a));
  }
}

TEST_F(RunRoutes, TheRelayStreamCarriesPayloadsPingsAndItsEnd) {
  const std::string a = project("Alpha");
  const std::string run_id = ask("POST", "/projects/" + a + "/run").body["id"];
  ScriptedRun& live = *runs.at(a);
  // A scripted run is live but offers no session, so its address gives null just as an unknown
  // run's does.
  EXPECT_EQ(manager->session_for(ks_sdk::messages::run_address(run_id)), nullptr);
  EXPECT_EQ(manager->session_for(ks_sdk::messages::run_address("nope")), nullptr);

  {
    // The response owns the stream body, so leaving this block stands for the client going away
    // and takes the viewer off the run.
    Response answer = respond("GET", "/runs/" + run_id + "/relay");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(answer.header("cache-control"), "no-cache");
    EXPECT_EQ(answer.header("x-accel-buffering"), "no");
    ASSERT_EQ(live.viewers.size(), 1u);
    // Nine relayed while nobody reads: the oldest is lost.
    for (int i = 1; i <= 9; ++i) live.worker_relays(Json{{"n", i}, {"text", "é"}});
    const auto& body = std::get<StreamBody>(answer.body);
    // Eight payloads are kept for a viewer, so of nine the frames 2 to 9 remain. Each is a data
    // line closed by a blank line, with the accented letter sent as it is rather than escaped.
    for (int i = 2; i <= 9; ++i) EXPECT_EQ(pull(body), "data: {\"n\": " + std::to_string(i) + ", \"text\": \"é\"}\n\n");
  }
  // A viewer whose client went stops counting.
  EXPECT_TRUE(live.viewers.empty());

  auto viewer = manager->watch(run_id);
  // Called directly instead of through the route, so that a very short ping interval can be given
  // and the test need not wait for the usual one.
  Response stream = relay_stream(manager, run_id, viewer, 0.01);
  const auto& body = std::get<StreamBody>(stream.body);
  // A line that starts with a colon is a comment in an event stream, so clients ignore it.
  EXPECT_EQ(pull(body), ": ping\n\n");
  // Relayed before the run ends, so that a payload is still waiting in the viewer when the run is
  // gone. `live` is not used again after the settle below, as the manager may have dropped the run
  // by then.
  live.worker_relays(Json{{"last", true}});
  live.end(run::RunResult::COMPLETED);
  settle();
  EXPECT_FALSE(manager->is_live(run_id));
  // What was waiting goes out first; then the silence ends the stream, no ping.
  EXPECT_EQ(pull(body), "data: {\"last\": true}\n\n");
  EXPECT_EQ(pull(body), std::nullopt);

  // The interface's payloads reach the run as they came.
  const std::string b = project("Beta");
  // Alpha has ended, so Beta gets the slot at once and the answer carries a run id.
  const std::string other = ask("POST", "/projects/" + b + "/run").body["id"];
  const Answer sent = ask("POST", "/runs/" + other + "/relay", R"({"do": "click", "at": [1, 2]})");
  EXPECT_EQ(sent.status, 204);
  EXPECT_EQ(sent.body, nullptr);
  ASSERT_EQ(runs.at(b)->relayed.size(), 1u);
  EXPECT_EQ(runs.at(b)->relayed[0], Json::parse(R"({"do": "click", "at": [1, 2]})"));
}

TEST_F(RunRoutes, TheTrashListsForgetsAndEmpties) {
  EXPECT_EQ(ask("GET", "/trash").body, Json::parse(R"({"trash": [], "limit": 50})"));
  const std::string a = project("Alpha");
  const std::string b = project("Beta");
  ASSERT_EQ(ask("DELETE", "/projects/" + a).status, 200);
  ASSERT_EQ(ask("DELETE", "/projects/" + b).status, 200);
  const Answer listed = ask("GET", "/trash");
  ASSERT_EQ(listed.body["trash"].size(), 2u);
  // Beta was deleted last and is listed first, so the newest record leads.
  EXPECT_EQ(listed.body["trash"][0]["name"], "Beta");
  std::vector<std::string> keys;
  // The expected names are not in alphabetical order, so this checks the order in which the fields
  // are written as well as which ones there are.
  for (const auto& [key, value] : listed.body["trash"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "destination", "plugin_id", "sources", "tags",
                                            "files_removed", "deleted_at"}));
  // The deletions above did not ask for the files to be removed, and the record says so.
  EXPECT_EQ(listed.body["trash"][0]["files_removed"], false);

  const std::string first = listed.body["trash"][0]["id"];
  EXPECT_EQ(ask("DELETE", "/trash/" + first).status, 204);
  const Answer again = ask("DELETE", "/trash/" + first);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, Json({{"detail", "no trash record " + first}}));
  EXPECT_EQ(ask("GET", "/trash").body["trash"].size(), 1u);
  EXPECT_EQ(ask("DELETE", "/trash").status, 204);
  // Emptying a trash that is already empty succeeds too, unlike forgetting a single record twice.
  EXPECT_EQ(ask("DELETE", "/trash").status, 204);

  // The limit is read again for each listing, so a change in the settings shows at once, and zero
  // is reported as it stands.
  store->set(ks_core::settings::CORE_OWNER, Json{{"trash_limit", 0}});
  EXPECT_EQ(ask("GET", "/trash").body, Json::parse(R"({"trash": [], "limit": 0})"));
}

}  // namespace
