/*
 * Runs stop_background on an io_context against tasks that end at once, resist for a while, fail
 * on the way out or never end. Each test spawns its task, then drives a coroutine on the same loop
 * that does the stopping, and afterwards reads the task's state, the error raised and the captured
 * log. A task has to end before its test can finish, since the loop runs until no work is left.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "ks_core/background/stop.hpp"
#include "log_capture.hpp"

namespace asio = boost::asio;
namespace bg = ks_core::background;

namespace {

// Long enough that a sleeping task wakes only by being cancelled.
constexpr auto FOREVER = std::chrono::hours(1);

// Runs one coroutine on the loop to its end, along with whatever else is spawned there. An error
// from the body leaves through loop.run(), so it reaches the test.
template <class F>
void drive(asio::io_context& loop, F body) {
  asio::co_spawn(loop, body(), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  loop.run();
  // Once run() has used up its work the context counts as stopped, and a later run() would return
  // at once; the restart lets a test drive the same loop again.
  loop.restart();
}

enum class Then { end, fail, never };

// A loop that sleeps, lets `swallow` cancellations go by, then does `then`
// at the next one. Counts the cancellations that reached it.
struct Stubborn {
  // With swallow at 3, the first three cancellations go by and the fourth carries out `then`.
  int swallow = 0;
  Then then = Then::end;
  int seen = 0;
  bool let_go = false;  // for Then::never: the next cancel ends it

  asio::awaitable<void> operator()() {
    for (;;) {
      // The flag takes the result out of the handler, since co_await is not allowed inside a catch
      // block and the reset below needs one.
      bool cancelled = false;
      try {
        co_await bg::sleep_for(FOREVER);
      } catch (...) {
        if (!bg::is_cancellation(std::current_exception())) throw;
        cancelled = true;
      }
      if (!cancelled) continue;
      ++seen;
      if (seen > swallow && then != Then::never) {
        if (then == Then::fail) throw std::runtime_error("broke while stopping");
        co_return;
      }
      if (let_go) co_return;
      // A coroutine's cancellation state stays set once it is cancelled. Without this reset the
      // next sleep would throw at once, and seen would count cancellations that nobody sent.
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
};

struct Outcome {
  bool raised = false;
  std::string what;
};

// Stops the task from a coroutine on its own loop and reports whether stop_background threw, and
// with what text.
Outcome stop(asio::io_context& loop, bg::TaskHandle task, double ceiling = bg::CEILING) {
  Outcome outcome;
  drive(loop, [&]() -> asio::awaitable<void> {
    co_await asio::post(loop, asio::use_awaitable);  // the task reaches its first wait
    try {
      co_await bg::stop_background(task, ceiling);
    } catch (const std::exception& error) {
      outcome.raised = true;
      outcome.what = error.what();
    }
  });
  return outcome;
}

TEST(StopBackground, AlreadyEndedTasks) {
  ks_test::LogCapture log("ks_core.background");
  asio::io_context loop;
  auto fine = bg::spawn(loop.get_executor(), "fine", []() -> asio::awaitable<void> { co_return; });
  auto broken = bg::spawn(loop.get_executor(), "broken", []() -> asio::awaitable<void> {
    throw std::runtime_error("failed long ago");
    // Never reached, but it makes the lambda a coroutine, so that the throw ends the task and does
    // not leave through the call.
    co_return;
  });
  auto cancelled = bg::spawn(loop.get_executor(), "cancelled", Stubborn{});
  // This first drive brings all three tasks to their end, so that the stops below meet finished
  // tasks only.
  drive(loop, [&]() -> asio::awaitable<void> {
    co_await asio::post(loop, asio::use_awaitable);
    cancelled->cancel();
    co_await cancelled->join();
  });
  ASSERT_TRUE(fine->done() && broken->done() && cancelled->done());

  // A finished task is not cancelled again, yet its old failure is still raised to whoever stops
  // it; an earlier cancellation is no failure.
  EXPECT_FALSE(stop(loop, fine).raised);
  EXPECT_FALSE(fine->cancel_requested());
  const Outcome failure = stop(loop, broken);
  EXPECT_TRUE(failure.raised);
  EXPECT_EQ(failure.what, "failed long ago");
  EXPECT_FALSE(broken->cancel_requested());
  EXPECT_FALSE(stop(loop, cancelled).raised);
  EXPECT_EQ(log.count("left behind"), 0u);
}

TEST(StopBackground, CancelledUntilItEnds) {
  ks_test::LogCapture log("ks_core.background");
  struct Case {
    int swallow;
    Then then;
    bool raised;
  };
  for (const Case c : {Case{0, Then::end, false}, Case{3, Then::end, false}, Case{3, Then::fail, true},
                       Case{0, Then::fail, true}}) {
    asio::io_context loop;
    // The body is shared so that its count can be read after the task has ended, and the task's
    // lambda holds a pointer to it as well.
    auto body = std::make_shared<Stubborn>(Stubborn{c.swallow, c.then});
    auto task = bg::spawn(loop.get_executor(), "stubborn", [body]() { return (*body)(); });
    const Outcome outcome = stop(loop, task);
    EXPECT_TRUE(task->done());
    // The swallowed cancellations plus the one that worked: 3 + 1 = 4. More would mean that it was
    // asked again after it had ended.
    EXPECT_EQ(body->seen, c.swallow + 1) << c.swallow;
    EXPECT_EQ(outcome.raised, c.raised) << c.swallow;
    if (c.raised) {
      EXPECT_EQ(outcome.what, "broke while stopping");
    }
  }
  EXPECT_EQ(log.count("left behind"), 0u);
}

TEST(StopBackground, CancellationTurnedIntoAReturn) {
  asio::io_context loop;
  auto task = bg::spawn(loop.get_executor(), "polite", []() -> asio::awaitable<void> {
    try {
      co_await bg::sleep_for(FOREVER);
    } catch (...) {
    }
  });
  EXPECT_FALSE(stop(loop, task).raised);
  // The task caught the cancellation and returned, so it counts as completed, not cancelled.
  EXPECT_EQ(task->end(), bg::Task::End::completed);
}

TEST(StopBackground, NeverEndingTaskIsLeftBehind) {
  ks_test::LogCapture log("ks_core.background");
  asio::io_context loop;
  auto body = std::make_shared<Stubborn>(Stubborn{0, Then::never});
  auto task = bg::spawn(loop.get_executor(), "update-check", [body]() { return (*body)(); });
  bool still_running = false;
  drive(loop, [&]() -> asio::awaitable<void> {
    co_await asio::post(loop, asio::use_awaitable);
    co_await bg::stop_background(task, 0.3);
    // Read before the task is let go; after that it would be done in any case.
    still_running = !task->done();
    // Let it go, so the loop can end.
    body->let_go = true;
    // The flag is looked at only when a cancellation arrives, so it is set first and this cancel
    // then ends the task.
    task->cancel();
    co_await task->join();
  });
  EXPECT_TRUE(still_running);
  EXPECT_GT(body->seen, 1);  // asked again at every turn
  // The ceiling of 0.3 shows up as "0 s" in the message.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning update-check did not stop 0 s after it was cancelled; left behind"});
}

// Cancelling the coroutine that waits in stop_background ends that wait as cancelled, though the
// task it was stopping still runs. No "left behind" line may appear, as the ceiling was not what
// ended it.
TEST(StopBackground, CallerCancelledMeanwhile) {
  ks_test::LogCapture log("ks_core.background");
  asio::io_context loop;
  auto body = std::make_shared<Stubborn>(Stubborn{0, Then::never});
  auto task = bg::spawn(loop.get_executor(), "engine-update", [body]() { return (*body)(); });
  auto stopper = bg::spawn(loop.get_executor(), "stopper", [task]() { return bg::stop_background(task); });
  drive(loop, [&]() -> asio::awaitable<void> {
    // Gives the stopper time to start and be in the middle of its attempts.
    co_await bg::sleep_for(std::chrono::milliseconds(250));
    stopper->cancel();
    co_await stopper->join();
    body->let_go = true;
    task->cancel();
    co_await task->join();
  });
  EXPECT_EQ(stopper->end(), bg::Task::End::cancelled);
  EXPECT_EQ(log.count("left behind"), 0u);
}

}  // namespace
