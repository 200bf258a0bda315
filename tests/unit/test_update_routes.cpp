// The update strip's routes through the route table's wrapper, with a small
// stand-in for the update check.
#include <gtest/gtest.h>

#include "ks_core/api/routes/plugins/update_routes.hpp"
#include "ks_core/updates/checker.hpp"
#include "routes_core.hpp"

namespace {

using namespace ks_core::api;
using ks_sdk::Json;
using ks_core::updates::UpdateInfo;

class FakeChecker : public ks_core::updates::UpdateChecker {
 public:
  std::string current_version() const override { return "6.1.0"; }
  std::optional<UpdateInfo> latest() const override { return offer; }
  bool enabled() const override { return false; }
  std::string checked_at() const override { return checked; }
  bool reachable() const override { return reached; }
  boost::asio::awaitable<std::optional<UpdateInfo>> run_once(bool force) override {
    forced.push_back(force);
    checked = "2026-12-26T20:00:00+00:00";
    reached = true;
    offer = UpdateInfo{"6.2.0", "2026-12-01", "https://k.test/", "", true};
    co_return offer;
  }
  boost::asio::awaitable<void> start() override { co_return; }
  boost::asio::awaitable<void> stop() override { co_return; }
  void on_change(ks_core::updates::ChangeCallback) override {}

  std::optional<UpdateInfo> offer;
  std::string checked;
  bool reached = false;
  std::vector<bool> forced;
};

TEST(UpdateRoutes, TheStatusBeforeAndAfterAForcedCheck) {
  ks_test::RoutesCore rc;
  rc.build(add_update_routes);
  auto checker = std::make_shared<FakeChecker>();
  rc.core->updates = checker;
  EXPECT_EQ(rc.ask("GET", "/updates").body.dump(), Json::parse(R"({"current": "6.1.0", "latest": null,
      "enabled": false, "checked_at": "", "reachable": false})").dump());
  EXPECT_TRUE(checker->forced.empty());
  const auto checked = rc.ask("POST", "/updates/check");
  ASSERT_EQ(checked.status, 200);
  EXPECT_EQ(checked.body.dump(), Json::parse(R"({"current": "6.1.0", "latest": {"version": "6.2.0",
      "release_date": "2026-12-01", "url": "https://k.test/", "notes_url": "", "critical": true},
      "enabled": false, "checked_at": "2026-12-26T20:00:00+00:00", "reachable": true})").dump());
  EXPECT_EQ(checker->forced, std::vector<bool>{true});
}

}  // namespace
