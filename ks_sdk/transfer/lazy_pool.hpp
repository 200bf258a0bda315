#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include <boost/asio/thread_pool.hpp>

namespace ks_sdk::transfer {

// A thread pool whose threads start on its first use. Most runs never ask
// the plugin about a standing file, never go through the browser and write
// no resume file: a pool made up front cost each of them its threads' start
// and, at its end, their joins. Going away, it stops and joins what it
// started, as a pool does.
class LazyPool {
 public:
  explicit LazyPool(std::size_t threads) : threads_(threads) {}
  LazyPool(const LazyPool&) = delete;
  LazyPool& operator=(const LazyPool&) = delete;

  // Any thread.
  boost::asio::thread_pool::executor_type get_executor() {
    std::call_once(started_, [this] { pool_.emplace(threads_); });
    return pool_->get_executor();
  }

 private:
  std::size_t threads_;
  std::once_flag started_;
  std::optional<boost::asio::thread_pool> pool_;
};

}  // namespace ks_sdk::transfer
