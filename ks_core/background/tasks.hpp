#pragma once
// The core's one task layer on its event loop: named tasks that can be
// cancelled, waited for with a time-out, and that run their clean-up when
// cancelled; a guarded spawn for work nobody waits for; and the door through
// which a coroutine hands a blocking call to the core's thread pool.
//
// Cancelling a task asks once; the request lands at the task's next
// suspension. Inside a cancelled task the helpers here throw `Cancelled`,
// which is not a std::exception, so `catch (const std::exception&)` never
// swallows it. An Asio operation the task is suspended in ends with
// operation_aborted, and the next co_await of the task throws Asio's own
// system_error(operation_aborted); `is_cancellation` recognises both, and
// the task's end reports either as a cancellation.
//
// Everything except the blocking call itself runs on the loop thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ks_core::background {

using Duration = std::chrono::steady_clock::duration;

// The one cancellation type. Deliberately outside the std::exception tree.
class Cancelled {
 public:
  const char* what() const noexcept { return "cancelled"; }
};

// True for `Cancelled` and for Asio's operation_aborted error.
bool is_cancellation(const std::exception_ptr& error);
// The message of a failure for the log: what() of an exception, a fixed text otherwise.
std::string describe(const std::exception_ptr& error);
// The failure's kind and message ("std::runtime_error: …"), for a log line.
std::string describe_kind(const std::exception_ptr& error);

class Task;
using TaskHandle = std::shared_ptr<Task>;

class Task {
 public:
  enum class End { running, completed, failed, cancelled };

  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string& name() const { return name_; }
  bool done() const { return end_ != End::running; }
  End end() const { return end_; }
  // Whether a cancel was asked (before or after the end).
  bool cancel_requested() const { return cancel_requested_; }
  // The failure a task ended with; null unless end() is failed.
  std::exception_ptr failure() const { return failure_; }

  // Asks the task to stop at its next suspension. No effect once it ended.
  void cancel();

  // Waits until the task ended, however it ended. Throws `Cancelled` only
  // when the waiting coroutine is itself cancelled.
  boost::asio::awaitable<void> join();
  // The same, giving up after `limit`: true when the task ended.
  boost::asio::awaitable<bool> join_for(Duration limit);
  // Waits, then lets out what the task ended with: nothing when it
  // completed, its failure, or `Cancelled`.
  boost::asio::awaitable<void> wait();
  // What wait() lets out, for a task that has ended.
  void rethrow() const;

 private:
  struct Made {};

 public:
  Task(Made, std::string name) : name_(std::move(name)) {}

 private:
  friend TaskHandle spawn(boost::asio::any_io_executor, std::string, boost::asio::awaitable<void>);
  friend TaskHandle spawn_guarded(boost::asio::any_io_executor, std::string, boost::asio::awaitable<void>,
                                  std::string_view);
  static boost::asio::awaitable<void> body(std::shared_ptr<Task> self, boost::asio::awaitable<void> work);
  static std::shared_ptr<Task> start(boost::asio::any_io_executor loop, std::string name,
                                     boost::asio::awaitable<void> work, std::string logger_name);
  void finish(std::exception_ptr error);

  std::string name_;
  std::string guard_logger_;  // empty: the failure is the waiter's to see
  End end_ = End::running;
  bool cancel_requested_ = false;
  std::exception_ptr failure_;
  boost::asio::cancellation_signal signal_;
  std::vector<boost::asio::steady_timer*> waiters_;
};

// Starts `work` on `loop` as the task `name`. A failure is kept in the task
// for whoever waits; nothing is logged.
TaskHandle spawn(boost::asio::any_io_executor loop, std::string name, boost::asio::awaitable<void> work);

namespace detail {
// Keeps a coroutine lambda's closure (and so its captures) alive in the frame.
template <class F>
boost::asio::awaitable<void> kept(F make) {
  co_await make();
}
}  // namespace detail

// The same for a callable that makes the work, such as a lambda with
// captures: the callable lives as long as the task.
template <class F>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&>
TaskHandle spawn(boost::asio::any_io_executor loop, std::string name, F make) {
  return spawn(std::move(loop), std::move(name), detail::kept(std::move(make)));
}

// Starts `work` as a task nobody needs to wait for: a failure is logged at
// error level on `logger_name` with the task's name and never rethrown; a
// cancellation is not a failure. The handle still serves to cancel it.
TaskHandle spawn_guarded(boost::asio::any_io_executor loop, std::string name, boost::asio::awaitable<void> work,
                         std::string_view logger_name = "ks_core.background");

enum class Ending {
  in_time,       // ended before the time-out
  after_cancel,  // cancelled at the time-out, then ended
  left_behind,   // cancelled, and still not ended once `grace` had passed
};

template <class F>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&>
TaskHandle spawn_guarded(boost::asio::any_io_executor loop, std::string name, F make,
                         std::string_view logger_name = "ks_core.background") {
  return spawn_guarded(std::move(loop), std::move(name), detail::kept(std::move(make)), logger_name);
}

// Waits up to `limit` for the task; at the time-out cancels it and keeps
// waiting, without bound or for `grace`. What the task raised is not let
// out; only a cancellation of the waiter is.
boost::asio::awaitable<Ending> wait_or_cancel(TaskHandle task, Duration limit,
                                              std::optional<Duration> grace = std::nullopt);

// Pauses the current coroutine; throws `Cancelled` when its task is
// cancelled meanwhile (or was already).
boost::asio::awaitable<void> sleep_for(Duration pause);

// Runs `work`; when it ends by a cancellation, runs `cleanup` (whose own
// suspensions then work as usual) and lets the cancellation out as
// `Cancelled`. Other failures pass through without the clean-up.
boost::asio::awaitable<void> on_cancel(boost::asio::awaitable<void> work,
                                       std::function<boost::asio::awaitable<void>()> cleanup);

template <class F>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&>
boost::asio::awaitable<void> on_cancel(F work, std::function<boost::asio::awaitable<void>()> cleanup) {
  return on_cancel(detail::kept(std::move(work)), std::move(cleanup));
}

namespace detail {
template <class R>
using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
}  // namespace detail

// Hands `call` to the thread pool and awaits its value or its exception.
// The call itself is never interrupted: a cancellation asked meanwhile lands
// once it has returned (as `Cancelled`), so whatever the call uses stays
// alive until it is done.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool::executor_type pool, F call) {
  using R = std::invoke_result_t<F&>;
  using Value = detail::Slot<R>;
  auto start = [pool, call = std::move(call)](auto handler) mutable {
    boost::asio::post(pool, [call = std::move(call), handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<R>) {
          call();
          value.emplace();
        } else {
          value.emplace(call());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto home = boost::asio::get_associated_executor(handler);
      boost::asio::post(home, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
    });
  };
  std::optional<Value> value =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<Value>)>(std::move(start),
                                                                                          boost::asio::use_awaitable);
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) throw Cancelled();
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F call) {
  return run_blocking(pool.get_executor(), std::move(call));
}

}  // namespace ks_core::background
