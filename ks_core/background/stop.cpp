/*
 * Stops a task by repeating cancel and a short wait until it is done or a deadline passes, then
 * rethrows the task's own failure if it had one.
 */
#include "ks_core/background/stop.hpp"

#include "ks_core/logs.hpp"

namespace ks_core::background {

boost::asio::awaitable<void> stop_background(TaskHandle task, double ceiling) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ceiling));
  while (!task->done()) {
    // Checked before each cancel, so a ceiling of 0 gives up on a running task without cancelling
    // it.
    if (Clock::now() >= deadline) {
      logs::logger(BACKGROUND_LOGGER)
          ->warn("{} did not stop {:.0f} s after it was cancelled; left behind", task->name(), ceiling);
      co_return;
    }
    task->cancel();
    // Ends the moment the task does; a time-out here cancels nothing.
    co_await task->join_for(RECANCEL);
  }
  if (task->end() == Task::End::failed) std::rethrow_exception(task->failure());
}

}  // namespace ks_core::background
