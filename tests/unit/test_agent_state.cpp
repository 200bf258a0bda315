// The agent's stored state and its activity journal, over a real core.db.

#include "ks_core/agent/activity.hpp"
#include "ks_core/agent/state.hpp"
#include "ks_core/storage/core_db.hpp"
#include "log_capture.hpp"
#include "temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace ks_core;
using agent::ActivityRow;
using agent::AgentActivity;
using agent::AgentState;
using ks_sdk::Json;

namespace {

// A listener's view of what was published.
std::vector<std::pair<std::string, Json>> drain(events::Listener& listener) {
  // Popping empties the listener, so each drain shows only what was published since the one
  // before.
  std::vector<std::pair<std::string, Json>> seen;
  while (auto event = listener.try_pop()) seen.emplace_back(event->name(), event->payload());
  return seen;
}

// A clock and a timer that move only when the test says.
struct ManualTime {
  // Seconds on the monotonic clock; tests move it by hand, and moving it fires nothing until
  // fire() is called.
  double now = 1000.0;
  struct Armed {
    double at;
    std::function<void()> callback;
    bool cancelled = false;
  };
  // Entries are never removed, only marked, so back() is the timer armed last.
  std::vector<std::shared_ptr<Armed>> armed;
  // The functions hold `this`, so the ManualTime must stay in place and outlive the AgentState
  // that uses them.
  agent::StateClocks clocks() {
    agent::StateClocks c;
    c.monotonic = [this] { return now; };
    // Wall time stands still, which lets a test compare the stored timestamp exactly.
    c.now = [] { return isotime::UtcTime(std::chrono::microseconds(1767225600123456)); };
    c.later = [this](double seconds, std::function<void()> callback) -> std::function<void()> {
      auto one = std::make_shared<Armed>(Armed{now + seconds, std::move(callback)});
      armed.push_back(one);
      // Cancelling only sets the mark. The function shares ownership of the entry, so it can be
      // called after the timer has fired.
      return [one] { one->cancelled = true; };
    };
    return c;
  }
  // Fires what is due at `moment`, as the loop would.
  void fire(double moment) {
    // A copy, because a callback may arm another timer and grow `armed` during the loop. A timer
    // armed that way waits for the next fire(), even if it is already due.
    auto due = armed;
    for (auto& one : due)
      if (!one->cancelled && one->at <= moment) {
        // Marked before the call, so a fired timer no longer counts as live and cannot fire twice.
        one->cancelled = true;
        one->callback();
      }
  }
  std::size_t live() const {
    std::size_t n = 0;
    for (const auto& one : armed) n += one->cancelled ? 0 : 1;
    return n;
  }
};

// The order of the members matters: the connection opens inside the folder and is destroyed before
// it, and the listener joins a hub that must already exist.
struct Db {
  ks_test::TempFolder folder{"ks-agent"};
  storage::Connection connection = storage::core_db::open_core_db(folder.path());
  events::Broadcaster hub{0};
  std::shared_ptr<events::Listener> listener = hub.join();
};

}  // namespace

TEST(AgentState, TheStopSwitchSurvivesAReopenAndEveryStopAnnounces) {
  ks_test::TempFolder folder("ks-agent");
  events::Broadcaster hub(0);
  auto listener = hub.join();
  {
    // Lives only in this block, so the database is closed before it is opened again; the second
    // state can then know of the stop only from disk.
    auto connection = storage::core_db::open_core_db(folder.path());
    AgentState state(connection, hub);
    EXPECT_EQ(state.to_dict(), (Json{{"connected", false}, {"active", false}, {"stopped", false},
                                     {"last_client", nullptr}, {"last_call_at", nullptr}}));
    state.stop();
    // Changes nothing that is stored, yet must publish a second event.
    state.stop();
  }
  auto seen = drain(*listener);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].first, "agent.state");
  EXPECT_EQ(seen[1].second["stopped"], true);
  auto connection = storage::core_db::open_core_db(folder.path());
  AgentState again(connection, hub);
  EXPECT_TRUE(again.stopped());
  again.resume();
  EXPECT_FALSE(again.stopped());
  auto snapshot = again.snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  // What a snapshot sends has to match the state's own description of itself.
  EXPECT_EQ(snapshot[0].payload(), again.to_dict());
}

// Traced on the clock: a call at 1000 opens a 60-second window, a second at 1059.9 moves its end
// to 1119.9. The state is active at 1119.8 and no longer at 1119.9, as the end itself lies outside
// the window.
TEST(AgentState, TheWorkingWindowIsAnnouncedOnItsEdgesOnly) {
  Db db;
  ManualTime time;
  AgentState state(db.connection, db.hub, std::nullopt, time.clocks());
  state.note_call("Claude");  // connects: one event
  auto seen = drain(*db.listener);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second["connected"], true);
  EXPECT_EQ(seen[0].second["active"], true);
  EXPECT_EQ(seen[0].second["last_client"], "Claude");
  EXPECT_EQ(seen[0].second["last_call_at"], "2026-01-01T00:00:00.123456+00:00");

  time.now += 59.9;
  state.note_call("");  // inside the window: nothing, and the check moves
  EXPECT_TRUE(drain(*db.listener).empty());
  // The second call must replace the pending check, not add one beside it.
  EXPECT_EQ(time.live(), 1u);
  // A call without a name leaves the last known one in place.
  EXPECT_EQ(state.to_dict()["last_client"], "Claude");

  time.now += 59.9;
  EXPECT_TRUE(state.active());
  time.now += 0.1;  // exactly 60.0 after the last call
  EXPECT_FALSE(state.active());
  // No call marks the end of the window, so the timer has to run for the change to be announced.
  time.fire(time.now);
  seen = drain(*db.listener);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second["active"], false);

  state.note_call("B");  // the rising edge again
  EXPECT_EQ(drain(*db.listener).size(), 1u);
}

// The call at 1000 is due for its check at 1060. The timer runs while the clock still says 1059.5,
// so it must announce nothing and arm again for the missing 0.5 seconds; only that second check,
// at 1060, reports the end.
TEST(AgentState, ACheckThatFiresEarlyArmsItselfForTheTimeLeft) {
  Db db;
  ManualTime time;
  AgentState state(db.connection, db.hub, std::nullopt, time.clocks());
  state.note_hello();
  state.note_hello();  // a second greeting writes and says nothing
  EXPECT_EQ(drain(*db.listener).size(), 1u);
  state.note_call("A");
  EXPECT_EQ(drain(*db.listener).size(), 1u);  // connected already: the rising edge
  time.now += 59.5;
  // The new timer is due within this moment as well, but fire() walks a copy and so leaves it
  // pending for the checks below.
  time.fire(time.now + 1);  // the timer ran ahead of the window's clock
  EXPECT_TRUE(drain(*db.listener).empty());
  ASSERT_EQ(time.live(), 1u);
  EXPECT_DOUBLE_EQ(time.armed.back()->at, time.now + 0.5);
  time.now += 0.5;
  time.fire(time.now);
  auto seen = drain(*db.listener);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second["active"], false);
}

TEST(AgentState, ACallersNameIsKeptToItsFirst200CodePoints) {
  Db db;
  ManualTime time;
  AgentState state(db.connection, db.hub, std::nullopt, time.clocks());
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "é";
  state.note_call(long_name);
  const std::string kept = state.to_dict()["last_client"];
  // "é" takes two bytes in UTF-8, so 200 code points are 400 bytes. A limit counted in bytes would
  // keep only 100 of them.
  EXPECT_EQ(kept, long_name.substr(0, 400));
}

TEST(AgentActivity, TheJournalTrimsByNumberAndPagesWithinItsLimits) {
  Db db;
  // Keeps at most 5 rows, so of the seven added below only numbers 3 to 7 remain.
  AgentActivity journal(db.connection, db.hub, 5, [] { return isotime::UtcTime(std::chrono::seconds(1767225600)); });
  EXPECT_EQ(journal.up_to(), 0);
  EXPECT_TRUE(journal.rows_since(std::nullopt).empty());
  for (int i = 1; i <= 7; ++i)
    EXPECT_EQ(journal.add(ActivityRow("t" + std::to_string(i), "ok", "agent.tool", Json{{"n", i}, {"w", "ü"}})), i);
  auto seen = drain(*db.listener);
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen.back().second, (Json{{"up_to", 7}}));
  auto seqs = [](const std::vector<agent::StoredRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& row : rows) out.push_back(row.seq);
    return out;
  };
  struct Case {
    std::optional<std::int64_t> since;
    std::int64_t limit;
    std::vector<std::int64_t> rows;
  };
  // Without `since` the newest rows come, oldest first: limit 3 gives 5, 6, 7. With it, the first
  // rows after that number come: since 4 and limit 2 gives 5, 6. A limit of 0 still returns one
  // row, and a negative `since` starts at the oldest row kept.
  for (const Case& c : std::vector<Case>{{std::nullopt, 3, {5, 6, 7}},
                                         {std::nullopt, 99, {3, 4, 5, 6, 7}},
                                         {4, 2, {5, 6}},
                                         {-4, 0, {3}},
                                         {7, 3, {}}})
    EXPECT_EQ(seqs(journal.rows_since(c.since, c.limit)), c.rows) << c.limit;
  // at() throws on an empty list, which fails the test instead of reading past the end.
  auto last = journal.rows_since(6, 1).at(0);
  EXPECT_EQ(last.at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(last.row.line_params, (Json{{"n", 7}, {"w", "ü"}}));

  // Counts the rows actually deleted, 5, not the seven ever added.
  EXPECT_EQ(journal.clear(), 5);
  EXPECT_EQ(drain(*db.listener).back().second, (Json{{"up_to", 0}, {"cleared", true}}));
  // Numbering goes on after a clear: this row gets 8, not 1, so a number a client remembers is not
  // used again. The overlong tool and client names are accepted and cut, to 64 and 200.
  EXPECT_EQ(journal.add(ActivityRow(std::string(100, 'x'), "error", "k", Json::object(), "p",
                                    std::string(300, 'c'))),
            8);
  auto row = journal.rows_since(std::nullopt).at(0).row;
  EXPECT_EQ(row.tool, std::string(64, 'x'));
  EXPECT_EQ(row.client, std::string(200, 'c'));
}

TEST(AgentActivity, AStoredRowThatDoesNotReadIsPassedOverAndBadParamsReadAsNone) {
  Db db;
  AgentActivity journal(db.connection, db.hub);
  // The constructor refuses an unknown outcome, so the journal cannot be given such a row; the
  // test has to write it with SQL below.
  EXPECT_THROW(ActivityRow("t", "done", "k"), std::invalid_argument);
  try {
    ActivityRow("t", "done", "k");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown outcome 'done'");
  }
  journal.add(ActivityRow("a", "ok", "k"));
  journal.add(ActivityRow("b", "ok", "k"));
  journal.add(ActivityRow("c", "ok", "k", Json::object(), std::nullopt, "", std::nullopt, "s", true));
  db.connection.exec("UPDATE agent_activity SET outcome = 'done' WHERE seq = 1");
  // Valid JSON but not an object: the row must survive with empty params, unlike row 1, which is
  // dropped whole.
  db.connection.exec("UPDATE agent_activity SET line_params = '[1]' WHERE seq = 2");
  // Set up before the read, since the skipped row is logged while rows_since runs.
  ks_test::LogCapture log("ks_core.agent.activity");
  auto rows = journal.rows_since(std::nullopt);
  // Rows 2 and 3 remain; one unreadable row must not cost the reader the others.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].row.tool, "b");
  EXPECT_EQ(rows[0].row.line_params, Json::object());
  EXPECT_TRUE(rows[1].row.off_site);
  EXPECT_EQ(rows[1].row.site, "s");
  EXPECT_EQ(log.count("activity row 1 was passed over: unknown outcome 'done'"), 1u);
}
