#include "ks_core/storage/aside.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "ks_core/logs.hpp"

namespace ks_core::storage {

namespace {

constexpr std::string_view LOGGER = "ks_core.storage.aside";

// Failures that pass: another connection holding the lock longer than the
// busy time-out, a full or failing disk, a file that could not be opened.
bool passing(const SQLite::Exception& error) {
  switch (error.getErrorCode() & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

// Waiting for a lock: a try costs the busy time-out.
bool waits_for_lock(const SQLite::Exception& error) {
  const int primary = error.getErrorCode() & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

constexpr std::chrono::milliseconds FIRST_PAUSE(50);
constexpr std::chrono::milliseconds LONGEST_PAUSE(2000);

}  // namespace

Unwritable::Unwritable(const std::filesystem::path& file, const SQLite::Exception& cause, int system_error)
    : SQLite::Exception(file.string() + " cannot be written: " + cause.what() +
                            (system_error != 0 ? std::string(" (") + std::strerror(system_error) + ")" : ""),
                        cause.getExtendedErrorCode() > 0 ? cause.getExtendedErrorCode() : cause.getErrorCode()),
      disk_full_((cause.getErrorCode() & 0xff) == SQLITE_FULL || system_error == ENOSPC || system_error == EDQUOT) {}

bool refused_for_now(const std::exception& error) {
  const auto* refused = dynamic_cast<const SQLite::Exception*>(&error);
  return refused != nullptr && passing(*refused);
}

bool disk_full(const std::exception& error) {
  if (const auto* told = dynamic_cast<const Unwritable*>(&error)) return told->disk_full();
  const auto* refused = dynamic_cast<const SQLite::Exception*>(&error);
  return refused != nullptr && (refused->getErrorCode() & 0xff) == SQLITE_FULL;
}

ConnectionAside::ConnectionAside(std::filesystem::path file) : file_(std::move(file)) {}

ConnectionAside::~ConnectionAside() {
  close();
  thread_.join();
}

Connection& ConnectionAside::opened() {
  if (!connection_) connection_.emplace(open_companion(file_));
  return *connection_;
}

bool ConnectionAside::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void ConnectionAside::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // The kept jobs are tried once more now rather than after their pause.
  boost::asio::post(thread_, [this] { retry_.cancel(); });
}

ConnectionAside::Succeeding::Succeeding(ConnectionAside& lane, Connection& connection)
    : lane(lane),
      connection(connection),
      in_flight(std::uncaught_exceptions()),
      changes(sqlite3_total_changes64(connection.handle())) {}

ConnectionAside::Succeeding::~Succeeding() {
  if (!lane.refused_lock_ || std::uncaught_exceptions() != in_flight ||
      sqlite3_total_changes64(connection.handle()) == changes)
    return;
  lane.refused_lock_ = false;
  wait_for_locks(connection, false);
}

void ConnectionAside::rethrow_told(const SQLite::Exception& error) {
  if (!passing(error)) return;
  // What the system said of the last failing call, read on the thread that
  // made it, before anything else is asked of the connection.
  int system_error = 0;
  if (connection_ && connection_->is_open()) system_error = sqlite3_system_errno(connection_->handle());
  if (waits_for_lock(error) && !refused_lock_ && connection_ && connection_->is_open()) {
    refused_lock_ = true;
    wait_for_locks(*connection_, true);
  }
  throw Unwritable(file_, error, system_error);
}

void ConnectionAside::take_checkpoints_of(Connection& loop) { loop.exec("PRAGMA wal_autocheckpoint = 0"); }

namespace {

// The innermost gathering of the posting thread.
thread_local ConnectionAside::Together* gathering = nullptr;
// On the lane's thread, while a gathered job runs: what waits for its commit.
thread_local std::vector<std::function<void()>>* committing = nullptr;

}  // namespace

void ConnectionAside::post(std::string what, std::function<void(Connection&)> work) {
  for (Together* together = gathering; together != nullptr; together = together->outer_) {
    if (together->lane_ != this) continue;
    together->works_.push_back(std::move(work));
    return;
  }
  boost::asio::post(thread_, [this, job = Kept{std::move(what), std::move(work)}]() mutable {
    // Behind a kept job, in its turn.
    if (kept_.empty() && attempt(job)) return;
    kept_.push_back(std::move(job));
    wait_to_retry();
  });
}

void ConnectionAside::after_commit(std::function<void()> then) {
  if (committing != nullptr) committing->push_back(std::move(then));
  else then();
}

ConnectionAside::Together::Together(ConnectionAside* lane, std::string what)
    : lane_(lane), what_(std::move(what)), outer_(gathering) {
  if (lane_ != nullptr) gathering = this;
}

ConnectionAside::Together::~Together() {
  if (lane_ == nullptr) return;
  gathering = outer_;
  if (works_.empty()) return;
  try {
    lane_->post(std::move(what_), [works = std::move(works_)](Connection& db) {
      std::vector<std::function<void()>> then;
      {
        committing = &then;
        const std::unique_ptr<void, void (*)(void*)> reset(&then, [](void*) { committing = nullptr; });
        Transaction transaction(db);
        for (const auto& work : works) work(db);
        transaction.commit();
      }
      for (const auto& told : then) told();
    });
  } catch (const std::exception& failure) {
    logs::logger(LOGGER)->error("{} was not written: {}", what_, failure.what());
  }
}

bool ConnectionAside::attempt(Kept& job) {
  const bool last = closed();
  try {
    told(job.work);
    if (job.told) logs::logger(LOGGER)->info("{} is written after all", job.what);
  } catch (const Unwritable& error) {
    if (!last) {
      // Told once: each awaited job tries the kept ones again first.
      if (!job.told) logs::logger(LOGGER)->warn("{} failed, to be tried again: {}", job.what, error.what());
      job.told = true;
      kept_for_lock_ = waits_for_lock(error);
      return false;
    }
    logs::logger(LOGGER)->error("{} failed and the core is closing, so it is not tried again: {}", job.what,
                                error.what());
  } catch (const std::exception& error) {
    logs::logger(LOGGER)->error("{} failed: {}", job.what, error.what());
  }
  return true;
}

void ConnectionAside::retry_kept() {
  while (!kept_.empty()) {
    // Kept still: the ones behind it wait for it.
    if (!attempt(kept_.front())) return;
    kept_.pop_front();
  }
  pause_ = std::chrono::milliseconds(0);
}

void ConnectionAside::retry_kept_now() {
  if (kept_.empty() || kept_for_lock_) return;
  retry_kept();
}

void ConnectionAside::wait_to_retry() {
  if (kept_.empty() || waiting_) return;
  pause_ = pause_.count() == 0 ? FIRST_PAUSE : std::min(pause_ * 2, LONGEST_PAUSE);
  retry_.expires_after(pause_);
  waiting_ = true;
  // Cancelled by close(): tried at once, for the last time.
  retry_.async_wait([this](const boost::system::error_code&) {
    waiting_ = false;
    retry_kept();
    wait_to_retry();
  });
}

boost::asio::awaitable<void> ConnectionAside::drained() {
  auto call = [this] {
    if (closed()) retry_kept();
  };
  co_await background::run_blocking(thread_, std::move(call));
}

}  // namespace ks_core::storage
