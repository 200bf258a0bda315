#pragma once
// The core's end of the interface's live channel: one bounded queue per
// connected client, every published event handed to all of them without
// waiting, and a snapshot of the current state for a client that joins.
// Everything runs on the core's one event-loop thread; nothing here locks.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ks_sdk/json.hpp"

namespace ks_core::events {

inline constexpr int QUEUE_DEPTH = 256;

inline constexpr std::string_view RUN_BEGAN = "run.started";
inline constexpr std::string_view RUN_PROGRESS = "run.progress";
inline constexpr std::string_view RUN_ENDED = "run.finished";
inline constexpr std::string_view ITEMS_ARRIVED = "items.arrived";
inline constexpr std::string_view ITEMS_MEASURED = "items.measured";
inline constexpr std::string_view ITEMS_GONE = "items.gone";
inline constexpr std::string_view ITEMS_RENAMED = "items.renamed";
inline constexpr std::string_view ITEMS_MARKED = "items.marked";
inline constexpr std::string_view PROJECT_CHANGED = "project.changed";
inline constexpr std::string_view QUEUE_CHANGED = "queue.changed";
inline constexpr std::string_view QUEUE_OFFERED = "queue.offered";
inline constexpr std::string_view UPDATES_CHANGED = "updates.changed";
inline constexpr std::string_view AGENT_ACTIVITY = "agent.activity";
inline constexpr std::string_view AGENT_STATE = "agent.state";
inline constexpr std::string_view BOOKMARKS_CHANGED = "bookmarks.changed";
inline constexpr std::string_view CATALOG_CHANGED = "catalog.changed";

using Payload = std::shared_ptr<const ks_sdk::Json>;

// A name and a payload shared by every queue it lands in; copying an Event
// copies one reference. A payload must not change once published.
class Event {
 public:
  Event(std::string_view name, Payload payload);
  Event(std::string_view name, ks_sdk::Json payload);

  const std::string& name() const { return body_->name; }
  const ks_sdk::Json& payload() const { return *body_->payload; }
  const Payload& shared_payload() const { return body_->payload; }

 private:
  struct Body {
    std::string name;
    Payload payload;
  };
  std::shared_ptr<const Body> body_;
};

using SnapshotProvider = std::function<std::vector<Event>()>;
using JoinWatcher = std::function<void()>;

// One connected client. Made only by Broadcaster::join.
class Listener {
 public:
  Listener(std::string locale, int depth);

  const std::string& locale() const { return locale_; }
  // True once a publish found the queue full: the client missed an event and
  // must reconnect for a fresh snapshot. Never set back.
  bool overflowed() const { return overflowed_; }
  std::size_t size() const { return queue_.size(); }

  // Takes the oldest waiting event, if any, without waiting.
  std::optional<Event> try_pop();

  // Waits on the loop for the next event; nothing (the listener is closed)
  // once it has overflowed. A wait that is cancelled takes nothing out of
  // the queue and ends with boost::asio::error::operation_aborted.
  boost::asio::awaitable<std::optional<Event>> next();

 private:
  friend class Broadcaster;
  void push(const Event& event);
  void wake();

  std::deque<Event> queue_;
  std::string locale_;
  int depth_;
  bool overflowed_ = false;
  boost::asio::steady_timer* waiter_ = nullptr;
};

class Broadcaster {
 public:
  // A depth of zero or less gives unbounded queues that never overflow.
  explicit Broadcaster(std::optional<int> depth = std::nullopt);

  // Registers a new listener, then calls every join watcher in order.
  std::shared_ptr<Listener> join(std::string_view locale = "en");
  void on_join(JoinWatcher callback);
  // No effect for a listener that is not registered.
  void leave(const std::shared_ptr<Listener>& listener);
  std::size_t listening() const { return listeners_.size(); }

  // Never waits and never fails: a full queue only marks its listener.
  void publish(std::string_view event, ks_sdk::Json payload);
  void publish(std::string_view event, Payload payload);
  void publish(const Event& event);

  void provide(SnapshotProvider provider);
  // Providers' events in registration order; a failing provider is skipped.
  std::vector<Event> snapshot();

 private:
  std::unordered_set<std::shared_ptr<Listener>> listeners_;
  std::vector<SnapshotProvider> providers_;
  std::vector<JoinWatcher> on_join_;
  int depth_;
};

}  // namespace ks_core::events
