/*
 * Keeps the agent's journal in the SQLite table agent_activity and publishes an event carrying the
 * highest row number when it changes. Without a lane, add and cleared work directly on db_; once
 * write_on has set a lane and a loop, they send the SQL to the lane and publish after it is done.
 * Reading stays on db_ in both cases. Each insert also trims old rows by number, and rows read
 * back pass through the same constructor check as new ones.
 */
#include "ks_core/agent/activity.hpp"

#include <boost/asio/post.hpp>

#include "ks_core/storage/aside.hpp"

#include "ks_core/agent/state.hpp"
#include "ks_core/logs.hpp"
#include "ks_sdk/pytext.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

namespace ks_core::agent {

namespace {

// The closed set checked by the ActivityRow constructor, on writing and on reading alike. Taking a
// word out would make rows_since pass over the stored rows that use it.
constexpr std::array<std::string_view, 5> OUTCOMES = {"ok", "error", "timeout", "crash", "stopped"};

const std::shared_ptr<spdlog::logger>& log() {
  static const auto instance = logs::logger("ks_core.agent.activity");
  return instance;
}

// What SQLite keeps: text that is UTF-8, whatever came in.
std::string storable(std::string_view text) { return ks_sdk::pytext::to_valid_utf8(text); }

// Rebuilds the value recursively, repairing keys as well as strings; numbers, booleans and null
// come back unchanged. Should two keys become equal by the repair, the later value replaces the
// earlier.
Json storable_json(const Json& value) {
  if (value.is_string()) return Json(storable(std::string_view(value.get_ref<const std::string&>())));
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(storable_json(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[storable(std::string_view(key))] = storable_json(item);
    return out;
  }
  return value;
}

// The repaired copy is made only after the writer has refused the value, so ordinary parameters
// are written without copying.
std::string params_text(const Json& params) {
  try {
    return ks_sdk::write_json_python(params, false);
  } catch (const ks_sdk::JsonError&) {
    return ks_sdk::write_json_python(storable_json(params), false);
  }
}

// Binding an index without a value stores NULL, which optional_text reads back as nullopt; an
// empty string stays distinct from an absent one.
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
  if (value) statement.bind(index, storable(*value));
  else statement.bind(index);
}

std::optional<std::string> optional_text(SQLite::Column column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// NULL, empty text, broken JSON and JSON that is not an object all become {}, so a damaged cell
// costs the row its parameters and not its place in the journal.
Json stored_params(SQLite::Column column) {
  if (column.isNull()) return Json::object();
  const std::string text = column.getString();
  if (text.empty()) return Json::object();
  try {
    Json parsed = ks_sdk::read_json(text);
    return parsed.is_object() ? parsed : Json::object();
  } catch (const ks_sdk::JsonError&) {
    return Json::object();
  }
}

// Lets the constructor's std::invalid_argument for an unknown outcome through; rows_since catches
// it row by row.
StoredRow stored(SQLite::Statement& row) {
  const std::string client = row.getColumn("client").isNull() ? "" : row.getColumn("client").getString();
  ActivityRow activity(row.getColumn("tool").getString(), row.getColumn("outcome").getString(),
                       row.getColumn("line_key").getString(), stored_params(row.getColumn("line_params")),
                       optional_text(row.getColumn("plugin")), client, optional_text(row.getColumn("code")),
                       optional_text(row.getColumn("site")), row.getColumn("off_site").getInt64() != 0,
                       optional_text(row.getColumn("page")), optional_text(row.getColumn("ask")));
  return StoredRow{row.getColumn("seq").getInt64(), row.getColumn("at").getString(), std::move(activity)};
}

}  // namespace

bool is_outcome(std::string_view outcome) {
  return std::find(OUTCOMES.begin(), OUTCOMES.end(), outcome) != OUTCOMES.end();
}

ActivityRow::ActivityRow(std::string tool, std::string outcome, std::string line_key, Json line_params,
                         std::optional<std::string> plugin, std::string client, std::optional<std::string> code,
                         std::optional<std::string> site, bool off_site, std::optional<std::string> page,
                         std::optional<std::string> ask)
    : tool(std::move(tool)),
      outcome(std::move(outcome)),
      line_key(std::move(line_key)),
      line_params(line_params.is_object() ? std::move(line_params) : Json::object()),
      plugin(std::move(plugin)),
      client(std::move(client)),
      code(std::move(code)),
      site(std::move(site)),
      off_site(off_site),
      page(std::move(page)),
      ask(std::move(ask)) {
  // this-> is needed: the plain name means the parameter, which has already been moved from.
  if (!is_outcome(this->outcome)) throw std::invalid_argument("unknown outcome " + ks_sdk::pytext::repr(this->outcome));
}

AgentActivity::AgentActivity(storage::Connection& connection, events::Broadcaster& events, std::int64_t ceiling,
                             std::function<isotime::UtcTime()> now)
    : db_(connection), events_(events), ceiling_(ceiling), now_(std::move(now)) {
  // The clock is cut to whole microseconds when the caller supplies none.
  if (!now_) now_ = [] { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); };
}

namespace {

// The row written, the oldest beyond the ceiling trimmed; answers its number.
std::int64_t write_row(storage::Connection& db, const std::string& at, const ActivityRow& row, std::int64_t ceiling) {
  auto insert = db.prepare(
      "INSERT INTO agent_activity (at, client, plugin, tool, outcome, code, line_key, line_params, site, off_site, "
      "page, ask) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, at);
  insert.bind(2, storable(ks_sdk::pytext::first_code_points(row.client, CLIENT_LIMIT)));
  bind_optional(insert, 3, row.plugin);
  insert.bind(4, storable(ks_sdk::pytext::first_code_points(row.tool, TOOL_LIMIT)));
  insert.bind(5, row.outcome);
  bind_optional(insert, 6, row.code);
  insert.bind(7, storable(row.line_key));
  insert.bind(8, params_text(row.line_params));
  bind_optional(insert, 9, row.site);
  insert.bind(10, row.off_site ? 1 : 0);
  bind_optional(insert, 11, row.page);
  bind_optional(insert, 12, row.ask);
  insert.exec();
  // Taken as the new row's seq: the trim and the published up_to both rest on that.
  const std::int64_t number = db.db().getLastInsertRowid();
  try {
    auto trim = db.prepare("DELETE FROM agent_activity WHERE seq <= ?");
    // With number 1500 and ceiling 1000, rows up to 500 go and 501 to 1500 stay. While number is
    // at or below the ceiling the bound is 0 or less and no positive seq matches.
    trim.bind(1, static_cast<std::int64_t>(number - ceiling));
    trim.exec();
  } catch (const std::exception& failure) {
    // The row is in: it is still announced, and the next write trims again.
    log()->warn("the activity journal was not trimmed after row {}: {}", number, failure.what());
  }
  return number;
}

std::int64_t clear_rows(storage::Connection& db) {
  auto remove = db.prepare("DELETE FROM agent_activity");
  return remove.exec();
}

}  // namespace

// Events already posted to the loop test this flag before they touch the object. Test and use are
// two steps, so the object has to be destroyed on the loop's thread.
AgentActivity::~AgentActivity() { *alive_ = false; }

// The lane is not owned and must outlive its use here. add needs both lane and loop and otherwise
// writes directly.
void AgentActivity::write_on(storage::ConnectionAside* lane, boost::asio::any_io_executor loop) {
  lane_ = lane;
  loop_ = std::move(loop);
}

// Answers the row's number when written directly, and 0 when queued, since the number is not known
// yet. The time is taken before queuing, so a busy lane does not shift it.
std::int64_t AgentActivity::add(const ActivityRow& row) {
  const std::string at = isotime::format_utc_exact(now_());
  if (lane_ == nullptr || !loop_) {
    const std::int64_t number = write_row(db_, at, row, ceiling_);
    events_.publish(events::AGENT_ACTIVITY, Json{{"up_to", number}});
    return number;
  }
  std::weak_ptr<bool> alive = alive_;
  // The job works on copies of the row, ceiling and executor and only passes `this` along; the
  // object itself is used back on the loop, after the alive check.
  lane_->post("writing the agent's activity", [this, alive, at, row, ceiling = ceiling_,
                                                loop = *loop_](storage::Connection& db) {
    const std::int64_t number = write_row(db, at, row, ceiling);
    // Published only after the commit, so that a listener who reads the journal at once finds the
    // row.
    storage::ConnectionAside::after_commit([this, alive, number, loop] {
      boost::asio::post(loop, [this, alive, number] {
        if (const auto held = alive.lock(); held && *held)
          events_.publish(events::AGENT_ACTIVITY, Json{{"up_to", number}});
      });
    });
  });
  return 0;
}

std::int64_t AgentActivity::clear() {
  const std::int64_t deleted = clear_rows(db_);
  // up_to is read after the deletion and is 0 for an empty table; "cleared" tells this event from
  // that of a new row.
  events_.publish(events::AGENT_ACTIVITY, Json{{"up_to", up_to()}, {"cleared", true}});
  return deleted;
}

boost::asio::awaitable<std::int64_t> AgentActivity::cleared() {
  if (lane_ == nullptr) co_return clear();
  // Lives in the coroutine's frame, which lasts across the co_await, so the lane's job can fill it
  // by reference.
  std::int64_t deleted = 0;
  auto clear = [&deleted](storage::Connection& db) { deleted = clear_rows(db); };
  auto clearing = lane_->run(std::move(clear));
  co_await std::move(clearing);
  // Rows added since the deletion may already count here, so up_to can be above 0.
  events_.publish(events::AGENT_ACTIVITY, Json{{"up_to", up_to()}, {"cleared", true}});
  co_return deleted;
}

std::int64_t AgentActivity::up_to() {
  auto query = db_.prepare("SELECT MAX(seq) AS seq FROM agent_activity");
  // MAX over an empty table still yields one row, holding NULL, hence the second test.
  if (!query.executeStep() || query.getColumn(0).isNull()) return 0;
  return query.getColumn(0).getInt64();
}

std::vector<StoredRow> AgentActivity::rows_since(std::optional<std::int64_t> since, std::int64_t limit) {
  // Zero and negative limits become 1, and larger ones are cut to the ceiling.
  limit = std::max<std::int64_t>(1, std::min(limit, ceiling_));
  // Both forms answer in ascending order. With rows 1 to 10 and limit 3, since 4 gives 5, 6, 7, so
  // a caller can page on from the last seq; without since, the inner query picks the newest, 10,
  // 9, 8, and the outer one turns them round.
  SQLite::Statement query =
      since ? db_.prepare("SELECT * FROM agent_activity WHERE seq > ? ORDER BY seq LIMIT ?")
            : db_.prepare("SELECT * FROM (SELECT * FROM agent_activity ORDER BY seq DESC LIMIT ?) ORDER BY seq");
  if (since) {
    query.bind(1, static_cast<std::int64_t>(*since));
    query.bind(2, static_cast<std::int64_t>(limit));
  } else {
    query.bind(1, static_cast<std::int64_t>(limit));
  }
  std::vector<StoredRow> rows;
  // A row passed over has already counted towards the LIMIT, so fewer rows than the limit do not
  // prove that the journal ends there.
  while (query.executeStep()) {
    try {
      rows.push_back(stored(query));
    } catch (const std::invalid_argument& unreadable) {
      // Only a database changed by other means holds such a row; it must
      // not keep the person from the rest of the journal.
      log()->warn("activity row {} was passed over: {}", query.getColumn("seq").getInt64(), unreadable.what());
    }
  }
  return rows;
}

}  // namespace ks_core::agent
