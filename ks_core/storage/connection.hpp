#pragma once
// The one way the core opens its own SQLite files: owner-only files, WAL,
// a busy time-out, foreign keys, the case-folding function and migration on
// every open. A connection belongs to the thread that opened it.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ks_core::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view JOURNAL_MODE = "WAL";
inline constexpr int BUSY_TIMEOUT_MS = 5000;
// How long a connection waits for another program's lock once a write was
// refused for it, until a write succeeds again: the full busy time-out for
// every try would hold each step that waits for its write that long, one
// after the other, and the steps queued behind it longer still.
inline constexpr int REFUSED_BUSY_TIMEOUT_MS = 100;

// Thrown for a use of a connection from a thread that did not open it.
class WrongThread : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// An open database in autocommit mode. Rows are read by column name or
// position through SQLiteCpp's Statement. Every access checks the thread.
class Connection {
 public:
  explicit Connection(std::unique_ptr<SQLite::Database> db);
  // For a connection its owner serialises under a lock of its own and hands
  // between threads (the thumbnail caches): no thread check.
  struct AnyThread {};
  Connection(std::unique_ptr<SQLite::Database> db, AnyThread);
  Connection(Connection&&) noexcept = default;
  // The statements of the connection given up go before its file closes.
  Connection& operator=(Connection&& other) noexcept;
  ~Connection() = default;

  SQLite::Database& db();
  sqlite3* handle();
  // Runs one or more statements without parameters and without rows to read.
  void exec(const std::string& sql);
  SQLite::Statement prepare(const std::string& sql);
  // A statement prepared once for the life of the connection and reset for
  // each use: for reads on a hot path. The caller binds, reads and resets
  // it before anything else may use the same text.
  SQLite::Statement& cached(const std::string& sql);
  // True while an explicit transaction is open.
  bool in_transaction();
  // From now on this connection only reads: a statement that would change
  // the file fails (SQLITE_READONLY), and so does a Transaction, before it
  // takes the write lock. For a connection whose thread must never wait on
  // that lock, whose every change another connection writes.
  void keep_to_reads();
  bool kept_to_reads() const { return reads_only_; }
  bool is_open() const { return db_ != nullptr; }
  // Closes the file; refused from another thread.
  void close();
  const fs::path& path() const { return path_; }

 private:
  void check_thread() const;
  std::unique_ptr<SQLite::Database> db_;
  // Finalised before the file is closed: an open statement keeps it busy.
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> cached_;
  std::thread::id owner_;
  bool any_thread_ = false;
  bool reads_only_ = false;
  fs::path path_;
};

// A write that must be atomic: BEGIN IMMEDIATE on construction, ROLLBACK
// unless commit() was called. The write lock is taken at the start, waiting
// under the busy time-out: a deferred transaction that read first cannot
// wait for it later, and fails at once when another connection committed
// since its read. Commit before any co_await: a transaction held across a
// suspension stalls every other connection of the loop thread.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& connection_;
  bool done_ = false;
};

// Reads that must agree with one another (a page and its count): each sees
// the file as the first of them found it, whatever other connections commit
// meanwhile. A savepoint, so it nests inside another snapshot or a
// transaction; it takes no write lock and never waits for a writer. Like a
// Transaction, it ends before any co_await.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Connection& connection);
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot();

 private:
  Connection& connection_;
};

struct Migration;
struct FreshSchema;

// Settles how SQLite runs in this process: first, before any connection of
// any kind is opened, or the settings cannot take hold. Idempotent.
void configure_sqlite();

// Makes `path` an empty owner-only file when nothing stands there, and
// touches nothing that does. SQLite gives the -wal and -shm companions the
// main file's permissions, so this is enough for all three.
void create_owner_only(const fs::path& path);

// Creates the folder (owner-only) when asked, the file (mode 0600) when
// missing, sets the pragmas, registers ks_fold and migrates (a new file
// straight to `fresh` when given). On any failure after the file was opened
// the connection is closed and the error passes on.
Connection open_database(const fs::path& path, const std::vector<Migration>& migrations = {},
                         bool create_parents = true, const FreshSchema* fresh = nullptr);

// A further connection to a file another connection has open, for work that
// runs on a thread pool so that the loop never waits for the disk (a commit
// waits for its sync). The file must be there and migrated already: nothing
// is created or migrated. Same pragmas and functions; usable from any thread,
// its user keeping it to one thread at a time.
Connection open_companion(const fs::path& path);

// How long `connection` waits for another's lock from now on: the busy
// time-out, or REFUSED_BUSY_TIMEOUT_MS once a write was refused for a lock
// held past it. Set while no transaction of the connection is open; a
// failure to set it leaves the wait as it was.
void wait_for_locks(Connection& connection, bool after_refusal) noexcept;

}  // namespace ks_core::storage
