// The catalogue buttons of a project through the route table's wrapper: the
// entry a project runs on, and the signal's refusals as statuses, with small
// stand-ins for the tool caller and the submission service.
#include <gtest/gtest.h>

#include "ks_core/agent/caller.hpp"
#include "ks_core/api/catalog_routes.hpp"
#include "ks_core/catalog/submit.hpp"
#include "routes_core.hpp"

namespace {

namespace asio = boost::asio;
using namespace ks_core::api;
using ks_sdk::Json;

class RecipeCaller : public ks_core::agent::ToolCaller {
 public:
  ks_core::agent::CallOutcome outcome;
  asio::awaitable<ks_core::agent::CallOutcome> call(std::string, Json, ks_core::agent::CallOptions) override {
    co_return outcome;
  }
};

class Submitter : public ks_core::catalog::Submitter {
 public:
  std::vector<std::string> sent;
  asio::awaitable<void> signal(std::string plugin, std::string entry, std::int64_t version,
                               std::optional<std::int64_t>) override {
    if (plugin == "refused") throw ks_core::catalog::SubmitFailed("signal: the service said HTTP 500");
    sent.push_back(plugin + "/" + entry + "@" + std::to_string(version));
    co_return;
  }
};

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

  auto caller = std::make_shared<RecipeCaller>();
  caller->outcome.structured = Json{{"entry", "12"}, {"version", 3}};
  rc.core->agent = std::make_shared<ks_core::agent::AgentService>(caller);
  EXPECT_EQ(rc.ask("GET", base).body, (Json{{"entry", "12"}, {"version", 3}, {"fix", nullptr}}));
  const auto unsent = rc.ask("POST", base + "/signal");
  EXPECT_EQ(unsent.status, 502);
  EXPECT_EQ(unsent.body["detail"]["code"], "failed");
  auto submitter = std::make_shared<Submitter>();
  rc.core->submit = submitter;
  const auto sent = rc.ask("POST", base + "/signal");
  EXPECT_EQ(sent.status, 204);
  EXPECT_EQ(submitter->sent, std::vector<std::string>{"pics/12@3"});
}

}  // namespace
