// The catalogue questions about a project and a plugin's declared project
// settings, against a real core.db and plugins folder, with stand-ins for the
// tool caller, the catalogue updater and the submitter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipc_helpers.hpp"
#include "ks_core/agent/caller.hpp"
#include "ks_core/api/services.hpp"
#include "ks_core/catalog/submit.hpp"
#include "ks_core/catalog/updater.hpp"
#include "ks_core/plugins/registry.hpp"
#include "log_capture.hpp"
#include "plugin_folders.hpp"
#include "project_fixture.hpp"

using ks_core::api::CoreServices;
using ks_core::api::ServiceParts;
using ks_sdk::Json;
namespace asio = boost::asio;

namespace {

class FakeCaller : public ks_core::agent::ToolCaller {
 public:
  struct Call {
    std::string name;
    Json arguments;
    ks_core::agent::CallOptions options;
  };
  std::vector<Call> calls;
  ks_core::agent::CallOutcome outcome;
  asio::awaitable<ks_core::agent::CallOutcome> call(std::string name, Json arguments,
                                                    ks_core::agent::CallOptions options) override {
    calls.push_back({name, arguments, options});
    co_return outcome;
  }
};

class FakeUpdater : public ks_core::catalog::CatalogUpdater {
 public:
  mutable std::vector<std::string> asked;
  std::optional<Json> fix;
  std::optional<Json> fix_for(const std::string& plugin, const std::string& entry,
                              std::int64_t version) const override {
    asked.push_back(plugin + "/" + entry + "@" + std::to_string(version));
    return fix;
  }
};

template <class T>
std::shared_ptr<T> borrowed(T& object) {
  return std::shared_ptr<T>(&object, [](T*) {});
}

class Catalog : public testing::Test, public ks_test::ProjectsFixture {
 protected:
  Catalog() {
    services.agent = std::make_shared<ks_core::agent::AgentService>(caller);
  }
  Json ask(const std::string& project_id) {
    return ks_test::run_on_loop([&]() -> asio::awaitable<Json> { co_return co_await services.project_catalog(project_id); });
  }
  std::shared_ptr<FakeCaller> caller = std::make_shared<FakeCaller>();
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  CoreServices services{ServiceParts{.paths = paths(), .projects = borrowed(repo()), .catalog = updater}};
};

TEST_F(Catalog, AsksThePluginAboutTheFirstSourceOnly) {
  const auto project = repo().create({.name = "Three", .sources = {"a.test/1", "a.test/2", "a.test/3"}, .plugin_id = "pics"});
  caller->outcome.structured = {{"entry", "cats"}, {"version", 3}, {"origin", "catalog"}};
  EXPECT_EQ(ask(project.id()), (Json{{"entry", "cats"}, {"version", 3}, {"origin", "catalog"}, {"fix", nullptr}}));
  ASSERT_EQ(caller->calls.size(), 1u);
  const auto& call = caller->calls[0];
  EXPECT_EQ(call.name, "catalog_recipe");
  EXPECT_EQ(call.arguments, (Json{{"url", "https://a.test/1"},
                                  {"state_dir", (paths().project_dir(project.id()) / "plugins" / "pics").string()}}));
  EXPECT_EQ(call.options.audience, "core");
  EXPECT_EQ(call.options.plugin, "pics");
  EXPECT_EQ(call.options.client, "");
  EXPECT_EQ(updater->asked, (std::vector<std::string>{"pics/cats@3"}));
  EXPECT_FALSE(std::filesystem::exists(paths().project_dir(project.id()) / "plugins"));
}

TEST_F(Catalog, AWaitingFixTakesThePlaceOfThePluginsOwn) {
  const auto project = make();
  caller->outcome.structured = {{"entry", "cats"}, {"version", 3}, {"fix", "the plugin's"}};
  updater->fix = Json{{"version", 4}, {"requires", "2.0.0"}};
  EXPECT_EQ(ask(project.id())["fix"], (Json{{"version", 4}, {"requires", "2.0.0"}}));
}

TEST_F(Catalog, EveryWayOfNotBeingACatalogueRecipeAnswersEmpty) {
  struct Case {
    const char* name;
    Json structured;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"refused", {{"entry", "cats"}, {"version", 3}}, true},
      {"no entry", {{"version", 3}}, false},
      {"entry a number", {{"entry", 5}, {"version", 3}}, false},
      {"version as text", {{"entry", "cats"}, {"version", "3"}}, false},
      {"version with a fraction", {{"entry", "cats"}, {"version", 3.5}}, false},
      {"version a truth value", {{"entry", "cats"}, {"version", true}}, false},
      {"not a map", Json::array({1}), false},
  };
  const auto project = make();
  for (const auto& c : cases) {
    caller->outcome = {c.structured, c.is_error};
    EXPECT_EQ(ask(project.id()), Json::object()) << c.name;
  }
  EXPECT_TRUE(updater->asked.empty());
  caller->calls.clear();
  const auto pluginless = make("None", std::nullopt);
  EXPECT_EQ(ask(pluginless.id()), Json::object());
  // A project whose sources were all lost (the repository refuses to make one).
  const auto sourceless = make("Empty");
  db().exec("DELETE FROM project_source WHERE project_id = '" + sourceless.id() + "'");
  EXPECT_EQ(ask(sourceless.id()), Json::object());
  EXPECT_TRUE(caller->calls.empty());
  EXPECT_THROW(ask("0123456789abcdef"), ks_core::projects::UnknownProject);
}

// ---- declared project settings ---------------------------------------------------------------

TEST(SchemaLookup, AnswersThePluginsFieldsAsTheRegistryHoldsThemNow) {
  ks_test::TempFolder root;
  auto section = [](const std::string& id, std::vector<std::string> fields) {
    Json list = Json::array();
    for (const auto& f : fields) list.push_back({{"id", f}, {"type", "text"}, {"label", f}});
    return Json{{"id", id}, {"label", id}, {"fields", list}};
  };
  ks_test::write_plugin(root.path(), "alpha", {{"settings_schema", {section("one", {"a", "b"}), section("two", {"c"})}}});
  ks_test::write_plugin(root.path(), "bare");
  ks_test::write_text(root / "broken/plugin.json", "{not json");
  auto registry = std::make_shared<ks_core::plugins::PluginRegistry>(root.path());
  ks_test::LogCapture log("ks_core.api.services");
  const auto lookup = ks_core::api::schema_lookup(registry);
  auto ids = [&](const std::string& plugin) {
    std::vector<std::string> out;
    for (const auto& field : lookup(plugin)) out.push_back(field.id);
    return out;
  };
  EXPECT_EQ(ids("alpha"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(ids("Alpha").empty());
  EXPECT_TRUE(ids("bare").empty());
  EXPECT_TRUE(ids("broken").empty());
  EXPECT_TRUE(ids("never").empty());
  ks_test::write_plugin(root.path(), "alpha", {{"settings_schema", {section("one", {"z"})}}});
  EXPECT_EQ(ids("alpha"), (std::vector<std::string>{"a", "b", "c"}));
  registry->reload();
  EXPECT_EQ(ids("alpha"), (std::vector<std::string>{"z"}));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace

namespace {

TEST(RecordSearches, APluginThatDeclaresNoSearchesIsNotAsked) {
  ks_test::TempFolder root;
  ks_test::write_plugin(root.path() / "plugins", "quiet");
  auto registry = std::make_shared<ks_core::plugins::PluginRegistry>(root.path() / "plugins");
  CoreServices services(ServiceParts{
      .paths = ks_core::paths::CorePaths(root.path(), root / "projects", root / "downloads", root / "plugins"),
      .plugins = registry});
  const auto plugin = registry->get("quiet");
  const auto answer = ks_test::run_on_loop(
      [&]() -> asio::awaitable<ks_core::api::SearchOffers> { co_return co_await services.searches(*plugin); });
  EXPECT_TRUE(answer.offers.empty());
  EXPECT_TRUE(answer.words.empty());
  EXPECT_FALSE(std::filesystem::exists(root / "plugin-data"));
}

}  // namespace
