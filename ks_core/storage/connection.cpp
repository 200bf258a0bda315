#include "ks_core/storage/connection.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

#include "ks_core/storage/fold.hpp"
#include "ks_core/storage/migrations.hpp"
#include "ks_sdk/files.hpp"

namespace ks_core::storage {

Connection::Connection(std::unique_ptr<SQLite::Database> db)
    : db_(std::move(db)), owner_(std::this_thread::get_id()) {
  if (db_) path_ = db_->getFilename();
}

Connection::Connection(std::unique_ptr<SQLite::Database> db, AnyThread) : Connection(std::move(db)) {
  any_thread_ = true;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this == &other) return *this;
  cached_.clear();
  db_ = std::move(other.db_);
  cached_ = std::move(other.cached_);
  owner_ = other.owner_;
  any_thread_ = other.any_thread_;
  reads_only_ = other.reads_only_;
  path_ = std::move(other.path_);
  return *this;
}

void Connection::check_thread() const {
  if (!any_thread_ && std::this_thread::get_id() != owner_)
    throw WrongThread("a database connection is used only on the thread that opened it");
  if (!db_) throw std::logic_error("the database connection is closed");
}

SQLite::Database& Connection::db() {
  check_thread();
  return *db_;
}

sqlite3* Connection::handle() { return db().getHandle(); }

void Connection::exec(const std::string& sql) { db().exec(sql); }

SQLite::Statement Connection::prepare(const std::string& sql) { return SQLite::Statement(db(), sql); }

SQLite::Statement& Connection::cached(const std::string& sql) {
  auto& slot = cached_[sql];
  if (!slot) slot = std::make_unique<SQLite::Statement>(db(), sql);
  check_thread();
  // A statement whose last step failed answers that failure again to a
  // reset, which still readies it: the failure was told where it happened.
  slot->tryReset();
  slot->clearBindings();
  return *slot;
}

bool Connection::in_transaction() { return sqlite3_get_autocommit(handle()) == 0; }

void Connection::keep_to_reads() {
  exec("PRAGMA query_only = ON");
  reads_only_ = true;
}

void Connection::close() {
  if (!db_) return;
  check_thread();
  cached_.clear();
  db_.reset();
}

Transaction::Transaction(Connection& connection) : connection_(connection) {
  if (connection_.kept_to_reads())
    throw std::logic_error("a write on the connection to " + connection_.path().string() + " kept to reads");
  connection_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    if (connection_.is_open() && connection_.in_transaction()) connection_.exec("ROLLBACK");
  } catch (...) {
  }
}

void Transaction::commit() {
  connection_.exec("COMMIT");
  done_ = true;
}

ReadSnapshot::ReadSnapshot(Connection& connection) : connection_(connection) {
  connection_.exec("SAVEPOINT read_snapshot");
}

ReadSnapshot::~ReadSnapshot() {
  try {
    if (connection_.is_open()) connection_.exec("RELEASE read_snapshot");
  } catch (...) {
  }
}

namespace {

// A new file is turned to WAL by reading its header and then writing it.
// When another connection began writing the same new file in between (a
// route opening a project's file while its run's own thread makes it), the
// write is refused at once, "database is locked", without the busy time-out:
// waiting while holding the read could deadlock the two. So the switch is
// asked again, from the start, until the busy time-out has passed; by then
// the other connection has made the file WAL and the switch finds it so.
void set_journal_mode(Connection& connection) {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(BUSY_TIMEOUT_MS);
  for (milliseconds pause(1);; pause = std::min(pause * 2, milliseconds(20))) {
    try {
      connection.exec("PRAGMA journal_mode = " + std::string(JOURNAL_MODE));
      return;
    } catch (const SQLite::Exception& e) {
      if ((e.getErrorCode() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() + pause > deadline) throw;
    }
    std::this_thread::sleep_for(pause);
  }
}

void set_pragmas(Connection& connection) {
  // First: the journal mode below takes a lock too, and must wait for it
  // where SQLite lets it.
  connection.exec("PRAGMA busy_timeout = " + std::to_string(BUSY_TIMEOUT_MS));
  set_journal_mode(connection);
  // The synchronous setting stays at SQLite's default (FULL): in WAL mode a
  // lower one loses the last commits to a power cut. Commits that come
  // often stay off the loop instead (a run's batches land on its own thread).
  connection.exec("PRAGMA foreign_keys = ON");
  register_functions(connection.handle());
}

}  // namespace

// SQLite's locks are POSIX record locks, and closing any descriptor of a file
// drops every such lock this process holds on it. A plain open and close of a
// file a connection of this process has open would leave that connection
// believing it holds its shared lock while another process no longer sees it:
// the other process then takes the file as unused, checkpoints and deletes
// the write-ahead log and its index under us, and readers see a malformed
// database. So a descriptor is opened here only on a file this call makes
// (O_EXCL), and the mutex keeps another thread of this process, which comes
// through here before its own SQLite open, from locking the new file before
// the descriptor is closed.
void create_owner_only(const fs::path& path) {
  static std::mutex creating;
  std::lock_guard lock(creating);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // Failures (the file already there among them) are left to SQLite, which
  // reports them with its own error.
}

// SQLite keeps a count of its memory under one process-wide lock, taken at
// every allocation: with several runs landing side by side on threads of
// their own, that lock is where they meet. Nothing here reads the count. It
// can be switched off only before SQLite starts; afterwards this is a no-op.
void configure_sqlite() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

Connection open_database(const fs::path& path, const std::vector<Migration>& migrations, bool create_parents,
                         const FreshSchema* fresh) {
  configure_sqlite();
  if (create_parents) ks_sdk::create_private_folders(path.parent_path());
  create_owner_only(path);
  // Such a connection serves the one thread that opened it (check_thread),
  // so SQLite's lock around each of its calls would guard nothing: a landed
  // file costs a few dozen of them.
  Connection connection(std::make_unique<SQLite::Database>(
      path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, BUSY_TIMEOUT_MS));
  try {
    set_pragmas(connection);
    migrate(connection, migrations, fresh);
  } catch (...) {
    connection.close();
    throw;
  }
  return connection;
}

Connection open_companion(const fs::path& path) {
  if (path.empty()) throw std::logic_error("a database without a file has no companion connection");
  Connection connection(std::make_unique<SQLite::Database>(path.string(),
                                                           SQLite::OPEN_READWRITE | SQLite::OPEN_FULLMUTEX,
                                                           BUSY_TIMEOUT_MS),
                        Connection::AnyThread{});
  try {
    set_pragmas(connection);
  } catch (...) {
    connection.close();
    throw;
  }
  return connection;
}

void wait_for_locks(Connection& connection, bool after_refusal) noexcept {
  try {
    connection.exec("PRAGMA busy_timeout = " + std::to_string(after_refusal ? REFUSED_BUSY_TIMEOUT_MS : BUSY_TIMEOUT_MS));
  } catch (const std::exception&) {
  }
}

}  // namespace ks_core::storage
