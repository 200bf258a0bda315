#pragma once
// The update check the core runs: a question to the maker's service once a
// day while the switch "update_check" is on, and at once when a person asks;
// the answer kept in "updates.json".

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ks_core/background/tasks.hpp"
#include "ks_core/isotime.hpp"
#include "ks_core/updates/checker.hpp"
#include "ks_core/updates/client.hpp"
#include "ks_core/updates/state.hpp"
#include "ks_sdk/clock.hpp"

namespace ks_core::updates {

inline constexpr std::string_view TASK_NAME = "update-check";
// Seconds between two checks.
inline constexpr double DAY = 86400.0;
// Seconds between two looks at the switch and the due time.
inline constexpr double BEAT = 3600.0;
// The shortest sleep of the loop, in seconds.
inline constexpr double MIN_SLEEP = 60.0;

struct CheckerParts {
  std::string current_version;
  // The switch, read at every beat.
  std::function<bool()> enabled;
  // The loop's waits; the process clock when none.
  const ks_sdk::Clock* clock = nullptr;
  // The time of day of each attempt; the system's UTC clock when none.
  std::function<isotime::UtcTime()> now;
};

class ServiceChecker final : public UpdateChecker {
 public:
  // Starts nothing. A remembered offer the running version has caught up
  // with is dropped here.
  ServiceChecker(boost::asio::any_io_executor loop, UpdateClient client, UpdateStateFile state, CheckerParts parts);
  ~ServiceChecker() override;

  std::string current_version() const override { return parts_.current_version; }
  std::optional<UpdateInfo> latest() const override { return state_.state().latest; }
  bool enabled() const override { return parts_.enabled(); }
  std::string checked_at() const override { return state_.state().last_check; }
  bool reachable() const override { return state_.state().reachable; }
  boost::asio::awaitable<std::optional<UpdateInfo>> run_once(bool force) override;
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
  void on_change(ChangeCallback callback) override { on_change_ = std::move(callback); }

  // Seconds until the next daily check is due; zero when it is due now.
  double until_due() const;

 private:
  boost::asio::awaitable<void> beat();

  boost::asio::any_io_executor loop_;
  UpdateClient client_;
  UpdateStateFile state_;
  CheckerParts parts_;
  ChangeCallback on_change_;
  background::TaskHandle task_;
  bool said_unconfigured_ = false;
};

}  // namespace ks_core::updates
