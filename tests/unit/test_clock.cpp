/*
 * Exercises the SDK's clocks and its event through what a caller can observe: readings, wake
 * order, sleeper counts and logged warnings. Virtual time stands still until a test calls advance
 * or advance_to_next, and the io_context must be polled afterwards so that woken coroutines run.
 * The scaled tests do spend real time, but they check lower bounds alone, so a slow machine cannot
 * fail them.
 */
#include "ks_sdk/clock.hpp"
#include "ks_sdk/log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using ks_sdk::parse_scale;

// Collects the SDK's warnings for the length of a test.
struct Warnings {
  std::vector<std::string> lines;
  Warnings() {
    // The sink captures this object's address, so the collector has to stay in place while the
    // sink is installed. It keeps the message text and drops the other two arguments.
    ks_sdk::log::set_sink([this](auto, std::string_view, std::string_view message) { lines.emplace_back(message); });
  }
  // The sink is replaced before `lines` is destroyed; otherwise a later warning would be appended
  // to a dead vector.
  ~Warnings() { ks_sdk::log::set_sink({}); }
};

TEST(ClockScale, ReadsPythonFloatsAndFallsBackToRealSpeed) {
  struct Case {
    std::optional<std::string_view> raw;
    double factor;
    const char* warning;  // nullptr: none
  };
  // Blank text counts as unset and gives 1.0 silently. One underscore between digits is accepted,
  // so "1_0.5" is 10.5, while "1__0" is no number. "1e999" and "1e-999" are numbers outside a
  // double's range, so they get the second message and not the first.
  const Case cases[] = {
      {std::nullopt, 1.0, nullptr},
      {"", 1.0, nullptr},
      {"   ", 1.0, nullptr},
      {"1", 1.0, nullptr},
      {" 1e0 ", 1.0, nullptr},
      {"0.01", 0.01, nullptr},
      {"2", 2.0, nullptr},
      {" 0.5 ", 0.5, nullptr},
      {"1_0.5", 10.5, nullptr},
      {".5", 0.5, nullptr},
      {"fast", 1.0, "KS_TEST_CLOCK_SCALE='fast' is not a number; running at real speed"},
      {"0x10", 1.0, "KS_TEST_CLOCK_SCALE='0x10' is not a number; running at real speed"},
      {"1,5", 1.0, "KS_TEST_CLOCK_SCALE='1,5' is not a number; running at real speed"},
      {"1__0", 1.0, "KS_TEST_CLOCK_SCALE='1__0' is not a number; running at real speed"},
      {"0", 1.0, "KS_TEST_CLOCK_SCALE='0' is not a positive finite factor; running at real speed"},
      {"-1", 1.0, "KS_TEST_CLOCK_SCALE='-1' is not a positive finite factor; running at real speed"},
      {"nan", 1.0, "KS_TEST_CLOCK_SCALE='nan' is not a positive finite factor; running at real speed"},
      {"inf", 1.0, "KS_TEST_CLOCK_SCALE='inf' is not a positive finite factor; running at real speed"},
      {"-inf", 1.0, "KS_TEST_CLOCK_SCALE='-inf' is not a positive finite factor; running at real speed"},
      {"1e999", 1.0, "KS_TEST_CLOCK_SCALE='1e999' is not a positive finite factor; running at real speed"},
      {"1e-999", 1.0, "KS_TEST_CLOCK_SCALE='1e-999' is not a positive finite factor; running at real speed"},
      {" 0 ", 1.0, "KS_TEST_CLOCK_SCALE=' 0 ' is not a positive finite factor; running at real speed"},
  };
  for (const auto& c : cases) {
    // A fresh collector for each case keeps the count of one row's warnings out of the next.
    Warnings warnings;
    EXPECT_EQ(parse_scale(c.raw), c.factor) << (c.raw ? *c.raw : "<unset>");
    if (c.warning) {
      // This has to stop the test on failure, because the next line indexes the vector.
      ASSERT_EQ(warnings.lines.size(), 1u);
      EXPECT_EQ(warnings.lines[0], c.warning);
    } else {
      EXPECT_TRUE(warnings.lines.empty());
    }
  }
}

TEST(ScaledClock, RefusesFactorsThatAreNotPositiveAndFinite) {
  // The second member is how the factor must be spelled in the message: a whole number keeps its
  // ".0".
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"}, {-1.0, "-1.0"}, {std::numeric_limits<double>::infinity(), "inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"}};
  for (const auto& [factor, text] : cases) {
    try {
      ks_sdk::ScaledClock clock(factor);
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), std::string("clock scale must be a positive finite number, got ") + text);
    }
  }
  EXPECT_EQ(ks_sdk::ScaledClock(0.01).scale(), 0.01);
}

TEST(ScaledClock, ReadingsAdvanceByWhatTheSleepAskedFor) {
  // The factor is real seconds per clock second, so sleeping 8.0 takes 8.0 * 0.001 = 0.008 s while
  // the readings move by at least 8.0.
  ks_sdk::ScaledClock clock(0.001);
  asio::io_context io;
  double before = 0, after = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    before = clock.monotonic();
    co_await clock.sleep(8.0);  // 8 ms of real time
    after = clock.monotonic();
  }, asio::detached);
  io.run();
  EXPECT_GE(after - before, 8.0);
  // The same promise for the blocking sleep: 5.0 clock seconds pass in about 5 ms.
  ks_sdk::ScaledClock thread_clock(0.001);
  const double start = thread_clock.monotonic();
  thread_clock.sleep_for(5.0);
  EXPECT_GE(thread_clock.monotonic() - start, 5.0);
}

// The sleeper is spawned first, so "ready" can come first only if the sleep really suspends.
// Nobody advances the virtual clock here, so its sleeper finishes only because such a sleep waits
// for no deadline.
TEST(Clock, SleepOfZeroOrLessGivesUpTheTurnOnce) {
  ks_sdk::SystemClock real;
  ks_sdk::VirtualClock virtual_clock;
  for (const ks_sdk::Clock* clock : {static_cast<const ks_sdk::Clock*>(&real), static_cast<const ks_sdk::Clock*>(&virtual_clock)}) {
    for (double seconds : {0.0, -3.0}) {
      asio::io_context io;
      std::vector<std::string> order;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await clock->sleep(seconds);
        order.push_back("sleeper");
      }, asio::detached);
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        order.push_back("ready");
        co_return;
      }, asio::detached);
      io.run();
      EXPECT_EQ(order, (std::vector<std::string>{"ready", "sleeper"}));
    }
  }
}

TEST(VirtualClock, WakesCoroutineSleepersInDeadlineOrder) {
  ks_sdk::VirtualClock clock(10.0);
  asio::io_context io;
  std::vector<std::pair<int, double>> woke;
  // Spawned out of order, so that a wake order of 1, 2, 3 can come from nothing but the deadlines.
  for (int i : {3, 1, 2}) {
    // `i` is copied because the loop variable has moved on by the time the coroutine body runs.
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      co_await clock.sleep(i * 1.0);
      woke.emplace_back(i, clock.monotonic());
    }, asio::detached);
  }
  // Runs the coroutines up to their sleeps, which fixes the deadlines at 11.0, 12.0 and 13.0.
  io.poll();
  EXPECT_EQ(clock.sleepers(), 3u);
  EXPECT_EQ(clock.next_deadline(), 11.0);
  // The clock now reads 10.5, short of the first deadline.
  clock.advance(0.5);
  io.poll();
  EXPECT_TRUE(woke.empty());
  while (clock.advance_to_next()) io.poll();
  io.poll();
  // Each sleeper reads its own deadline because the loop is polled after every step; three steps
  // before one poll would show 13.0 for all of them.
  EXPECT_EQ(woke, (std::vector<std::pair<int, double>>{{1, 11.0}, {2, 12.0}, {3, 13.0}}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(VirtualClock, CancellingASleeperReachesTheCaller) {
  using namespace asio::experimental::awaitable_operators;
  ks_sdk::VirtualClock clock;
  asio::io_context io;
  bool first_won = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The shorter sleep wins; the longer one is cancelled by the operator.
    auto result = co_await (clock.sleep(1.0) || clock.sleep(100.0));
    first_won = result.index() == 0;
  }, asio::detached);
  // Both sleeps must be registered before the clock moves, or their deadlines would be counted
  // from 1.0 and the advance would wake neither.
  io.poll();
  clock.advance(1.0);
  io.run();
  EXPECT_TRUE(first_won);
  // The sleep that lost has left the clock's list too, although its deadline of 100.0 was not
  // reached.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(VirtualClock, ThreadSleeperWakesWhenAdvanced) {
  ks_sdk::VirtualClock clock;
  // The test waits until this thread is registered before advancing; an earlier advance(4.0) would
  // put the deadline at 9.0 and the join would hang.
  std::thread sleeper([&] { clock.sleep_for(5.0); });
  while (clock.sleepers() == 0) std::this_thread::yield();
  clock.advance(4.0);
  EXPECT_EQ(clock.sleepers(), 1u);
  // Reaches 5.0 exactly, which shows that a deadline equal to the reading is due.
  clock.advance(1.0);
  sleeper.join();
  EXPECT_EQ(clock.monotonic(), 5.0);
}

TEST(Event, WaitSeesASetFromAnotherThread) {
  ks_sdk::Event flag;
  // With a timeout of zero the wait merely looks at the flag.
  EXPECT_FALSE(flag.wait(0.0));
  EXPECT_FALSE(ks_sdk::system_wait(flag, 0.001));
  std::thread setter([&] { flag.set(); });
  // The 60 s are a limit for a broken build; the wait returns as soon as the flag is set.
  EXPECT_TRUE(flag.wait(60.0));
  setter.join();
  // A flag that is already set is reported even when the timeout is negative.
  EXPECT_TRUE(ks_sdk::system_wait(flag, -1.0));
}

TEST(SystemClock, ProcessClockIsOneObjectOfTheFactor) {
  EXPECT_EQ(&ks_sdk::system_clock(), &ks_sdk::system_clock());
  // The cast gives null for any other class of clock, so the check holds with or without a scale
  // in the environment.
  const bool scaled = dynamic_cast<const ks_sdk::ScaledClock*>(&ks_sdk::system_clock()) != nullptr;
  EXPECT_EQ(scaled, ks_sdk::clock_scale() != 1.0);
}

}  // namespace
