#include "ks_core/storage/aside.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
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

}  // namespace

bool refused_for_now(const std::exception& error) {
  const auto* refused = dynamic_cast<const SQLite::Exception*>(&error);
  return refused != nullptr && passing(*refused);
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

void ConnectionAside::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  closing_.notify_all();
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
  boost::asio::post(thread_, [this, what = std::move(what), work = std::move(work)] { attempt(what, work); });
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

void ConnectionAside::attempt(const std::string& what, const std::function<void(Connection&)>& work) {
  using std::chrono::milliseconds;
  for (milliseconds pause(50);; pause = std::min(pause * 2, milliseconds(2000))) {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = closed_;
    }
    try {
      work(opened());
      return;
    } catch (const SQLite::Exception& error) {
      if (!passing(error)) {
        logs::logger(LOGGER)->error("{} failed: {}", what, error.what());
        return;
      }
      if (last) {
        logs::logger(LOGGER)->error("{} failed and the core is closing, so it is not tried again: {}", what,
                                    error.what());
        return;
      }
      logs::logger(LOGGER)->warn("{} failed, to be tried again: {}", what, error.what());
    } catch (const std::exception& error) {
      logs::logger(LOGGER)->error("{} failed: {}", what, error.what());
      return;
    }
    std::unique_lock lock(mutex_);
    closing_.wait_for(lock, pause, [this] { return closed_; });
  }
}

boost::asio::awaitable<void> ConnectionAside::drained() {
  co_await run([](Connection&) {});
}

}  // namespace ks_core::storage
