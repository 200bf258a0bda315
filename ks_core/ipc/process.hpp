#pragma once
// The core's waits on a child process it started: the forced ending
// (terminate, wait, kill, wait), blocking or on the event loop.

#include "ks_sdk/spawn.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <sys/types.h>

namespace ks_core::ipc {

// Seconds.
inline constexpr double SOFT_KILL_TIMEOUT = 5.0;
inline constexpr double HARD_KILL_TIMEOUT = 5.0;

// The handle and the descriptor are the SDK's, where every spawn starts.
using ks_sdk::ChildProcess;
using ks_sdk::UniqueFd;

// Terminate, wait at most `soft`, kill, wait at most `hard`. Bounded,
// idempotent (a child already gone gets no signal) and best-effort. Blocks its
// thread: for a pool thread or a place where the child is known to be gone.
void force_kill_process(ChildProcess& process, double soft = SOFT_KILL_TIMEOUT, double hard = HARD_KILL_TIMEOUT);

// Waits on the calling coroutine's executor for the child to exit, for at
// most `timeout` seconds (none: without limit). Never blocks the loop.
boost::asio::awaitable<std::optional<int>> async_wait_exit(ChildProcess& process, std::optional<double> timeout);

// force_kill_process on the event loop, without blocking it.
boost::asio::awaitable<void> async_force_kill(ChildProcess& process, double soft = SOFT_KILL_TIMEOUT,
                                              double hard = HARD_KILL_TIMEOUT);

}  // namespace ks_core::ipc
