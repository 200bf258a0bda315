// Jobs handed to napping threads: the first thread takes what comes while it
// naps, a second wakes only for a job that waited too long behind a busy
// first one or for an urgent one, and an urgent job is never left to a nap.

#include "ks_sdk/transfer/napping.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ks_sdk::transfer::NappingThreads;

// A job that tells when it ran, on which thread.
struct Mark {
  std::promise<std::thread::id> ran;
  std::future<std::thread::id> seen = ran.get_future();
  std::function<void()> job() {
    return [this] { ran.set_value(std::this_thread::get_id()); };
  }
  bool done_within(std::chrono::milliseconds wait) { return seen.wait_for(wait) == std::future_status::ready; }
};

// Two threads, the first busy until the end; naps long enough that nothing
// here is left to one running out.
struct FirstBusy {
  FirstBusy() {
    threads.push([] {});
    EXPECT_TRUE(threads.drain(10.0));
    threads.push([this, held = release.get_future().share()] {
      busy.ran.set_value(std::this_thread::get_id());
      held.wait();
    });
    EXPECT_TRUE(busy.done_within(10s));
    first = busy.seen.get();
  }
  ~FirstBusy() {
    release.set_value();
    EXPECT_TRUE(threads.drain(10.0));
  }
  NappingThreads threads{2, "ks-test-nap", 1ms, 100000, {}, 100ms};
  std::promise<void> release;
  Mark busy;
  std::thread::id first;
};

// A job behind the busy first thread waits, until the job after it is
// urgent, or it has waited past the limit: either way the helper takes it.
TEST(NappingThreads, AJobBehindABusyThreadWaitsUntilTheHelperIsCalled) {
  struct Case {
    const char* name;
    std::chrono::milliseconds left_waiting;
    bool next_urgent;
  };
  for (const Case& c : {Case{"the next job is urgent", 40ms, true},
                        Case{"the job waited past the limit", 150ms, false}}) {
    SCOPED_TRACE(c.name);
    FirstBusy setting;
    Mark waiting;
    setting.threads.push(waiting.job());
    EXPECT_FALSE(waiting.done_within(c.left_waiting));
    Mark next;
    setting.threads.push(next.job(), c.next_urgent);
    ASSERT_TRUE(next.done_within(10s));
    ASSERT_TRUE(waiting.done_within(10s));
    EXPECT_NE(waiting.seen.get(), setting.first);
  }
}

TEST(NappingThreads, AnUrgentJobCutsANapShortAndTakesTheWaitingOnesAlong) {
  NappingThreads threads(1, "ks-test-nap", 60s, 1);
  threads.push([] {});
  ASSERT_TRUE(threads.drain(10.0));
  Mark quiet;
  threads.push(quiet.job());
  EXPECT_FALSE(quiet.done_within(50ms));
  Mark urgent;
  threads.push(urgent.job(), true);
  EXPECT_TRUE(quiet.done_within(10s));
  EXPECT_TRUE(urgent.done_within(10s));
}

}  // namespace
