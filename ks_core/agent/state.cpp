/*
 * Keeps the agent's switch, first contact and last caller in row 1 of agent_state, and the time of
 * the last call in memory. note_call() opens or prolongs the working window and arms a timer;
 * went_quiet() announces the window's end, or arms again if calls have moved it. Changes noted by
 * note_hello() and note_call() go through written(), which runs them at once or on the lane and
 * announces after the commit. An event carries the whole state read back by to_dict(), so
 * announcing before the write would send old values.
 */
#include "ks_core/agent/state.hpp"

#include "ks_sdk/clock.hpp"
#include "ks_sdk/pytext.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ks_core/storage/aside.hpp"
#include <chrono>
#include <memory>

namespace ks_core::agent {
namespace asio = boost::asio;

namespace {

Json column_text(SQLite::Column column) {
  // Tested first because SQLite hands out a null column's text as an empty string, which would
  // hide "no caller yet" behind an unnamed one.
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
  // A timer given in clocks wins over the loop's. With neither, later stays empty and
  // expect_quiet() arms nothing.
  if (!clocks_.later && loop) {
    // The loop's timer, on the same clock as the window's readings.
    clocks_.later = [executor = *loop](double seconds, std::function<void()> callback) -> std::function<void()> {
      // Shared by the pending wait and the returned canceller, so the timer lives as long as
      // either needs it. A cancelled wait completes with an error code, and the callback is then
      // not run.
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
  // Cancelling cannot recall a callback already queued on the loop; that one finds the flag false
  // and leaves the object alone.
  if (quiet_) quiet_();
}

bool AgentState::stopped() {
  auto query = db_.prepare("SELECT stopped FROM agent_state WHERE id = 1");
  // A missing row reads as not stopped, as it reads as not connected below.
  return query.executeStep() && query.getColumn(0).getInt64() != 0;
}

bool AgentState::connected() {
  auto query = db_.prepare("SELECT connected_at FROM agent_state WHERE id = 1");
  return query.executeStep() && !query.getColumn(0).isNull();
}

// The bound is exclusive: after a call at 100.0 the agent is active at 159.9 and no longer at
// 160.0.
bool AgentState::active() const { return last_call_ && clocks_.monotonic() - *last_call_ < ACTIVE_FOR; }

void AgentState::write_on(storage::ConnectionAside* lane, asio::any_io_executor loop) {
  lane_ = lane;
  loop_ = std::move(loop);
}

void AgentState::written(std::string what, std::function<void(storage::Connection&)> work, bool announced) {
  if (lane_ == nullptr || !loop_) {
    work(db_);
    if (announced) announce();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  // The loop's executor is copied into the job, so that the lane reads no member of this object,
  // which may be gone when the job's turn comes. `work` must likewise carry its values with it.
  lane_->post(std::move(what), [this, alive, work = std::move(work), announced, loop = *loop_](storage::Connection& db) {
    work(db);
    if (!announced) return;
    // Announced after the commit, because to_dict() reads through this object's own connection,
    // which does not see the lane's uncommitted change. The post brings it back to the loop, where
    // the flag is checked before `this` is used.
    storage::ConnectionAside::after_commit([this, alive, loop] {
      asio::post(loop, [this, alive] {
        if (const auto held = alive.lock(); held && *held) announce();
      });
    });
  });
}

namespace {

void write_stopped(storage::Connection& db, bool stopped) {
  db.exec(stopped ? "UPDATE agent_state SET stopped = 1 WHERE id = 1" : "UPDATE agent_state SET stopped = 0 WHERE id = 1");
}

void write_connected(storage::Connection& db, const std::string& at) {
  auto update = db.prepare("UPDATE agent_state SET connected_at = ? WHERE id = 1");
  update.bind(1, at);
  update.exec();
}

}  // namespace

void AgentState::stop() {
  write_stopped(db_, true);
  announce();
}

void AgentState::resume() {
  write_stopped(db_, false);
  announce();
}

asio::awaitable<void> AgentState::switched(bool stopped) {
  // Testing the lane is enough, since write_on() sets lane and loop together.
  if (lane_ == nullptr) {
    write_stopped(db_, stopped);
  } else {
    auto write = [stopped](storage::Connection& db) { write_stopped(db, stopped); };
    auto writing = lane_->run(std::move(write));
    co_await std::move(writing);
  }
  announce();
}

void AgentState::note_hello() {
  if (connected()) return;
  written("noting that an agent connected",
          [at = now_text(clocks_)](storage::Connection& db) { write_connected(db, at); }, true);
}

void AgentState::note_call(std::string_view client) {
  // Read before last_call_ is overwritten, or each call would look like part of a running stretch.
  // With calls at 0, 30 and 100, those at 0 and 100 announce a start; the one at 30 moves the end
  // from 60 to 90, where the timer announces it.
  const bool was_active = active();
  last_call_ = clocks_.monotonic();
  expect_quiet(ACTIVE_FOR);
  const bool connecting = !connected();
  std::optional<std::string> named;
  if (!client.empty()) named = ks_sdk::pytext::first_code_points(client, CLIENT_LIMIT);
  // An unnamed call inside a running stretch changes nothing stored and no edge, so it costs no
  // write. An unnamed call that starts a stretch goes on with nothing to write, for the sake of
  // the announcement.
  if (!named && !connecting && was_active) return;
  auto work = [named, connecting, at = now_text(clocks_)](storage::Connection& db) {
    if (named) {
      auto update = db.prepare("UPDATE agent_state SET last_client = ?, last_call_at = ? WHERE id = 1");
      update.bind(1, *named);
      update.bind(2, at);
      update.exec();
    }
    if (connecting) write_connected(db, at);
  };
  written("noting the agent's call", std::move(work), connecting || !was_active);
}

Json AgentState::to_dict() {
  Json last_client = nullptr;
  Json last_call_at = nullptr;
  {
    // The block ends this statement before connected() and stopped() run queries of their own.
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
  // At most one canceller is kept: the earlier check is called off before a new one is armed, so
  // the end is counted from the latest call.
  if (quiet_) std::exchange(quiet_, nullptr)();
  if (!clocks_.later) return;
  quiet_ = clocks_.later(seconds, [this, alive = alive_] {
    if (*alive) went_quiet();
  });
}

void AgentState::went_quiet() {
  quiet_ = nullptr;
  if (!last_call_) return;
  // With the last call at 10 and the clock at 69.5, 0.5 seconds are left and the timer is armed
  // for those. At 70 nothing is left, which is also when active() turns false, so the event says
  // so.
  const double left = *last_call_ + ACTIVE_FOR - clocks_.monotonic();
  if (left > 0) {
    // Woken early: the falling edge is still to come, so look again then.
    expect_quiet(left);
    return;
  }
  announce();
}

}  // namespace ks_core::agent
