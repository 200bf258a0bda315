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
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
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

// Whether `error` is a database refusing a write for a while rather than for
// good: another connection holding its lock past the busy time-out, a full
// or failing disk, a file that could not be opened. Such a write goes
// through once the database takes writes again.
bool refused_for_now(const std::exception& error);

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
  // the awaiting coroutine on that coroutine's own executor.
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&, Connection&>> run(Work work) {
    auto call = [this, work = std::move(work)]() mutable { return work(opened()); };
    return background::run_blocking(thread_, std::move(call));
  }

  // `work(connection)` in its turn, with nobody waiting for it: a change
  // whose caller cannot wait and that must not be lost (a run's end). One
  // that fails because the file is locked, full or unwritable is tried again
  // in its place, after a pause, so the jobs behind it keep their order;
  // once close() was called it is tried once more and then given up. Any
  // other failure is logged under `what` and the job dropped.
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

  // Done when every job handed in before is done.
  boost::asio::awaitable<void> drained();
  // From now on a failing job gives up after its next try.
  void close();

 private:
  Connection& opened();
  void attempt(const std::string& what, const std::function<void(Connection&)>& work);

  std::filesystem::path file_;
  std::optional<Connection> connection_;
  std::mutex mutex_;
  std::condition_variable closing_;
  bool closed_ = false;
  // Last: its thread ends before the connection it uses.
  boost::asio::thread_pool thread_{1};
};

}  // namespace ks_core::storage
