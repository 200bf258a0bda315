// The plugin screen's routes through the route table's wrapper, over a real
// plugins folder: the list with data folders and broken folders, one
// plugin's credits, reading the folder again, and a plugin's own tools, with
// stand-ins for the agent's registry and caller and the engine store.
#include <gtest/gtest.h>

#include "ks_core/api/routes/plugins/plugin_routes.hpp"
#include "routes_core.hpp"
#include "service_fakes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ks_core::api;
using ks_sdk::Json;

// Three folders under the plugins folder serve as the ground state: pics loads and has two
// packages, old is listed but incompatible, and broken cannot be parsed. GoogleTest makes a new
// fixture for each test, so a test may delete or add folders without touching the next one.
class PluginRoutes : public ::testing::Test {
 protected:
  // The folders are written before rc.build, so the routes find all three at the first request.
  PluginRoutes() {
    const auto pics = rc.add_plugin("pics", Json::parse(R"({"name": "pics.name",
        "i18n": {"en": {"pics.name": "Pictures"}, "uk": {"pics.name": "Світлини"}}})"));
    // Zeta has a licence name and no text, alpha a text and no name, so the credits show each
    // field empty once. In byte order "Zeta" would come before "alpha"; the expected answers have
    // alpha first, so case must not count in the sorting.
    ks_test::write_text(pics / "libs" / "Zeta-2.0.dist-info" / "METADATA", "Name: Zeta\nVersion: 2.0\nLicense: MIT\n");
    ks_test::write_text(pics / "libs" / "alpha-1.0.dist-info" / "METADATA", "Name: alpha\nVersion: 1.0\n");
    ks_test::write_text(pics / "libs" / "alpha-1.0.dist-info" / "licenses" / "LICENSE", "  the alpha licence \n");
    rc.add_plugin("old", Json{{"protocol", 99}});
    // Text that does not parse as JSON puts this folder under "broken" in the list instead of
    // failing the whole request.
    ks_test::write_text(rc.fx.paths().plugins_dir() / "broken" / "plugin.json", "{not json");
    rc.build(add_plugin_routes);
  }

  ks_test::RoutesCore rc;
};

TEST_F(PluginRoutes, TheListHasEveryInstalledPluginWithItsDataFolderAndTheBrokenOnes) {
  const auto answer = rc.ask("GET", "/plugins?locale=uk");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json& listed = answer.body["plugins"];
  // An ASSERT, because the lines below index into the array: old and pics are counted here, broken
  // is not.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "old");
  EXPECT_EQ(listed[0]["compatible"], false);
  EXPECT_EQ(listed[1]["name"], "Світлини");
  for (const auto& entry : listed) {
    const std::string home = entry["home_dir"].get<std::string>();
    // "id" and "name" sort after "home_dir", so in an object ordered by key it could not be last.
    // The check holds because Json keeps the order of insertion, and home_dir is added at the end.
    EXPECT_EQ(std::prev(entry.end()).key(), "home_dir");
    EXPECT_EQ(fs::path(home), rc.fx.paths().home_dir(entry["id"].get<std::string>()));
    EXPECT_TRUE(fs::is_directory(home));
  }
  ASSERT_EQ(answer.body["broken"].size(), 1u);
  const Json& broken = answer.body["broken"][0];
  EXPECT_EQ(broken["directory"], (rc.fx.paths().plugins_dir() / "broken").string());
  // rfind with position 0 can match at the start alone, so this means "begins with the folder's
  // path" and leaves the rest of the wording open.
  EXPECT_EQ(broken["error"].get<std::string>().rfind((rc.fx.paths().plugins_dir() / "broken").string(), 0), 0u);
}

TEST_F(PluginRoutes, NoticesAreOneInstalledPluginsPackagesSortedByName) {
  const auto answer = rc.ask("GET", "/plugins/pics/notices");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, Json::parse(R"({"plugin_id": "pics", "packages": [
      {"name": "alpha", "version": "1.0", "licence": "", "text": "the alpha licence"},
      {"name": "Zeta", "version": "2.0", "licence": "MIT", "text": ""}]})"));
  EXPECT_EQ(rc.ask("GET", "/plugins/old/notices").body, Json::parse(R"({"plugin_id": "old", "packages": []})"));
  // "Pics" differs from an installed id by case, "broken" has a folder but did not load, and the
  // last two decode to "../x" and "..". All get the same 404, so the answer does not tell whether
  // a folder exists.
  for (const std::string id : {"nope", "Pics", "broken", "..%2Fx", "%2E%2E"}) {
    const auto refused = rc.ask("GET", "/plugins/" + id + "/notices");
    EXPECT_EQ(refused.status, 404) << id;
    EXPECT_EQ(refused.body, (Json{{"detail", "no such plugin"}})) << id;
  }
}

TEST_F(PluginRoutes, ARefreshReadsTheFolderAgainAndForgetsEveryVerdict) {
  // Without a remembered verdict the count would be zero before the refresh too, and the check on
  // it below would prove nothing.
  rc.core->remember("pics", "https://a.test/", Json{{"url", "https://a.test/"}, {"verdict", "mine"}});
  rc.add_plugin("added", Json::object());
  // One plugin comes and one goes, so the size stays at two; it is the ids and names that show the
  // folder was read again.
  fs::remove_all(rc.fx.paths().plugins_dir() / "old");
  const auto answer = rc.ask("POST", "/plugins/refresh");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The refresh answers with "plugins" alone: the broken folder is still on disk but is not
  // reported here, and the entries lack home_dir.
  ASSERT_EQ(answer.body.size(), 1u);
  ASSERT_EQ(answer.body["plugins"].size(), 2u);
  EXPECT_EQ(answer.body["plugins"][0]["id"], "added");
  // No locale was asked for, so the English name is given, where the list test got the Ukrainian
  // one.
  EXPECT_EQ(answer.body["plugins"][1]["name"], "Pictures");
  EXPECT_FALSE(answer.body["plugins"][0].contains("home_dir"));
  EXPECT_EQ(rc.core->remembered_count(), 0u);
  EXPECT_EQ(rc.ask("GET", "/plugins").body["plugins"].size(), 2u);
}

TEST_F(PluginRoutes, AFresherEngineCopysPackageIsListedOnceWithItsVersion) {
  auto engines = std::make_shared<ks_test::FakeEngines>();
  const auto archive = rc.fx.root() / "engine.zip";
  ASSERT_TRUE(ks_test::make_zip(archive, {{"Zeta-3.1.dist-info/METADATA", "Name: Zeta\nVersion: 3.1\nLicense: 0BSD\n"}}));
  engines->copies["pics"] = {archive};
  // The store is set after the fixture built the routes, so the handler has to look it up in the
  // core at each request.
  rc.core->engines = engines;
  const auto answer = rc.ask("GET", "/plugins/pics/notices");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The copy's Zeta 3.1 takes the place of the shipped 2.0, licence included; alpha is not in the
  // archive and stays as shipped.
  EXPECT_EQ(answer.body["packages"], Json::parse(R"([
      {"name": "alpha", "version": "1.0", "licence": "", "text": "the alpha licence"},
      {"name": "Zeta", "version": "3.1", "licence": "0BSD", "text": ""}])"));
}

TEST_F(PluginRoutes, ARefreshSettlesTheEnginesAndTellsTheAgent) {
  auto engines = std::make_shared<ks_test::FakeEngines>();
  auto tools = std::make_shared<ks_test::FakeTools>();
  rc.core->engines = engines;
  rc.core->agent = std::make_shared<ks_core::agent::AgentService>(std::make_shared<ks_test::FakeCaller>(), tools);
  fs::remove_all(rc.fx.paths().plugins_dir() / "old");
  ASSERT_EQ(rc.ask("POST", "/plugins/refresh").status, 200);
  // One inner list means one settling, and it names pics alone because old was deleted before the
  // request.
  EXPECT_EQ(engines->settled, (std::vector<std::vector<std::string>>{{"pics"}}));
  EXPECT_EQ(tools->forgotten, 1);
}

TEST_F(PluginRoutes, AToolForTheInterfaceIsCalledThroughTheAgentsCaller) {
  auto caller = std::make_shared<ks_test::FakeCaller>();
  auto tools = std::make_shared<ks_test::FakeTools>();
  rc.core->agent = std::make_shared<ks_core::agent::AgentService>(caller, tools);
  // Of the four tools, "list" alone is both for the "ui" audience and owned by pics. Each of the
  // others misses one condition: wrong audience, no plugin, another plugin.
  tools->add("list", "ui", "pics");
  tools->add("agent_only", "agent", "pics");
  tools->add("core_tool", "ui", std::nullopt);
  tools->add("theirs", "ui", "old");
  caller->outcome.structured = Json{{"items", Json::array({1, 2})}};

  struct Case {
    std::string body;
    int status;
    Json answer;
  };
  const Json refused_args{{"detail", "arguments must be an object"}};
  const Json called{{"items", Json::array({1, 2})}};
  // A missing body, null, and the empty values [], 0 and null for "arguments" all count as no
  // arguments. A filled value of the wrong type gives 400, and a body that is not an object gives
  // 422.
  const std::vector<Case> cases = {
      {"", 200, called},
      {"null", 200, called},
      {R"({"arguments": []})", 200, called},
      {R"({"arguments": 0})", 200, called},
      {R"({"arguments": null})", 200, called},
      {R"({"arguments": {"page": 2}, "other": 1})", 200, called},
      {R"({"arguments": [1]})", 400, refused_args},
      {R"({"arguments": "x"})", 400, refused_args},
      {"[]", 422, Json{{"detail", "body must be a JSON object"}}},
  };
  for (const auto& c : cases) {
    const auto answer = rc.ask("POST", "/plugins/pics/tools/list", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  // Six of the nine rows succeed and the three refused ones never reach the caller. Call 5 is the
  // row with page 2, whose unrelated "other" key is dropped.
  ASSERT_EQ(caller->calls.size(), 6u);
  EXPECT_EQ(caller->calls[0].arguments, Json::object());
  EXPECT_EQ(caller->calls[5].arguments, (Json{{"page", 2}}));
  EXPECT_EQ(caller->calls[5].name, "list");
  EXPECT_EQ(caller->calls[5].options.audience, "ui");
  EXPECT_EQ(caller->calls[5].options.client, "");
  EXPECT_EQ(caller->calls[5].options.plugin, "pics");

  // A refusal is the tool's answer, not an HTTP error.
  caller->outcome.structured = Json{{"error", {{"code", "INVALID_ARGUMENTS"}, {"message", "page: not an integer"}}}};
  caller->outcome.is_error = true;
  const auto invalid = rc.ask("POST", "/plugins/pics/tools/list", R"({"arguments": {"page": "x"}})");
  EXPECT_EQ(invalid.status, 200);
  EXPECT_EQ(invalid.body["error"]["code"], "INVALID_ARGUMENTS");

  // Seven calls are recorded by now; clearing them lets the last check speak for the refused
  // requests alone.
  caller->calls.clear();
  // The arguments [1] would give 400 for a tool that exists, so a 404 shows that the tool is
  // looked up before its arguments are checked.
  for (const std::string tool : {"agent_only", "core_tool", "theirs", "nope"}) {
    const auto answer = rc.ask("POST", "/plugins/pics/tools/" + tool, R"({"arguments": [1]})");
    EXPECT_EQ(answer.status, 404) << tool;
    EXPECT_EQ(answer.body, (Json{{"detail", "plugin 'pics' has no tool '" + tool + "' for the interface"}})) << tool;
  }
  // An id with an apostrophe is put in double quotes instead of single ones. An unknown plugin
  // gets the same message as an unknown tool.
  EXPECT_EQ(rc.ask("POST", "/plugins/it's/tools/list").body,
            (Json{{"detail", "plugin \"it's\" has no tool 'list' for the interface"}}));
  EXPECT_TRUE(caller->calls.empty());
}

// Uses no fixture, so nothing is written to the plugins folder; the list then answers with empty
// arrays instead of an error.
TEST(PluginRoutesEmpty, NoPluginsFolderGivesTwoEmptyLists) {
  ks_test::RoutesCore rc;
  rc.build(add_plugin_routes);
  EXPECT_EQ(rc.ask("GET", "/plugins").body, Json::parse(R"({"plugins": [], "broken": []})"));
}

}  // namespace
