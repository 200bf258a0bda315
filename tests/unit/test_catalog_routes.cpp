// The catalogue's routes through the route table's wrapper: its status, an
// install, the entry a project runs on, the signal and a recipe request, with
// their refusals as statuses, against small stand-ins for the tool caller,
// the updater and the submission service.
#include <gtest/gtest.h>

#include "ks_core/api/routes/plugins/catalog_routes.hpp"
#include "routes_core.hpp"
#include "service_fakes.hpp"

namespace {

namespace asio = boost::asio;
using namespace ks_core::api;
using ks_sdk::Json;

TEST(CatalogRoutes, TheEntryOfAProjectAndTheSignalsRefusals) {
  ks_test::RoutesCore rc;
  rc.add_plugin("pics", Json::object());
  rc.build(add_catalog_routes);
  const auto project = rc.fx.repo().create({.name = "P", .sources = {"https://a.test/"}, .plugin_id = "pics"});
  const std::string base = "/projects/" + project.id() + "/catalog";

  EXPECT_EQ(rc.ask("GET", base).body, Json::object());
  const auto none = rc.ask("POST", base + "/signal");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body["detail"], (Json{{"code", "not_catalog"},
                                       {"message", "project " + project.id() + " does not run on a catalogue recipe"}}));
  for (const std::string id : {"0123456789abcdef", "..", "x"}) {
    EXPECT_EQ(rc.ask("GET", "/projects/" + id + "/catalog").body, (Json{{"detail", "no project '" + id + "'"}})) << id;
    EXPECT_EQ(rc.ask("POST", "/projects/" + id + "/catalog/signal").status, 404) << id;
  }

  auto caller = std::make_shared<ks_test::FakeCaller>();
  caller->outcome.structured = Json{{"entry", "12"}, {"version", 3}};
  rc.core->agent = std::make_shared<ks_core::agent::AgentService>(caller);
  EXPECT_EQ(rc.ask("GET", base).body, (Json{{"entry", "12"}, {"version", 3}, {"fix", nullptr}}));
  const auto unsent = rc.ask("POST", base + "/signal");
  EXPECT_EQ(unsent.status, 502);
  EXPECT_EQ(unsent.body["detail"]["code"], "failed");
  auto submitter = std::make_shared<ks_test::FakeSubmitter>();
  rc.core->submit = submitter;
  const auto sent = rc.ask("POST", base + "/signal");
  EXPECT_EQ(sent.status, 204);
  ASSERT_EQ(submitter->sent.size(), 1u);
  EXPECT_EQ(submitter->sent[0], (Json{{"plugin", "pics"}, {"entry", "12"}, {"version", 3}, {"landed", nullptr}}));
}

TEST(CatalogRoutes, StatusAndInstallAnswerTheUpdatersWordsAsStatuses) {
  ks_test::RoutesCore rc;
  rc.build(add_catalog_routes);
  auto updater = std::make_shared<ks_test::FakeUpdater>();
  rc.core->catalog = updater;
  EXPECT_EQ(rc.ask("GET", "/catalog/status").body,
            Json::parse(R"({"enabled": false, "number": null, "checked_at": null, "reachable": null})"));
  updater->state = {true, 7, "2026-12-01T10:00:00Z", false};
  EXPECT_EQ(rc.ask("GET", "/catalog/status").body.dump(),
            R"({"enabled":true,"number":7,"checked_at":"2026-12-01T10:00:00Z","reachable":false})");

  updater->refusals = {{"", "unknown"}, {"9", "too_new"}, {"8", "failed"}, {"7", "hash"}};
  struct Case {
    std::string body;
    int status;
    Json detail;
  };
  const Json as_text = "plugin and entry are required, as text";
  const auto refusal = [](const std::string& kind, const std::string& entry) {
    return Json{{"code", kind}, {"message", "entry " + entry + " of pics was refused"}};
  };
  const std::vector<Case> cases = {
      {R"({"plugin": "pics", "entry": 12})", 422, as_text},
      {R"({"plugin": "pics"})", 422, as_text},
      {R"({"entry": "12", "plugin": null})", 422, as_text},
      {R"({"plugin": "pics", "entry": "9"})", 409, refusal("too_new", "9")},
      {R"({"plugin": "pics", "entry": "8"})", 502, refusal("failed", "8")},
      {R"({"plugin": "pics", "entry": "7"})", 502, refusal("hash", "7")},
  };
  for (const auto& c : cases) {
    const auto answer = rc.ask("POST", "/catalog/install", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body["detail"], c.detail) << c.body;
  }
  const auto empty = rc.ask("POST", "/catalog/install", R"({"plugin": "", "entry": ""})");
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.body["detail"]["code"], "unknown");
  const auto installed = rc.ask("POST", "/catalog/install", R"({"entry": "12", "plugin": "pics", "x": 1})");
  EXPECT_EQ(installed.status, 200);
  EXPECT_EQ(installed.body.dump(), R"({"plugin":"pics","entry":"12"})");
  EXPECT_EQ(updater->installed, std::vector<std::string>{"pics/12"});
}

TEST(CatalogRoutes, ARecipeRequestSendsTheAddressAndTheDescriptionOrNone) {
  ks_test::RoutesCore rc;
  rc.build(add_catalog_routes);
  auto submitter = std::make_shared<ks_test::FakeSubmitter>();
  rc.core->submit = submitter;

  const Json shape = "url is required, and description is text when given";
  struct Case {
    Json body;
    int status;
    Json detail;  // null: accepted
  };
  const std::string limit(2000, 'd');
  const std::vector<Case> cases = {
      {{{"description", "x"}}, 422, shape},
      {{{"url", 5}}, 422, shape},
      {{{"url", "https://a.test/"}, {"description", 3}}, 422, shape},
      {{{"url", "ftp://a.test/"}}, 422, "not a web address: 'ftp://a.test/'"},
      {{{"url", "https://a.test/"}, {"description", limit + "d"}}, 422,
       "the description is longer than 2000 characters"},
      {{{"url", "https://a.test/"}, {"description", ""}}, 204, nullptr},
      {{{"url", "https://b.test/"}, {"description", nullptr}}, 204, nullptr},
      {{{"url", "https://c.test/"}, {"description", limit}}, 204, nullptr},
  };
  for (const auto& c : cases) {
    const auto answer = rc.ask("POST", "/catalog/request", c.body.dump());
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (!c.detail.is_null()) {
      EXPECT_EQ(answer.body["detail"], c.detail) << c.body;
    }
  }
  EXPECT_EQ(submitter->sent, (std::vector<Json>{{{"url", "https://a.test/"}, {"description", nullptr}},
                                                {{"url", "https://b.test/"}, {"description", nullptr}},
                                                {{"url", "https://c.test/"}, {"description", limit}}}));
  submitter->refuses = true;
  const auto failed = rc.ask("POST", "/catalog/request", R"({"url": "https://a.test/"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body["detail"],
            (Json{{"code", "failed"}, {"message", "request: a recipe for https://a.test/: HTTP 500"}}));
}

}  // namespace
