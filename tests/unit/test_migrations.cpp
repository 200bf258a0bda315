/*
 * Runs the storage layer against real SQLite files in temporary folders: opening and migrating
 * databases, companion connections, case folding, transactions, path checks and the ready-made
 * schema for new files. Most migration tests build their step lists from chain(), whose step N
 * creates table tN, so the stored version and the tables present tell which steps ran. The tests
 * of refusals and failures also look at the file afterwards, to see that the earlier version is
 * still in place. The concurrent tests hold one connection inside a write while another opens the
 * same file, using an atomic flag to fix the order.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/fold.hpp"
#include "ks_core/storage/migrations.hpp"
#include "ks_core/storage/core_db.hpp"
#include "ks_core/storage/project_db.hpp"
#include "temp_folder.hpp"

using namespace ks_core::storage;
using ks_test::TempFolder;

namespace {

// The table name is captured by value because the step runs long after this function has returned.
Migration table_step(int version, const std::string& table) {
  return Migration{version, "create " + table, [table](Connection& c) {
                     apply_statements(c, {"CREATE TABLE " + table + " (id INTEGER PRIMARY KEY)"});
                   }};
}

// Steps are numbered from 1 and a shorter chain is the beginning of a longer one, so chain(5) can
// carry on a file made with chain(3).
std::vector<Migration> chain(int count) {
  std::vector<Migration> steps;
  for (int v = 1; v <= count; ++v) steps.push_back(table_step(v, "t" + std::to_string(v)));
  return steps;
}

bool has_table(Connection& c, const std::string& name) {
  auto q = c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  q.bind(1, name);
  // True only when the query yields a row, meaning the table exists.
  return q.executeStep();
}

// Gives the error's text, or a marker when nothing was thrown. Exceptions of other types pass
// through and fail the test by themselves.
std::string migration_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const MigrationError& e) {
    return e.what();
  }
  return "<no MigrationError>";
}

}  // namespace

TEST(Migrations, NewFileGetsEveryStepAndReopeningIsANoOp) {
  TempFolder dir;
  // The folders a and b do not exist yet; opening the database has to make them.
  const auto path = dir / "a" / "b" / "x.db";
  {
    auto c = open_database(path, chain(3));
    EXPECT_EQ(current_version(c), 3);
    EXPECT_TRUE(has_table(c, "t3"));
  }
  int applied = 0;
  auto counting = chain(3);
  // The same versions with counters in place of the real work: if the count stays at 0, the stored
  // version alone decided that nothing was due.
  for (auto& step : counting) step.apply = [&applied](Connection&) { ++applied; };
  auto c = open_database(path, counting);
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(migrate(c, counting), 3);
  // A file at version 3 with a longer list gets only the new steps.
  auto longer = chain(5);
  EXPECT_EQ(migrate(c, longer), 5);
  EXPECT_TRUE(has_table(c, "t5"));
}

TEST(Migrations, PragmasAreInForceAndFilesAreOwnerOnly) {
  TempFolder dir;
  const auto folder = dir / "fresh" / "nested";
  auto c = open_database(folder / "x.db", chain(1));
  EXPECT_EQ(c.db().execAndGet("PRAGMA journal_mode").getString(), "wal");
  // SQLite keeps foreign_keys and busy_timeout per connection, not in the file, so they have to be
  // read through c itself.
  EXPECT_EQ(c.db().execAndGet("PRAGMA foreign_keys").getInt(), 1);
  EXPECT_EQ(c.db().execAndGet("PRAGMA busy_timeout").getInt(), BUSY_TIMEOUT_MS);
  EXPECT_FALSE(c.in_transaction());
  c.exec("INSERT INTO t1 (id) VALUES (1)");  // autocommit: lands without COMMIT
  // The -wal and -shm files exist while a connection in WAL mode is open, so c has to stay open
  // for these checks.
  for (const auto& name : {"x.db", "x.db-wal", "x.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((folder / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Migrations, NewerFileIsRefusedAndLeftAlone) {
  TempFolder dir;
  const auto path = dir / "x.db";
  { open_database(path, chain(7)); }
  // The file's version is above the highest step known, so opening fails instead of carrying on
  // with an unknown schema.
  EXPECT_EQ(migration_error([&] { open_database(path, chain(5)); }),
            "database schema is version 7, this build only knows 5 \u2014 it was written by a newer version of the "
            "application");
  // An empty list counts as knowing version 0; it does not switch the check off.
  EXPECT_EQ(migration_error([&] { open_database(path, {}); }),
            "database schema is version 7, this build only knows 0 \u2014 it was written by a newer version of the "
            "application");
  // Opening again with the full list shows that the refused attempts did not change the stored
  // version.
  auto c = open_database(path, chain(7));
  EXPECT_EQ(current_version(c), 7);
}

TEST(Migrations, BrokenListsFailWhateverTheFileHolds) {
  TempFolder dir;
  auto c = open_database(dir / "x.db", chain(2));
  // Each step's version must equal its position in the list. The file is at version 2 already, so
  // {1, 2, 2} would have nothing to apply, and it is refused all the same: the numbering is
  // checked whether or not work is due.
  const std::vector<std::tuple<std::vector<int>, std::string>> cases = {
      {{1, 2, 4}, "expected 3, found 4"},
      {{2, 3}, "expected 1, found 2"},
      {{1, 2, 2}, "expected 3, found 2"},
  };
  for (const auto& [versions, tail] : cases) {
    std::vector<Migration> steps;
    for (int v : versions) steps.push_back(table_step(v, "u" + std::to_string(v)));
    EXPECT_EQ(migration_error([&] { migrate(c, steps); }),
              "migrations must be numbered 1..n without gaps; " + tail);
  }
  EXPECT_EQ(current_version(c), 2);
}

TEST(Migrations, FailingStepLeavesThePreviousVersionIntact) {
  TempFolder dir;
  auto c = open_database(dir / "x.db", chain(3));
  auto steps = chain(5);
  // Index 3 holds step 4. Its first statement succeeds and its second collides with t1 from step
  // 1, so the step fails with half of its work done.
  steps[3] = Migration{4, "breaks halfway", [](Connection& conn) {
                         apply_statements(conn, {"CREATE TABLE half (id INTEGER)", "CREATE TABLE t1 (id INTEGER)"});
                       }};
  try {
    migrate(c, steps);
    FAIL() << "no error";
  } catch (const MigrationError& e) {
    // The message joins the step's number, its name and SQLite's own text, and cause() keeps hold
    // of the underlying error.
    EXPECT_EQ(std::string(e.what()), "migration 4 (breaks halfway) failed: table t1 already exists");
    EXPECT_TRUE(e.cause() != nullptr);
  }
  EXPECT_EQ(current_version(c), 3);
  // The table made before the failure is gone too, and no transaction is left open that would
  // block later work on this connection.
  EXPECT_FALSE(has_table(c, "half"));
  EXPECT_FALSE(c.in_transaction());
}

TEST(Migrations, StepThatCommitsByItselfIsCaught) {
  TempFolder dir;
  auto c = open_database(dir / "x.db", chain(1));
  auto steps = chain(1);
  // The step runs inside a transaction that migrate() opened. Its own COMMIT ends that transaction
  // early, so the step could no longer be rolled back as a whole; migrate() notices and leaves the
  // version at 1.
  steps.push_back(Migration{2, "commits", [](Connection& conn) { conn.exec("COMMIT"); }});
  EXPECT_EQ(migration_error([&] { migrate(c, steps); }),
            "migration 2 (commits) ended its own transaction \u2014 executescript() commits; pass separate "
            "statements instead");
  EXPECT_EQ(current_version(c), 1);
}

TEST(Migrations, TwoStatementsInOneTextRunNothing) {
  TempFolder dir;
  auto c = open_database(dir / "x.db");
  // The whole text is refused before its first statement runs, otherwise table a would exist on
  // the next line.
  EXPECT_THROW(apply_statements(c, {"CREATE TABLE a (x); CREATE TABLE b (x)"}), SQLite::Exception);
  EXPECT_FALSE(has_table(c, "a"));
  // Trailing white space and comments are not a second statement.
  apply_statements(c, {"CREATE TABLE c (x);  -- note\n /* more */ "});
  EXPECT_TRUE(has_table(c, "c"));
}

TEST(Migrations, NotADatabaseFails) {
  TempFolder dir;
  const auto path = dir / "junk.db";
  {
    // Without SQLite's header the content is not accepted as a database. The error arrives as
    // SQLite's own exception, not as a MigrationError.
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("this is not an SQLite database, not at all, really not.........", f);
    std::fclose(f);
  }
  EXPECT_THROW(open_database(path, chain(1)), SQLite::Exception);
}

TEST(Migrations, ConnectionBelongsToItsThread) {
  TempFolder dir;
  auto c = open_database(dir / "x.db");
  bool refused = false;
  // The thread is joined at once, so the flag can be a plain bool: it is read only after the
  // thread has ended.
  std::thread([&] {
    try {
      c.exec("SELECT 1");
    } catch (const WrongThread&) {
      refused = true;
    }
  }).join();
  EXPECT_TRUE(refused);
}

TEST(Migrations, ACompanionSharesTheFileFromAnotherThreadAndCreatesNothing) {
  TempFolder dir;
  auto c = open_database(dir / "x.db", chain(1));
  // Declared outside the thread so that the connection outlives the thread that opened it and can
  // be closed from this one.
  std::optional<Connection> side;
  std::string seen;
  std::thread([&] {
    side.emplace(open_companion(c.path()));
    side->exec("INSERT INTO t1 (id) VALUES (7)");
    // One string gathers three things a companion must set up for itself: the ks_fold function,
    // enforcement of foreign keys and the busy timeout. Hence "äb 1 5000".
    seen = side->db().execAndGet("SELECT ks_fold('ÄB') || ' ' || (SELECT foreign_keys FROM pragma_foreign_keys) "
                                 "|| ' ' || (SELECT timeout FROM pragma_busy_timeout)").getString();
  }).join();
  EXPECT_EQ(seen, "äb 1 5000");
  // The companion's insert was committed on its own, so the first connection sees the row.
  EXPECT_EQ(c.db().execAndGet("SELECT COUNT(*) FROM t1").getInt(), 1);
  side->close();  // from a thread that did not open it
  // A companion needs a file that is there already: a missing one is an error and is not created,
  // and an empty path is refused as a mistake of the caller.
  EXPECT_THROW(open_companion(dir / "missing.db"), SQLite::Exception);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  EXPECT_THROW(open_companion(""), std::logic_error);
}

TEST(Fold, FullCaseFoldingInSqlAndInTheApplication) {
  TempFolder dir;
  auto c = open_database(dir / "x.db");
  // NULL stays NULL and a number is folded as its text. Folding can change the length: one ß
  // becomes "ss".
  EXPECT_TRUE(c.db().execAndGet("SELECT ks_fold(NULL)").isNull());
  EXPECT_EQ(c.db().execAndGet("SELECT ks_fold('ПРИВЕТ')").getString(), "привет");
  EXPECT_EQ(c.db().execAndGet("SELECT ks_fold('Straße')").getString(), "strasse");
  EXPECT_EQ(c.db().execAndGet("SELECT ks_fold(12)").getString(), "12");
  // The function in SQL and the one in the application must agree, because a search folds the
  // typed text here and the column in SQL. The word ends in a sigma, whose lower case has a form
  // of its own at the end of a word.
  EXPECT_EQ(fold("ΣΊΣΥΦΟΣ"), c.db().execAndGet("SELECT ks_fold('ΣΊΣΥΦΟΣ')").getString());
  c.exec("CREATE TABLE n (name TEXT)");
  c.exec("INSERT INTO n VALUES ('ФОТО С ДАЧИ'), ('100% done'), ('100 percent'), ('a_b'), ('axb')");
  auto count = [&](const std::string& typed) {
    // The typed text is escaped with a backslash, so % and _ lose their meaning as wildcards.
    // Without that, "100%" would also match '100 percent' and "a_b" would match 'axb', giving 2
    // instead of 1.
    auto q = c.prepare("SELECT COUNT(*) FROM n WHERE ks_fold(name) LIKE ? ESCAPE '\\'");
    q.bind(1, like_contains(fold(typed)));
    q.executeStep();
    return q.getColumn(0).getInt();
  };
  EXPECT_EQ(count("фото"), 1);
  EXPECT_EQ(count("100%"), 1);
  EXPECT_EQ(count("a_b"), 1);
  EXPECT_EQ(count("\\"), 0);
}

TEST(Transaction, RollsBackUnlessCommitted) {
  TempFolder dir;
  auto c = open_database(dir / "x.db", chain(1));
  {
    // Leaving the block without commit() undoes the insert, so an early return or an exception
    // cannot leave half of the work in the file.
    Transaction t(c);
    c.exec("INSERT INTO t1 (id) VALUES (1)");
  }
  EXPECT_EQ(c.db().execAndGet("SELECT COUNT(*) FROM t1").getInt(), 0);
  {
    Transaction t(c);
    c.exec("INSERT INTO t1 (id) VALUES (2)");
    t.commit();
  }
  EXPECT_EQ(c.db().execAndGet("SELECT COUNT(*) FROM t1").getInt(), 1);
}

#include "ks_core/storage/paths.hpp"

TEST(StoragePaths, CoreUsesTheSdkRule) {
  TempFolder dir;
  // A path that climbs out of the folder is refused, while a nested one inside it is resolved even
  // though a/b.txt was not created.
  EXPECT_THROW(ks_core::storage::paths::resolve_within(dir.path(), "../x"),
               ks_core::storage::paths::PathEscapeError);
  EXPECT_EQ(ks_core::storage::paths::resolve_within(dir.path(), "a/b.txt").filename(), "b.txt");
  EXPECT_EQ(ks_core::storage::paths::WINDOWS_DEVICE_NAMES().count("CLOCK$"), 1u);
}

TEST(Migrations, TwoConnectionsOpeningOneNewFileAtOnceEachFindItMigrated) {
  TempFolder dir;
  const auto path = dir / "x.db";
  // The first opener is held inside its first step until the second has
  // read the file's version and asks to migrate too.
  std::atomic<bool> inside{false};
  // Only the first step is replaced, so both openers work towards the same two versions.
  auto slow = chain(2);
  slow[0].apply = [&inside](Connection& c) {
    apply_statements(c, {"CREATE TABLE t1 (id INTEGER PRIMARY KEY)"});
    inside = true;
    // Keeps the first step's transaction open long enough for the second opener to run into it,
    // yet well within the busy timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  // An exception that leaves a thread's function ends the whole program, so its text is kept here
  // and checked after the join.
  std::string failed;
  std::thread first([&] {
    try {
      open_database(path, slow);
    } catch (const std::exception& e) {
      failed = e.what();
    }
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::optional<Connection> second;
  // By the time this opener gets its turn, step 1 has been applied. Running it again would fail
  // because t1 exists, and the error's text would appear here in place of the marker.
  EXPECT_EQ(migration_error([&] { second.emplace(open_database(path, chain(2))); }), "<no MigrationError>");
  first.join();
  EXPECT_EQ(failed, "");
  ASSERT_TRUE(second);
  EXPECT_EQ(current_version(*second), 2);
  EXPECT_TRUE(has_table(*second, "t2"));
}

TEST(Migrations, AnOpenerWaitsWhileAnotherConnectionMakesTheSameNewFile) {
  TempFolder dir;
  const auto path = dir / "x.db";
  // The other connection has begun writing the new file (as a first opener
  // does when it turns it to WAL) and commits a moment later.
  std::atomic<bool> writing{false};
  std::thread other([&] {
    // A plain SQLite connection, without the setup that open_database does. BEGIN IMMEDIATE takes
    // the write lock at once, and the flag is raised only when the lock is held and the table
    // made.
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("BEGIN IMMEDIATE");
    db.exec("CREATE TABLE made (id INTEGER PRIMARY KEY)");
    writing = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    db.exec("COMMIT");
  });
  while (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string failed = "<none>";
  std::optional<Connection> opened;
  try {
    opened.emplace(open_database(path, chain(2)));
  } catch (const std::exception& e) {
    failed = e.what();
  }
  other.join();
  EXPECT_EQ(failed, "<none>");
  ASSERT_TRUE(opened);
  // After the wait the opener has turned the file to WAL and applied both steps, and the table
  // committed by the other connection is still there.
  EXPECT_EQ(opened->db().execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(current_version(*opened), 2);
  EXPECT_TRUE(has_table(*opened, "made"));
}

TEST(Migrations, AStepTheOtherConnectionAppliedIsSeenByTheNextStep) {
  TempFolder dir;
  const auto path = dir / "x.db";
  // Adding the column twice would fail, so the second connection must skip step 2 once the first
  // has applied it.
  auto add_kind =
      Migration{2, "add kind", [](Connection& c) { apply_statements(c, {"ALTER TABLE t1 ADD COLUMN kind"}); }};
  // Works only if this connection sees the column that the other one added.
  auto rename = Migration{3, "rename kind", [](Connection& c) {
                            apply_statements(c, {"ALTER TABLE t1 RENAME COLUMN kind TO category"});
                          }};
  // Both connections stand at version 1 before either is given the longer list.
  auto first = open_database(path, chain(1));
  auto second = open_database(path, chain(1));
  ASSERT_TRUE(has_table(second, "t1"));  // its picture of the schema is read now
  migrate(first, {table_step(1, "t1"), add_kind});
  // The second connection still holds the schema it read earlier. It has to notice version 2,
  // leave out that step and run only step 3 against the changed table.
  EXPECT_EQ(migration_error([&] { migrate(second, {table_step(1, "t1"), add_kind, rename}); }), "<no MigrationError>");
  EXPECT_EQ(current_version(second), 3);
}

namespace {

// Every object of the schema with its text, and the version.
std::vector<std::string> schema_of(Connection& c) {
  std::vector<std::string> found{"version " + std::to_string(current_version(c))};
  // Sorted by type and name, so the order in which objects were created does not matter. SQLite
  // stores no text for the indexes it makes by itself, hence the coalesce.
  auto q = c.prepare("SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema ORDER BY type, name");
  while (q.executeStep())
    found.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " on " +
                    q.getColumn(2).getString() + ": " + q.getColumn(3).getString());
  return found;
}

}  // namespace

TEST(Migrations, ANewProjectFileMadeAtOnceHasTheSchemaEveryStepLeadsTo) {
  const auto& steps = ks_core::storage::project_db::MIGRATIONS();
  const auto& fresh = ks_core::storage::project_db::fresh_schema();
  ASSERT_TRUE(fresh);
  TempFolder dir;
  // One file runs the steps one by one and the other is given the ready-made schema. Equal
  // listings, version included, mean that later migrations start from the same point in both.
  auto stepped = open_database(dir / "stepped.db", steps);
  auto at_once = open_database(dir / "at_once.db", steps, true, &*fresh);
  EXPECT_EQ(schema_of(at_once), schema_of(stepped));
  // A file that has the schema already is left as it is.
  auto again = open_database(dir / "at_once.db", steps, true, &*fresh);
  EXPECT_EQ(schema_of(again), schema_of(stepped));
  // The core's steps leave rows (its defaults): its new file takes the steps.
  EXPECT_FALSE(make_fresh_schema(ks_core::storage::core_db::MIGRATIONS()));
  // Working the schema out opened SQLite's first connection of the core's
  // start: SQLite's count of its memory (a lock every allocation of every
  // run's thread takes) stayed off all the same.
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST(Migrations, StepsThatLeaveRowsOrFailAreNotMadeAtOnce) {
  auto with_row = chain(2);
  // The last step leaves a row in t1, which a schema alone could not reproduce, so no ready-made
  // schema is offered.
  with_row.push_back(Migration{3, "a row", [](Connection& c) { apply_statements(c, {"INSERT INTO t1 DEFAULT VALUES"}); }});
  EXPECT_FALSE(make_fresh_schema(with_row));
  auto failing = chain(1);
  // The second step creates t1 again and fails. The answer is then an empty result, not an
  // exception.
  failing.push_back(Migration{2, "boom", [](Connection& c) { apply_statements(c, {"CREATE TABLE t1 (x)"}); }});
  EXPECT_FALSE(make_fresh_schema(failing));

  // A schema made for other steps is not used: the steps run.
  const auto fresh = make_fresh_schema(chain(2));
  ASSERT_TRUE(fresh);
  TempFolder dir;
  auto db = open_database(dir / "x.db", chain(3), true, &*fresh);
  EXPECT_EQ(current_version(db), 3);
  EXPECT_TRUE(has_table(db, "t3"));
}
