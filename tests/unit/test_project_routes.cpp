// The project routes through the route table's wrapper, over a real core.db
// and a real plugins folder: the id rule, the body shapes, list, create and
// read.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "ks_core/api/project_routes.hpp"
#include "ks_core/api/route_table.hpp"
#include "ks_core/api/services.hpp"
#include "ks_core/events.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/remembered/remembered.hpp"
#include "plugin_folders.hpp"
#include "project_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ks_core::api;
using ks_sdk::Json;

// Shares without owning: the fixture owns these for the test's length.
template <typename T>
std::shared_ptr<T> borrowed(T& thing) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &thing);
}

class ProjectRoutes : public ::testing::Test {
 protected:
  ProjectRoutes() {
    ks_test::write_plugin(fx.paths().plugins_dir(), "pics",
                          Json{{"project_settings", Json::array({Json{{"id", "quality"}, {"type", "text"}}})}});
    registry = std::make_shared<ks_core::plugins::PluginRegistry>(fx.paths().plugins_dir());
    answers = std::make_shared<ks_core::remembered::RememberedAnswers>(fx.db(), fx.box());
    ServiceParts parts{.paths = fx.paths()};
    parts.core_db = borrowed(fx.db());
    parts.projects = borrowed(fx.repo());
    parts.plugins = registry;
    parts.remembered = answers;
    parts.remembered_settings = std::make_shared<ks_core::remembered::RememberedSettings>(fx.db());
    parts.domain_memory = std::make_shared<ks_core::remembered::DomainMemory>(fx.db(), *answers);
    parts.events = std::make_shared<ks_core::events::Broadcaster>();
    core = std::make_unique<CoreServices>(std::move(parts));
    table::Handlers handlers;
    add_project_routes(handlers, [this]() -> CoreServices& { return *core; });
    table::mount(router, handlers);
  }

  struct Answer {
    int status;
    Json body;
  };

  Answer ask(std::string method, std::string target, std::string body = {}) {
    Request request = Request::make(method, target, {{"Content-Type", "application/json"}}, std::move(body));
    const auto match = router.match(request.method, request.path);
    EXPECT_EQ(match.kind, Router::Match::Kind::found) << target;
    if (match.kind != Router::Match::Kind::found) return {0, nullptr};
    request.params = match.params;
    Response response;
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { response = co_await (*match.handler)(request); },
        [](std::exception_ptr failure) {
          if (failure) std::rethrow_exception(failure);
        });
    loop.run();
    loop.restart();
    const auto& text = std::get<std::string>(response.body);
    return {response.status, text.empty() ? Json(nullptr) : Json::parse(text)};
  }

  ks_test::ProjectsFixture fx;
  std::shared_ptr<ks_core::plugins::PluginRegistry> registry;
  std::shared_ptr<ks_core::remembered::RememberedAnswers> answers;
  std::unique_ptr<CoreServices> core;
  Router router;
  asio::io_context loop;
};

TEST_F(ProjectRoutes, AnIdThatCannotNameAProjectIs404BeforeTheDiskIsTouched) {
  const std::string cases[] = {"0123456789abcde", "0123456789ABCDEF", "..", "0123456789abcdef0", "a%2Fb",
                               "0123456789abcdef"};
  for (const auto& id : cases) {
    const Answer answer = ask("GET", "/projects/" + id);
    EXPECT_EQ(answer.status, 404) << id;
    const std::string decoded = id == "a%2Fb" ? "a/b" : id;
    EXPECT_EQ(answer.body, Json({{"detail", "no project " + decoded}})) << id;
  }
  EXPECT_FALSE(fs::exists(fx.paths().projects_dir()) && !fs::is_empty(fx.paths().projects_dir()));
}

TEST_F(ProjectRoutes, BodiesOfTheWrongShapeNameTheKey) {
  struct Case {
    std::string body;
    std::string detail;
  };
  const Case cases[] = {
      {R"({"name": "a", "sources": "http://x"})", "sources must be a list of text"},
      {R"({"name": "a", "sources": ["http://x", 3]})", "sources must be a list of text"},
      {R"({"name": "a", "sources": ["http://x"], "tags": "t"})", "tags must be a list of text"},
      {R"({"name": "a", "sources": ["http://x"], "settings": [1]})", "settings must be an object"},
      {R"({"name": "a", "sources": ["http://x"], "section_settings": [1]})", "section_settings must be an object"},
      {R"({"name": "a", "sources": ["http://x"], "plugin_id": 5})", "plugin_id must be text or null"},
      {R"({"name": "a", "sources": ["http://x"], "plugin_id": "nope"})", "no plugin 'nope' is installed"},
      {R"({"plugin_id": "nope"})", "no plugin 'nope' is installed"},
      {R"({"sources": ["http://x"]})", "a project needs a name"},
      {R"({"name": "a", "sources": [" "]})", "a project needs at least one source"},
  };
  for (const auto& c : cases) {
    const Answer answer = ask("POST", "/projects", c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(answer.body, Json({{"detail", c.detail}})) << c.body;
  }
  EXPECT_EQ(fx.repo().count(), 0);
}

TEST_F(ProjectRoutes, CreateListAndRead) {
  EXPECT_EQ(ask("GET", "/projects").body, Json({{"projects", Json::array()}}));

  const Answer made = ask("POST", "/projects",
                          R"({"name": "Cats", "sources": ["shop.example/cats"], "plugin_id": "pics",
                              "settings": {"quality": "low"}, "tags": ["pets"], "ignored": 1})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.body["id"].get<std::string>();
  EXPECT_EQ(made.body["name"], "Cats");
  EXPECT_EQ(made.body["run"], nullptr);
  EXPECT_TRUE(made.body.contains("settings_schema"));
  EXPECT_FALSE(made.body.contains("downloaded_files"));

  const Answer listed = ask("GET", "/projects");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body["projects"].size(), 1u);
  EXPECT_EQ(listed.body["projects"][0]["id"], id);
  EXPECT_FALSE(listed.body["projects"][0].contains("settings_schema"));
  EXPECT_FALSE(listed.body["projects"][0].contains("downloaded_files"));

  const Answer read = ask("GET", "/projects/" + id + "?locale=uk");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body["id"], id);
  EXPECT_EQ(read.body["downloaded_files"], 0);
  EXPECT_TRUE(read.body.contains("settings_schema"));
  // Looking at a project that never ran makes no folder for it.
  EXPECT_FALSE(fs::exists(fx.paths().project_dir(id)));

  // A project without a plugin carries no form.
  const Answer bare = ask("POST", "/projects", R"({"name": "Plain", "sources": ["a.example"], "plugin_id": null})");
  ASSERT_EQ(bare.status, 201) << bare.body;
  EXPECT_FALSE(bare.body.contains("settings_schema"));
  EXPECT_EQ(bare.body["plugin_id"], nullptr);
}

}  // namespace
