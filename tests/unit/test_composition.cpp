/*
 * Builds the core's services in a temporary folder and checks how they act together: saving and
 * resetting settings, counting files, recording thumbnail outcomes and shutting down. The tests
 * drive an io_context by hand, and hold a work guard wherever the awaited work happens off the
 * loop. A saved setting goes from apply_settings to the services in this process and to the run
 * workers that have read its key. The last tests start a scripted worker as a child process, which
 * notes what it receives in a file that the tests poll. Closing is a coroutine, so the loop has to
 * run for it to take effect.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <variant>

#include "ks_core/api/composition.hpp"
#include "ks_core/api/services/setting_changes.hpp"
#include "ks_core/api/services/thumb_marks.hpp"
#include "ks_core/api/routes/projects/run_routes.hpp"
#include "ks_core/events.hpp"
#include "ks_core/lifetime.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/settings/service.hpp"
#include "ks_core/thumbs/queue.hpp"
#include "ks_core/api/routes/conventions.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/settings/values.hpp"
#include "log_capture.hpp"
#include "ipc_helpers.hpp"
#include "plugin_folders.hpp"
#include "registry_helpers.hpp"
#include "ks_sdk/messages.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "ks_core/storage/project_db.hpp"
#include "temp_folder.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ks_core::api::CoreServices;
using ks_sdk::Json;

namespace {

// Member order matters: the folder comes before the paths into it, and the loop before the
// services that use its executor. Destruction runs the other way, so the folder goes last.
struct Built {
  ks_test::TempFolder root{"ks-parts"};
  ks_core::paths::CorePaths paths{root.path() / "install", root.path() / "install" / "projects",
                                  root.path() / "downloads", root.path() / "install" / "plugins"};
  asio::io_context loop;
  std::unique_ptr<CoreServices> core = ks_core::api::build_services(loop.get_executor(), paths);
  // Stays usable after close(), which empties the services held inside the object but keeps the
  // object itself.
  CoreServices& parts = *core;

  // Runs after tests that have already closed as well, so closing has to be repeatable.
  ~Built() { close(); }

  // co_spawn merely queues the coroutine; it runs inside loop.run(). The restart clears the
  // stopped state an earlier run left behind, without which run() would return at once and nothing
  // would be closed.
  void close() {
    asio::co_spawn(loop, ks_core::api::close_services(*core), asio::detached);
    loop.restart();
    loop.run();
  }

  // Runs one save to its end; answers the changed keys or the refusal's text.
  std::variant<std::set<std::string>, std::string> save(const std::string& owner, const Json& values) {
    // Without this a second save would find the loop stopped, and the untouched outcome, an empty
    // set, would look like a save that changed nothing.
    loop.restart();
    // The folder is made on the pool, which holds no work on this loop.
    auto busy = asio::make_work_guard(loop);
    std::variant<std::set<std::string>, std::string> outcome;
    asio::co_spawn(loop, ks_core::api::apply_settings(parts, owner, values),
                   [&](std::exception_ptr error, std::set<std::string> changed) {
                     // Dropped on success and on failure alike; while the guard is held,
                     // loop.run() does not return.
                     busy.reset();
                     if (!error) {
                       outcome = std::move(changed);
                       return;
                     }
                     // Only a refused setting becomes text. Any other exception leaves the
                     // handler, comes out of loop.run() and fails the test.
                     try {
                       std::rethrow_exception(error);
                     } catch (const ks_core::settings::SettingsError& refused) {
                       outcome = std::string(refused.what());
                     }
                   });
    loop.run();
    return outcome;
  }
  Json in_force(const std::string& key) { return *ks_core::api::core_setting(*parts.store, key); }
};

using Changed = std::set<std::string>;
using Outcome = std::variant<Changed, std::string>;

TEST(Composition, BuildsWhatThisBuildHas) {
  Built built;
  EXPECT_TRUE(fs::is_regular_file(built.paths.install_dir() / "core.db"));
  EXPECT_EQ(built.parts.lifetime->read().projects, 0);
  EXPECT_EQ(built.parts.downloads().in_force, built.paths.downloads_dir());
  EXPECT_TRUE(built.parts.project_subfolders());
  EXPECT_EQ(built.parts.events->listening(), 0u);
  EXPECT_EQ(built.parts.runs->max_runs(), 2);
  EXPECT_EQ(built.parts.thumbs->depth(), 0u);
  built.close();
  // The members are emptied while the container lives on, so these pointers can still be read.
  EXPECT_EQ(built.parts.core_db, nullptr);
  EXPECT_EQ(built.parts.runs, nullptr);
  built.close();  // twice is harmless
}

TEST(Composition, SavingAFormAndItsFolder) {
  Built built;
  // An empty form is a successful save of nothing, not a refusal.
  EXPECT_EQ(built.save("core", Json::object()), Outcome(Changed{}));

  // Not made yet, though its parent exists; the save has to create this last level.
  const fs::path picked = built.root.path() / "picked";
  EXPECT_EQ(built.save("core", Json{{"downloads_dir", picked.string()}, {"max_runs", 3}}),
            Outcome(Changed{"downloads_dir", "max_runs"}));
  EXPECT_TRUE(fs::is_directory(picked));
  // The core adopted its own settings: the window is retuned.
  EXPECT_EQ(built.parts.runs->max_runs(), 3);
  EXPECT_EQ(built.parts.downloads().in_force, picked);
  // The same values again change nothing and adopt nothing.
  EXPECT_EQ(built.save("core", Json{{"max_runs", 3}}), Outcome(Changed{}));

  // A refused form makes no folder and stores nothing.
  const fs::path refused = built.root.path() / "refused";
  // One good and one bad value in the same form. The whole form is judged before the folder is
  // made, so the good value leaves no trace either.
  const auto outcome = built.save("core", Json{{"downloads_dir", refused.string()}, {"max_runs", 99}});
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_FALSE(fs::exists(refused));
  // Still the 3 saved above: the refused 99 did not replace it.
  EXPECT_EQ(built.in_force("max_runs"), 3);
  EXPECT_TRUE(std::holds_alternative<std::string>(built.save("core", Json{{"no_such_key", 1}})));

  // Two levels are missing here. Just the last level of a picked folder is ever made, so a missing
  // parent refuses the save.
  const fs::path orphan = built.root.path() / "gone" / "deeper";
  EXPECT_EQ(built.save("core", Json{{"downloads_dir", orphan.string()}}),
            Outcome("downloads_dir: the folder holding " + orphan.string() + " is not there"));
  EXPECT_EQ(built.in_force("downloads_dir"), picked.string());

  // A regular file in the parent's place is answered with the same words as a missing parent.
  const fs::path file = built.root.path() / "a-file";
  std::ofstream(file) << "x";
  EXPECT_EQ(built.save("core", Json{{"downloads_dir", (file / "sub").string()}}),
            Outcome("downloads_dir: the folder holding " + (file / "sub").string() +
                                               " is not there"));
  EXPECT_EQ(built.parts.runs->max_runs(), 3);
}

TEST(Composition, PickedFolderRules) {
  ks_test::TempFolder root("ks-pick");
  // Values that ask for no new folder pass quietly: those that are not strings, blank text, a
  // relative path, and a folder that is already there.
  for (const Json& nothing : {Json(nullptr), Json(3), Json(""), Json("   "), Json("relative/path"), Json(root.path().string())}) {
    EXPECT_NO_THROW(ks_core::api::make_picked_folder(nothing)) << nothing;
  }
  // Blanks around the path and the slash at its end are dropped before the folder is made.
  ks_core::api::make_picked_folder("  " + (root.path() / "one").string() + "/  ");
  EXPECT_TRUE(fs::is_directory(root.path() / "one"));
  const fs::path file = root.path() / "taken";
  std::ofstream(file) << "x";
  try {
    ks_core::api::make_picked_folder(file.string());
    FAIL() << "a file of that name was taken for a folder";
  } catch (const ks_core::settings::SettingsError& error) {
    // rfind with position 0 tests for a prefix. What follows the colon is left open, since it is
    // the system's own error text.
    EXPECT_EQ(std::string(error.what()).rfind("downloads_dir: could not make " + file.string() + ": ", 0), 0u)
        << error.what();
  }
}

TEST(Composition, ReaderWithoutALiveRunIsForgotten) {
  Built built;
  // Registers a reader under an address that belongs to no run, as if its worker had gone away.
  built.parts.settings->read_for("probe:0123456789ab", {"max_downloads"}, std::nullopt);
  ASSERT_EQ(built.parts.settings->recipients("core", {"max_downloads"}),
            std::vector<std::string>{"probe:0123456789ab"});
  // The save tries to tell that reader, finds no live run behind the address and drops it, while
  // still reporting the changed key as usual.
  EXPECT_EQ(built.save("core", Json{{"max_downloads", 4}}), Outcome(Changed{"max_downloads"}));
  EXPECT_TRUE(built.parts.settings->recipients("core", {"max_downloads"}).empty());
  EXPECT_FALSE(built.parts.settings->knows("probe:0123456789ab"));
}

TEST(LooseTasks, HeldToTheirEndAndStoppedAtShutdown) {
  asio::io_context loop;
  // Three tasks cover the ways one can end: by itself, by being cancelled, and by throwing.
  ks_core::api::LooseTasks loose;
  bool finished = false;
  bool cleaned_up = false;
  std::size_t while_running = 0;
  loose.start(loop.get_executor(), [&]() -> asio::awaitable<void> {
    finished = true;
    co_return;
  });
  loose.start(loop.get_executor(), [&]() -> asio::awaitable<void> {
    // The second function runs when the first is cancelled. That makes the cancellation visible,
    // and without it the sleep would hold the loop for an hour.
    co_await ks_core::background::on_cancel(
        []() -> asio::awaitable<void> { co_await ks_core::background::sleep_for(std::chrono::hours(1)); },
        [&]() -> asio::awaitable<void> {
          cleaned_up = true;
          co_return;
        });
  });
  // The exception must stay inside the task; if it escaped, loop.run() would throw it at this
  // test.
  loose.start(loop.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("nobody hears this");
    // Not reached, but needed: a co_ keyword is what makes the lambda a coroutine. Without one it
    // would throw on being called, not when awaited.
    co_return;
  });
  // Tasks count from start() on, before the loop has run any of them.
  EXPECT_EQ(loose.size(), 3u);
  asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
    // Gives the first and third tasks time to end, so the hour-long sleeper is the one left to
    // count.
    co_await ks_core::background::sleep_for(std::chrono::milliseconds(20));
    while_running = loose.size();
    // Returns after the cancelled task has finished its cleanup, which is why `cleaned_up` is set
    // and the size is 0 once the loop ends.
    co_await loose.stop_all();
  }, [](std::exception_ptr error) { if (error) std::rethrow_exception(error); });
  loop.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(while_running, 1u);
  EXPECT_TRUE(cleaned_up);
  EXPECT_EQ(loose.size(), 0u);
}

TEST(Composition, FirstCountOfNeverCountedProjects) {
  Built built;
  auto& repository = *built.parts.projects;
  // Creates the row in core.db only; the project folders are laid out by hand below, each in a
  // different state.
  const auto make = [&](const std::string& name, std::optional<std::string> plugin) {
    ks_core::projects::NewProject wanted;
    wanted.name = name;
    wanted.sources = {"https://a.example/" + name};
    wanted.plugin_id = std::move(plugin);
    wanted.destination = built.root.path() / "dl" / name;
    return repository.create(wanted).id();
  };
  const std::string healthy = make("healthy", "gallery");
  const std::string garbage = make("garbage", "gallery");
  const std::string newer = make("newer", "gallery");
  const std::string never_ran = make("never-ran", "gallery");
  const std::string no_plugin = make("no-plugin", std::nullopt);
  {
    // Opening creates the folder and an empty database, which makes this the one project that can
    // be counted.
    auto db = ks_core::storage::project_db::open_project_db(built.paths.project_dir(healthy));
    db.close();
    auto later = ks_core::storage::project_db::open_project_db(built.paths.project_dir(newer));
    // A schema version above what this build knows, so opening the file is refused.
    later.exec("PRAGMA user_version = 999");
    later.close();
  }
  fs::create_directories(built.paths.project_dir(garbage));
  // The file exists but is no SQLite database, so it fails on opening in another way than the
  // newer one.
  std::ofstream(built.paths.project_dir(garbage) / "project.db") << "not a database at all, only words";
  // A folder without a project.db; counting must not create one in it.
  fs::create_directories(built.paths.project_dir(no_plugin));

  ks_test::LogCapture log("ks_core.api.services");
  ks_core::api::count_uncounted_projects(built.parts);
  // All five are announced, including the two that have no database; just the two unreadable ones
  // are logged as failures.
  EXPECT_EQ(log.count("info counting the files of 5 project(s) for the first time"), 1u);
  EXPECT_EQ(log.count("could not count the files of project " + garbage), 1u);
  EXPECT_EQ(log.count("could not count the files of project " + newer), 1u);
  // Zero means counted and found empty. The other four keep no value at all, which marks them as
  // still uncounted.
  EXPECT_EQ(repository.get(healthy).files_count(), 0);
  EXPECT_EQ(repository.get(healthy).files_size(), 0);
  for (const auto& id : {garbage, newer, never_ran, no_plugin}) EXPECT_EQ(repository.get(id).files_count(), std::nullopt) << id;
  // Looking for files to count must not bring a project folder into being.
  EXPECT_FALSE(fs::exists(built.paths.project_dir(never_ran)));
  EXPECT_FALSE(fs::exists(built.paths.project_dir(no_plugin) / "project.db"));

  // Once counted, never visited again.
  log.clear();
  ks_core::api::count_uncounted_projects(built.parts);
  // The healthy project has its zero and drops out; the four without a count are taken up again.
  EXPECT_EQ(log.count("info counting the files of 4 project(s) for the first time"), 1u);
}

TEST(Composition, ThumbnailOutcomesRecordedAndMeasurementsAnnouncedOncePerSecond) {
  Built built;
  // This registry stands apart from core.db, which has no row for the project until one is
  // inserted further down.
  ks_test::RegistryFixture project("p1");
  project.registry().apply(Json::array({ks_test::item("pic"), ks_test::item("song"), ks_test::item("plain")}));
  const auto listener = built.parts.events->join("en");
  const auto request = [&](const std::string& key) {
    // The project's folder is called "project", and that folder name is the id announced to
    // listeners.
    return ks_core::thumbs::ThumbRequest{project.folder() / "project", key, project.folder() / key, "p1"};
  };
  // Outcomes are written beside the loop, in batches; waited for here, and
  // what they taught told on the loop.
  const auto settle = [&] {
    // The writes happen off the loop, so the guard keeps run() going until settled() has completed
    // and released it.
    built.loop.restart();
    auto busy = asio::make_work_guard(built.loop);
    asio::co_spawn(built.loop, built.parts.thumb_marks->settled(), [&](std::exception_ptr) { busy.reset(); });
    built.loop.run();
  };
  const auto measured = [&] {
    settle();
    int count = 0;
    // Popping empties the listener's queue, so each call counts just the announcements made since
    // the call before.
    while (auto event = listener->try_pop())
      if (event->name() == "items.measured") {
        EXPECT_EQ(event->payload(), (Json{{"project_id", "project"}}));
        ++count;
      }
    return count;
  };

  // Nothing learned: a refusal, no measurement written, nothing announced.
  built.parts.thumb_finished(request("plain"), std::nullopt);
  settle();
  // A refusal is recorded as a failure time, and the time of a finished thumbnail stays null.
  EXPECT_FALSE(project.column("plain", "thumb_failed_at").is_null());
  EXPECT_TRUE(project.column("plain", "thumb_at").is_null());
  EXPECT_EQ(measured(), 0);

  // Measured while core.db holds no such project (its deletion went through
  // since): written where its project.db still is, and told to nobody.
  ks_core::thumbs::Rendered picture{.data = "webp", .width = 640, .height = 480};
  built.parts.thumb_finished(request("pic"), picture);
  settle();
  EXPECT_EQ(project.column("pic", "width"), 640);
  EXPECT_EQ(measured(), 0);

  // The id equals the folder name used in request(), so from here on the same outcome belongs to a
  // known project and is announced.
  built.parts.core_db->exec(
      "INSERT INTO project (id, name, destination, created_at) VALUES ('project', 'p', '/d', '2026-01-01T00:00:00Z')");
  built.parts.thumb_finished(request("pic"), picture);
  settle();
  EXPECT_FALSE(project.column("pic", "thumb_at").is_null());
  EXPECT_EQ(project.column("pic", "width"), 640);
  EXPECT_EQ(measured(), 1);

  // Sound under a video's name: refused, measured, listed as audio; inside
  // the second after the last announcement, so not announced again.
  ks_core::thumbs::Rendered sound{.duration = 6600, .audio_only = true};
  // No picture was made, so the item is marked failed, yet its length and its true kind are still
  // learned.
  built.parts.thumb_finished(request("song"), sound);
  settle();
  EXPECT_FALSE(project.column("song", "thumb_failed_at").is_null());
  EXPECT_EQ(project.column("song", "duration"), 6600);
  EXPECT_EQ(project.column("song", "category"), "audio");
  // Depends on this step following the previous announcement within a second.
  EXPECT_EQ(measured(), 0);

  // A project deleted meanwhile: no database is made again.
  ks_core::thumbs::ThumbRequest gone{built.root.path() / "gone-project", "pic", built.root.path() / "x", "p1"};
  // The project folder does not exist; writing the outcome must skip it and not create folder and
  // database afresh.
  built.parts.thumb_finished(gone, picture);
  settle();
  EXPECT_FALSE(fs::exists(gone.project_dir));
}

// Polls `done` on the loop every 20 ms for at most 20 s.
asio::awaitable<bool> eventually(const std::function<bool()>& done) {
  // The timer lives on the executor of the awaiting coroutine, so other work on the loop goes on
  // between two looks.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000 && !done(); ++i) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::use_awaitable);
  }
  // Asks once more after the last wait, so a condition met during the final 20 ms still counts.
  co_return done();
}

// A file that is not there yet gives an empty list, because reading from the unopened stream ends
// at once. Callers can therefore poll before the worker has written anything.
std::vector<Json> json_lines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// A built and started core whose one plugin is the scripted run worker,
// playing `mode`, with one project on it.
struct ScriptedCore {
  // The mode and the controls path are put into the environment before the services start, so that
  // the worker process inherits them. Every test has to await close_services itself, since the
  // destructor does not.
  explicit ScriptedCore(const char* mode)
      : dir("ks-close"),
        base(fs::canonical(dir.path())),
        paths(base / "install", base / "install" / "projects", base / "Downloads", base / "install" / "plugins"),
        controls(base / "controls.jsonl") {
    const fs::path plugin = ks_test::write_plugin(paths.plugins_dir(), "pics", {{"entry", "scripted_run.py"}});
    fs::copy_file(ks_test::fixture("scripted_run.py"), plugin / "scripted_run.py");
    fs::copy_file(ks_test::fixture("wire.py"), plugin / "wire.py");
    ::setenv("KS_TEST_MODE", mode, 1);
    ::setenv("KS_TEST_CONTROLS", controls.c_str(), 1);
    core = ks_core::api::build_services(loop.get_executor(), paths, {.program = ks_test::core_bin()});
    ks_core::api::start_services(*core);
    ks_core::projects::NewProject wanted;
    wanted.name = "Holiday";
    wanted.sources = {"http://127.0.0.1/gallery"};
    wanted.plugin_id = "pics";
    project_id = core->projects->create(wanted).id();
  }
  // Clears the environment, so that a later test's child processes do not inherit this mode.
  ~ScriptedCore() {
    ::unsetenv("KS_TEST_MODE");
    ::unsetenv("KS_TEST_CONTROLS");
  }
  ks_core::run::ProjectRef project() const { return ks_core::api::project_ref(core->projects->head(project_id)); }
  // Starts the run and waits until its worker has read a core setting.
  asio::awaitable<bool> start_reading() {
    const auto placed = co_await core->runs->start(project());
    const std::string address = ks_sdk::messages::run_address((*placed.run())->id);
    // Given a name because eventually() holds it by reference across its suspensions, so it must
    // outlive the await.
    const std::function<bool()> knows = [this, address] { return core->settings->knows(address); };
    co_return co_await eventually(knows);
  }
  // Whether a line of the controls file satisfies `wanted`.
  bool heard(const std::function<bool(const Json&)>& wanted) const {
    for (const auto& frame : json_lines(controls))
      if (wanted(frame)) return true;
    return false;
  }

  // Order matters: `base` is resolved from `dir`, and `paths` and `controls` are built from
  // `base`. The folder is declared first and so is removed last.
  ks_test::TempFolder dir;
  fs::path base;
  ks_core::paths::CorePaths paths;
  fs::path controls;
  asio::io_context loop;
  std::unique_ptr<CoreServices> core;
  std::string project_id;
};

TEST(Composition, RunWorkerHearsTheKeyItReadAndClosingKeepsItsQueueEntry) {
  ScriptedCore sc("reads");
  auto& core = sc.core;
  const auto& paths = sc.paths;
  const auto& controls = sc.controls;
  asio::io_context& loop = sc.loop;

  ks_test::LogCapture log("ks_core.api.services");
  bool read = false, told = false;
  asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
    read = co_await sc.start_reading();
    // Two keys change; the worker read one of them.
    const Json form{{"max_downloads", 4}, {"max_runs", 3}};
    co_await ks_core::api::apply_settings(*core, "core", form);
    const std::function<bool()> heard = [&] {
      return sc.heard([](const Json& frame) { return frame.value("action", "") == "settings_changed"; });
    };
    told = co_await eventually(heard);
    // Closing within the coroutine ends the run and its worker; with that work gone, loop.run()
    // can return.
    co_await ks_core::api::close_services(*core);
  }, asio::detached);
  loop.run();

  ASSERT_TRUE(read);
  ASSERT_TRUE(told);
  std::vector<Json> changes;
  for (const auto& frame : json_lines(controls))
    if (frame.value("action", "") == "settings_changed") changes.push_back(frame);
  // One frame, not two: the change of max_runs must not produce a message of its own.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["owner"], "core");
  EXPECT_EQ(changes[0]["values"], (Json{{"max_downloads", 4}}));
  EXPECT_EQ(log.count("warn"), 0u);

  // Closing stopped the run, kept it in the queue for the next start, and
  // closed core.db last.
  EXPECT_EQ(core->core_db, nullptr);
  // Read after closing, so this is the state the next start will find on disk.
  const Json queue = Json::parse(std::ifstream(paths.install_dir() / "queue.json"));
  ASSERT_EQ(queue["entries"].size(), 1u);
  EXPECT_EQ(queue["entries"][0]["project_id"], sc.project_id);
  EXPECT_EQ(queue["entries"][0]["active"], true);
}

TEST(Composition, AResetTellsTheWorkerThatReadTheKeyItsDefault) {
  ScriptedCore sc("reads");
  // Gives the values of each settings_changed frame in the order the worker noted them.
  const auto changes = [&] {
    std::vector<Json> out;
    for (const auto& frame : json_lines(sc.controls))
      if (frame.value("action", "") == "settings_changed") out.push_back(frame["values"]);
    return out;
  };
  std::vector<Json> told;
  asio::co_spawn(sc.loop, [&]() -> asio::awaitable<void> {
    // If the worker never reads its setting, the steps are skipped but closing still happens, so
    // the test fails on the comparison below and does not hang.
    if (co_await sc.start_reading()) {
      const Json form{{"max_downloads", 4}, {"max_runs", 3}};
      co_await ks_core::api::apply_settings(*sc.core, "core", form);
      // A key the worker never read is reset without a word to it.
      auto first = ks_core::api::reset_setting(*sc.core, "core", "max_runs");
      // The awaitable has a name here, so it must be moved: co_await takes it as an rvalue.
      co_await std::move(first);
      auto second = ks_core::api::reset_setting(*sc.core, "core", "max_downloads");
      co_await std::move(second);
      const std::function<bool()> both = [&] { return changes().size() >= 2; };
      co_await eventually(both);
    }
    co_await ks_core::api::close_services(*sc.core);
  }, asio::detached);
  sc.loop.run();
  // 4 from the save, then the default 10 from the reset. The max_runs reset came between the two,
  // so a message for it would show up as the second entry.
  EXPECT_EQ(changes(), (std::vector<Json>{{{"max_downloads", 4}}, {{"max_downloads", 10}}}));
}

TEST(Composition, AWorkerThatStoppedListeningCostsTheSaveNothing) {
  ScriptedCore sc("deaf");
  ks_test::LogCapture log("ks_core.api.services");
  const auto logger = ks_core::logs::logger("ks_core.api.services");
  const auto level = logger->level();
  // Lets debug lines through for this test, as the failed notice is expected below the level of a
  // warning.
  logger->set_level(spdlog::level::debug);
  std::optional<std::set<std::string>> changed;
  asio::co_spawn(sc.loop, [&]() -> asio::awaitable<void> {
    // Two conditions must hold before the save: the worker has read the key, and it has reported
    // that it no longer listens.
    const bool read = co_await sc.start_reading();
    const std::function<bool()> deaf = [&] { return sc.heard([](const Json& frame) { return frame.contains("deaf"); }); };
    if (read && co_await eventually(deaf)) {
      const Json form{{"max_downloads", 5}};
      changed = co_await ks_core::api::apply_settings(*sc.core, "core", form);
    }
    // Written on either path and ahead of closing, so that the worker is released even when the
    // save was skipped.
    std::ofstream(sc.controls.string() + ".release").put('\n');
    co_await ks_core::api::close_services(*sc.core);
  }, asio::detached);
  sc.loop.run();
  // The logger is shared by the process, so its former level is put back for the tests that
  // follow.
  logger->set_level(level);

  // Stays empty if the worker did not get as far as going deaf, which tells that failure apart
  // from a save that changed nothing.
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, (std::set<std::string>{"max_downloads"}));
  EXPECT_EQ(log.count("could not tell run:"), 1u) << testing::PrintToString(log.lines());
  EXPECT_EQ(log.count("warn"), 0u);
  EXPECT_EQ(log.count("error"), 0u);
}

}  // namespace
