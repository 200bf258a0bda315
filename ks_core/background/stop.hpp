#pragma once
// The one way the core stops a long-lived task of its own. One cancellation
// is a request, not a guarantee: a cancel that lands while a network client is
// inside a request can be lost, and the loop then sleeps for a day. So the
// task is cancelled again at every short turn until it ends, and left behind
// with a warning once a ceiling has passed rather than holding a shutdown.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "ks_core/background/tasks.hpp"

namespace ks_core::background {

inline constexpr std::string_view BACKGROUND_LOGGER = "ks_core.background";
// The longest wait between two cancellations of the same task.
inline constexpr std::chrono::milliseconds RECANCEL{100};
// Seconds after the first check that a task is still cancelled before it is left behind.
inline constexpr double CEILING = 15.0;

// Cancels `task` until it ends, on the loop that owns it, then lets out what
// it ended with: nothing for a normal end or a cancellation, else its failure
// (one it ended with before the stop too). A task already ended is not
// cancelled. Past `ceiling` seconds the warning "<name> did not stop <ceiling>
// s after it was cancelled; left behind" is logged and the stop returns,
// leaving the task to run on. A cancellation of the caller ends the stop at once.
boost::asio::awaitable<void> stop_background(TaskHandle task, double ceiling = CEILING);

}  // namespace ks_core::background
