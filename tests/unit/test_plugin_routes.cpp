// The plugin screen's routes through the route table's wrapper, over a real
// plugins folder: the list with data folders and broken folders, one
// plugin's credits, and reading the folder again.
#include <gtest/gtest.h>

#include "ks_core/api/plugin_routes.hpp"
#include "routes_core.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ks_core::api;
using ks_sdk::Json;

class PluginRoutes : public ::testing::Test {
 protected:
  PluginRoutes() {
    const auto pics = rc.add_plugin("pics", Json::parse(R"({"name": "pics.name",
        "i18n": {"en": {"pics.name": "Pictures"}, "uk": {"pics.name": "Світлини"}}})"));
    ks_test::write_text(pics / "libs" / "Zeta-2.0.dist-info" / "METADATA", "Name: Zeta\nVersion: 2.0\nLicense: MIT\n");
    ks_test::write_text(pics / "libs" / "alpha-1.0.dist-info" / "METADATA", "Name: alpha\nVersion: 1.0\n");
    ks_test::write_text(pics / "libs" / "alpha-1.0.dist-info" / "licenses" / "LICENSE", "  the alpha licence \n");
    rc.add_plugin("old", Json{{"protocol", 99}});
    ks_test::write_text(rc.fx.paths().plugins_dir() / "broken" / "plugin.json", "{not json");
    rc.build(add_plugin_routes);
  }

  ks_test::RoutesCore rc;
};

TEST_F(PluginRoutes, TheListHasEveryInstalledPluginWithItsDataFolderAndTheBrokenOnes) {
  const auto answer = rc.ask("GET", "/plugins?locale=uk");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json& listed = answer.body["plugins"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "old");
  EXPECT_EQ(listed[0]["compatible"], false);
  EXPECT_EQ(listed[1]["name"], "Світлини");
  for (const auto& entry : listed) {
    const std::string home = entry["home_dir"].get<std::string>();
    EXPECT_EQ(std::prev(entry.end()).key(), "home_dir");
    EXPECT_EQ(fs::path(home), rc.fx.paths().home_dir(entry["id"].get<std::string>()));
    EXPECT_TRUE(fs::is_directory(home));
  }
  ASSERT_EQ(answer.body["broken"].size(), 1u);
  const Json& broken = answer.body["broken"][0];
  EXPECT_EQ(broken["directory"], (rc.fx.paths().plugins_dir() / "broken").string());
  EXPECT_EQ(broken["error"].get<std::string>().rfind((rc.fx.paths().plugins_dir() / "broken").string(), 0), 0u);
}

TEST_F(PluginRoutes, NoticesAreOneInstalledPluginsPackagesSortedByName) {
  const auto answer = rc.ask("GET", "/plugins/pics/notices");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, Json::parse(R"({"plugin_id": "pics", "packages": [
      {"name": "alpha", "version": "1.0", "licence": "", "text": "the alpha licence"},
      {"name": "Zeta", "version": "2.0", "licence": "MIT", "text": ""}]})"));
  EXPECT_EQ(rc.ask("GET", "/plugins/old/notices").body, Json::parse(R"({"plugin_id": "old", "packages": []})"));
  for (const std::string id : {"nope", "Pics", "broken", "..%2Fx", "%2E%2E"}) {
    const auto refused = rc.ask("GET", "/plugins/" + id + "/notices");
    EXPECT_EQ(refused.status, 404) << id;
    EXPECT_EQ(refused.body, (Json{{"detail", "no such plugin"}})) << id;
  }
}

TEST_F(PluginRoutes, ARefreshReadsTheFolderAgainAndForgetsEveryVerdict) {
  rc.core->remember("pics", "https://a.test/", Json{{"url", "https://a.test/"}, {"verdict", "mine"}});
  rc.add_plugin("added", Json::object());
  fs::remove_all(rc.fx.paths().plugins_dir() / "old");
  const auto answer = rc.ask("POST", "/plugins/refresh");
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(answer.body.size(), 1u);
  ASSERT_EQ(answer.body["plugins"].size(), 2u);
  EXPECT_EQ(answer.body["plugins"][0]["id"], "added");
  EXPECT_EQ(answer.body["plugins"][1]["name"], "Pictures");
  EXPECT_FALSE(answer.body["plugins"][0].contains("home_dir"));
  EXPECT_EQ(rc.core->remembered_count(), 0u);
  EXPECT_EQ(rc.ask("GET", "/plugins").body["plugins"].size(), 2u);
}

TEST(PluginRoutesEmpty, NoPluginsFolderGivesTwoEmptyLists) {
  ks_test::RoutesCore rc;
  rc.build(add_plugin_routes);
  EXPECT_EQ(rc.ask("GET", "/plugins").body, Json::parse(R"({"plugins": [], "broken": []})"));
}

}  // namespace
