#pragma once
// A second connection to a database the loop has open, on a thread of its
// own, for the rare rows so big (a project whose settings run to megabytes)
// that writing or reading them would hold the loop: the copying, the commit's
// wait for the disk and the checkpoint that follows it all happen here.
// Jobs run one at a time, in the order they were handed in, each its own
// short transaction; a write the loop makes meanwhile waits for one under
// the busy time-out, as it would for any other connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>

#include "ks_core/background/tasks.hpp"
#include "ks_core/storage/connection.hpp"

namespace ks_core::storage {

class ConnectionAside {
 public:
  // `file` must be there and migrated already; it is opened on first use.
  explicit ConnectionAside(std::filesystem::path file);
  // Work handed in and not yet begun is dropped; a job under way ends first.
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

 private:
  Connection& opened();

  std::filesystem::path file_;
  std::optional<Connection> connection_;
  // Last: its thread ends before the connection it uses.
  boost::asio::thread_pool thread_{1};
};

}  // namespace ks_core::storage
