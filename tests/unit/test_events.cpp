/*
 * Exercises the Broadcaster in memory: publishing puts an event into the queue of each joined
 * Listener, which is emptied by awaiting next() on an io_context or by try_pop() without a loop.
 * The order a client depends on is join first and snapshot second, so that nothing published in
 * between is lost. A full queue marks its listener overflowed for good, and the way back is to
 * leave and join anew. Callbacks that throw must not disturb the others.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ks_core/events.hpp"

namespace asio = boost::asio;
using namespace ks_core::events;
using ks_sdk::Json;

namespace {

// Pops without a loop until the queue is empty, so it also shows that nothing else was waiting.
// Each payload must carry an integer "n".
std::vector<int> drain(Listener& listener) {
  std::vector<int> out;
  while (auto event = listener.try_pop()) out.push_back(event->payload()["n"].get<int>());
  return out;
}

}  // namespace

TEST(Broadcaster, ListenerJoinedBeforeSnapshotSeesEveryLaterEventOnceInOrder) {
  asio::io_context loop;
  Broadcaster hub;
  int state = 0;
  hub.provide([&] { return std::vector<Event>{Event(QUEUE_CHANGED, Json{{"n", state}})}; });
  hub.publish(RUN_PROGRESS, Json{{"n", -1}});  // nobody listens: dropped, no failure
  auto listener = hub.join("uk");
  EXPECT_EQ(listener->locale(), "uk");
  hub.publish(RUN_PROGRESS, Json{{"n", 1}});  // between join and snapshot
  // Changed after the join but before the snapshot: providers are asked when snapshot() is called,
  // not when a listener joins.
  state = 1;
  auto snapshot = hub.snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].name(), "queue.changed");

  std::vector<int> seen;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        // The first event is already queued and the other three arrive while the reader waits, so
        // next() is tried both with and without something to pop.
        while (seen.size() < 4) {
          auto event = co_await listener->next();
          if (!event) co_return;
          seen.push_back(event->payload()["n"].get<int>());
        }
      },
      asio::detached);
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        for (int n = 2; n <= 4; ++n) {
          asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
          co_await pause.async_wait(asio::use_awaitable);
          hub.publish(RUN_PROGRESS, Json{{"n", n}});
        }
      },
      asio::detached);
  loop.run();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(listener->overflowed());
}

TEST(Broadcaster, FullQueueClosesOnlyThatListenerAndPublishNeverBlocks) {
  Broadcaster hub;
  auto slow = hub.join();
  auto quick = hub.join();
  // One more than the queue holds: the last publish finds `slow` full, while `quick` is emptied
  // each round and holds one event at most.
  for (int n = 1; n <= QUEUE_DEPTH + 1; ++n) {
    hub.publish(ITEMS_ARRIVED, Json{{"n", n}});
    quick->try_pop();
  }
  EXPECT_TRUE(slow->overflowed());
  EXPECT_FALSE(quick->overflowed());
  EXPECT_EQ(slow->size(), static_cast<std::size_t>(QUEUE_DEPTH));
  // A closed listener's wait ends at once with nothing.
  asio::io_context loop;
  bool ended = false;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { ended = !(co_await slow->next()); }, asio::detached);
  loop.run();
  EXPECT_TRUE(ended);
  // Room made: the next event is queued again, the flag stays.
  slow->try_pop();
  hub.publish(ITEMS_ARRIVED, Json{{"n", 999}});
  // One popped and one queued leaves the size at QUEUE_DEPTH. Since the overflow already lost an
  // event, room in the queue does not clear the flag.
  EXPECT_EQ(slow->size(), static_cast<std::size_t>(QUEUE_DEPTH));
  EXPECT_TRUE(slow->overflowed());
  // The client comes back: a fresh listener with an empty queue and a fresh snapshot.
  hub.leave(slow);
  auto fresh = hub.join();
  EXPECT_FALSE(fresh->overflowed());
  EXPECT_EQ(fresh->size(), 0u);
  EXPECT_EQ(hub.listening(), 2u);
}

TEST(Broadcaster, DepthsAndSharedPayload) {
  Broadcaster one(1);
  auto a = one.join();
  one.publish(RUN_BEGAN, Json{{"n", 1}});
  one.publish(RUN_BEGAN, Json{{"n", 2}});
  EXPECT_TRUE(a->overflowed());
  // With a depth of 1 the second event is the one dropped; what was already queued is kept.
  EXPECT_EQ(drain(*a), (std::vector<int>{1}));

  // A depth of 0 means no limit, so 1000 events fit without an overflow.
  Broadcaster unbounded(0);
  auto b = unbounded.join();
  auto c = unbounded.join();
  auto payload = std::make_shared<const Json>(Json{{"n", 7}});
  for (int i = 0; i < 1000; ++i) unbounded.publish(RUN_PROGRESS, payload);
  EXPECT_FALSE(b->overflowed());
  EXPECT_EQ(b->size(), 1000u);
  // Compares addresses: both listeners hold the very payload that was published, not copies of it.
  EXPECT_EQ(b->try_pop()->shared_payload().get(), payload.get());
  EXPECT_EQ(c->try_pop()->shared_payload().get(), payload.get());
}

TEST(Broadcaster, FailingWatchersAndProvidersAreSkipped) {
  Broadcaster hub;
  int calls = 0;
  auto watcher = [&] { ++calls; };
  hub.on_join(watcher);
  hub.on_join([] { throw std::runtime_error("boom"); });
  hub.on_join(watcher);
  // The listener is already in the hub when the watchers run, so an event published from one
  // reaches it. The count of 2 shows that the watcher after the throwing one still ran.
  hub.on_join([&] { hub.publish(AGENT_STATE, Json{{"n", 5}}); });
  auto listener = hub.join();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(hub.listening(), 1u);
  EXPECT_EQ(drain(*listener), (std::vector<int>{5}));

  EXPECT_TRUE(hub.snapshot().empty());
  hub.provide([] { return std::vector<Event>{Event(RUN_BEGAN, Json{{"n", 1}})}; });
  hub.provide([]() -> std::vector<Event> { throw std::runtime_error("down"); });
  hub.provide([] { return std::vector<Event>{Event(AGENT_STATE, Json{{"n", 3}})}; });
  auto snapshot = hub.snapshot();
  // The provider that throws is left out, and the other two keep the order they were registered
  // in.
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0].name(), "run.started");
  EXPECT_EQ(snapshot[1].name(), "agent.state");

  hub.leave(listener);
  // Leaving twice, or with a listener that did not join, changes nothing.
  hub.leave(listener);
  hub.leave(std::make_shared<Listener>("en", 4));
  EXPECT_EQ(hub.listening(), 0u);
}

TEST(Broadcaster, AbandonedWaitTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context loop;
  Broadcaster hub;
  auto listener = hub.join();
  bool timed_out = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        // The operator cancels whichever side loses; index 1 means the timer won. The abandoned
        // next() must not hold on to a claim, or the event published afterwards would be lost to
        // it.
        auto result = co_await (listener->next() || limit.async_wait(asio::use_awaitable));
        timed_out = result.index() == 1;
      },
      asio::detached);
  loop.run();
  EXPECT_TRUE(timed_out);
  hub.publish(RUN_ENDED, Json{{"n", 1}});
  EXPECT_EQ(drain(*listener), (std::vector<int>{1}));
}
