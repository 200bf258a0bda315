// The catalogue questions about a project and a plugin's declared project
// settings, against a real core.db and plugins folder, with stand-ins for the
// tool caller, the catalogue updater and the submitter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ipc_helpers.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/run/manager.hpp"
#include "log_capture.hpp"
#include "plugin_folders.hpp"
#include "project_fixture.hpp"
#include "service_fakes.hpp"

using ks_core::api::CoreServices;
using ks_core::api::ServiceParts;
using ks_sdk::Json;
namespace asio = boost::asio;

namespace {

using ks_test::FakeCaller;
using ks_test::FakeSubmitter;
using ks_test::FakeUpdater;

// Wraps an object owned elsewhere in a shared_ptr whose deleter does nothing, so fixture members
// can go where the services want shared ownership. The object has to outlive every copy of the
// pointer.
template <class T>
std::shared_ptr<T> borrowed(T& object) {
  return std::shared_ptr<T>(&object, [](T*) {});
}

// The fakes are held here and by the services through the same shared pointers, so a test sets the
// next answer before a call and reads what was asked after it.
class Catalog : public testing::Test, public ks_test::ProjectsFixture {
 protected:
  Catalog() {
    services.agent = std::make_shared<ks_core::agent::AgentService>(caller);
  }
  // Drives the coroutine to its end and hands back its answer. An exception from the service
  // leaves through here too, which the EXPECT_THROW checks rely on.
  Json ask(const std::string& project_id) {
    return ks_test::run_on_loop([&]() -> asio::awaitable<Json> { co_return co_await services.project_catalog(project_id); });
  }
  std::shared_ptr<FakeCaller> caller = std::make_shared<FakeCaller>();
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  // Declared after `updater`, which its initialiser reads; `paths()` and `repo()` come from a base
  // class and so are ready earlier still.
  CoreServices services{ServiceParts{.paths = paths(), .projects = borrowed(repo()), .catalog = updater}};
};

TEST_F(Catalog, AsksThePluginAboutTheFirstSourceOnly) {
  const auto project = repo().create({.name = "Three", .sources = {"a.test/1", "a.test/2", "a.test/3"}, .plugin_id = "pics"});
  caller->outcome.structured = {{"entry", "cats"}, {"version", 3}, {"origin", "catalog"}};
  // With no fix waiting at the updater the key is still in the answer, as null, so a reader need
  // not test for its presence.
  EXPECT_EQ(ask(project.id()), (Json{{"entry", "cats"}, {"version", 3}, {"origin", "catalog"}, {"fix", nullptr}}));
  ASSERT_EQ(caller->calls.size(), 1u);
  const auto& call = caller->calls[0];
  EXPECT_EQ(call.name, "catalog_recipe");
  EXPECT_EQ(call.arguments, (Json{{"url", "https://a.test/1"},
                                  {"state_dir", (paths().project_dir(project.id()) / "plugins" / "pics").string()}}));
  EXPECT_EQ(call.options.audience, "core");
  EXPECT_EQ(call.options.plugin, "pics");
  EXPECT_EQ(call.options.client, "");
  // The updater is asked with one text made of plugin, entry and version: pics, cats and 3 give
  // "pics/cats@3".
  EXPECT_EQ(updater->asked, (std::vector<std::string>{"pics/cats@3"}));
  // The state folder is only named in the call; asking must not create it.
  EXPECT_FALSE(std::filesystem::exists(paths().project_dir(project.id()) / "plugins"));
}

TEST_F(Catalog, AWaitingFixTakesThePlaceOfThePluginsOwn) {
  const auto project = make();
  // The plugin's answer already has a `fix`, so the expected value shows that the updater's
  // replaces it whole and is not merged with it.
  caller->outcome.structured = {{"entry", "cats"}, {"version", 3}, {"fix", "the plugin's"}};
  updater->fix = Json{{"version", 4}, {"requires", "2.0.0"}};
  EXPECT_EQ(ask(project.id())["fix"], (Json{{"version", 4}, {"requires", "2.0.0"}}));
}

TEST_F(Catalog, EveryWayOfNotBeingACatalogueRecipeAnswersEmpty) {
  struct Case {
    const char* name;
    Json structured;
    bool is_error;
  };
  // Each row departs from a good answer in one way. The refused row has a good body, so only
  // `is_error` can empty it. The rows with 3.5 and true guard against a lenient conversion to an
  // integer, which would turn them into versions 3 and 1.
  const std::vector<Case> cases = {
      {"refused", {{"entry", "cats"}, {"version", 3}}, true},
      {"no entry", {{"version", 3}}, false},
      {"entry a number", {{"entry", 5}, {"version", 3}}, false},
      {"version as text", {{"entry", "cats"}, {"version", "3"}}, false},
      {"version with a fraction", {{"entry", "cats"}, {"version", 3.5}}, false},
      {"version a truth value", {{"entry", "cats"}, {"version", true}}, false},
      {"not a map", Json::array({1}), false},
  };
  const auto project = make();
  for (const auto& c : cases) {
    // Both fields are set on every round, so nothing of one row carries over into the next.
    caller->outcome.structured = c.structured;
    caller->outcome.is_error = c.is_error;
    EXPECT_EQ(ask(project.id()), Json::object()) << c.name;
  }
  EXPECT_TRUE(updater->asked.empty());
  // The caller still holds the last row's bad answer, which would come out empty as well. For the
  // two projects below it is therefore the empty call list that proves the plugin was not asked.
  caller->calls.clear();
  const auto pluginless = make("None", std::nullopt);
  EXPECT_EQ(ask(pluginless.id()), Json::object());
  // A project whose sources were all lost (the repository refuses to make one).
  const auto sourceless = make("Empty");
  db().exec("DELETE FROM project_source WHERE project_id = '" + sourceless.id() + "'");
  EXPECT_EQ(ask(sourceless.id()), Json::object());
  EXPECT_TRUE(caller->calls.empty());
  // An id without a project is an exception, not an empty object, so the two cases stay
  // distinguishable.
  EXPECT_THROW(ask("0123456789abcdef"), ks_core::projects::UnknownProject);
}

// ---- the signal about a recipe ---------------------------------------------------------------

// A run that lasts until it is asked to stop, having brought `landed` files.
class HeldRun : public ks_core::run::LiveRun {
 public:
  // The gate is a timer set to the furthest possible time: it never fires by itself, and only a
  // cancel opens it.
  HeldRun(ks_core::run::ProjectRef project, std::string id, asio::any_io_executor loop)
      : project_(std::move(project)), id_(std::move(id)), gate_(loop, asio::steady_timer::time_point::max()) {}
  const std::string& id() const override { return id_; }
  const ks_core::run::ProjectRef& project() const override { return project_; }
  // A cancelled wait reports an error; `as_tuple` turns that into a value, so the run ends
  // normally instead of throwing.
  asio::awaitable<void> execute() override { co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable)); }
  asio::awaitable<void> request_stop() override {
    // Cancelling wakes only a wait that has already begun, so `execute` must have reached the gate
    // before a stop is asked for.
    gate_.cancel();
    co_return;
  }
  // Built afresh from `landed` on every call, so a test can change the count while the run is live
  // and see it in the next status.
  ks_core::run::RunStatus status() const override {
    if (broken) throw std::runtime_error("status broke");
    ks_core::run::RunStatus::Fields fields;
    fields.id = id_;
    fields.project_id = project_.id;
    fields.plugin_id = project_.plugin_id;
    fields.landed = landed;
    return ks_core::run::RunStatus(fields);
  }
  void set_state(ks_core::run::RunState) override {}
  void fail(std::string, Json) override {}
  bool arrivals_pending() const override { return false; }
  double announced_at() const override { return 0.0; }
  Json take_arrivals(double) override { return Json::object(); }

  std::int64_t landed = 0;
  bool broken = false;

 private:
  ks_core::run::ProjectRef project_;
  std::string id_;
  asio::steady_timer gate_;
};

class Signal : public Catalog {
 protected:
  // `restart` comes last, and by then the base fixture, the loop and the submitter all exist.
  Signal() {
    services.core_db = borrowed(db());
    services.submit = submitter;
    caller->outcome.structured = {{"entry", "cats"}, {"version", 3}};
    restart();
  }
  ~Signal() override {
    run([&]() -> asio::awaitable<void> { co_await services.runs->shutdown(); });
    // `services` belongs to the base class, which is destroyed after this class's own members.
    // Without the reset the manager would outlive `loop`.
    services.runs.reset();  // before the loop it runs on
  }
  // A new run manager on the same core.db, as the next start of the core has.
  void restart() {
    ks_core::run::RunManagerOptions options;
    options.core_db = &db();
    options.install_dir = paths().install_dir();
    options.fetch_project = [this](const std::string& id) -> std::optional<ks_core::run::ProjectRef> {
      const auto project = repo().get(id);
      return ks_core::run::ProjectRef{project.id(), project.name(), project.created_at(), project.plugin_id()};
    };
    options.launcher = [this](const ks_core::run::ProjectRef& project, const ks_core::run::QueueEntry&,
                              const std::string& run_id, const ks_core::run::RunNumbers&) {
      auto made = std::make_unique<HeldRun>(project, run_id, loop.get_executor());
      // The manager takes ownership on return, so `held` is a bare view of the latest run, good
      // only as long as the manager keeps that run.
      held = made.get();
      return std::unique_ptr<ks_core::run::LiveRun>(std::move(made));
    };
    // The old manager is shut down before it is replaced, so two never work on one core.db. The
    // check is for the call from the constructor, when there is none yet.
    if (services.runs) run([&]() -> asio::awaitable<void> { co_await services.runs->shutdown(); });
    services.runs = std::make_shared<ks_core::run::RunManager>(loop.get_executor(), std::move(options));
  }
  // Spawns the coroutine on the fixture's loop and turns that loop until the coroutine is done.
  // Running the loop until it has no work would not return while a held run waits at its gate.
  // `body` stays alive as a parameter meanwhile, which matters because a lambda coroutine reads
  // its captures from the lambda object.
  template <class F>
  void run(F body) {
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(loop, body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    while (!done) loop.run_one_for(std::chrono::seconds(1));
    // Gives handlers queued by the body a chance to run, such as those of a run just started. A
    // loop that runs out of work counts as stopped, and `restart` makes the next poll work again.
    for (int i = 0; i < 20; ++i) {
      loop.poll();
      loop.restart();
    }
    if (failure) std::rethrow_exception(failure);
  }
  void signal(const std::string& project_id) {
    run([&]() -> asio::awaitable<void> { co_await services.signal_catalog(project_id); });
  }
  std::string start(const ks_core::projects::Project& project) {
    std::string id;
    const ks_core::run::ProjectRef ref{project.id(), project.name(), project.created_at(), project.plugin_id()};
    run([&]() -> asio::awaitable<void> {
      const auto placed = co_await services.runs->start(ref);
      id = placed.run()->fields().id;
    });
    return id;
  }
  // The message expected at the submitter. An unknown count is an explicit null, not a missing key
  // and not 0.
  Json sent(std::optional<std::int64_t> landed) {
    return {{"plugin", "pics"}, {"entry", "cats"}, {"version", 3}, {"landed", landed ? Json(*landed) : Json(nullptr)}};
  }

  asio::io_context loop;
  std::shared_ptr<FakeSubmitter> submitter = std::make_shared<FakeSubmitter>();
  HeldRun* held = nullptr;
};

TEST_F(Signal, CarriesTheCountOnlyWhileThisCoreKnowsTheRun) {
  const auto project = make();
  signal(project.id());  // never ran
  const std::string run_id = start(project);
  // `held` was filled by the launcher during `start`; before that it is null.
  held->landed = 7;
  signal(project.id());  // live
  run([&]() -> asio::awaitable<void> { co_await services.runs->stop(run_id); });
  ASSERT_EQ(services.runs->live_for_project(project.id()), nullptr);
  signal(project.id());  // finished, its status still held
  // The new manager shares the database but has no status in memory, so the count goes from 7 back
  // to null.
  restart();
  signal(project.id());  // read back from core.db only
  EXPECT_EQ(submitter->sent, (std::vector<Json>{sent(std::nullopt), sent(7), sent(7), sent(std::nullopt)}));
}

TEST_F(Signal, NothingIsSentForNoRecipeABrokenStatusOrAnUnknownProject) {
  const auto pluginless = make("None", std::nullopt);
  // Where `project_catalog` answers with an empty object, the signal throws, since there is
  // nothing to report on.
  EXPECT_THROW(signal(pluginless.id()), ks_core::catalog::NotCatalogRecipe);
  const auto project = make();
  caller->outcome.is_error = true;
  try {
    signal(project.id());
    ADD_FAILURE() << "no refusal";
  } catch (const ks_core::catalog::NotCatalogRecipe& e) {
    EXPECT_EQ(std::string(e.what()), "project " + project.id() + " does not run on a catalogue recipe");
  }
  // The recipe has to be good again here, or the refusal below would come from the recipe check
  // and never reach the broken status.
  caller->outcome.is_error = false;
  start(project);
  held->broken = true;
  // A status that cannot be read stops the signal; it is not sent with a null count instead.
  EXPECT_THROW(signal(project.id()), std::runtime_error);
  held->broken = false;
  EXPECT_THROW(signal("0123456789abcdef"), ks_core::projects::UnknownProject);
  // Checked before the submitter is told to refuse, so it covers the four failures above and not
  // the one below.
  EXPECT_TRUE(submitter->sent.empty());
  submitter->refuses = true;
  EXPECT_THROW(signal(project.id()), ks_core::catalog::SubmitFailed);
}

// ---- declared project settings ---------------------------------------------------------------

TEST(SchemaLookup, AnswersThePluginsFieldsAsTheRegistryHoldsThemNow) {
  ks_test::TempFolder root;
  auto section = [](const std::string& id, std::vector<std::string> fields) {
    Json list = Json::array();
    for (const auto& f : fields) list.push_back({{"id", f}, {"type", "text"}, {"label", f}});
    return Json{{"id", id}, {"label", id}, {"fields", list}};
  };
  ks_test::write_plugin(root.path(), "alpha", {{"settings_schema", {section("one", {"a", "b"}), section("two", {"c"})}}});
  ks_test::write_plugin(root.path(), "bare");
  ks_test::write_text(root / "broken/plugin.json", "{not json");
  auto registry = std::make_shared<ks_core::plugins::PluginRegistry>(root.path());
  // Set up after the registry has read the folders, so it catches only what the lookups themselves
  // log.
  ks_test::LogCapture log("ks_core.api.services");
  const auto lookup = ks_core::api::schema_lookup(registry);
  auto ids = [&](const std::string& plugin) {
    std::vector<std::string> out;
    for (const auto& field : lookup(plugin)) out.push_back(field.id);
    return out;
  };
  // The sections are flattened in their declared order: a and b from "one", then c from "two".
  EXPECT_EQ(ids("alpha"), (std::vector<std::string>{"a", "b", "c"}));
  // Plugin names are matched with regard to case.
  EXPECT_TRUE(ids("Alpha").empty());
  EXPECT_TRUE(ids("bare").empty());
  EXPECT_TRUE(ids("broken").empty());
  EXPECT_TRUE(ids("never").empty());
  ks_test::write_plugin(root.path(), "alpha", {{"settings_schema", {section("one", {"z"})}}});
  // The file on disk has changed, but the lookup answers from what the registry holds until
  // `reload`.
  EXPECT_EQ(ids("alpha"), (std::vector<std::string>{"a", "b", "c"}));
  registry->reload();
  EXPECT_EQ(ids("alpha"), (std::vector<std::string>{"z"}));
  // An unknown, broken or bare plugin is an ordinary empty answer and logs nothing.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace

namespace {

TEST(RecordSearches, APluginThatDeclaresNoSearchesIsNotAsked) {
  ks_test::TempFolder root;
  ks_test::write_plugin(root.path() / "plugins", "quiet");
  auto registry = std::make_shared<ks_core::plugins::PluginRegistry>(root.path() / "plugins");
  // Only paths and the registry are supplied, with no tool caller, so the answer has to come from
  // the plugin's declaration alone.
  CoreServices services(ServiceParts{
      .paths = ks_core::paths::CorePaths(root.path(), root / "projects", root / "downloads", root / "plugins"),
      .plugins = registry});
  const auto plugin = registry->get("quiet");
  const auto answer = ks_test::run_on_loop(
      [&]() -> asio::awaitable<ks_core::api::SearchOffers> { co_return co_await services.searches(*plugin); });
  EXPECT_TRUE(answer.offers.empty());
  EXPECT_TRUE(answer.words.empty());
  // The question must leave no data folder behind either.
  EXPECT_FALSE(std::filesystem::exists(root / "plugin-data"));
}

}  // namespace
