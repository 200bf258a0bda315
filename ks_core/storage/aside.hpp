#pragma once
// The lane every change of the core's own state is written on: a second
// connection to core.db on a thread of its own, taking jobs one at a time in
// the order they were handed in, each job one transaction that holds the
// whole change. So two changes never interleave, a change handed in after
// another is applied on what that one left, and the loop never waits for a
// commit's sync. What makes a change heavy (opening, shaping, sealing wide
// settings) is done before its job, on the body pool, never inside it: a
// transaction here holds the write lock. Once the core serves, this is the
// only writer of core.db: the loop's own connection only reads (a build with
// its tests keeps it to reads), so the loop never sleeps on that lock; a
// route that answers with what it wrote awaits its job, and a writer that
// nobody waits for posts its change in order.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ks_core/background/tasks.hpp"
#include "ks_core/storage/connection.hpp"

namespace ks_core::storage {

// What a job awaited on the lane throws when its file refused it for a
// reason that passes (the disk full, the lock held past the busy time-out,
// a failing disk): the refusal as SQLite told it, its codes kept, with the
// file named and the system's own reason where it gave one, so that whoever
// is told knows which file and why.
class Unwritable : public SQLite::Exception {
 public:
  Unwritable(const std::filesystem::path& file, const SQLite::Exception& cause, int system_error);
  // No room left where the file lies (SQLite's "full", or the system's
  // "no space" under another code).
  bool disk_full() const { return disk_full_; }

 private:
  bool disk_full_ = false;
};

// Whether `error` is a database refusing a write for a while rather than for
// good: another connection holding its lock past the busy time-out, a full
// or failing disk, a file that could not be opened. Such a write goes
// through once the database takes writes again.
bool refused_for_now(const std::exception& error);
// Whether `error` is a database refusing a write for want of room on its
// disk (SQLite's "full", or the system's "no space" behind another code
// where the lane heard it).
bool disk_full(const std::exception& error);

class ConnectionAside {
 public:
  // `file` must be there and migrated already; it is opened on first use.
  explicit ConnectionAside(std::filesystem::path file);
  // Every job handed in is done first (one still being tried again gives up
  // after its next try, as after close()).
  ~ConnectionAside();
  ConnectionAside(const ConnectionAside&) = delete;
  ConnectionAside& operator=(const ConnectionAside&) = delete;

  // `work(connection)` on the thread; its result or its exception reaches
  // the awaiting coroutine on that coroutine's own executor. A refusal that
  // passes reaches it as Unwritable, at once: it is never tried again here,
  // its asker is told. Posted jobs kept for a full disk are tried first, so
  // that this one applies on what they leave once there is room again.
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&, Connection&>> run(Work work) {
    auto call = [this, work = std::move(work)]() mutable {
      retry_kept_now();
      return told(work);
    };
    return background::run_blocking(thread_, std::move(call));
  }

  // `work(connection)` in its turn, with nobody waiting for it: a change
  // whose caller cannot wait and that must not be lost (a run's end). One
  // that fails because the file is locked, full or unwritable is kept, with
  // every job posted after it behind it, and tried again after a pause, so
  // that they keep their order; the lane meanwhile goes on with the jobs
  // that are awaited, which are told of such a refusal themselves. Once
  // close() was called each kept job is tried once more and then given up.
  // Any other failure is logged under `what` and the job dropped.
  void post(std::string what, std::function<void(Connection&)> work);

  // While one is alive, what this thread posts to `lane` is gathered, and
  // posted as one job, one transaction, when it ends: the writes of one
  // change that several parts of the core each post on their own (an
  // agent call noted in the agent's state and in its activity).
  class Together {
   public:
    Together(ConnectionAside* lane, std::string what);
    ~Together();
    Together(const Together&) = delete;
    Together& operator=(const Together&) = delete;

   private:
    friend class ConnectionAside;
    ConnectionAside* lane_;
    std::string what_;
    std::vector<std::function<void(Connection&)>> works_;
    Together* outer_;
  };

  // From inside a job: `then()` once the job's writes are committed (at
  // once, but for a job of a Together, which commits at its end), for what
  // tells others of them.
  static void after_commit(std::function<void()> then);

  // The checkpoints `loop`'s commits would run (the log copied into the
  // file, then its sync, which waits for everything the disk holds of it)
  // are left to this connection's commits, after the jobs in their turn:
  // the loop's connection copies no log into the file. Nothing of `loop` is
  // kept.
  void take_checkpoints_of(Connection& loop);

  // Done when every job handed in before is done, or kept to be tried
  // again (after close(), tried once more or given up).
  boost::asio::awaitable<void> drained();
  // From now on a failing job gives up after its next try.
  void close();

 private:
  struct Kept {
    std::string what;
    std::function<void(Connection&)> work;
    // Whether its failure was logged already.
    bool told = false;
  };

  Connection& opened();
  // `work(opened())`, a refusal that passes thrown as Unwritable.
  template <class Work>
  std::invoke_result_t<Work&, Connection&> told(Work& work) {
    try {
      const Succeeding succeeding(*this, opened());
      return work(opened());
    } catch (const SQLite::Exception& error) {
      rethrow_told(error);
      throw;
    }
  }
  // Throws `error` as Unwritable when it passes; returns when it does not.
  // A lock held past the busy time-out shortens the waits for it until a
  // job writes again (storage::wait_for_locks): otherwise every job on the
  // lane, each awaited change and each kept one tried again, would wait
  // the whole time-out in turn behind the one before.
  void rethrow_told(const SQLite::Exception& error);
  // A job's changes counted from its start; at its end without an error, a
  // change written says the lock is had again.
  struct Succeeding {
    Succeeding(ConnectionAside& lane, Connection& connection);
    ~Succeeding();
    ConnectionAside& lane;
    Connection& connection;
    const int in_flight;
    const std::int64_t changes;
  };
  bool closed();
  // On the lane's thread: a posted job tried once; false when it failed in
  // a way that passes, for it to be kept (once closed it is given up).
  bool attempt(Kept& job);
  // On the lane's thread: the kept jobs tried in order, up to the first
  // that still fails.
  void retry_kept();
  // The same from an awaited job, skipped while the kept ones wait for a
  // lock, which would hold that job for the busy time-out first.
  void retry_kept_now();
  // The kept jobs tried again after a pause that grows, while any are kept.
  void wait_to_retry();

  std::filesystem::path file_;
  std::optional<Connection> connection_;
  std::mutex mutex_;
  bool closed_ = false;
  // The lane's thread alone touches these.
  std::deque<Kept> kept_;
  bool kept_for_lock_ = false;
  // Whether the connection waits the short while for locks.
  bool refused_lock_ = false;
  bool waiting_ = false;
  std::chrono::milliseconds pause_{0};
  // Its thread ends before the connection it uses goes.
  boost::asio::thread_pool thread_{1};
  // Waits on that thread for the next try of the kept jobs.
  boost::asio::steady_timer retry_{thread_};
};

}  // namespace ks_core::storage
