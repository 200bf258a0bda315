#pragma once
// The process's one pool of threads for blocking work (a disk walk, a library
// load, a call on another program), so the event loop keeps answering. Hand
// work to it with background::run_blocking.

#include <boost/asio/thread_pool.hpp>

namespace ks_core::pool {

// Made on first use; its threads end with the process.
boost::asio::thread_pool& blocking_pool();

}  // namespace ks_core::pool
