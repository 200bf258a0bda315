/*
 * Runs coroutines on an Asio loop as tasks that can be cancelled and waited for. start() hands
 * body() to co_spawn, and when the coroutine ends, finish() records the outcome and then cancels
 * the timers of those waiting. A waiter in join() or join_for() sleeps on its own timer, listed in
 * waiters_, so an aborted wait means either that the task ended or that the waiter was cancelled;
 * done() tells which. The shared state has no lock and belongs to the loop thread.
 */
#include "ks_core/background/tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/core/demangle.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <typeinfo>
#include <system_error>

#include "ks_core/logs.hpp"

namespace ks_core::background {

namespace asio = boost::asio;

namespace {

// The pointer must not be null, which the callers here check first. Neither system_error type
// derives from the other, so each needs its clause.
bool is_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (const std::system_error& e) {
    // Asio's own code as the standard library carries it, from a wait that
    // was converted on the way.
    return e.code() == std::errc::operation_canceled;
  } catch (...) {
    return false;
  }
}

bool is_own(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}


bool cancel_asked(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Removes a waiter's timer from its task however the wait ends.
class Waiting {
 public:
  // Declare it after the timer it lists: locals die in reverse order, so the pointer leaves the
  // list before the timer is gone. The list is the task's, so the caller must keep a handle for
  // the whole wait.
  Waiting(std::vector<asio::steady_timer*>& list, asio::steady_timer& timer) : list_(list), timer_(&timer) {
    list_.push_back(timer_);
  }
  ~Waiting() { list_.erase(std::remove(list_.begin(), list_.end(), timer_), list_.end()); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  std::vector<asio::steady_timer*>& list_;
  asio::steady_timer* timer_;
};

}  // namespace

bool is_cancellation(const std::exception_ptr& error) { return error && (is_own(error) || is_aborted(error)); }

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an error of unknown type";
  }
}

std::string describe_kind(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Caught by reference to a polymorphic type, so typeid names the class that was thrown, not
    // std::exception.
    return boost::core::demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

void Task::cancel() {
  if (done()) return;
  // Set before the signal goes out, since body() and finish() both read it.
  cancel_requested_ = true;
  signal_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Task::join() {
  if (done()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Waiting waiting(waiters_, timer);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!done()) throw Cancelled();
}

asio::awaitable<bool> Task::join_for(Duration limit) {
  if (done()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  Waiting waiting(waiters_, timer);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Asked before ec, because finish() also wakes by cancelling the timer: with a limit of 5 s and
  // a task ending at 2 s, ec is operation_aborted and the answer is still true.
  if (done()) co_return true;
  if (ec == asio::error::operation_aborted) throw Cancelled();
  co_return false;
}

asio::awaitable<void> Task::wait() {
  co_await join();
  rethrow();
}

void Task::rethrow() const {
  if (end_ == End::failed) std::rethrow_exception(failure_);
  if (end_ == End::cancelled) throw Cancelled();
}

asio::awaitable<void> Task::body(std::shared_ptr<Task> self, asio::awaitable<void> work) {
  // A cancel asked before the first resumption found no suspension to land in.
  if (self->cancel_requested_) throw Cancelled();
  co_await std::move(work);
}

void Task::finish(std::exception_ptr error) {
  // Cancelled counts as a cancellation whoever threw it, but operation_aborted only after cancel()
  // was called; an operation aborted for another reason is a failure.
  if (!error) {
    end_ = End::completed;
  } else if (is_own(error) || (cancel_requested_ && is_aborted(error))) {
    end_ = End::cancelled;
  } else {
    end_ = End::failed;
    failure_ = error;
    if (!guard_logger_.empty()) logs::logger(guard_logger_)->error("task {} failed: {}", name_, describe(error));
  }
  // Must follow the setting of end_, as woken waiters look at done(). Cancelling only queues their
  // handlers, so waiters_ does not change during the loop.
  for (auto* timer : waiters_) timer->cancel();
}

std::shared_ptr<Task> Task::start(asio::any_io_executor loop, std::string name, asio::awaitable<void> work,
                                  std::string logger_name) {
  auto task = std::make_shared<Task>(Made{}, std::move(name));
  task->guard_logger_ = std::move(logger_name);
  // Which task began when: the order the core starts its work in, told.
  logs::logger("ks_core.background")->debug("task {} started", task->name_);
  // The coroutine and the completion handler each hold the task, so signal_ outlives a caller that
  // drops its handle.
  asio::co_spawn(loop, body(task, std::move(work)),
                 asio::bind_cancellation_slot(task->signal_.slot(),
                                              [task](std::exception_ptr error) { task->finish(error); }));
  return task;
}

TaskHandle spawn(asio::any_io_executor loop, std::string name, asio::awaitable<void> work) {
  return Task::start(std::move(loop), std::move(name), std::move(work), {});
}

TaskHandle spawn_guarded(asio::any_io_executor loop, std::string name, asio::awaitable<void> work,
                         std::string_view logger_name) {
  return Task::start(std::move(loop), std::move(name), std::move(work), std::string(logger_name));
}

asio::awaitable<Ending> wait_or_cancel(TaskHandle task, Duration limit, std::optional<Duration> grace) {
  const bool in_time = co_await task->join_for(limit);
  if (in_time) co_return Ending::in_time;
  task->cancel();
  if (!grace) {
    co_await task->join();
    co_return Ending::after_cancel;
  }
  // With a limit of 10 s and a grace of 2 s, a task ending at 11 s gives after_cancel, even if it
  // completed; one still running at 12 s gives left_behind.
  const bool ended = co_await task->join_for(*grace);
  co_return ended ? Ending::after_cancel : Ending::left_behind;
}

asio::awaitable<void> sleep_for(Duration pause) {
  if (cancel_asked(co_await asio::this_coro::cancellation_state)) throw Cancelled();
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The timer can expire just as the cancel arrives, leaving ec clear, so the state is asked as
  // well.
  if (ec == asio::error::operation_aborted || cancel_asked(co_await asio::this_coro::cancellation_state))
    throw Cancelled();
}

asio::awaitable<void> on_cancel(asio::awaitable<void> work, std::function<asio::awaitable<void>()> cleanup) {
  std::exception_ptr error;
  try {
    co_await std::move(work);
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch handler.
    error = std::current_exception();
  }
  if (!error) co_return;
  const bool cancelled = is_own(error) || (is_aborted(error) && cancel_asked(co_await asio::this_coro::cancellation_state));
  if (!cancelled) std::rethrow_exception(error);
  // The clean-up must be able to suspend; a later cancel still reaches it.
  co_await asio::this_coro::reset_cancellation_state();
  // A failure thrown by the clean-up replaces the Cancelled below.
  co_await cleanup();
  throw Cancelled();
}

}  // namespace ks_core::background
