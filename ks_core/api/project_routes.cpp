#include "ks_core/api/project_routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <utility>

#include "ks_core/api/conventions.hpp"
#include "ks_core/api/frames.hpp"
#include "ks_core/api/run_shape.hpp"
#include "ks_core/api/services.hpp"
#include "ks_core/events.hpp"
#include "ks_core/logs.hpp"
#include "ks_sdk/clock.hpp"

namespace ks_core::api {
namespace {

namespace asio = boost::asio;
using table::Call;
using table::HttpError;
using table::Reply;

constexpr std::string_view OPEN_FRAME = ": open\n\n";
constexpr std::string_view PING_FRAME = ": ping\n\n";

// One connection's side of the channel. It joins on the first pull and
// leaves when the body lets it go, so a client gone before the first frame,
// an overflow, an error and the server's stop all end the same way.
class EventChannel {
 public:
  EventChannel(std::shared_ptr<events::Broadcaster> events, std::shared_ptr<plugins::PluginRegistry> plugins,
               std::string locale, double ping_seconds)
      : events_(std::move(events)), plugins_(std::move(plugins)), locale_(std::move(locale)),
        ping_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(ping_seconds))) {}
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;
  ~EventChannel() {
    if (listener_) events_->leave(listener_);
  }

  asio::awaitable<std::optional<std::string>> next() {
    using namespace asio::experimental::awaitable_operators;
    if (!listener_) {
      listener_ = events_->join(locale_);
      co_return std::string(OPEN_FRAME);
    }
    if (!snapshot_sent_) {
      // Taken only now, after the join and the open frame: what is published
      // meanwhile is queued and follows the snapshot, never lost before it.
      snapshot_sent_ = true;
      std::string frames;
      for (const auto& event : events_->snapshot()) frames += frame(event);
      if (!frames.empty()) co_return frames;
    }
    if (ended_) co_return std::nullopt;
    asio::steady_timer silence(co_await asio::this_coro::executor, ping_);
    auto raced = co_await (listener_->next() || silence.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) {
      // A cancelled wait is the end of the stream, not a silence.
      if (auto [ec] = std::get<1>(raced); ec) throw boost::system::system_error(ec);
      co_return std::string(PING_FRAME);
    }
    auto& taken = std::get<0>(raced);
    if (!taken || listener_->overflowed()) {
      logs::logger(ROUTES_LOGGER)->info("closing an events stream that fell behind");
      ended_ = true;
      events_->leave(listener_);
      co_return std::nullopt;
    }
    co_return frame(*taken);
  }

 private:
  std::string frame(const events::Event& event) {
    ks_sdk::Json scratch;
    return sse(event.name(), plugins_ ? localised(*plugins_, event.name(), event.payload(), locale_, scratch)
                                      : event.payload());
  }

  std::shared_ptr<events::Broadcaster> events_;
  std::shared_ptr<plugins::PluginRegistry> plugins_;
  std::string locale_;
  std::chrono::steady_clock::duration ping_;
  std::shared_ptr<events::Listener> listener_;
  bool snapshot_sent_ = false;
  bool ended_ = false;
};

}  // namespace

Response event_stream(std::shared_ptr<events::Broadcaster> events, std::shared_ptr<plugins::PluginRegistry> plugins,
                      std::string locale, std::optional<double> ping_seconds) {
  if (!events) throw std::logic_error("the event broadcaster is not built");
  auto channel = std::make_shared<EventChannel>(std::move(events), std::move(plugins), std::move(locale),
                                                ping_seconds.value_or(EVENTS_PING_SECONDS * ks_sdk::clock_scale()));
  Response response;
  response.set("Content-Type", "text/event-stream");
  response.set("cache-control", "no-cache");
  response.set("x-accel-buffering", "no");
  // Only the body holds the channel: when its last copy goes, the channel's
  // destructor leaves.
  response.body = StreamBody([channel] { return channel->next(); });
  return response;
}

void add_project_routes(table::Handlers& handlers, ServicesOf services) {
  handlers["stream_events"] = [services](Call& call) -> asio::awaitable<Reply> {
    CoreServices& core = services();
    co_return event_stream(core.events, core.plugins, call.text("locale"));
  };
}

}  // namespace ks_core::api
