// The project routes through the route table's wrapper, over a real core.db
// and a real plugins folder: the id rule, the body shapes, list, create and
// read.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>

#include "ks_core/api/routes/projects/project_routes.hpp"
#include "ks_core/api/routes/route_table.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/events.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/remembered/remembered.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_core/trash/trash.hpp"
#include "registry_helpers.hpp"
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
  // The aliasing constructor with an empty owner gives a pointer that has no control block and
  // deletes nothing. The object it points to must therefore outlive every copy.
  return std::shared_ptr<T>(std::shared_ptr<void>(), &thing);
}

// Builds the services from real parts, mounts just the project routes on a router, and lets ask()
// send requests through it without a socket. The tests then check the answers against the
// repository, the trash and the disk.
class ProjectRoutes : public ::testing::Test {
 protected:
  ProjectRoutes() {
    // The plugin folders are written before the registry is built, because it reads them in its
    // constructor. "pics" declares an ordinary field and a secret one, which the change test
    // relies on.
    ks_test::write_plugin(fx.paths().plugins_dir(), "pics", Json::parse(R"({"settings_schema": [{"id": "s",
        "label": "S", "fields": [{"id": "quality", "type": "string", "label": "Q"},
                                 {"id": "token", "type": "secret", "label": "T"}]}]})"));
    ks_test::write_plugin(fx.paths().plugins_dir(), "other");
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
    // Also kept as a member, so that tests can inspect the trash records directly as well as
    // through the routes.
    trash = std::make_shared<ks_core::trash::TrashRepository>(fx.db(), fx.repo(), fx.box(),
                                                              ks_core::trash::TrashHooks{});
    parts.trash = trash;
    parts.pool = pool;
    core = std::make_unique<CoreServices>(std::move(parts));
    table::Handlers handlers;
    // The handlers reach the services through this function, which captures the fixture, so
    // requests may be sent only while the fixture lives.
    add_project_routes(handlers, [this]() -> CoreServices& { return *core; });
    table::mount(router, handlers);
  }

  struct Answer {
    int status;
    Json body;
  };

  // Runs one request to its end and returns the status with the parsed body, or with null for an
  // empty body. The target may carry a query, which is split off before the path is matched.
  Answer ask(std::string method, std::string target, std::string body = {}) {
    Request request = Request::make(method, target, {{"Content-Type", "application/json"}}, std::move(body));
    const auto match = router.match(request.method, request.path);
    EXPECT_EQ(match.kind, Router::Match::Kind::found) << target;
    // EXPECT_EQ does not leave the function, so without this return the missing handler would be
    // dereferenced below. The status 0 then fails the caller's comparison as well.
    if (match.kind != Router::Match::Kind::found) return {0, nullptr};
    // The handler reads the id from the parameters that the match took out of the path, so they
    // must be set before it runs.
    request.params = match.params;
    Response response;
    // The coroutine refers to locals of this function, which is sound because loop.run() below
    // does not return normally before the coroutine is done.
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { response = co_await (*match.handler)(request); },
        [](std::exception_ptr failure) {
          // Rethrowing here sends the exception out of loop.run() and into the test; otherwise it
          // would be lost and the test would judge an untouched response.
          if (failure) std::rethrow_exception(failure);
        });
    loop.run();
    // An io_context that has run out of work stays stopped. Without the restart, run() in the next
    // ask() would return at once with no response filled in.
    loop.restart();
    const auto& text = std::get<std::string>(response.body);
    return {response.status, text.empty() ? Json(nullptr) : Json::parse(text)};
  }

  // Declared first and so destroyed last: the borrowed pointers and the services below refer to
  // objects it owns.
  ks_test::ProjectsFixture fx;
  std::shared_ptr<ks_core::plugins::PluginRegistry> registry;
  std::shared_ptr<ks_core::remembered::RememberedAnswers> answers;
  std::shared_ptr<ks_core::trash::TrashRepository> trash;
  std::shared_ptr<asio::thread_pool> pool = std::make_shared<asio::thread_pool>(1);
  std::unique_ptr<CoreServices> core;
  Router router;
  asio::io_context loop;
};

TEST_F(ProjectRoutes, AnIdThatCannotNameAProjectIs404BeforeTheDiskIsTouched) {
  // An id is 16 lower-case hex digits. The cases are one digit short, upper case, a parent folder,
  // one digit too long, an encoded slash, and a well-formed id that no project has.
  const std::string cases[] = {"0123456789abcde", "0123456789ABCDEF", "..", "0123456789abcdef0", "a%2Fb",
                               "0123456789abcdef"};
  for (const auto& id : cases) {
    const Answer answer = ask("GET", "/projects/" + id);
    EXPECT_EQ(answer.status, 404) << id;
    // The encoded slash stays part of one path segment while the route is matched and is decoded
    // afterwards, so the message shows "a/b".
    const std::string decoded = id == "a%2Fb" ? "a/b" : id;
    EXPECT_EQ(answer.body, Json({{"detail", "no project " + decoded}})) << id;
  }
  // The projects folder may exist, but it must be empty.
  EXPECT_FALSE(fs::exists(fx.paths().projects_dir()) && !fs::is_empty(fx.paths().projects_dir()));
}

TEST_F(ProjectRoutes, BodiesOfTheWrongShapeNameTheKey) {
  struct Case {
    std::string body;
    std::string detail;
  };
  // The order of the checks shows too: a body with only an unknown plugin_id has neither name nor
  // sources, and the plugin is what gets reported. A source of blanks counts as no source.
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
  // None of the refused bodies may leave a row behind.
  EXPECT_EQ(fx.repo().count(), 0);
}

TEST_F(ProjectRoutes, CreateListAndRead) {
  EXPECT_EQ(ask("GET", "/projects").body, Json({{"projects", Json::array()}}));

  // The unknown key "ignored" must not cause a refusal.
  const Answer made = ask("POST", "/projects",
                          R"({"name": "Cats", "sources": ["shop.example/cats"], "plugin_id": "pics",
                              "settings": {"quality": "low"}, "tags": ["pets"], "ignored": 1})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.body["id"].get<std::string>();
  EXPECT_EQ(made.body["name"], "Cats");
  EXPECT_EQ(made.body["run"], nullptr);
  // The three answers differ in what they carry: create has the settings form, the list has
  // neither the form nor the file count, and reading one project has both.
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

TEST_F(ProjectRoutes, AChangeIsWrittenWholeOrNotAtAllAndKeepsSecretsTheBodyLeavesOut) {
  const Answer made = ask("POST", "/projects",
                          R"({"name": "Cats", "sources": ["shop.example/cats"], "plugin_id": "pics",
                              "settings": {"quality": "low", "token": "s3cret"}})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.body["id"];
  // The whole body is searched, not one field, so the secret cannot slip out under another key.
  EXPECT_EQ(made.body.dump().find("s3cret"), std::string::npos);

  // An empty change is valid and answers 200.
  EXPECT_EQ(ask("PATCH", "/projects/" + id, "{}").status, 200);
  // Settings are merged key by key: "quality" is replaced, and "token", which the body does not
  // mention, keeps its stored value.
  const Answer changed = ask("PATCH", "/projects/" + id, R"({"settings": {"quality": "high"}, "tags": []})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body["settings"]["quality"], "high");
  EXPECT_EQ(changed.body.dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(changed.body["run"], nullptr);
  // Answers never show the secret, so the stored value has to be read from the repository.
  EXPECT_EQ(fx.repo().stored_settings(id)["token"], "s3cret");
  // Named explicitly, a secret is replaced.
  ASSERT_EQ(ask("PATCH", "/projects/" + id, R"({"settings": {"token": "fresh"}})").status, 200);
  EXPECT_EQ(fx.repo().stored_settings(id)["token"], "fresh");

  // A refusal changes nothing, not even the keys before the refused one.
  const Answer refused = ask("PATCH", "/projects/" + id, R"({"name": "New", "tags": [")" + std::string(65, 'x') + R"("]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"], "a tag may be at most 64 characters: 'xxxxxxxxxxxxxxxxxxxx'…");
  EXPECT_EQ(fx.repo().get(id).name(), "Cats");

  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string detail;
  };
  // The first 404 id has the right length but ends in "g", which is no hex digit; the second is
  // well formed but unknown. Both give the same kind of message.
  const Case cases[] = {
      {"/projects/" + id, R"({"sources": "a.example"})", 400, "sources must be a list of text"},
      {"/projects/" + id, R"({"plugin_id": ["pics"]})", 400, "plugin_id must be text or null"},
      {"/projects/" + id, R"({"section_settings": 3})", 400, "section_settings must be an object"},
      {"/projects/0123456789abcdeg", "{}", 404, "no project 0123456789abcdeg"},
      {"/projects/0123456789abcdef", "{}", 404, "no project 0123456789abcdef"},
  };
  for (const auto& c : cases) {
    const Answer answer = ask("PATCH", c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body["detail"], c.detail) << c.body;
  }

  // Settings go to the plugin held before the switch.
  const Answer switched = ask("PATCH", "/projects/" + id, R"({"settings": {"quality": "mid"}, "plugin_id": "other"})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(switched.body["plugin_id"], "other");
  const Answer unlinked = ask("PATCH", "/projects/" + id, R"({"plugin_id": null})");
  EXPECT_EQ(unlinked.body["plugin_id"], nullptr);
  EXPECT_FALSE(unlinked.body.contains("settings_schema"));
  // After the unlinking there is no plugin to receive settings, so sending some is refused with
  // 400 instead of being dropped.
  const Answer unconfigurable = ask("PATCH", "/projects/" + id, R"({"settings": {"quality": "x"}})");
  EXPECT_EQ(unconfigurable.status, 400);
  EXPECT_EQ(unconfigurable.body["detail"], "project '" + id + "' has no plugin to configure");
}

TEST_F(ProjectRoutes, DeleteKeepsFilesUnlessAskedAndRestoreBringsTheProjectBack) {
  const fs::path destination = fx.root() / "cats";
  const Answer made = ask("POST", "/projects",
                          R"({"name": "Cats", "sources": ["shop.example/cats"], "plugin_id": "pics",
                              "destination": ")" + destination.string() + R"("})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.body["id"];
  // One landed file recorded in the project's registry, one stranger's file.
  {
    // The folder is made by hand because the project has never run. The block closes the registry
    // and then its database before the next request.
    fs::create_directories(fx.paths().project_dir(id));
    auto db = ks_core::storage::project_db::open_project_db(fx.paths().project_dir(id));
    ks_core::run::ProjectRegistry registry(db, "pics");
    registry.apply(std::vector<Json>{ks_test::item("k1")});
    // The item is marked as landed directly in the database. Its path is relative to the
    // destination, so it names the file written below at a/one.jpg.
    db.exec("UPDATE item SET state = 'done', path = 'a/one.jpg' WHERE key = 'k1'");
  }
  ks_test::write_file(destination / "a" / "one.jpg", 10);
  ks_test::write_file(destination / "stranger.txt", 3);

  const Answer read = ask("GET", "/projects/" + id);
  EXPECT_EQ(read.body["downloaded_files"], 1);

  // Without files=true the destination is left alone, and both counts are 0 although two files lie
  // there.
  const Answer kept = ask("DELETE", "/projects/" + id);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.body, Json::parse(R"({"files_removed": 0, "files_kept": 0, "folder_removed": false})"));
  EXPECT_TRUE(fs::exists(destination / "a" / "one.jpg"));
  EXPECT_EQ(ask("GET", "/projects/" + id).status, 404);
  // The record remembers whether the files went too; here they did not.
  ASSERT_EQ(trash->list().size(), 1u);
  EXPECT_FALSE(trash->list()[0].files_removed());

  // Restoring goes by the id of the trash record, not of the project, and the project's new answer
  // supplies the id used from here on.
  const Answer restored = ask("POST", "/trash/" + trash->list()[0].id() + "/restore");
  ASSERT_EQ(restored.status, 201) << restored.body;
  EXPECT_EQ(restored.body["name"], "Cats");
  // Its files stayed behind in a folder of its own choosing, and it has produced nothing.
  EXPECT_EQ(restored.body["warnings"], Json::array({"destination_not_empty"}));
  EXPECT_TRUE(restored.body.contains("settings_schema"));
  EXPECT_TRUE(trash->list().empty());
  const Answer missing = ask("POST", "/trash/nothing/restore");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "no trash record nothing");

  // With files: what the registry recorded goes, the stranger's file stays.
  const std::string again = restored.body["id"];
  {
    // The restored project starts with nothing recorded, so the landed file has to be entered
    // again before it can be deleted as the project's own.
    fs::create_directories(fx.paths().project_dir(again));
    auto db = ks_core::storage::project_db::open_project_db(fx.paths().project_dir(again));
    ks_core::run::ProjectRegistry registry(db, "pics");
    registry.apply(std::vector<Json>{ks_test::item("k1")});
    db.exec("UPDATE item SET state = 'done', path = 'a/one.jpg' WHERE key = 'k1'");
  }
  const Answer removed = ask("DELETE", "/projects/" + again + "?files=true");
  ASSERT_EQ(removed.status, 200) << removed.body;
  // Only the recorded file counts as removed; the stranger's file was never in the registry.
  EXPECT_EQ(removed.body["files_removed"], 1);
  EXPECT_FALSE(fs::exists(destination / "a" / "one.jpg"));
  EXPECT_TRUE(fs::exists(destination / "stranger.txt"));
  EXPECT_FALSE(fs::exists(fx.paths().project_dir(again)));
  // One record again, since the restore used up the first.
  ASSERT_EQ(trash->list().size(), 1u);
  EXPECT_TRUE(trash->list()[0].files_removed());
  EXPECT_EQ(ask("DELETE", "/projects/" + again).status, 404);
  // The id rule holds for DELETE as well, so ".." never gets as far as a folder.
  EXPECT_EQ(ask("DELETE", "/projects/..").status, 404);
}

}  // namespace
