// The launch's checks and the small rules a run lives by, and what core.db
// keeps of a run beside its start and end records.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "ks_core/paths.hpp"
#include "ks_core/plugins/harness.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/run/history.hpp"
#include "ks_core/run/launch.hpp"
#include "ks_core/run/queue.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/storage/core_db.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_sdk/transfer/pump.hpp"
#include "log_capture.hpp"
#include "plugin_folders.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using ks_core::paths::CorePaths;
using ks_core::run::LaunchRefused;
using ks_sdk::Json;

namespace {

// `key` is the name of the field that holds the subject, so ("executable", "name", "x") gives
// {"kind": "executable", "name": "x"}.
Json requirement(const std::string& kind, const std::string& key, const std::string& subject) {
  return Json{{"kind", kind}, {key, subject}};
}

std::string refusal_of(const ks_core::plugins::PluginRegistry& registry, const std::string& name,
                       const std::optional<std::string>& plugin_id) {
  // An accepted launch gives an empty string, which lets accepted and refused cases share one
  // table. Exceptions other than `LaunchRefused` pass through and fail the test.
  try {
    ks_core::run::plugin_for_launch(registry, name, plugin_id);
  } catch (const LaunchRefused& refused) {
    return refused.what();
  }
  return "";
}

}  // namespace

TEST(RunLaunch, RefusesInOrderWithItsTexts) {
  ks_test::TempFolder root("ks-launch");
  ks_test::write_plugin(root.path(), "good", Json::object());
  ks_test::write_plugin(root.path(), "newer", {{"protocol", 2}});
  // Two tools are missing on purpose: the refusal must list both, joined by a semicolon, and not
  // stop at the first.
  ks_test::write_plugin(root.path(), "needy",
                        {{"requires", Json::array({requirement("executable", "name", "ks-no-such-tool"),
                                                   requirement("executable", "name", "ks-no-such-other")})}});
  ks_core::plugins::PluginRegistry registry(root.path());

  struct Case {
    std::string name;
    std::optional<std::string> plugin_id;
    std::string refusal;
  };
  // The cases follow the checks: no plugin chosen, a plugin not installed, a foreign protocol,
  // unmet requirements, and at last one that passes. The texts are compared whole, including the
  // quotes, which turn double around a name with an apostrophe.
  const std::vector<Case> cases = {
      {"Holiday", std::nullopt, "project 'Holiday' has no plugin - nothing can run it"},
      {"Bob's", "gone", "project \"Bob's\" is handled by a plugin that is not installed"},
      {"Holiday", "newer", "plugin newer speaks another protocol version"},
      {"Holiday", "needy", "plugin needy is missing: ks-no-such-tool not found on PATH; ks-no-such-other not found on PATH"},
      {"Holiday", "good", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(registry, c.name, c.plugin_id), c.refusal) << c.name;
  EXPECT_EQ(ks_core::run::plugin_for_launch(registry, "x", "good")->id(), "good");

  // The registry's own error travels only as the cause.
  try {
    ks_core::run::plugin_for_launch(registry, "Holiday", "gone");
    FAIL();
  } catch (const LaunchRefused& refused) {
    // `rethrow_if_nested` does nothing when there is no nested exception, so this fails for a
    // missing cause as well as for one of the wrong type.
    EXPECT_THROW(std::rethrow_if_nested(refused), ks_core::plugins::UnknownPlugin);
  }
}

TEST(RunLaunch, RunIdsAreTwelveFreshHexDigitsAndNamesQuoteLikePython) {
  std::set<std::string> ids;
  // Twelve hex digits are 48 bits, so a chance repeat among fifty ids is next to impossible and a
  // duplicate means that the ids are not fresh.
  for (int i = 0; i < 50; ++i) {
    const auto id = ks_core::run::new_run_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(ks_core::run::quoted_name("Holiday"), "'Holiday'");
  EXPECT_EQ(ks_core::run::quoted_name("Bob's"), "\"Bob's\"");
  // The input is four characters: a, tab, b, backslash. The tab becomes a backslash and a t, and
  // the backslash is doubled, which makes eight characters with the two quotes.
  EXPECT_EQ(ks_core::run::quoted_name("a\tb\\"), "'a\\tb\\\\'");
}

// A destination is stranded when neither it nor its parent exists and it lies outside both the
// downloads and the install folder.
TEST(RunLaunch, StrandedDestinations) {
  ks_test::TempFolder dir("ks-strand");
  const fs::path base = fs::canonical(dir.path());
  const CorePaths paths(base / "install", base / "install" / "projects", base / "Downloads", base / "install" / "plugins");
  // Just this folder is made. The downloads folder stays missing, so the cases below it pass by
  // their location and not because something exists there.
  fs::create_directories(base / "here" / "exists");
  struct Case {
    fs::path destination;
    bool stranded;
  };
  // The paths with `..` show that location is judged after the dots are resolved:
  // `Downloads/../elsewhere/q` begins like the downloads folder but ends up outside it.
  const std::vector<Case> cases = {
      {base / "here" / "exists", false},             // there
      {base / "here" / "gone", false},               // its parent is there
      {base / "Downloads" / "a" / "b", false},       // under the downloads folder, itself missing
      {base / "install" / "x" / "y", false},         // under the install folder
      {base / "Downloads" / ".." / "Downloads" / "q" / "r", false},
      {base / "Downloads2" / "x" / "y", true},       // a shared prefix is not inside
      {"/nonexistent-ks-test/a/b", true},
      {base / "Downloads" / ".." / "elsewhere" / "q", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ks_core::run::destination_is_stranded(c.destination, paths), c.stranded)
                                  << c.destination;
  // Asking must not create the folder asked about.
  EXPECT_FALSE(fs::exists(base / "Downloads"));
}

TEST(RunLaunch, FlatTransferReadsBackAsSentAndStartHasItsKeys) {
  const ks_sdk::transfer::RetryPolicy retry(7, 0.5, 3.0, 90.0, 0.1);
  const ks_sdk::transfer::DownloadSettings settings(12.5, 45.0, 131072, 3, retry);
  // The nested retry policy is laid flat beside the other settings: five retry values, four
  // download values and `overall` make the ten keys below.
  const Json flat = ks_sdk::transfer::transfer_for_start(settings, 4);
  std::vector<std::string> keys;
  for (const auto& [key, value] : flat.items()) keys.push_back(key);
  // Sorting keeps the check independent of the order in which `Json` holds its keys.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"attempts", "base_delay", "chunk_size", "connect_timeout", "factor",
                                            "jitter", "max_delay", "max_redirects", "overall", "read_timeout"}));
  EXPECT_EQ(ks_sdk::transfer::settings_from_start(flat), settings);
  EXPECT_EQ(ks_sdk::transfer::overall_from_start(flat), 4);

  ks_core::plugins::StartArgs args;
  args.run_id = "abc";
  args.project_dir = "/p";
  args.destination_root = "/d";
  args.sources = {"http://127.0.0.1/x"};
  args.home_dir = "/h";
  args.catalog_dir = "/c";
  args.section_settings = Json::object();
  // With `transfer` and `hosts` unset, their keys must be left out altogether, not sent as null.
  const Json bare = ks_core::plugins::start_fields(args, "pics");
  EXPECT_FALSE(bare.contains("transfer"));
  EXPECT_FALSE(bare.contains("hosts"));
  args.transfer = flat;
  args.hosts = Json::array({Json{{"mask", "*.example"}, {"connections", 2}, {"min_interval", 0.5}}});
  const Json full = ks_core::plugins::start_fields(args, "pics");
  // The count includes the two optional keys, so a field added to or dropped from the start
  // message has to be reflected here.
  EXPECT_EQ(full.size(), 13u) << full.dump();
  // The state folder is derived from the project folder and the plugin id: `/p` and `pics` give
  // `/p/plugins/pics`.
  EXPECT_EQ(full["state_dir"], "/p/plugins/pics");
  EXPECT_EQ(full["transfer"], flat);
  EXPECT_EQ(full["hosts"][0]["connections"], 2);
  EXPECT_EQ(full["locale"], "en");
}

namespace {

// The SQL in the fixture and the tests below spells these two ids out, so a change here has to be
// made there as well.
const std::string P1 = "0123456789abcdef";
const std::string P2 = "fedcba9876543210";

// Gives each test a fresh core.db with one project, `P1`, handled by `pics`. The project's own
// folder is not created, which some tests rely on.
class HistoryTest : public testing::Test {
 protected:
  HistoryTest()
      : dir_("ks-history"),
        base_(fs::canonical(dir_.path())),
        db_(ks_core::storage::core_db::open_core_db(base_ / "install")),
        paths_(base_ / "install", base_ / "install" / "projects", base_ / "Downloads", base_ / "install" / "plugins") {
    db_.exec("INSERT INTO project (id, name, destination, plugin_id, created_at) "
             "VALUES ('0123456789abcdef', 'One', '/d', 'pics', '2026-01-01T00:00:00+00:00')");
  }

  // Adds a run of `P1` straight into the table. A null `result` or `finished` is stored as NULL,
  // and a null `finished` stands for a run whose end was never recorded.
  void add_run(const std::string& id, const std::string& started, const char* result, const char* params,
               const char* finished = "2026-01-01T01:00:00+00:00") {
    // `trigger` is an SQL keyword, so the column name has to be quoted.
    auto row = db_.prepare(
        "INSERT INTO run (id, project_id, plugin_id, \"trigger\", started_at, finished_at, result, params) "
        "VALUES (?, '0123456789abcdef', 'pics', 'manual', ?, ?, ?, ?)");
    row.bind(1, id);
    row.bind(2, started);
    if (finished) row.bind(3, finished); else row.bind(3);
    if (result) row.bind(4, result); else row.bind(4);
    row.bind(5, params);
    row.exec();
  }

  // Members are initialized in this order: `base_` needs `dir_`, and `db_` needs `base_`. They are
  // destroyed in reverse, so the database is closed before the temporary folder goes.
  ks_test::TempFolder dir_;
  fs::path base_;
  ks_core::storage::Connection db_;
  CorePaths paths_;
};

}  // namespace

TEST_F(HistoryTest, StoredParamsReadTolerantly) {
  // Just a non-empty JSON object counts as params. NULL, empty text, `{}`, broken JSON and other
  // JSON types all read as none, without an exception.
  const std::vector<std::pair<std::optional<std::string>, std::optional<Json>>> cases = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},       {"{}", std::nullopt},       {"not json", std::nullopt},
      {"[1]", std::nullopt},        {"null", std::nullopt},   {R"({"path": "/x"})", Json{{"path", "/x"}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ks_core::run::stored_params(text), expected) << text.value_or("NULL");
}

TEST_F(HistoryTest, LastRunIsRebuiltWithoutCreatingAnything) {
  EXPECT_FALSE(ks_core::run::last_stored_run(db_, paths_, P1));

  add_run("aaaaaaaaaaaa", "2026-01-01T00:00:00+00:00", "completed", "{}");
  add_run("bbbbbbbbbbbb", "2026-01-02T00:00:00+00:00", "stopped", R"({"path": "/x"})");
  // Same second: the later row counts.
  add_run("cccccccccccc", "2026-01-02T00:00:00+00:00", "bogus", "[]", nullptr);
  // The flag is set after the row exists. The next call names a run that has no row and must pass
  // without an error.
  ks_core::run::note_resumable(db_, "cccccccccccc", true);
  ks_core::run::note_resumable(db_, "no-such-run", true);

  // The capture has to be in place before the read, which logs the unknown result word.
  ks_test::LogCapture log("ks_core.run.manager");
  auto last = ks_core::run::last_stored_run(db_, paths_, P1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, "cccccccccccc");
  EXPECT_FALSE(last->result);  // an unknown word reads as none
  EXPECT_FALSE(last->finished_at);
  EXPECT_FALSE(last->error_params);
  EXPECT_TRUE(last->resumable);
  // There is no project folder yet, so the counts are zero.
  EXPECT_EQ(last->counts, ks_core::run::Counts{});
  EXPECT_EQ(log.count("unknown result bogus"), 1);
  EXPECT_FALSE(fs::exists(paths_.project_dir(P1)));  // a read never makes the folder

  // With the newest row gone, the earlier run of the same second becomes the last one. Its
  // resumable flag was never noted.
  db_.exec("DELETE FROM run WHERE id = 'cccccccccccc'");
  last = ks_core::run::last_stored_run(db_, paths_, P1);
  EXPECT_EQ(last->result, "stopped");
  EXPECT_EQ(last->error_params, (Json{{"path", "/x"}}));
  EXPECT_FALSE(last->resumable);  // NULL reads as false
}

TEST_F(HistoryTest, CountsComeFromTheProjectDbAndABrokenOneCountsZero) {
  const fs::path folder = paths_.project_dir(P1);
  fs::create_directories(folder);
  EXPECT_EQ(ks_core::run::counts_on_disk(paths_, P1, "pics"), ks_core::run::Counts{});
  EXPECT_FALSE(fs::exists(folder / "project.db"));  // a folder without one stays without one
  {
    // The block closes this connection before the counts are read and before the schema version is
    // changed through a separate one.
    auto project = ks_core::storage::project_db::open_project_db(folder);
    ks_core::run::ProjectRegistry registry(project, "pics");
    registry.apply(Json::array({Json{{"kind", "item"}, {"key", "a"}, {"url", "http://127.0.0.1/a"}},
                                Json{{"kind", "item"}, {"key", "b"}, {"url", "http://127.0.0.1/b"}}}));
  }
  EXPECT_EQ(ks_core::run::counts_on_disk(paths_, P1, "pics").total, 2);
  // Counts belong to one plugin, so the two items of `pics` do not show up under another id.
  EXPECT_EQ(ks_core::run::counts_on_disk(paths_, P1, "other").total, 0);

  // A newer schema than this core knows.
  {
    // The version is set through plain SQLite, past the project's own opening code, so that the
    // next open meets a schema it does not know. The counts must then fall back to zero with a
    // logged line, not an exception.
    SQLite::Database raw((folder / "project.db").string(), SQLite::OPEN_READWRITE);
    raw.exec("PRAGMA user_version = 999");
  }
  ks_test::LogCapture log("ks_core.run.manager");
  EXPECT_EQ(ks_core::run::counts_on_disk(paths_, P1, "pics"), ks_core::run::Counts{});
  EXPECT_EQ(log.count("could not open the project.db of project " + P1), 1);
}

// Two projects have the same active row and differ in their last run: that of `P1` has no end,
// that of `P2` completed. The release must touch the first and leave the second.
TEST_F(HistoryTest, RowsInFlightOfAnUnfinishedLastRunGoBackToPending) {
  db_.exec("INSERT INTO project (id, name, destination, plugin_id, created_at) "
           "VALUES ('fedcba9876543210', 'Two', '/d2', 'pics', '2026-01-01T00:00:00+00:00')");
  add_run("aaaaaaaaaaaa", "2026-01-01T00:00:00+00:00", nullptr, "{}", nullptr);  // the core died here
  db_.exec("INSERT INTO run (id, project_id, plugin_id, \"trigger\", started_at, finished_at, result) "
           "VALUES ('dddddddddddd', 'fedcba9876543210', 'pics', 'manual', '2026-01-01', '2026-01-01', 'completed')");
  for (const std::string& project : {P1, P2}) {
    auto db = ks_core::storage::project_db::open_project_db(paths_.project_dir(project));
    ks_core::run::ProjectRegistry registry(db, "pics");
    registry.apply(Json::array({Json{{"kind", "item"}, {"key", "a"}, {"url", "http://127.0.0.1/a"}}}));
    // The state is forced by SQL to look like a row that was being fetched when the core stopped.
    db.exec("UPDATE item SET state = 'active'");
  }
  EXPECT_EQ(ks_core::run::release_unfinished(db_, paths_), 1);
  // `P2` keeps its active row, which shows that the release goes by the last run's missing end and
  // not by the row's state alone.
  for (const auto& [project, state] : std::vector<std::pair<std::string, std::string>>{{P1, "pending"}, {P2, "active"}}) {
    auto db = ks_core::storage::project_db::open_project_db(paths_.project_dir(project));
    auto read = db.prepare("SELECT state FROM item WHERE key = 'a'");
    ASSERT_TRUE(read.executeStep());
    EXPECT_EQ(read.getColumn(0).getString(), state) << project;
  }
}

TEST(RunQueueStaging, SavesThroughQueueTmpAndAFailedSaveHarmsNothing) {
  ks_test::TempFolder dir("ks-queue");
  ks_core::run::RunQueue queue(dir / "queue.json");
  EXPECT_TRUE(queue.add({.project_id = "é1", .created_at = "2026-01-01T00:00:00+00:00"}));
  // The file is written on another thread, so reading it without this wait could come too early.
  queue.wait_written();
  std::ifstream in(dir / "queue.json", std::ios::binary);
  // The text is compared exactly: `é` stays as it is and is not escaped, `resume` and `active`
  // default to false, and `created_at` is not saved.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "{\"version\": 1, \"entries\": [{\"project_id\": \"é1\", \"resume\": false, \"active\": false}]}");
  EXPECT_FALSE(fs::exists(dir / "queue.tmp"));

  // A directory cannot be opened as a file for writing, so the save fails before `queue.json` is
  // replaced.
  fs::create_directories(dir / "queue.tmp");  // the staging name taken: the write fails
  ks_test::LogCapture log("ks_core.run.queue");
  EXPECT_TRUE(queue.add({.project_id = "b", .created_at = "2026-01-02T00:00:00+00:00"}));
  queue.wait_written();
  EXPECT_EQ(log.count("the queue could not be saved"), 1);
  // The entry stays in memory although it could not be saved, so a failed write does not undo
  // `add`.
  EXPECT_EQ(queue.entries().size(), 2u);
}
