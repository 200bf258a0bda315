#pragma once
// What every API route shares: the constants of the routes, their logger, and
// the set of detached tasks a handler starts without awaiting.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "ks_core/api/http/http.hpp"
#include "ks_core/background/stop.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/mcp/connect.hpp"

namespace ks_core::api {

inline constexpr std::string_view ROUTES_LOGGER = "ks_core.api.routes";

// Journal key of a discard; its parameters are "count" and "files_removed".
inline constexpr std::string_view ITEMS_DISCARDED = "items.discarded";
// The most keys one "items.gone" event lists; past it "keys" is null.
inline constexpr std::size_t GONE_KEYS_CAP = 100;
// Seconds a thumbnail request waits for a picture made on the spot.
inline constexpr double THUMB_BUDGET = 3.0;
// Silences after which a run's relay and the event channel send ": ping".
inline constexpr double RELAY_PING_SECONDS = 15.0;
inline constexpr double EVENTS_PING_SECONDS = 20.0;
inline constexpr std::size_t MCP_BODY_LIMIT = mcp::BODY_LIMIT;
inline constexpr std::string_view MCP_CLIENT_HEADER = mcp::CLIENT_HEADER;

// The headers of every thumbnail and cover picture, in this order. Each answer
// copies them; nothing adds to this list itself. No "immutable": the address
// of a thumbnail names the item, not the picture's content.
inline const HeaderList THUMB_HEADERS = {
    {"Cache-Control", "private, max-age=300"},
    {"X-Content-Type-Options", "nosniff"},
};

// Tasks a handler started and answers without waiting for. Holding them here
// is what keeps them alive to their end; each leaves the set when it ends,
// however it ends, and a failure is logged, never raised to anybody. At
// shutdown the ones still running are stopped before the services go.
// Touched on the event loop's thread only.
class LooseTasks {
 public:
  using Work = std::function<boost::asio::awaitable<void>()>;

  void start(const boost::asio::any_io_executor& executor, Work work);
  std::size_t size() const noexcept { return tasks_.size(); }
  // Cancels every task still running and waits for each, at most `ceiling`
  // seconds apiece (then it is left behind with a warning).
  boost::asio::awaitable<void> stop_all(double ceiling = background::CEILING);

 private:
  std::map<std::uint64_t, background::TaskHandle> tasks_;
  std::uint64_t next_ = 0;
};

// The process's one set.
LooseTasks& LOOSE();

// Starts `work` on `executor` as a member of LOOSE(); returns at once. A
// failure of the work reaches no request: it is logged and dropped.
void background(const boost::asio::any_io_executor& executor, LooseTasks::Work work);

}  // namespace ks_core::api
