// The interface's live channel as one connection's body sees it: frames in
// order, the snapshot after the join, pings in silence, the end of a reader
// that fell behind, and the leave that every ending makes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ks_core/api/routes/conventions.hpp"
#include "ks_core/api/routes/projects/project_routes.hpp"
#include "ks_core/events.hpp"
#include "log_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace ks_core::api;
using ks_core::events::Broadcaster;
using ks_core::events::Event;
using ks_sdk::Json;

// Pulls `count` parts of the body (fewer when it ends), running `between`
// on the loop after each part.
std::vector<std::optional<std::string>> pull(asio::io_context& loop, StreamBody& body, int count,
                                             const std::function<void(int)>& between = {}) {
  std::vector<std::optional<std::string>> parts;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
          parts.push_back(co_await body.next());
          if (!parts.back()) co_return;
          if (between) between(i);
        }
      },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  loop.run();
  loop.restart();
  return parts;
}

StreamBody body_of(Response response) { return std::get<StreamBody>(std::move(response.body)); }

TEST(EventChannel, OpenThenSnapshotAfterTheJoinThenLiveEventsAndPings) {
  asio::io_context loop;
  auto hub = std::make_shared<Broadcaster>();
  int state = 0;
  hub->provide([&] { return std::vector<Event>{Event("queue.changed", Json{{"n", state}})}; });
  // Published inside the join: reaches the client after the snapshot.
  hub->on_join([&] {
    state = 1;
    hub->publish("project.changed", Json{{"project_id", "a"}, {"what", "created"}});
  });

  Response response = event_stream(hub, nullptr, "uk", 0.02);
  EXPECT_EQ(response.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(response.header("cache-control"), "no-cache");
  EXPECT_EQ(response.header("x-accel-buffering"), "no");
  EXPECT_EQ(hub->listening(), 0u);  // nothing joined before the first pull

  StreamBody body = body_of(std::move(response));
  const auto parts = pull(loop, body, 5, [&](int i) {
    if (i == 3) hub->publish("queue.changed", Json{{"n", "ü"}});
  });
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(*parts[0], ": open\n\n");
  EXPECT_EQ(*parts[1], "event: queue.changed\ndata: {\"n\": 1}\n\n");
  EXPECT_EQ(*parts[2], "event: project.changed\ndata: {\"project_id\": \"a\", \"what\": \"created\"}\n\n");
  EXPECT_EQ(*parts[3], ": ping\n\n");
  EXPECT_EQ(*parts[4], "event: queue.changed\ndata: {\"n\": \"ü\"}\n\n");
  EXPECT_EQ(hub->listening(), 1u);
  body = StreamBody();  // the client went away
  EXPECT_EQ(hub->listening(), 0u);
}

TEST(EventChannel, AnEmptySnapshotGoesStraightToTheLiveEvents) {
  asio::io_context loop;
  auto hub = std::make_shared<Broadcaster>();
  StreamBody body = body_of(event_stream(hub, nullptr, "en", 0.02));
  const auto parts = pull(loop, body, 3);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(*parts[0], ": open\n\n");
  EXPECT_EQ(*parts[1], ": ping\n\n");
  EXPECT_EQ(*parts[2], ": ping\n\n");
}

TEST(EventChannel, AReaderThatFellBehindIsClosedOnceAndANewOneStartsAfresh) {
  asio::io_context loop;
  auto hub = std::make_shared<Broadcaster>();
  int runs = 0;
  hub->provide([&] { return std::vector<Event>{Event("queue.changed", Json{{"runs", runs}})}; });
  ks_test::LogCapture log(ROUTES_LOGGER);

  StreamBody slow = body_of(event_stream(hub, nullptr, "en", 60.0));
  ASSERT_EQ(pull(loop, slow, 2).size(), 2u);  // open and snapshot
  for (int i = 0; i < ks_core::events::QUEUE_DEPTH + 1; ++i) hub->publish("run.progress", Json{{"i", i}});
  runs = 7;
  const auto parts = pull(loop, slow, 3);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_FALSE(parts[0].has_value());  // not one of the queued events is sent
  EXPECT_EQ(log.count("closing an events stream that fell behind"), 1u);
  EXPECT_EQ(hub->listening(), 0u);  // left at the end, before the body goes

  StreamBody fresh = body_of(event_stream(hub, nullptr, "en", 60.0));
  const auto again = pull(loop, fresh, 2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(*again[1], "event: queue.changed\ndata: {\"runs\": 7}\n\n");
  EXPECT_EQ(hub->listening(), 1u);
  slow = StreamBody();
  EXPECT_EQ(hub->listening(), 1u);
}

TEST(EventChannel, EveryEndingLeaves) {
  asio::io_context loop;
  auto hub = std::make_shared<Broadcaster>();
  {
    // Gone before the first frame: never joined, nothing to leave.
    StreamBody unread = body_of(event_stream(hub, nullptr, "en", 60.0));
  }
  EXPECT_EQ(hub->listening(), 0u);
  // Gone while waiting: the wait is cancelled, then the body let go.
  StreamBody waiting = body_of(event_stream(hub, nullptr, "en", 60.0));
  asio::cancellation_signal stop;
  std::vector<std::string> parts;
  bool ended = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto part = co_await waiting.next();
          if (!part) co_return;
          parts.push_back(*part);
        }
      },
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  asio::steady_timer later(loop, std::chrono::milliseconds(20));
  later.async_wait([&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
  hub->provide([] { return std::vector<Event>{Event("queue.changed", Json::object())}; });
  loop.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(parts.size(), 2u);
  EXPECT_EQ(hub->listening(), 1u);
  waiting = StreamBody();
  EXPECT_EQ(hub->listening(), 0u);
}

}  // namespace
