/*
 * Checks the SQLite files of the core: how their schemas are built and migrated, how durable and
 * how locked they are, and how writes are grouped. Migration tests open a file with a shortened
 * chain, plant rows as an older schema held them, close it, and open it again with a longer chain
 * to see what became of them. Inner scopes matter there, because they close one connection before
 * the next opens the file. The remaining tests cover the lifetime totals, the lane that commits
 * posted writes, and cached statements.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "ks_core/isotime.hpp"
#include "ks_core/lifetime.hpp"
#include "ks_core/storage/aside.hpp"
#include "ks_core/storage/core_db.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_core/thumbs/store.hpp"
#include "ipc_helpers.hpp"
#include "temp_folder.hpp"

using namespace ks_core::storage;
using ks_test::TempFolder;

namespace {

std::vector<std::string> columns(Connection& c, const std::string& table) {
  std::vector<std::string> out;
  auto q = c.prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
  q.bind(1, table);
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

std::vector<std::string> names_of(Connection& c, const std::string& type) {
  std::vector<std::string> out;
  // Leaves out SQLite's own objects, such as the indexes it makes for unique constraints.
  auto q = c.prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name");
  q.bind(1, type);
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// A connection at `version` of a chain, for data steps.
Connection at_version(const std::filesystem::path& path, const std::vector<Migration>& all, int version) {
  // Cutting the chain after `version` steps makes the file stop there, so `version` must not
  // exceed the chain's length. A file that is already newer than the cut is refused.
  return open_database(path, std::vector<Migration>(all.begin(), all.begin() + version));
}

std::string text(Connection& c, const std::string& sql) {
  auto q = c.prepare(sql);
  // A missing row and a NULL value both read as "<null>", so neither can be mistaken for an empty
  // string.
  if (!q.executeStep() || q.getColumn(0).isNull()) return "<null>";
  return q.getColumn(0).getString();
}

// Whether another process sees a shared lock of this one on the database
// file: SQLite's unix locks cover 510 bytes after its pending byte.
bool shared_lock_seen_from_outside(const std::filesystem::path& file) {
  // These locks belong to a process, and a process is not shown its own as conflicts, so the
  // question has to be asked from a child.
  const pid_t child = ::fork();
  // The child makes a few system calls and leaves through _exit, so no test code or exit handler
  // runs a second time.
  if (child == 0) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    // Asks about a write lock because that conflicts with a shared one; a read lock would fit
    // beside it and report nothing.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // SQLite's pending byte is at 0x40000000 and its reserved byte follows, so the shared range
    // begins two bytes on.
    probe.l_start = 0x40000002;
    probe.l_len = 510;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_RDLCK ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that was killed, or that could not open the file, counts as seeing no lock.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Opening a second connection to a file one connection of this process holds
// must leave the first one's lock standing for other processes: otherwise one
// of them can take the file as unused and delete its write-ahead log.
TEST(Databases, OpeningAnotherConnectionKeepsTheLocksOfTheFirst) {
  TempFolder dir;
  const auto project_dir = dir / "project";
  // Creates the file up front, so that each opener below meets an existing database.
  project_db::open_project_db(project_dir).close();
  const std::vector<std::pair<const char*, std::function<void()>>> openers = {
      {"project.db", [&] { project_db::open_project_db(project_dir).close(); }},
      {"a companion", [&] { open_companion(project_dir / "project.db").close(); }},
  };
  for (const auto& [name, open_another] : openers) {
    auto first = project_db::open_project_db(project_dir);
    // Reading makes the connection take its shared lock. The assertion after it proves the lock is
    // there, without which the later check would say nothing.
    text(first, "SELECT COUNT(*) FROM sqlite_master");
    ASSERT_TRUE(shared_lock_seen_from_outside(project_dir / "project.db")) << name;
    // Opening and closing is the risky part: under POSIX, closing any descriptor of a file drops
    // all the locks this process holds on it, whichever connection took them.
    open_another();
    EXPECT_TRUE(shared_lock_seen_from_outside(project_dir / "project.db")) << name;
    first.close();
  }
  // The thumbnail store has open and shut functions of its own, so it gets the same check
  // separately.
  auto thumbs = ks_core::thumbs::_open(project_dir / "thumbs.db");
  text(*thumbs, "SELECT COUNT(*) FROM sqlite_master");
  ks_core::thumbs::_shut(ks_core::thumbs::_open(project_dir / "thumbs.db"));
  EXPECT_TRUE(shared_lock_seen_from_outside(project_dir / "thumbs.db"));
  ks_core::thumbs::_shut(std::move(thumbs));
}

TEST(CoreDb, FreshFileReachesVersion21WithItsSeededRows) {
  TempFolder dir;
  auto c = core_db::open_core_db(dir / "install");
  EXPECT_EQ(current_version(c), 21);
  EXPECT_EQ(names_of(c, "table"),
            (std::vector<std::string>{"agent_activity", "agent_state", "bookmark", "bookmark_icon", "core_journal",
                                      "deleted_project", "domain_choice", "lifetime", "plugin", "project",
                                      "project_section_settings", "project_settings", "project_source", "project_tag",
                                      "remembered_answer", "remembered_setting", "run", "setting"}));
  EXPECT_EQ(columns(c, "project"),
            (std::vector<std::string>{"id", "name", "destination", "plugin_id", "schedule", "created_at",
                                      "destination_created", "files_count", "files_size", "description", "seen"}));
  EXPECT_EQ(columns(c, "deleted_project"),
            (std::vector<std::string>{"id", "name", "destination", "plugin_id", "sources", "settings", "schedule",
                                      "files_removed", "deleted_at", "tags", "section_settings", "description",
                                      "resume_entries"}));
  EXPECT_EQ(columns(c, "agent_state"),
            (std::vector<std::string>{"id", "stopped", "connected_at", "last_client", "last_call_at"}));
  EXPECT_TRUE(ks_core::isotime::parse_iso(text(c, "SELECT installed_at FROM lifetime WHERE id = 1")));
  EXPECT_EQ(text(c, "SELECT COUNT(*) FROM agent_state WHERE stopped = 0 AND connected_at IS NULL"), "1");
  // One folder with the role 'shortcuts' and the 14 titled entries listed below.
  EXPECT_EQ(text(c, "SELECT COUNT(*) FROM bookmark"), "15");
  // All seeded rows share a single time stamp.
  EXPECT_EQ(text(c, "SELECT COUNT(DISTINCT added) FROM bookmark"), "1");
  EXPECT_EQ(text(c, "SELECT group_concat(title, '|') FROM (SELECT title FROM bookmark WHERE parent IS NOT NULL "
                    "ORDER BY position)"),
            "Google Images|YouTube|YouTube Music|Instagram|Pinterest|Reddit|X|Flickr|DeviantArt|TikTok|Imgur|"
            "Unsplash|Pexels|Vimeo");
  // The ledger holds a single row, so a second id is refused by the schema.
  EXPECT_THROW(c.exec("INSERT INTO lifetime (id, installed_at) VALUES (2, 'x')"), SQLite::Exception);
  // The seeded folder already has this role, and it may exist only once.
  EXPECT_THROW(c.exec("INSERT INTO bookmark (role, added) VALUES ('shortcuts', 'x')"), SQLite::Exception);
  EXPECT_THROW(c.exec("INSERT INTO bookmark (parent, role, added) VALUES (1, 'other', 'x')"), SQLite::Exception);
}

// A commit must survive a power cut: every book of the core keeps SQLite's
// full sync, and only the thumbnail cache, which can be made again, lowers it.
TEST(Databases, EveryBookSyncsItsCommitsAndOnlyTheThumbnailCacheLowersIt) {
  TempFolder dir;
  auto core = core_db::open_core_db(dir / "install");
  auto project = project_db::open_project_db(dir / "project");
  auto companion = open_companion(project.path());
  auto thumbs = ks_core::thumbs::_open(dir / "project" / "thumbs.db");
  const std::vector<std::pair<const char*, Connection*>> books = {
      {"core.db", &core}, {"project.db", &project}, {"project.db's companion", &companion}};
  // synchronous is a setting of the connection and is not stored in the file, so it must be right
  // on every connection, the companion included.
  for (const auto& [name, book] : books) EXPECT_EQ(text(*book, "PRAGMA synchronous"), "2") << name;  // FULL
  EXPECT_EQ(text(*thumbs, "PRAGMA synchronous"), "1");  // NORMAL
  for (const auto& [name, book] : books) EXPECT_EQ(text(*book, "PRAGMA journal_mode"), "wal") << name;
  ks_core::thumbs::_shut(std::move(thumbs));
}

TEST(CoreDb, ReopeningChangesNothingAndNewerIsRefused) {
  TempFolder dir;
  // Kept outside the scopes to compare across two openings: a seed that ran again would show a new
  // time or more rows.
  std::string added;
  {
    auto c = core_db::open_core_db(dir.path());
    added = text(c, "SELECT added FROM bookmark WHERE role = 'shortcuts'");
  }
  {
    auto c = core_db::open_core_db(dir.path());
    EXPECT_EQ(text(c, "SELECT added FROM bookmark WHERE role = 'shortcuts'"), added);
    EXPECT_EQ(text(c, "SELECT COUNT(*) FROM bookmark"), "15");
    // One above the 21 this build knows.
    c.exec("PRAGMA user_version = 22");
  }
  EXPECT_THROW(core_db::open_core_db(dir.path()), MigrationError);
}

TEST(CoreDb, DataStepsSeedAndRename) {
  TempFolder dir;
  const auto path = dir / "core.db";
  {
    // Stops short of the steps that seed the ledger and rename the plugins, so that they find rows
    // to work on.
    auto c = at_version(path, core_db::MIGRATIONS(), 12);
    c.exec("INSERT INTO project (id, name, destination, plugin_id, created_at) VALUES "
           "('p1', 'a', '/d', 'yt-dlp', '2024-05-01T10:00:00+00:00'), "
           "('p2', 'b', '/d', 'other', '2023-01-02T03:04:05+00:00')");
    c.exec("INSERT INTO project_settings (project_id, plugin_id) VALUES ('p1', 'yt-dlp'), ('p2', 'gallery-dl')");
    c.exec("INSERT INTO run (id, project_id, plugin_id, \"trigger\", started_at) VALUES ('r1', 'p1', 'yt-dlp', "
           "'manual', 'x')");
    c.exec("INSERT INTO plugin (id, version, installed_at) VALUES ('yt-dlp', '1', 'x')");
    // The middle owner merely starts with the renamed id. It must stay as it is, which shows that
    // whole owners are matched and not prefixes.
    c.exec("INSERT INTO setting (owner, key, value) VALUES ('plugin:yt-dlp', 'k', '1'), "
           "('plugin:yt-dlp-extra', 'k', '1'), ('core', 'k', '1')");
  }
  {
    auto c = at_version(path, core_db::MIGRATIONS(), 16);
    // The oldest project, p2 from 2023, supplies the installation time, not the first one
    // inserted.
    EXPECT_EQ(text(c, "SELECT installed_at FROM lifetime"), "2023-01-02T03:04:05+00:00");
    EXPECT_EQ(text(c, "SELECT group_concat(plugin_id) FROM (SELECT plugin_id FROM project ORDER BY id)"),
              "video-downloader,other");
    EXPECT_EQ(text(c, "SELECT group_concat(plugin_id) FROM (SELECT plugin_id FROM project_settings ORDER BY "
                      "project_id)"),
              "video-downloader,gallery-downloader");
    EXPECT_EQ(text(c, "SELECT plugin_id FROM run"), "video-downloader");
    EXPECT_EQ(text(c, "SELECT id FROM plugin"), "video-downloader");
    EXPECT_EQ(text(c, "SELECT group_concat(owner) FROM (SELECT owner FROM setting ORDER BY owner)"),
              "core,plugin:video-downloader,plugin:yt-dlp-extra");
    // Written last wins, whatever its time says; rows without a client do not count.
    c.exec("INSERT INTO agent_activity (at, client, tool, outcome, line_key) VALUES "
           "('2025-01-03', 'claude', 't', 'ok', 'k'), ('2025-01-01', 'codex', 't', 'ok', 'k'), "
           "('2025-01-09', '', 't', 'ok', 'k')");
  }
  auto c = core_db::open_core_db(dir.path());
  // Inserted last among the rows with a client, codex wins although claude's time is later.
  EXPECT_EQ(text(c, "SELECT last_client || ' ' || last_call_at FROM agent_state"), "codex 2025-01-01");
  // Projects from before the `seen` column count as seen, so an update does not present them as
  // new.
  EXPECT_EQ(text(c, "SELECT COUNT(*) FROM project WHERE seen = 1"), "2");
  // Removing a project removes what hangs off it, and nothing else.
  c.exec("DELETE FROM project WHERE id = 'p1'");
  // p1 takes its run and its settings row with it; p2's settings and the plugin stay.
  EXPECT_EQ(text(c, "SELECT COUNT(*) FROM run"), "0");
  EXPECT_EQ(text(c, "SELECT COUNT(*) FROM project_settings"), "1");
  EXPECT_EQ(text(c, "SELECT COUNT(*) FROM plugin"), "1");
}

TEST(CoreDb, RenameCollisionFailsTheStepAndKeepsVersion13) {
  TempFolder dir;
  const auto path = dir / "core.db";
  {
    // Both the old and the new id are present, so renaming the one would duplicate the other's
    // primary key.
    auto c = at_version(path, core_db::MIGRATIONS(), 13);
    c.exec("INSERT INTO plugin (id, version, installed_at) VALUES ('yt-dlp', '1', 'x'), "
           "('video-downloader', '2', 'x')");
  }
  EXPECT_THROW(core_db::open_core_db(dir.path()), MigrationError);
  // Opening with a chain of 13 would itself be refused had the failed step raised the version.
  auto c = at_version(path, core_db::MIGRATIONS(), 13);
  EXPECT_EQ(current_version(c), 13);
}

TEST(Lifetime, AddsAndReads) {
  TempFolder dir;
  auto c = core_db::open_core_db(dir.path());
  ks_core::lifetime::Lifetime ledger(c);
  auto fresh = ledger.read();
  EXPECT_EQ(fresh.files_downloaded, 0);
  EXPECT_EQ(fresh.bytes_downloaded, 0);
  EXPECT_EQ(fresh.projects, 0);
  // Adding the same amounts twice counts twice. Files come to 3+3+0+0 = 6 and bytes to
  // 250+250+10+0 = 510; bytes without a file are accepted.
  ledger.add(3, 250);
  ledger.add(3, 250);
  ledger.add(0, 10);
  ledger.add(0, 0);
  // The number of projects follows the project table; add() has no part in it.
  c.exec("INSERT INTO project (id, name, destination, created_at) VALUES ('p', 'n', '/d', 'x')");
  auto totals = ledger.read();
  EXPECT_EQ(totals.files_downloaded, 6);
  EXPECT_EQ(totals.bytes_downloaded, 510);
  EXPECT_EQ(totals.projects, 1);
  EXPECT_EQ(totals.installed_at, fresh.installed_at);
  try {
    // One negative amount is enough to refuse the call, and the message names both. The totals
    // compared further down show that the valid 2 was not added either.
    ledger.add(2, -3);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "a run cannot have fetched a negative amount: files=2, downloaded=-3");
  }
  EXPECT_THROW(ledger.add(-1, 5), std::invalid_argument);
  EXPECT_EQ(ledger.read(), totals);
  // With its single row gone the ledger throws and does not answer with zeros.
  c.exec("DELETE FROM lifetime");
  EXPECT_THROW(ledger.read(), std::runtime_error);
}

TEST(ProjectDb, FreshFolderReachesVersion16) {
  TempFolder dir;
  // Neither folder level exists yet; opening creates both.
  const auto project = dir / "projects" / "0123456789abcdef";
  {
    auto c = project_db::open_project_db(project);
    EXPECT_EQ(current_version(c), 16);
    EXPECT_EQ(names_of(c, "table"),
              (std::vector<std::string>{"item", "item_group", "item_meta", "journal", "run_tally"}));
    EXPECT_EQ(names_of(c, "index"),
              (std::vector<std::string>{"item_group_position", "item_landed_seq", "item_path", "item_plugin_state",
                                        "item_seq", "journal_at"}));
    EXPECT_EQ(columns(c, "item"),
              (std::vector<std::string>{"key", "plugin_id", "url", "name_hint", "size_hint", "mime_hint", "group_id",
                                        "position", "source_ref", "state", "path", "part_path", "size",
                                        "created_at", "updated_at", "transport", "resume", "seq", "seen_at",
                                        "favorite", "thumb_at", "thumb_failed_at", "landed_seq", "source_page",
                                        "category", "width", "height", "duration", "published_at", "outside",
                                        "description"}));
  }
  auto again = project_db::open_project_db(project);
  EXPECT_EQ(current_version(again), 16);
}

TEST(ProjectDb, DataStepsMoveRowsAsTheyGo) {
  TempFolder dir;
  const auto path = dir / "project.db";
  const auto& all = project_db::MIGRATIONS();
  {
    // Version 1 still has a column each for referer, cookies and validator, which later steps fold
    // into the transport and resume JSON checked below.
    auto c = at_version(path, all, 1);
    c.exec("INSERT INTO item (key, plugin_id, referer, cookies, validator, resume_impossible, state, path, "
           "created_at, updated_at) VALUES "
           "('a', 'yt-dlp', 'https://r/\u00e9', NULL, NULL, 1, 'done', 'x/clip.mp4', 't1', 'u3'), "
           "('b', 'p', '', NULL, 'W/\"1\"', 0, 'done', 'notes', 't1', 'u1'), "
           "('c', 'p', NULL, 'sid=1', NULL, 0, 'pending', NULL, 't0', 'u0'), "
           "('yt-dlp:d', 'yt-dlp', NULL, NULL, NULL, 0, 'failed', 'tag #fun.mp4', 't2', 'u2')");
    c.exec("INSERT INTO item_group (id, name, plugin_id) VALUES ('g', 'album', 'gallery-dl')");
  }
  {
    // A stop halfway, where `kind` exists and has not yet become `category`, to set values the
    // next steps must respect.
    auto c = at_version(path, all, 9);
    c.exec("UPDATE item SET kind = 'other'");
    c.exec("UPDATE item SET kind = 'picture' WHERE key = 'a'");
  }
  // Runs the rest of the chain over the planted rows.
  auto c = project_db::open_project_db(dir.path());
  auto row = [&](const std::string& key, const std::string& column) {
    return text(c, "SELECT " + column + " FROM item WHERE key = '" + key + "'");
  };
  // The accented letter is written as an escape, keeping the stored JSON plain ASCII.
  EXPECT_EQ(row("a", "transport"), R"({"headers": {"referer": "https://r/\u00e9"}})");
  // An empty referer is dropped but still leaves an object, whereas the row whose referer and
  // cookies were both NULL keeps a NULL transport.
  EXPECT_EQ(row("b", "transport"), R"({"headers": {}})");
  EXPECT_EQ(row("c", "transport"), R"({"headers": {"cookie": "sid=1"}})");
  EXPECT_EQ(row("yt-dlp:d", "transport"), "<null>");
  // Either a validator or the impossible flag is enough to produce this object; with neither,
  // resume stays NULL.
  EXPECT_EQ(row("a", "resume"), R"({"validator": null, "impossible": true})");
  EXPECT_EQ(row("b", "resume"), R"({"validator": "W/\"1\"", "impossible": false})");
  EXPECT_EQ(row("c", "resume"), "<null>");
  // Arrival order by created_at then rowid; landing order for done rows only.
  EXPECT_EQ(text(c, "SELECT group_concat(key) FROM (SELECT key FROM item ORDER BY seq)"), "c,a,b,yt-dlp:d");
  // Done rows are ordered by updated_at, so b (u1) comes before a (u3); the failed and pending
  // rows get no number.
  EXPECT_EQ(text(c, "SELECT group_concat(key) FROM (SELECT key FROM item WHERE landed_seq IS NOT NULL ORDER BY "
                    "landed_seq)"),
            "b,a");
  // The planted 'picture' is kept although the path ends in .mp4. 'other' is judged again by the
  // path, so the failed row becomes a video, and the '#' in its name does no harm.
  EXPECT_EQ(row("a", "category"), "picture");
  EXPECT_EQ(row("b", "category"), "other");
  EXPECT_EQ(row("yt-dlp:d", "category"), "video");
  EXPECT_EQ(row("c", "category"), "other");
  // The plugin id is renamed but the row is still found under its old key: keys are left alone.
  EXPECT_EQ(row("yt-dlp:d", "plugin_id"), "video-downloader");
  EXPECT_EQ(text(c, "SELECT plugin_id FROM item_group"), "gallery-downloader");
  EXPECT_EQ(row("a", "outside"), "0");
}

TEST(ProjectDb, NewerIsRefusedAndFailingStepKeepsThePreviousVersion) {
  TempFolder dir;
  const auto path = dir / "project.db";
  {
    auto c = at_version(path, project_db::MIGRATIONS(), 6);
    // Adds a column ahead of time, so the step that would add it fails on a duplicate.
    c.exec("ALTER TABLE item ADD COLUMN landed_seq INTEGER");
  }
  EXPECT_THROW(project_db::open_project_db(dir.path()), MigrationError);
  {
    auto c = at_version(path, project_db::MIGRATIONS(), 6);
    // The failing step left no version behind, so the file opens again with the same short chain.
    EXPECT_EQ(current_version(c), 6);
    // One above the 16 this build knows.
    c.exec("PRAGMA user_version = 17");
  }
  try {
    project_db::open_project_db(dir.path());
    FAIL();
  } catch (const MigrationError& e) {
    EXPECT_NE(std::string(e.what()).find("version 17, this build only knows 16"), std::string::npos);
  }
}

TEST(ProjectDb, ItemStates) {
  using project_db::ItemState;
  EXPECT_EQ(project_db::word(ItemState::CANCELLED), "cancelled");
  EXPECT_EQ(project_db::item_state_from("filtered"), ItemState::FILTERED);
  // An unknown word gives an empty result, not an error.
  EXPECT_FALSE(project_db::item_state_from("gone"));
  EXPECT_TRUE(project_db::is_terminal(ItemState::FILTERED));
  // Discarded does not count as an end state, unlike filtered.
  EXPECT_FALSE(project_db::is_terminal(ItemState::DISCARDED));
}

// Writes several parts of the core post for one change land in one commit,
// or none of them; what tells others of them waits for that commit.
TEST(Lane, WritesPostedTogetherCommitAsOneAndAreToldAfterTheirCommit) {
  TempFolder dir;
  const auto file = dir / "lane.db";
  // The temporary connection closes at the end of the statement, before the lane opens the file.
  open_database(file, {}).exec("CREATE TABLE noted (x INTEGER)");
  const auto count = [&file] {
    // A connection of its own sees committed rows only, so calling this from a callback reveals
    // whether the commit has happened.
    auto outside = open_database(file, {}, false);
    const std::string n = text(outside, "SELECT COUNT(*) FROM noted");
    outside.close();
    return n;
  };
  ConnectionAside lane(file);
  std::vector<std::string> told;
  // `x` is copied because the posted job may run after this call has returned. `told` and `count`
  // are held by reference, so the lane has to be drained before they go out of scope.
  const auto insert = [&](int x) {
    lane.post("noting", [&, x](Connection& db) {
      db.exec("INSERT INTO noted VALUES (" + std::to_string(x) + ")");
      ConnectionAside::after_commit([&] { told.push_back(count()); });
    });
  };
  {
    // Everything posted while this object lives forms one group, which ends with the scope.
    const ConnectionAside::Together together(&lane, "both");
    insert(1);
    insert(2);
  }
  {
    // The second job throws, so the insert of 3 is undone with it and its callback does not run.
    const ConnectionAside::Together together(&lane, "refused");
    insert(3);
    lane.post("refusing", [](Connection&) { throw std::runtime_error("refused"); });
  }
  insert(4);
  // Waits until the posted jobs are through, before their results are read.
  ks_test::run_on_loop([&]() -> boost::asio::awaitable<void> { co_await lane.drained(); });
  // Rows 1, 2 and 4; the 3 went down with its group.
  EXPECT_EQ(count(), "3");
  // Both of the first told once both were in; the lone one after its own.
  EXPECT_EQ(told, (std::vector<std::string>{"2", "2", "3"}));
}

// A cached statement whose last step failed is ready for its next use: the
// failure was raised where it happened, not again to whoever takes the
// statement next.
TEST(Databases, ACachedStatementThatFailedServesItsNextUse) {
  TempFolder dir;
  Connection db = open_database(dir.path() / "cached.db");
  db.exec("CREATE TABLE t (v INTEGER PRIMARY KEY)");
  const std::string insert = "INSERT INTO t (v) VALUES (?)";
  // Asking again with the same text hands back the same prepared statement, which is why a failure
  // could linger in it.
  auto& first = db.cached(insert);
  first.bind(1, 1);
  first.exec();
  auto& again = db.cached(insert);
  // The key 1 is already taken, so the step fails on the primary key.
  again.bind(1, 1);
  EXPECT_THROW(again.exec(), SQLite::Exception);
  // SQLite repeats a failed step's error when the statement is reset; passed on, it would surface
  // here, at a caller that did nothing wrong.
  auto& next = db.cached(insert);
  next.bind(1, 2);
  // exec() answers the number of rows changed.
  EXPECT_EQ(next.exec(), 1);
  EXPECT_EQ(text(db, "SELECT group_concat(v) FROM t"), "1,2");
}
