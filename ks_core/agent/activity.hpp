#pragma once
// The activity journal: one row per tool call an AI agent made, as the
// person reads it in the agent window, kept in core.db to the newest CEILING
// row numbers. Every change is signalled with nothing but a row number: a
// listener that misses a signal loses nothing, it asks for the rows after
// the last one it shows.

#include "ks_core/events.hpp"
#include "ks_core/isotime.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_sdk/json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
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

inline constexpr std::int64_t CEILING = 5000;
inline constexpr std::int64_t PAGE = 500;
inline constexpr std::size_t TOOL_LIMIT = 64;
// "ok", "error", "timeout", "crash", "stopped".
bool is_outcome(std::string_view outcome);

// One call as the person reads it: the key of its sentence and the
// sentence's parameters, never its arguments or answer.
class ActivityRow {
 public:
  // Throws std::invalid_argument "unknown outcome 'x'" for an outcome that
  // is none of the known ones.
  ActivityRow(std::string tool, std::string outcome, std::string line_key, Json line_params = Json::object(),
              std::optional<std::string> plugin = std::nullopt, std::string client = "",
              std::optional<std::string> code = std::nullopt, std::optional<std::string> site = std::nullopt,
              bool off_site = false, std::optional<std::string> page = std::nullopt,
              std::optional<std::string> ask = std::nullopt);

  std::string tool;
  std::string outcome;
  std::string line_key;
  Json line_params;
  std::optional<std::string> plugin;
  std::string client;
  std::optional<std::string> code;
  std::optional<std::string> site;
  bool off_site = false;
  std::optional<std::string> page;
  std::optional<std::string> ask;
};

struct StoredRow {
  std::int64_t seq = 0;
  std::string at;
  ActivityRow row;
};

class AgentActivity {
 public:
  AgentActivity(storage::Connection& connection, events::Broadcaster& events, std::int64_t ceiling = CEILING,
                std::function<isotime::UtcTime()> now = {});

  // Writes the row, trims the oldest numbers beyond the ceiling and
  // publishes {"up_to": N}; answers N. A failed insert stores and publishes
  // nothing; a failed trim is logged, the row stands and is published.
  // On a lane (write_on), the row is written there in its turn and N
  // published here once committed; the answer is then 0.
  std::int64_t add(const ActivityRow& row);
  // Deletes every row, publishes {"up_to": 0, "cleared": true} (even for an
  // empty journal) and answers how many went.
  std::int64_t clear();
  // clear() on the lane, when there is one, awaited.
  boost::asio::awaitable<std::int64_t> cleared();
  // From now on rows are written on `lane` (which outlives this object) and
  // published on `loop`: the loop never waits on core.db's lock for one.
  void write_on(storage::ConnectionAside* lane, boost::asio::any_io_executor loop);
  ~AgentActivity();
  // The newest row number; 0 for an empty journal.
  std::int64_t up_to();
  // The rows after `since`, oldest first, at most `limit` (clamped to 1 ..
  // ceiling); with no `since`, the newest `limit`. A stored row that does
  // not read is passed over with a warning.
  std::vector<StoredRow> rows_since(std::optional<std::int64_t> since, std::int64_t limit = PAGE);

 private:
  storage::Connection& db_;
  events::Broadcaster& events_;
  std::int64_t ceiling_;
  std::function<isotime::UtcTime()> now_;
  storage::ConnectionAside* lane_ = nullptr;
  std::optional<boost::asio::any_io_executor> loop_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // a publication after this object goes is dropped
};

}  // namespace ks_core::agent
