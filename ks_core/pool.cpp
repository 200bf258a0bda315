/*
 * Builds the one shared thread pool on first use.
 */
#include "ks_core/pool.hpp"

#include <algorithm>
#include <thread>

namespace ks_core::pool {

boost::asio::thread_pool& blocking_pool() {
  // A core count that is unknown is reported as 0 and becomes 2 threads.
  static boost::asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return pool;
}

}  // namespace ks_core::pool
