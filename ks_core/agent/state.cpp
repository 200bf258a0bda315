#include "ks_core/agent/state.hpp"

#include "ks_sdk/clock.hpp"
#include "ks_sdk/pytext.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace ks_core::agent {
namespace asio = boost::asio;

namespace {

Json column_text(SQLite::Column column) {
  if (column.isNull()) return Json(nullptr);
  return Json(column.getString());
}

std::string now_text(const StateClocks& clocks) { return isotime::format_utc_exact(clocks.now()); }

}  // namespace

AgentState::AgentState(storage::Connection& connection, events::Broadcaster& events,
                       std::optional<asio::any_io_executor> loop, StateClocks clocks)
    : db_(connection), events_(events), clocks_(std::move(clocks)), alive_(std::make_shared<bool>(true)) {
  if (!clocks_.monotonic) clocks_.monotonic = [] { return ks_sdk::system_clock().monotonic(); };
  if (!clocks_.now)
    clocks_.now = [] { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); };
  if (!clocks_.later && loop) {
    // The loop's timer, on the same clock as the window's readings.
    clocks_.later = [executor = *loop](double seconds, std::function<void()> callback) -> std::function<void()> {
      auto timer = std::make_shared<asio::steady_timer>(executor);
      timer->expires_after(ks_sdk::real_duration(seconds));
      timer->async_wait([timer, callback = std::move(callback)](const boost::system::error_code& ec) {
        if (!ec) callback();
      });
      return [timer] { timer->cancel(); };
    };
  }
}

AgentState::~AgentState() {
  *alive_ = false;
  if (quiet_) quiet_();
}

bool AgentState::stopped() {
  auto query = db_.prepare("SELECT stopped FROM agent_state WHERE id = 1");
  return query.executeStep() && query.getColumn(0).getInt64() != 0;
}

bool AgentState::connected() {
  auto query = db_.prepare("SELECT connected_at FROM agent_state WHERE id = 1");
  return query.executeStep() && !query.getColumn(0).isNull();
}

bool AgentState::active() const { return last_call_ && clocks_.monotonic() - *last_call_ < ACTIVE_FOR; }

void AgentState::stop() {
  db_.exec("UPDATE agent_state SET stopped = 1 WHERE id = 1");
  announce();
}

void AgentState::resume() {
  db_.exec("UPDATE agent_state SET stopped = 0 WHERE id = 1");
  announce();
}

void AgentState::mark_connected() {
  auto update = db_.prepare("UPDATE agent_state SET connected_at = ? WHERE id = 1");
  update.bind(1, now_text(clocks_));
  update.exec();
}

void AgentState::note_hello() {
  if (connected()) return;
  mark_connected();
  announce();
}

void AgentState::note_call(std::string_view client) {
  const bool was_active = active();
  last_call_ = clocks_.monotonic();
  expect_quiet(ACTIVE_FOR);
  if (!client.empty()) {
    auto update = db_.prepare("UPDATE agent_state SET last_client = ?, last_call_at = ? WHERE id = 1");
    update.bind(1, ks_sdk::pytext::first_code_points(client, CLIENT_LIMIT));
    update.bind(2, now_text(clocks_));
    update.exec();
  }
  if (!connected()) {
    mark_connected();
    announce();
    return;
  }
  if (!was_active) announce();
}

Json AgentState::to_dict() {
  Json last_client = nullptr;
  Json last_call_at = nullptr;
  {
    auto query = db_.prepare("SELECT last_client, last_call_at FROM agent_state WHERE id = 1");
    if (query.executeStep()) {
      last_client = column_text(query.getColumn(0));
      last_call_at = column_text(query.getColumn(1));
    }
  }
  Json wire = Json::object();
  wire["connected"] = connected();
  wire["active"] = active();
  wire["stopped"] = stopped();
  wire["last_client"] = std::move(last_client);
  wire["last_call_at"] = std::move(last_call_at);
  return wire;
}

std::vector<events::Event> AgentState::snapshot() { return {events::Event(events::AGENT_STATE, to_dict())}; }

void AgentState::announce() { events_.publish(events::AGENT_STATE, to_dict()); }

void AgentState::expect_quiet(double seconds) {
  if (quiet_) std::exchange(quiet_, nullptr)();
  if (!clocks_.later) return;
  quiet_ = clocks_.later(seconds, [this, alive = alive_] {
    if (*alive) went_quiet();
  });
}

void AgentState::went_quiet() {
  quiet_ = nullptr;
  if (!last_call_) return;
  const double left = *last_call_ + ACTIVE_FOR - clocks_.monotonic();
  if (left > 0) {
    // Woken early: the falling edge is still to come, so look again then.
    expect_quiet(left);
    return;
  }
  announce();
}

}  // namespace ks_core::agent
