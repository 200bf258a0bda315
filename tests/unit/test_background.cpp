/*
 * Exercises background tasks on a Boost.Asio loop that runs on the test's own thread: cancelling,
 * clean-up, waiting with a limit, guarded failures and blocking calls handed to a thread pool.
 * Spawning just queues a task, so a test can set up several, then pass `drive` a coroutine that
 * waits, cancels and joins while the loop turns. The end states are read after the loop has run
 * dry. A task in an endless sleep or loop must be cancelled inside the driven coroutine, or the
 * run does not come back.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ks_core/background/tasks.hpp"
#include "ks_core/logs.hpp"
#include "temp_folder.hpp"

namespace asio = boost::asio;
namespace bg = ks_core::background;
using namespace std::chrono_literals;

namespace {

// Longer than a test should last: a task in this sleep is meant to end by a cancel, so a lost
// cancel shows as a hanging run.
constexpr auto FOREVER = std::chrono::hours(1);

// Runs `body` as a coroutine on `loop` and the loop until nothing is left.
template <class F>
void drive(asio::io_context& loop, F body) {
  // The coroutine reaches its captures through the closure `body`, a parameter of this function,
  // so the closure outlives the whole run.
  asio::co_spawn(loop, body(), [](std::exception_ptr error) {
    // Rethrowing from the completion handler lets the error leave loop.run() and fail the test;
    // otherwise a throwing body would go unnoticed.
    if (error) std::rethrow_exception(error);
  });
  loop.run();
  // A run that ends for lack of work leaves the context stopped, and a further run() would return
  // at once without this.
  loop.restart();
}

}  // namespace

TEST(Background, CancelLandsAtTheNextSuspension) {
  asio::io_context loop;
  int steps = 0;
  bool caught_as_exception = false;
  auto task = bg::spawn(loop.get_executor(), "stepper", [&]() -> asio::awaitable<void> {
    for (;;) {
      ++steps;
      // A catch inside an endless loop is the trap here: a cancellation derived from
      // std::exception would be swallowed, and `steps` would go on to 2.
      try {
        co_await bg::sleep_for(FOREVER);
      } catch (const std::exception&) {
        caught_as_exception = true;  // the cancellation type is not one of these
      }
    }
  });
  EXPECT_EQ(task->name(), "stepper");
  EXPECT_FALSE(task->done());
  drive(loop, [&]() -> asio::awaitable<void> {
    // One trip through the loop's queue lets the stepper, queued earlier, reach its sleep before
    // `steps` is read.
    co_await asio::post(loop, asio::use_awaitable);
    EXPECT_EQ(steps, 1);
    task->cancel();
    // Joining a cancelled task is expected to return normally; the outcome is read from end() or
    // raised by rethrow().
    co_await task->join();
  });
  EXPECT_EQ(steps, 1);
  EXPECT_FALSE(caught_as_exception);
  EXPECT_EQ(task->end(), bg::Task::End::cancelled);
  EXPECT_TRUE(task->cancel_requested());
  EXPECT_THROW(task->rethrow(), bg::Cancelled);

  // Asked before the task first ran: its body never starts.
  bool started = false;
  auto early = bg::spawn(loop.get_executor(), "early", [&]() -> asio::awaitable<void> {
    started = true;
    co_return;
  });
  early->cancel();
  // `drive` left the loop restarted, so this plain run works; it leaves the loop stopped again,
  // hence the restart before the next part.
  loop.run();
  EXPECT_FALSE(started);
  EXPECT_EQ(early->end(), bg::Task::End::cancelled);

  // Asked while the task was ready to run and not suspended: its next co_await ends it.
  loop.restart();
  int rounds = 0;
  auto busy = bg::spawn(loop.get_executor(), "busy", [&]() -> asio::awaitable<void> {
    for (;;) {
      ++rounds;
      co_await asio::post(loop, asio::use_awaitable);
    }
  });
  drive(loop, [&]() -> asio::awaitable<void> {
    co_await asio::post(loop, asio::use_awaitable);
    busy->cancel();
    co_await busy->join();
  });
  EXPECT_EQ(busy->end(), bg::Task::End::cancelled);
  // Round 1 comes before the driver's post and round 2 before its cancel; a third may begin before
  // the next co_await ends the task.
  EXPECT_LE(rounds, 3);
}

TEST(Background, CleanUpRunsOnCancellationAndMaySuspend) {
  asio::io_context loop;
  std::vector<std::string> seen;
  auto task = bg::spawn(loop.get_executor(), "with-cleanup",
                        bg::on_cancel(
                            [&]() -> asio::awaitable<void> {
                              seen.push_back("work");
                              co_await bg::sleep_for(FOREVER);
                              seen.push_back("never");
                            },
                            [&]() -> asio::awaitable<void> {
                              // The clean-up suspends although its task is already cancelled. If
                              // the same cancel struck again here, "cleaned" would be missing from
                              // the list.
                              co_await bg::sleep_for(1ms);
                              seen.push_back("cleaned");
                            }));
  drive(loop, [&]() -> asio::awaitable<void> {
    // Gives the task time to push "work" and settle in its sleep; a cancel before the first step
    // would keep the body from starting.
    co_await bg::sleep_for(1ms);
    task->cancel();
    co_await task->join();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"work", "cleaned"}));
  EXPECT_EQ(task->end(), bg::Task::End::cancelled);

  // An ordinary failure passes through without the clean-up.
  bool cleaned = false;
  auto failing = bg::spawn(loop.get_executor(), "failing",
                           bg::on_cancel(
                               []() -> asio::awaitable<void> {
                                 throw std::runtime_error("broken");
                                 // Unreachable, but it makes the lambda a coroutine: without it
                                 // the throw would come from the plain call and not from the
                                 // awaited body.
                                 co_return;
                               },
                               [&]() -> asio::awaitable<void> {
                                 cleaned = true;
                                 co_return;
                               }));
  loop.run();
  EXPECT_FALSE(cleaned);
  ASSERT_EQ(failing->end(), bg::Task::End::failed);
  EXPECT_THROW(failing->rethrow(), std::runtime_error);
}

TEST(Background, WaitWithTimeOutThenCancel) {
  asio::io_context loop;
  auto quick = bg::spawn(loop.get_executor(), "quick", []() -> asio::awaitable<void> { co_await bg::sleep_for(1ms); });
  auto slow = bg::spawn(loop.get_executor(), "slow", []() -> asio::awaitable<void> { co_await bg::sleep_for(FOREVER); });
  // Deaf to a cancel until its blocking call returns.
  asio::thread_pool pool(1);
  // Atomic because the pool's thread polls it while the loop's thread sets it.
  std::atomic<bool> let_go{false};
  auto stubborn = bg::spawn(loop.get_executor(), "stubborn", [&]() -> asio::awaitable<void> {
    co_await bg::run_blocking(pool, [&] {
      while (!let_go) std::this_thread::sleep_for(1ms);
    });
  });
  std::vector<bg::Ending> endings;
  drive(loop, [&]() -> asio::awaitable<void> {
    // Ends after about 1 ms of the hour allowed, so no cancel may be sent; cancel_requested() is
    // checked for that below.
    endings.push_back(co_await bg::wait_or_cancel(quick, FOREVER));
    endings.push_back(co_await bg::wait_or_cancel(slow, 2ms));
    // Both 2 ms limits run out while the pool thread still spins, so the wait gives up and the
    // task is not yet done.
    endings.push_back(co_await bg::wait_or_cancel(stubborn, 2ms, 2ms));
    EXPECT_FALSE(stubborn->done());
    // The blocking call must be let go and the task joined before the test returns, since both
    // closures refer to locals of this function.
    let_go = true;
    co_await stubborn->join();
  });
  EXPECT_EQ(endings, (std::vector<bg::Ending>{bg::Ending::in_time, bg::Ending::after_cancel, bg::Ending::left_behind}));
  EXPECT_EQ(quick->end(), bg::Task::End::completed);
  EXPECT_FALSE(quick->cancel_requested());
  EXPECT_EQ(slow->end(), bg::Task::End::cancelled);
  EXPECT_EQ(stubborn->end(), bg::Task::End::cancelled);  // the cancel landed once the call returned
}

TEST(Background, WaitLetsOutTheTaskFailureAndAWaiterCanBeCancelled) {
  asio::io_context loop;
  auto broken = bg::spawn(loop.get_executor(), "broken", []() -> asio::awaitable<void> {
    co_await bg::sleep_for(1ms);
    throw std::logic_error("bad state");
  });
  auto slow = bg::spawn(loop.get_executor(), "slow", []() -> asio::awaitable<void> { co_await bg::sleep_for(FOREVER); });
  std::string message;
  auto waiter = bg::spawn(loop.get_executor(), "waiter", [&]() -> asio::awaitable<void> { co_await slow->join(); });
  drive(loop, [&]() -> asio::awaitable<void> {
    try {
      // Unlike join(), wait() raises the task's own exception in the coroutine that waits for it.
      co_await broken->wait();
    } catch (const std::logic_error& e) {
      message = e.what();
    }
    // The waiter is suspended in a join on a task that still sleeps. A join deaf to cancellation
    // would hold up the next line for as long as `slow` sleeps.
    waiter->cancel();
    co_await waiter->join();
    slow->cancel();
    co_await slow->join();
  });
  EXPECT_EQ(message, "bad state");
  EXPECT_EQ(waiter->end(), bg::Task::End::cancelled);
  EXPECT_EQ(slow->end(), bg::Task::End::cancelled);
}

TEST(Background, GuardedTaskFailureIsLoggedNeverRethrown) {
  ks_test::TempFolder dir;
  const auto log = ks_core::logs::configure(dir.path(), "INFO", false);
  asio::io_context loop;
  auto task = bg::spawn_guarded(loop.get_executor(), "thumbnail-7", []() -> asio::awaitable<void> {
    co_await bg::sleep_for(1ms);
    throw std::runtime_error("disk full");
  });
  auto calm = bg::spawn_guarded(loop.get_executor(), "calm", []() -> asio::awaitable<void> { co_await bg::sleep_for(FOREVER); });
  // Cancelled before the loop first runs; the last check wants no trace of it in the log, as a
  // cancellation is not a failure.
  calm->cancel();
  // The failure of a guarded task must stay out of run(), where it would stop the loop for the
  // other tasks.
  EXPECT_NO_THROW(loop.run());
  EXPECT_EQ(task->end(), bg::Task::End::failed);
  EXPECT_EQ(calm->end(), bg::Task::End::cancelled);
  // Read with logging still configured, so the line has to be in the file by the time the loop is
  // done.
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("ERROR ks_core.background [-] task thumbnail-7 failed: disk full"), std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find("calm"), std::string::npos);
}

TEST(Background, RunBlockingPassesBackValueAndException) {
  asio::io_context loop;
  asio::thread_pool pool(2);
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id worker_thread;
  int value = 0;
  std::string failure;
  bool ran_void = false;
  drive(loop, [&]() -> asio::awaitable<void> {
    value = co_await bg::run_blocking(pool, [&] {
      worker_thread = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);  // resumed on the loop
    // Takes an executor as well as the pool itself, and a callable without a result.
    co_await bg::run_blocking(pool.get_executor(), [&] { ran_void = true; });
    try {
      (void)co_await bg::run_blocking(pool, []() -> std::string { throw std::invalid_argument("no such folder"); });
    } catch (const std::invalid_argument& e) {
      failure = e.what();
    }
  });
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker_thread, loop_thread);
  EXPECT_TRUE(ran_void);
  EXPECT_EQ(failure, "no such folder");

  // A cancel asked during the call lands when the call has returned.
  std::atomic<bool> release{false};
  bool returned = false;
  bool after = false;
  auto task = bg::spawn(loop.get_executor(), "blocking", [&]() -> asio::awaitable<void> {
    co_await bg::run_blocking(pool, [&] {
      while (!release) std::this_thread::sleep_for(1ms);
      returned = true;
    });
    after = true;
  });
  drive(loop, [&]() -> asio::awaitable<void> {
    co_await bg::sleep_for(1ms);
    task->cancel();
    // The call cannot return before this line, so the cancel above is certain to be asked while it
    // is still in progress.
    release = true;
    co_await task->join();
  });
  EXPECT_TRUE(returned);
  // The cancel takes effect at the co_await of the finished call, so the statement after it is not
  // reached.
  EXPECT_FALSE(after);
  EXPECT_EQ(task->end(), bg::Task::End::cancelled);
}
