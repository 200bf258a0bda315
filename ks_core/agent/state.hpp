#pragma once
// What the core knows of the AI agent that calls it: the person's stop switch
// (kept across restarts), whether any MCP client ever connected, who called
// last and when, and, in memory only, whether it is working now. Changes are
// announced on the event channel on their edges only, so a busy agent is two
// events per stretch of work, not a stream.

#include "ks_core/events.hpp"
#include "ks_core/isotime.hpp"
#include "ks_core/storage/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include "ks_sdk/json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks_core::storage {
class ConnectionAside;
}

namespace ks_core::agent {

using ks_sdk::Json;

// Seconds after its last tool call during which the agent counts as working.
inline constexpr double ACTIVE_FOR = 60.0;
// Code points kept of a caller's name.
inline constexpr std::size_t CLIENT_LIMIT = 200;

// Arms a one-shot timer of `seconds` that runs `callback` on the loop, and
// answers what cancels it (or nothing, when there is nothing to cancel).
using Later = std::function<std::function<void()>(double seconds, std::function<void()> callback)>;

struct StateClocks {
  std::function<double()> monotonic;           // none: the product's monotonic clock
  std::function<isotime::UtcTime()> now;       // none: the system clock, UTC
  Later later;                                 // none: a timer on the loop, if one was given
};

class AgentState {
 public:
  // `loop`: where the default timer runs; without it and without `later`,
  // no falling edge is announced (the window still closes by the clock).
  AgentState(storage::Connection& connection, events::Broadcaster& events,
             std::optional<boost::asio::any_io_executor> loop = std::nullopt, StateClocks clocks = {});
  ~AgentState();
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  // Read from the database at every call: a stop binds the very next call.
  bool stopped();
  bool connected();
  bool active() const;

  // From now on every change is written on `lane` (which outlives this
  // object) and announced on `loop` once committed: the loop never waits on
  // core.db's lock for one.
  void write_on(storage::ConnectionAside* lane, boost::asio::any_io_executor loop);

  void stop();
  void resume();
  // The switch written and announced before the answer: a stop binds the
  // very next call.
  boost::asio::awaitable<void> switched(bool stopped);
  // An MCP client greeted.
  void note_hello();
  // The agent called a tool; `client` names its app (empty: unnamed).
  void note_call(std::string_view client = "");

  // {"connected", "active", "stopped", "last_client", "last_call_at"}.
  Json to_dict();
  // The one "agent.state" event a new listener starts with.
  std::vector<events::Event> snapshot();

 private:
  void announce();
  void expect_quiet(double seconds);
  void went_quiet();
  // `work` on the lane in its turn, then announce() here when asked; on this
  // object's own connection when it writes on no lane.
  void written(std::string what, std::function<void(storage::Connection&)> work, bool announced);

  storage::Connection& db_;
  storage::ConnectionAside* lane_ = nullptr;
  std::optional<boost::asio::any_io_executor> loop_;
  events::Broadcaster& events_;
  StateClocks clocks_;
  std::optional<double> last_call_;
  std::function<void()> quiet_;  // cancels the armed check
  std::shared_ptr<bool> alive_;  // a timer outliving this object does nothing
};

}  // namespace ks_core::agent
