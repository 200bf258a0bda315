/*
 * Runs ThumbStore against real folders and SQLite files: lookups that must create nothing, writes
 * that make the folder and database, refusal of a cache with a higher schema version, sharing and
 * bounding of open connections, and writes from several threads. Each test has its own TempFolder
 * and store, so no state passes between tests. Several tests also open thumbs.db directly through
 * SQLiteCpp, which checks the file itself and not only what the store reports about it.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <thread>

#include "ks_core/storage/migrations.hpp"
#include "ks_core/thumbs/store.hpp"
#include "temp_folder.hpp"

using ks_core::thumbs::ThumbStore;
using ks_test::TempFolder;
namespace fs = std::filesystem;

namespace {

int user_version(const fs::path& db) {
  // Opened read-only, so the look itself can neither create nor change the file; a missing file
  // throws.
  SQLite::Database raw(db.string(), SQLite::OPEN_READONLY);
  return raw.execAndGet("PRAGMA user_version").getInt();
}

}  // namespace

TEST(ThumbStore, ReadAndForgetCreateNothing) {
  TempFolder dir;
  ThumbStore store;
  // Two levels are missing, so a store that made even the parent would be caught by the check on
  // "p".
  const fs::path missing = dir / "p" / "q";
  EXPECT_FALSE(store.read(missing, "k"));
  store.forget(missing, "k");
  EXPECT_FALSE(fs::exists(dir / "p"));
  fs::create_directories(dir / "empty");
  EXPECT_FALSE(store.read(dir / "empty", "k"));
  store.forget(dir / "empty", "k");
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
  EXPECT_EQ(store.size(missing), 0u);
  EXPECT_EQ(store.open_count(), 0u);
}

TEST(ThumbStore, WriteCreatesFolderAndDatabaseAndReplacesRows) {
  TempFolder dir;
  ThumbStore store;
  const fs::path project = dir / "a" / "b";
  // The explicit length of 7 keeps the NUL byte and what follows; taken from the bare literal, the
  // string would end after "one".
  store.write(project, "k", std::string("one\0two", 7));
  ASSERT_TRUE(fs::is_regular_file(project / "thumbs.db"));
  store.write(project, "k", std::string("\x00\xff", 2));
  EXPECT_EQ(store.read(project, "k"), std::string("\x00\xff", 2));
  EXPECT_FALSE(store.read(project, "other"));
  store.forget(project, "never");
  store.forget(project, "k");
  EXPECT_FALSE(store.read(project, "k"));
  EXPECT_GE(store.size(project), fs::file_size(project / "thumbs.db"));
  // Lets go of the store's own connection before the file is opened from outside. The store stays
  // usable, as the last read shows.
  store.close();
  EXPECT_EQ(user_version(project / "thumbs.db"), 1);
  SQLite::Database raw((project / "thumbs.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(raw.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'thumb'").getString(),
            "CREATE TABLE thumb (key TEXT PRIMARY KEY, data BLOB NOT NULL)");
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM sqlite_master").getInt(), 2);  // the table and its key index
  EXPECT_EQ(store.read(project, "k"), std::nullopt);  // reopened after close
}

TEST(ThumbStore, NewerCacheIsRefusedAndLeftUntouched) {
  TempFolder dir;
  fs::create_directories(dir / "p");
  {
    // Builds a cache at version 2, one above what the store writes. The block closes this
    // connection before the store opens the file.
    SQLite::Database raw((dir / "p" / "thumbs.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec("CREATE TABLE thumb (key TEXT PRIMARY KEY, data BLOB NOT NULL)");
    raw.exec("INSERT INTO thumb VALUES ('x', x'01')");
    raw.exec("PRAGMA user_version = 2");
  }
  ThumbStore store;
  EXPECT_THROW(store.write(dir / "p", "k", "data"), ks_core::storage::MigrationError);
  // A refused open must not stay counted, and the second write must be refused afresh, not slip
  // through on a kept connection.
  EXPECT_EQ(store.open_count(), 0u);
  EXPECT_THROW(store.write(dir / "p", "k", "data"), ks_core::storage::MigrationError);
  EXPECT_EQ(user_version(dir / "p" / "thumbs.db"), 2);
  SQLite::Database raw((dir / "p" / "thumbs.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM thumb").getInt(), 1);
}

TEST(ThumbStore, PathFormsShareOneConnectionAndReleaseClosesIt) {
  TempFolder dir;
  ThumbStore store;
  fs::create_directories(dir / "real" / "sub");
  fs::create_symlink(dir / "real", dir / "link");
  store.write(dir / "real", "k", "v");
  // The link and the ".." form resolve to the same folder, so both reads find the row and the
  // count stays 1, not 3.
  EXPECT_EQ(store.read(dir / "link", "k"), "v");
  EXPECT_EQ(store.read(dir / "real" / "sub" / "..", "k"), "v");
  EXPECT_EQ(store.open_count(), 1u);
  store.release(dir / "nothing-open-here");
  store.release(dir / "link");
  EXPECT_EQ(store.open_count(), 0u);
  // Nothing keeps the folder: it can go, and a later write makes it again.
  fs::remove_all(dir / "real");
  store.write(dir / "real", "k", "w");
  EXPECT_EQ(store.read(dir / "real", "k"), "w");
  store.close();
  store.close();
  EXPECT_EQ(store.open_count(), 0u);
}

TEST(ThumbStore, LeastRecentlyUsedConnectionIsLetGoBeyondTheBound) {
  TempFolder dir;
  ThumbStore store;
  const std::size_t bound = ks_core::thumbs::MAX_OPEN_CACHES;
  for (std::size_t i = 0; i < bound; ++i) store.write(dir / std::to_string(i), "k", std::to_string(i));
  EXPECT_EQ(store.open_count(), bound);
  EXPECT_EQ(store.read(dir / "0", "k"), "0");  // now the most recent; "1" is the oldest
  // One folder more than the bound, so one connection has to go.
  store.write(dir / "new", "k", "n");
  EXPECT_EQ(store.open_count(), bound);
  // "1" was closed, checkpointing its log: its write survives and it reopens.
  EXPECT_FALSE(fs::exists(dir / "1" / "thumbs.db-wal"));
  // Reopening "1" pushes out yet another connection, which is why the count is still at the bound.
  EXPECT_EQ(store.read(dir / "1", "k"), "1");
  EXPECT_EQ(store.open_count(), bound);
  EXPECT_EQ(store.read(dir / "0", "k"), "0");
}

TEST(ThumbStore, UsableFromSeveralThreads) {
  TempFolder dir;
  ThumbStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Threads collide on three folders but not on keys: t * 100 + i differs for each write.
      for (int i = 0; i < 25; ++i) store.write(dir / std::to_string(i % 3), std::to_string(t * 100 + i), "x");
    });
  for (auto& thread : threads) thread.join();
  // Key "302" is t = 3, i = 2, and 2 % 3 puts it in folder "2".
  EXPECT_EQ(store.read(dir / "2", "302"), "x");
}
