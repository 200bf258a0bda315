/*
 * Runs the counting gate and the transfer gates as coroutines on one io_context and a virtual
 * clock, so that admissions, spacing and pauses can be checked without real waiting. Fixture tests
 * spawn tasks that take a hold or a slot and then park on a timer. Finishing, cancelling or
 * advancing changes one thing and then pumps the loop until it is idle, so the assertions that
 * follow see a settled state. The closing tests leave this scheme: one reads snapshots from a
 * second thread, and one uses a scaled real clock.
 */
#include "ks_sdk/clock.hpp"
#include "ks_sdk/transfer/gates.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace asio = boost::asio;
using namespace ks_sdk::transfer;
using ks_sdk::Json;
using ks_sdk::VirtualClock;

namespace {

// One task of a test: it takes a hold, notes when it was let in, and keeps
// the hold until the test finishes or cancels it.
struct Task {
  std::string name;
  bool admitted = false;
  bool done = false;
  std::string error;
  // Stays at -1 until admission; the virtual clock of the fixture starts at 1000, so no real start
  // can be mistaken for it.
  double admitted_at = -1;
  HostLimits limits;
  asio::cancellation_signal cancel;
  // Serves as an event rather than a timer: it is set to the far end of time, so only a cancel
  // ends the wait on it.
  std::shared_ptr<asio::steady_timer> finish;
  bool fail_in_block = false;
};

// Finishing the task and cancelling the task both end the timer wait with an error, which is put
// aside in `ignored`. The coroutine's own cancellation state then tells them apart: it is set only
// when the task's signal was emitted, and that case is turned into an exception.
asio::awaitable<void> hold_until_finished(Task& task) {
  boost::system::error_code ignored;
  co_await task.finish->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  // Read only after the wait has ended, so a test must set the flag before it calls finish().
  if (task.fail_in_block) throw std::runtime_error("block failed");
}

class Loop : public ::testing::Test {
 protected:
  // Member order matters, since destruction runs in reverse: tasks go first, then the gates in
  // `owned`, then the clock the gates point to, and the io_context last.
  asio::io_context io;
  VirtualClock clock{1000.0};
  // Holds gates of different types in one list; a shared_ptr<void> made from a typed one still
  // runs the right destructor.
  std::vector<std::shared_ptr<void>> owned;
  // A deque, because emplace_back leaves references to earlier elements valid. Tests and running
  // coroutines both keep a Task& while more tasks are added.
  std::deque<Task> tasks;

  // Tasks still holding or waiting are cancelled while the gates they hold
  // still exist.
  ~Loop() override {
    for (auto& task : tasks)
      if (!task.done) task.cancel.emit(asio::cancellation_type::terminal);
    // The signals only request the end. The loop must run here so that the coroutines unwind and
    // give up their holds; frames left over would be destroyed with the io_context, after the
    // gates.
    settle();
  }
  template <class T, class... Args>
  T& make(Args&&... args) {
    auto made = std::make_shared<T>(std::forward<Args>(args)...);
    owned.push_back(made);
    return *made;
  }

  // Runs handlers until a whole pass finds none ready. It never blocks, so tasks parked on a timer
  // or on virtual time simply stay parked.
  void settle() {
    // Once the io_context runs out of work, poll() leaves it stopped, and a stopped context runs
    // nothing until it is restarted.
    io.restart();
    while (io.poll() > 0) {
    }
  }
  // Moves virtual time on to `seconds` from now, waking sleepers in order.
  void advance(double seconds) {
    const double target = clock.monotonic() + seconds;
    // Lets tasks that are ready reach their sleeps first, so that their deadlines are known before
    // the earliest one is asked for.
    settle();
    while (auto next = clock.next_deadline()) {
      if (*next > target) break;
      // Steps to each deadline instead of jumping to the target. A task woken at 5 s that sleeps
      // again until 10 s is then served at both times within one advance(10), and each
      // `admitted_at` shows the moment of the wake, not the target.
      clock.set(*next);
      settle();
    }
    clock.set(target);
    settle();
  }
  double now() const { return clock.monotonic(); }

  // Starts one task and returns once the loop is idle, so the caller finds it either admitted or
  // waiting. `enter` is copied into the outer lambda, which co_spawn keeps while the coroutine
  // runs: a coroutine lambda reads its captures from the closure, so the closure must outlive it.
  template <class Enter>
  Task& spawn(const std::string& name, Enter enter) {
    Task& task = tasks.emplace_back();
    task.name = name;
    task.finish = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    asio::co_spawn(
        io,
        [this, &task, enter]() -> asio::awaitable<void> {
          co_await enter(task);
        },
        asio::bind_cancellation_slot(task.cancel.slot(), [&task](std::exception_ptr error) {
          // Runs on every way out, be it a normal end, an error or a cancellation. The destructor
          // relies on `done` to skip tasks that have ended, and the message is kept as text for
          // the test to compare.
          task.done = true;
          if (!error) return;
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            task.error = e.what();
          }
        }));
    settle();
    return task;
  }

  Task& hold(CountingGate& gate, const std::string& name) {
    return spawn(name, [this, &gate](Task& task) -> asio::awaitable<void> {
      // The hold is a local of the coroutine, so it is released when the block returns and also
      // when it throws or is cancelled.
      auto held = co_await gate.hold();
      task.admitted = true;
      task.admitted_at = now();
      co_await hold_until_finished(task);
    });
  }

  Task& slot(TransferGates& gates, const std::string& name, const std::string& host) {
    // `host` is captured by value because callers pass temporaries, while the coroutine may still
    // need the name long after this call has returned.
    return spawn(name, [this, &gates, host](Task& task) -> asio::awaitable<void> {
      auto slot = co_await gates.slot(host);
      task.admitted = true;
      task.admitted_at = now();
      task.limits = slot.limits();
      co_await hold_until_finished(task);
    });
  }

  // Ends only a wait that is already under way. A task still queued for admission has not reached
  // its timer, so finishing it would have no effect and it would park as usual once let in.
  void finish(Task& task) {
    task.finish->cancel();
    settle();
  }
  // Unlike finish(), this reaches a task at any stage, whether queued, sleeping or inside its
  // block.
  void cancel(Task& task) {
    task.cancel.emit(asio::cancellation_type::terminal);
    settle();
  }
  // Runs one operation to its end and passes its exception on to the caller. Virtual time does not
  // move here, so an operation that has to sleep would fail the assertion.
  template <class Op>
  void run(Op op) {
    bool finished = false;
    std::exception_ptr error;
    asio::co_spawn(io, op(), [&](std::exception_ptr e) {
      finished = true;
      error = e;
    });
    settle();
    ASSERT_TRUE(finished);
    if (error) std::rethrow_exception(error);
  }
};

// Catches only the policy refusal; an exception of another type passes through and fails the test.
std::string refusal_of(const std::function<void()>& act) {
  try {
    act();
  } catch (const InvalidHostPolicy& error) {
    return error.what();
  }
  return "no error";
}

// ---------------------------------------------------------------------------
// Counting gate

TEST_F(Loop, GateLimitRefusals) {
  EXPECT_EQ(refusal_of([] { CountingGate gate(0); }), "gate limit must be at least 1, got 0");
  EXPECT_EQ(refusal_of([] { CountingGate gate(-2); }), "gate limit must be at least 1, got -2");
  auto& gate = make<CountingGate>(2);
  hold(gate, "a");
  hold(gate, "b");
  hold(gate, "c");
  // Two holds are active and one task waits when the change is refused; the checks below show that
  // limit, holders and queue all stay as they were.
  EXPECT_EQ(refusal_of([&] { run([&] { return gate.set_limit(0); }); }),
            "gate limit must be at least 1, got 0");
  EXPECT_EQ(gate.limit(), 2);
  EXPECT_EQ(gate.active(), 2);
  EXPECT_EQ(gate.waiting(), 1);
}

TEST_F(Loop, GateAdmissionTable) {
  auto& gate = make<CountingGate>(1);
  Task& a = hold(gate, "a");
  EXPECT_TRUE(a.admitted);
  EXPECT_EQ(gate.active(), 1);
  Task& b = hold(gate, "b");
  EXPECT_FALSE(b.admitted);
  EXPECT_EQ(gate.waiting(), 1);
  finish(a);
  EXPECT_TRUE(b.admitted);
  EXPECT_EQ(gate.active(), 1);
  EXPECT_EQ(gate.waiting(), 0);
}

TEST_F(Loop, GateLoweredLimitInterruptsNobody) {
  auto& gate = make<CountingGate>(3);
  Task* holders[] = {&hold(gate, "h1"), &hold(gate, "h2"), &hold(gate, "h3")};
  Task& w1 = hold(gate, "w1");
  Task& w2 = hold(gate, "w2");
  // With three holders and a limit of 1, the count has to fall from 3 to 0 before anyone enters.
  // The first two releases leave 2 and 1 active, which is still no room, so w1 gets in only after
  // the third.
  run([&] { return gate.set_limit(1); });
  EXPECT_EQ(gate.active(), 3);
  EXPECT_EQ(gate.limit(), 1);
  finish(*holders[0]);
  EXPECT_EQ(gate.active(), 2);
  finish(*holders[1]);
  EXPECT_EQ(gate.active(), 1);
  EXPECT_FALSE(w1.admitted);
  finish(*holders[2]);
  EXPECT_TRUE(w1.admitted);
  EXPECT_FALSE(w2.admitted);
  EXPECT_EQ(gate.active(), 1);
  finish(w1);
  EXPECT_TRUE(w2.admitted);
}

TEST_F(Loop, GateRaisedLimitAdmitsOldestFirst) {
  auto& gate = make<CountingGate>(1);
  hold(gate, "h");
  Task& w1 = hold(gate, "w1");
  Task& w2 = hold(gate, "w2");
  Task& w3 = hold(gate, "w3");
  // Going from 1 to 3 with one holder opens two places at once, and they go to w1 and w2 in order
  // of arrival. Setting 3 again further down opens none, so w3 goes on waiting.
  run([&] { return gate.set_limit(3); });
  EXPECT_TRUE(w1.admitted);
  EXPECT_TRUE(w2.admitted);
  EXPECT_FALSE(w3.admitted);
  EXPECT_EQ(gate.active(), 3);
  EXPECT_EQ(gate.waiting(), 1);
  run([&] { return gate.set_limit(3); });
  EXPECT_EQ(gate.active(), 3);
  EXPECT_EQ(gate.waiting(), 1);
}

TEST_F(Loop, GateCancellationAndErrors) {
  auto& gate = make<CountingGate>(1);
  Task& holder = hold(gate, "h");
  Task& waiter = hold(gate, "w");
  Task& next = hold(gate, "n");
  // A cancelled waiter leaves the queue without touching the active count: waiting goes from 2 to
  // 1 and the holder keeps its place.
  cancel(waiter);
  EXPECT_TRUE(waiter.done);
  EXPECT_FALSE(waiter.admitted);
  EXPECT_EQ(gate.waiting(), 1);
  EXPECT_EQ(gate.active(), 1);
  holder.fail_in_block = true;
  finish(holder);
  EXPECT_EQ(holder.error, "block failed");
  EXPECT_TRUE(next.admitted);
  EXPECT_EQ(gate.active(), 1);
  // Cancelling inside the block releases too.
  Task& last = hold(gate, "l");
  cancel(next);
  EXPECT_TRUE(last.admitted);
}

TEST_F(Loop, GateNewcomerBargesAWokenWaiter) {
  auto& gate = make<CountingGate>(1);
  // An optional lets the test drop the hold at a chosen moment, from inside a coroutine or from
  // the test body.
  std::optional<CountingGate::Hold> kept;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { kept.emplace(co_await gate.hold()); },
                 asio::detached);
  settle();
  Task& waiter = hold(gate, "w");
  // The holder leaves and asks again before the woken waiter has run.
  bool again = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Release and new request run in one handler with no return to the loop between them. The
    // waiter has been woken but not yet resumed, so the newcomer finds the room free and takes it;
    // the waiter is still counted as waiting.
    kept.reset();
    kept.emplace(co_await gate.hold());
    again = true;
  }, asio::detached);
  settle();
  EXPECT_TRUE(again);
  EXPECT_FALSE(waiter.admitted);
  EXPECT_EQ(gate.active(), 1);
  EXPECT_EQ(gate.waiting(), 1);
  kept.reset();
  settle();
  EXPECT_TRUE(waiter.admitted) << "the woken waiter kept its place";
}

TEST_F(Loop, GateCancelledAfterWakeHandsTheRoomOn) {
  auto& gate = make<CountingGate>(1);
  Task& holder = hold(gate, "h");
  Task& first = hold(gate, "first");
  Task& second = hold(gate, "second");
  // The timer and the signal are used directly because finish() and cancel() would each settle the
  // loop. Both events have to be pending before it runs, so that the room freed by the holder is
  // not lost with the cancelled `first` but reaches `second`.
  holder.finish->cancel();
  first.cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_FALSE(first.admitted);
  EXPECT_TRUE(second.admitted);
  EXPECT_EQ(gate.waiting(), 0);
}

// ---------------------------------------------------------------------------
// Admission through the transfer gates

TEST_F(Loop, SlotSpacingTable) {
  auto& gates = make<TransferGates>(HostPolicy({HostRule("slow.test", 1, 5.0), HostRule("fast.test", 2, 0.0)}),
                      &clock);
  const double t0 = now();
  Task& a = slot(gates, "a", "slow.test");
  EXPECT_TRUE(a.admitted) << "the first file of a bucket is not spaced";
  // Upper case and a port still lead to the bucket of slow.test, so b queues behind a. Counted
  // from t0, a ends at 2 s, b starts at 5 s, and c asks at 15 s.
  Task& b = slot(gates, "b", "SLOW.test:443");
  advance(2);
  finish(a);
  EXPECT_FALSE(b.admitted) << "ended at 2 s, but 5 s must pass since the first start";
  advance(3);
  EXPECT_TRUE(b.admitted);
  EXPECT_DOUBLE_EQ(b.admitted_at - t0, 5.0);
  advance(10);
  finish(b);
  Task& c = slot(gates, "c", "slow.test");
  EXPECT_TRUE(c.admitted) << "asked 10 s after the last start, with it finished";
  Task& f1 = slot(gates, "f1", "fast.test");
  Task& f2 = slot(gates, "f2", "fast.test");
  EXPECT_TRUE(f1.admitted && f2.admitted) << "no interval: as fast as the gate allows";
  EXPECT_EQ(f1.limits, (HostLimits{"fast.test", 2, 0.0}));
}

TEST_F(Loop, SlotSecondSpacingPassHoldsTheOverallSlot) {
  auto& gates = make<TransferGates>(HostPolicy({HostRule("b.test", 2, 5.0)}), &clock);
  Task& first = slot(gates, "first", "b.test");
  Task& x = slot(gates, "x", "b.test");
  finish(first);
  Task& y = slot(gates, "y", "b.test");
  // x and y both sleep out the interval of the first start.
  advance(5);
  // Which of the two goes first is left open, so the test only demands that exactly one did. The
  // loser holds its overall slot while it sleeps until 10 s, which is why two are active.
  EXPECT_TRUE(x.admitted != y.admitted) << "one passes its second spacing, the other sleeps again";
  EXPECT_EQ(gates.snapshot().overall_active, 2);
  advance(5);
  EXPECT_TRUE(x.admitted && y.admitted);
}

TEST_F(Loop, SlotOverallGateAndCancellation) {
  auto& gates = make<TransferGates>(HostPolicy({}, 2), &clock);
  Task& a = slot(gates, "a", "a.test");
  Task& b = slot(gates, "b", "b.test");
  Task& c = slot(gates, "c", "c.test");
  EXPECT_FALSE(c.admitted);
  GateSnapshot picture = gates.snapshot();
  EXPECT_EQ(picture.overall_waiting, 1);
  EXPECT_EQ(picture.buckets[2].active, 1) << "a file queued for the overall gate is active in its bucket";
  cancel(c);
  picture = gates.snapshot();
  EXPECT_EQ(picture.overall_waiting, 0);
  EXPECT_EQ(picture.buckets[2].active, 0) << "its bucket slot was released";
  // The bucket a.test still has room, so d waits only for the overall gate, and the failing b is
  // what lets it in.
  Task& d = slot(gates, "d", "a.test");
  b.fail_in_block = true;
  finish(b);
  EXPECT_EQ(b.error, "block failed");
  EXPECT_TRUE(d.admitted);
  finish(a);
  finish(d);
  picture = gates.snapshot();
  EXPECT_EQ(picture.overall_active, 0);
  for (const auto& bucket : picture.buckets) EXPECT_EQ(bucket.active, 0) << bucket.bucket;
}

TEST_F(Loop, PauseTable) {
  auto& gates = make<TransferGates>(HostPolicy({HostRule("*.files.test", 4)}), &clock);
  Task& a = slot(gates, "a", "img1.files.test");
  double held = 0;
  run([&]() -> asio::awaitable<void> { held = co_await gates.back_off("img2.files.test", 30); });
  EXPECT_EQ(held, 30.0);
  EXPECT_EQ(gates.limits_for("img1.files.test").connections, 1);
  EXPECT_EQ(gates.snapshot().buckets[0].limit, 1) << "the existing gate dropped to one";
  finish(a);
  Task& b = slot(gates, "b", "img1.files.test");
  Task& c = slot(gates, "c", "img2.files.test");
  advance(10);
  // At 10 s the pause still runs until 30 s, and a new 10 s would end at 20 s, so the later end
  // stands and 20 s are left. The next call asks for 40 s and moves the end to 50 s: b wakes at 30
  // s, finds 20 s more to sleep, and enters at 50 s.
  run([&]() -> asio::awaitable<void> { held = co_await gates.back_off("img1.files.test", 10); });
  EXPECT_DOUBLE_EQ(held, 20.0) << "a refusal never shortens a pause";
  run([&]() -> asio::awaitable<void> { held = co_await gates.back_off("img1.files.test", 40); });
  advance(20);
  EXPECT_FALSE(b.admitted) << "woke into a moved deadline and slept again";
  advance(20);
  EXPECT_TRUE(b.admitted);
  EXPECT_EQ(b.limits.connections, 1) << "the limits handed over are those of entry";
  EXPECT_TRUE(c.admitted) << "both sleepers wake; one removes the record";
  EXPECT_EQ(gates.pause_left("*.files.test"), 0.0);
  EXPECT_EQ(gates.snapshot().buckets[0].limit, 4) << "connections given back";
}

TEST_F(Loop, PauseEdgesTable) {
  auto& gates = make<TransferGates>(std::nullopt, &clock);
  Task& a = slot(gates, "a", "x.test");
  double held = -1;
  // A negative delay counts as zero, yet the call still lowers the existing gate to one
  // connection. `held` starts at -1 so that the zero is known to come from the call.
  run([&]() -> asio::awaitable<void> { held = co_await gates.back_off("x.test", -5); });
  EXPECT_EQ(held, 0.0);
  EXPECT_EQ(gates.snapshot().buckets[0].limit, 1);
  run([&]() -> asio::awaitable<void> { co_await gates.back_off("nogate.test", 30); });
  EXPECT_EQ(gates.snapshot().buckets.size(), 1u) << "no gate is made for a pause alone";
  EXPECT_EQ(gates.limits_for("nogate.test").connections, 1);
  advance(31);
  EXPECT_EQ(gates.pause_left("nogate.test"), 0.0);
  EXPECT_EQ(gates.limits_for("nogate.test").connections, 6) << "a lapsed pause lowers nothing";
  Task& b = slot(gates, "b", "nogate.test");
  EXPECT_TRUE(b.admitted) << "the lapsed record is removed without a sleep";
  // A server cannot hold a bucket for ever, nor for "nan" seconds.
  run([&]() -> asio::awaitable<void> { held = co_await gates.back_off("y.test", INFINITY); });
  EXPECT_EQ(held, MAX_SERVER_DELAY);
  EXPECT_THROW(run([&]() -> asio::awaitable<void> { co_await gates.back_off("y.test", NAN); }),
               std::invalid_argument);
  finish(a);
  finish(b);
}

TEST_F(Loop, PauseWhileQueuedForOverallIsSleptHoldingIt) {
  auto& gates = make<TransferGates>(HostPolicy({}, 1), &clock);
  Task& other = slot(gates, "other", "o.test");
  Task& p = slot(gates, "p", "p.test");
  run([&]() -> asio::awaitable<void> { co_await gates.back_off("p.test", 10); });
  // p already has its bucket place and is queued for the overall gate when the pause arrives. With
  // `other` gone, the one active overall slot can only be p's.
  finish(other);
  EXPECT_FALSE(p.admitted);
  EXPECT_EQ(gates.snapshot().overall_active, 1) << "the overall slot is taken while the pause is slept";
  advance(10);
  EXPECT_TRUE(p.admitted);
}

TEST_F(Loop, TightenTable) {
  auto& gates = make<TransferGates>(HostPolicy({HostRule("four.test", 4, 2.0)}), &clock);
  HostLimits limits;
  // Only stricter values are taken: 10 connections against 4 and 0.5 s against 2 s are both
  // looser, so the rule's limits come back unchanged.
  run([&]() -> asio::awaitable<void> { limits = co_await gates.tighten("four.test", 10, 0.5); });
  EXPECT_EQ(limits, (HostLimits{"four.test", 4, 2.0}));
  // Tightening without values fixes the host at its present limits. That is why the later retune
  // to 9 connections moves other.test but leaves plain.test at 6.
  run([&]() -> asio::awaitable<void> { limits = co_await gates.tighten("plain.test"); });
  EXPECT_EQ(limits, (HostLimits{"plain.test", 6, 0.0}));
  EXPECT_EQ(refusal_of([&] {
              run([&]() -> asio::awaitable<void> { co_await gates.tighten("four.test", 0); });
            }),
            "four.test: cannot tighten below one connection");
  Task& a = slot(gates, "a", "four.test");
  run([&]() -> asio::awaitable<void> { co_await gates.tighten("four.test", 2); });
  EXPECT_EQ(gates.snapshot().buckets[0].limit, 2);
  run([&]() -> asio::awaitable<void> { co_await gates.retune(10, 9); });
  EXPECT_EQ(gates.limits_for("plain.test").connections, 6) << "a retune never lifts a tightening";
  EXPECT_EQ(gates.limits_for("other.test").connections, 9);
  finish(a);
}

TEST_F(Loop, PauseGivesBackTheOwningRulesConnections) {
  // A rule naming its own bucket, and a tightened mask bucket.
  auto& gates = make<TransferGates>(HostPolicy({HostRule("*.cdn.test", 1, 0.0, "shared"), HostRule("*.m.test", 3)}),
                      &clock);
  Task& a = slot(gates, "a", "x.cdn.test");
  Task& m = slot(gates, "m", "x.m.test");
  run([&]() -> asio::awaitable<void> { co_await gates.tighten("x.m.test", 2); });
  run([&]() -> asio::awaitable<void> { co_await gates.back_off("x.cdn.test", 5); });
  run([&]() -> asio::awaitable<void> { co_await gates.back_off("x.m.test", 5); });
  finish(a);
  finish(m);
  advance(5);
  // New tasks ask after both pauses have lapsed, so the limits below are those in force after a
  // fresh admission. The name "shared" matches neither mask; its count must come from the rule
  // that names it.
  Task& b = slot(gates, "b", "y.cdn.test");
  Task& n = slot(gates, "n", "y.m.test");
  const GateSnapshot picture = gates.snapshot();
  EXPECT_EQ(picture.buckets[0].bucket, "*.m.test");
  EXPECT_EQ(picture.buckets[0].limit, 2) << "tightened connections back after the pause";
  EXPECT_EQ(picture.buckets[1].bucket, "shared");
  EXPECT_EQ(picture.buckets[1].limit, 1) << "the rule's one connection, not the default six";
  finish(b);
  finish(n);
}

TEST_F(Loop, DeclareTable) {
  auto& gates = make<TransferGates>(HostPolicy({HostRule("*.files.test", 3, 1.0)}, 10, 2), &clock);
  const std::vector<HostRule> declared{HostRule("*.files.test", 5, 2.0), HostRule("new.test"),
                                       HostRule("new.test"), HostRule("eight.test", 8),
                                       HostRule("eight.test")};
  // Merging keeps the stricter side of each value: 3 connections from the first policy and the 2 s
  // interval from the declaration. Repeated hosts collapse into one rule, so five declared rules
  // end as three in all.
  run([&] { return gates.declare(declared); });
  const auto policy = gates.policy();
  const auto& rules = policy->rules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0], HostRule("*.files.test", 3, 2.0));
  EXPECT_EQ(rules[1], HostRule("new.test")) << "two rules without a count keep the person's default";
  EXPECT_EQ(rules[2], HostRule("eight.test", 2)) << "never above the person's default of 2";
  // The new rule goes behind the wildcard, and the first match decides the bucket.
  const std::vector<HostRule> more{HostRule("a.files.test", 1)};
  run([&] { return gates.declare(more); });
  EXPECT_EQ(gates.limits_for("a.files.test").bucket, "*.files.test") << "an earlier wildcard still wins";
}

TEST_F(Loop, DeclareLowersMaskGatesOnly) {
  auto& gates = make<TransferGates>(HostPolicy({HostRule("*.files.test")}), &clock);
  std::vector<Task*> holders;
  for (int i = 0; i < 6; ++i) holders.push_back(&slot(gates, "h" + std::to_string(i), "a.files.test"));
  Task& plain = slot(gates, "plain", "plain.test");
  const std::vector<HostRule> narrower{HostRule("*.files.test", 2), HostRule("other.test", 1)};
  run([&] { return gates.declare(narrower); });
  GateSnapshot picture = gates.snapshot();
  EXPECT_EQ(picture.buckets[0].limit, 2);
  EXPECT_EQ(picture.buckets[0].active, 6) << "no transfer is cut";
  EXPECT_EQ(picture.buckets[1].limit, 6) << "a plain host bucket's gate is left alone";
  Task& seventh = slot(gates, "seventh", "b.files.test");
  // Four finishes bring the count from 6 to 2, which is exactly the new limit, so the seventh
  // still waits. The fifth leaves 1 and makes room.
  for (int i = 0; i < 4; ++i) finish(*holders[i]);
  EXPECT_FALSE(seventh.admitted);
  finish(*holders[4]);
  EXPECT_TRUE(seventh.admitted);
  const std::vector<HostRule> wider{HostRule("*.files.test", 9)};
  run([&] { return gates.declare(wider); });
  EXPECT_EQ(gates.snapshot().buckets[0].limit, 2) << "a declaration never raises a gate";
  finish(plain);
}

TEST_F(Loop, RetuneTable) {
  auto& gates = make<TransferGates>(std::nullopt, &clock);
  EXPECT_EQ(refusal_of([&] { run([&] { return gates.retune(0, 6); }); }),
            "overall limit must be at least 1, got 0");
  EXPECT_EQ(gates.policy()->overall(), 10);
  EXPECT_EQ(gates.snapshot().overall_limit, 10);
  std::vector<Task*> moving;
  // Each task has a host of its own, so no bucket gate fills up and only the overall limit
  // decides. After the cut to 2, three finishes leave 2 of 5 running and `next` waits; the fourth
  // lets it in.
  for (int i = 0; i < 5; ++i) moving.push_back(&slot(gates, "m" + std::to_string(i), "h" + std::to_string(i) + ".test"));
  run([&] { return gates.retune(2, 6); });
  Task& next = slot(gates, "next", "n.test");
  for (int i = 0; i < 3; ++i) finish(*moving[i]);
  EXPECT_FALSE(next.admitted);
  finish(*moving[3]);
  EXPECT_TRUE(next.admitted);
}

TEST_F(Loop, RetunedDefaultReachesAGateAtItsNextAdmission) {
  auto& gates = make<TransferGates>(std::nullopt, &clock);
  Task& a = slot(gates, "a", "h.test");
  run([&] { return gates.retune(10, 3); });
  EXPECT_EQ(gates.snapshot().buckets[0].limit, 6);
  // Retuning alone left the gate at 6; the admission of b is what brings it down to the new
  // default of 3.
  Task& b = slot(gates, "b", "h.test");
  EXPECT_EQ(gates.snapshot().buckets[0].limit, 3);
  finish(a);
  finish(b);
}

TEST_F(Loop, AnsweringTable) {
  auto& gates = make<TransferGates>(HostPolicy({HostRule("*.files.test")}), &clock);
  EXPECT_FALSE(gates.answering("img1.files.test"));
  gates.answered("img1.files.test");
  advance(59.9);
  EXPECT_TRUE(gates.answering("img2.files.test")) << "one bucket, one answer record";
  // Lands on 60 s, where the answer no longer counts: the period excludes its end.
  advance(0.1);
  EXPECT_FALSE(gates.answering("img2.files.test"));
}

TEST_F(Loop, RestTable) {
  auto& gates = make<TransferGates>(std::nullopt, &clock);
  {
    auto outer = gates.resting("r.test", 30);
    {
      // Two rests overlap on one bucket and the longer one counts: 5 s in, the outer has 25 s left
      // and the inner 5 s. Ending the inner one removes only its own share.
      auto inner = gates.resting("R.test:80", 10);
      advance(5);
      EXPECT_DOUBLE_EQ(gates.rest_left("r.test"), 25.0);
    }
    EXPECT_DOUBLE_EQ(gates.rest_left("r.test"), 25.0);
    advance(40);
    EXPECT_EQ(gates.rest_left("r.test"), 0.0);
    EXPECT_EQ(gates.snapshot().buckets.size(), 1u) << "the record stays until the block ends";
  }
  EXPECT_EQ(gates.rest_left("r.test"), 0.0);
  EXPECT_TRUE(gates.snapshot().buckets.empty());
  EXPECT_THROW(
      {
        auto rest = gates.resting("r.test", 5);
        throw std::runtime_error("block failed");
      },
      std::runtime_error);
  EXPECT_TRUE(gates.snapshot().buckets.empty());
  // From a thread with no event loop at all.
  std::thread([&] {
    auto rest = gates.resting("t.test", 12);
    EXPECT_DOUBLE_EQ(gates.rest_left("t.test"), 12.0);
  }).join();
  EXPECT_EQ(gates.rest_left("t.test"), 0.0);
}

// ---------------------------------------------------------------------------
// Snapshot and waiting rows

TEST_F(Loop, SnapshotAndRows) {
  auto& gates = make<TransferGates>(HostPolicy({}, 1), &clock);
  EXPECT_EQ(waits_from(gates.snapshot()), Json::array());
  Task& a = slot(gates, "a", "b.example");
  slot(gates, "b", "b.example");
  slot(gates, "c", "c.example");
  // No task has used this host, so its row comes from the pause and the rest alone. Buckets are
  // listed by name, which puts it first although b.example and c.example came earlier.
  run([&]() -> asio::awaitable<void> { co_await gates.back_off("a.example", 30); });
  auto rest = gates.resting("a.example", 45);
  auto only_rest = gates.resting("r.example", 3);
  const GateSnapshot picture = gates.snapshot();
  ASSERT_EQ(picture.buckets.size(), 4u);
  EXPECT_EQ(picture.buckets[0], (BucketState{"a.example", 1, 0, 0, 45.0})) << "rest outlasts pause";
  EXPECT_EQ(picture.buckets[1], (BucketState{"b.example", 1, 1, 1, 0.0}));
  EXPECT_EQ(picture.buckets[2], (BucketState{"c.example", 1, 1, 0, 0.0})) << "queued for the channel";
  EXPECT_EQ(picture.buckets[3], (BucketState{"r.example", 1, 0, 0, 3.0}));
  // A host row appears for a queue or a pause in that bucket. c.example has neither, so it is left
  // out; its task shows up as the one waiting in the channel row.
  EXPECT_EQ(waits_from(picture), Json::parse(R"([
    {"scope":"host","bucket":"a.example","limit":1,"active":0,"waiting":0,"paused_for":45},
    {"scope":"host","bucket":"b.example","limit":1,"active":1,"waiting":1,"paused_for":null},
    {"scope":"host","bucket":"r.example","limit":1,"active":0,"waiting":0,"paused_for":3},
    {"scope":"channel","bucket":null,"limit":1,"active":1,"waiting":1,"paused_for":null}])"));
  EXPECT_EQ(gates.snapshot(), picture) << "a snapshot changes nothing";
  finish(a);
}

TEST(WaitingRows, RoundingTable) {
  struct Case {
    double paused_for;
    int waiting;
    Json paused;
  } cases[] = {
      {0.3, 0, 0}, {0.5, 0, 0},  {1.5, 0, 2},        {2.5, 0, 2},
      {3.5, 0, 4}, {12.7, 0, 13}, {0.0, 1, nullptr},
  };
  for (const auto& c : cases) {
    GateSnapshot picture{1, 0, 0, {BucketState{"x", 1, 1, c.waiting, c.paused_for}}};
    const Json rows = waits_from(picture);
    ASSERT_EQ(rows.size(), 1u) << c.paused_for;
    EXPECT_EQ(rows[0]["paused_for"], c.paused) << c.paused_for;
  }
  // A full gate with nobody queued is not a wait, so no row is made.
  EXPECT_EQ(waits_from(GateSnapshot{1, 1, 0, {BucketState{"x", 1, 1, 0, 0.0}}}), Json::array());
}

TEST(WaitingRows, SnapshotFromAnotherThreadWhileTheLoopAdmits) {
  asio::io_context io;
  VirtualClock clock;
  TransferGates gates(HostPolicy({}, 4), &clock);
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    while (!stop) {
      const auto rows = waits_from(gates.snapshot());
      (void)rows;
      // Uses a host that the loop is admitting as well (i % 50 == 3), so both threads touch the
      // same bucket.
      auto rest = gates.resting("h3.test", 1);
    }
  });
  int admitted = 0;
  for (int i = 0; i < 2000; ++i) {
    // `i` is copied because the coroutines first run in io.run(), after the loop has ended.
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto slot = co_await gates.slot("h" + std::to_string(i % 50) + ".test");
      ++admitted;
    }, asio::detached);
  }
  // Returns once all the coroutines have ended. `admitted` is changed only on this thread and
  // needs no lock; the reader is stopped and joined before the gates go out of scope.
  io.run();
  stop = true;
  reader.join();
  EXPECT_EQ(admitted, 2000);
}

// One run on a real clock, compressed: spacing and a pause still order the
// starts, without a test that waits real seconds.
TEST(GatesSmoke, ScaledRealClock) {
  const ks_sdk::ScaledClock clock(0.002);
  asio::io_context io;
  TransferGates gates(HostPolicy({HostRule("s.test", 1, 5.0)}), &clock);
  std::vector<double> starts;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await gates.back_off("s.test", 3);
    for (int i = 0; i < 3; ++i) {
      // The slot is released at the end of each pass. With one connection allowed, keeping it
      // would make the next request wait for itself.
      auto slot = co_await gates.slot("s.test");
      starts.push_back(clock.monotonic());
    }
  }, asio::detached);
  io.run();
  ASSERT_EQ(starts.size(), 3u);
  // The gate spaces its admissions; each stamp here comes when the coroutine
  // resumes after one, which on a busy machine can lag it by a millisecond or
  // two of real time, a second of this clock's.
  const double resumption = 1.0;
  // If the first admission at 3 s is stamped at 3.6 and the second at 8 s is stamped on time, the
  // gap reads 4.4, which the bound of 4 allows. There is no upper bound, since a slow machine may
  // stretch a gap.
  EXPECT_GE(starts[1] - starts[0], 5.0 - resumption);
  EXPECT_GE(starts[2] - starts[1], 5.0 - resumption);
}

}  // namespace
