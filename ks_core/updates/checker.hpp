#pragma once
// The update check as the rest of the core sees it: what the maker's update
// service last said, and one more question to it. It only ever tells:
// nothing is downloaded or installed.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "ks_sdk/json.hpp"

namespace ks_core::updates {

// A newer version on offer, as the service's feed gave it; texts the feed
// left out are empty.
struct UpdateInfo {
  std::string version;
  std::string release_date;
  std::string url;
  std::string notes_url;
  bool critical = false;

  // {"version", "release_date", "url", "notes_url", "critical"}.
  ks_sdk::Json as_dict() const;
  bool operator==(const UpdateInfo&) const = default;
};

// Awaited whenever the offer changes.
using ChangeCallback = std::function<boost::asio::awaitable<void>()>;

class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  virtual std::string current_version() const = 0;
  virtual std::optional<UpdateInfo> latest() const = 0;
  // The setting "update_check", read at each use.
  virtual bool enabled() const = 0;
  // ISO 8601 in UTC; empty before the first attempt.
  virtual std::string checked_at() const = 0;
  // False before the first attempt.
  virtual bool reachable() const = 0;
  // Asks the service once (with `force`, whatever the switch says) and
  // answers the offer; raises nothing for network or service faults. A
  // changed offer is announced before it returns.
  virtual boost::asio::awaitable<std::optional<UpdateInfo>> run_once(bool force) = 0;
  // Starts the daily check's task unless it runs already; the first check
  // runs inside it. There is no wake: the switch is read at every beat.
  virtual boost::asio::awaitable<void> start() = 0;
  // Ends that task; nothing when none runs.
  virtual boost::asio::awaitable<void> stop() = 0;
  // None to stop being told.
  virtual void on_change(ChangeCallback callback) = 0;
};

// {"current", "latest" (as_dict or null), "enabled", "checked_at",
// "reachable"}: the update strip's one shape, also the payload of
// "updates.changed". Reads no network and no disk.
ks_sdk::Json status_of(const UpdateChecker& checker);

}  // namespace ks_core::updates
