// The project wizard's routes through the route table's wrapper, over a real
// plugins folder whose plugins' workers run under the built ks-core: address
// detection, per-address questions and search offers, with plugins that
// claim, decline, crash, cannot run, ask for secrets and offer searches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ks_core/api/routes/plugins/wizard_routes.hpp"
#include "log_capture.hpp"
#include "routes_core.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ks_core::api;
using ks_sdk::Json;
using testing::HasSubstr;

// One worker for every fixture plugin; what it does is the word in the file
// "mode" beside it, read at each question.
constexpr const char* WORKER = R"PY(import os, sys, time
from ks_sdk.plugin import Plugin, serve

def mode():
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "mode")) as f:
        return f.read().strip()

class Answer:
    def __init__(self, wire):
        self.wire = wire
    def to_dict(self):
        return self.wire

class Fixture(Plugin):
    def discover(self, ctx):
        ctx.finish("completed")

    def probe(self, ctx, urls):
        if mode() == "crash":
            os._exit(3)
        if mode() == "waits":
            # Says "mine" only once every plugin of the pair is probing at the same time.
            here = os.path.dirname(os.path.abspath(__file__))
            open(os.path.join(here, "probing"), "w").close()
            pair = [os.path.join(here, "..", name, "probing") for name in ("w1-pair", "w2-pair")]
            for _ in range(400):
                if all(os.path.exists(p) for p in pair):
                    return [Answer({"url": u, "verdict": "mine"}) for u in urls]
                time.sleep(0.05)
            return [Answer({"url": u, "verdict": "not_mine"}) for u in urls]
        if mode() == "not_mine":
            return [Answer({"url": u, "verdict": "not_mine"}) for u in urls]
        return [Answer({"url": u, "verdict": "mine", "suggested_name": "Cats", "weight": 3,
                        "preview_url": "https://example.com/p.png",
                        "available_values": {"quality": ["low", "ultra"], "nope": ["x"]}}) for u in urls]

    def ask_about(self, ctx, url, answers=None, *, wizard=False):
        if mode() == "crash":
            os._exit(3)
        fields = [{"id": "user", "type": "string", "label": "user.label", "help": "user.help"},
                  {"id": "password", "type": "secret", "label": "password.label"},
                  {"id": "once", "type": "string", "label": "seen", "remember": False}]
        return Answer({"url": url,
                       "settings_schema": [{"id": "login", "label": "login.label", "fields": fields}],
                       "menu": {"section": "login", "field": "user",
                                "options": [{"id": "a", "label": "user.label"}, {"label": "no id"}]},
                       "i18n": {"en": {"user.label": "User", "login.label": "Sign in",
                                       "seen": repr((answers, wizard))},
                                "uk": {"user.label": "Користувач"}}})

    def searches(self, ctx):
        return Answer({"searches": [
            {"id": "good", "home": "https://s.test/", "label": "s.label",
             "phrase": {"pattern": "q=.+"}, "catalog_entry": "7"},
            {"id": "plain", "home": "http://s.test/", "phrase": {"pattern": ""}, "catalog_entry": 7},
            {"id": "", "home": "https://s.test/"},
            {"id": "nohome"},
            {"id": "script", "home": "javascript:alert(1)"}],
            "i18n": {"uk": {"s.label": "Пошук"}}})

if __name__ == "__main__":
    sys.exit(serve(Fixture()))
)PY";

const Json QUALITY = Json::parse(R"({"settings_schema": [{"id": "s", "label": "S", "fields": [
    {"id": "quality", "type": "choice", "label": "Q", "default": "high",
     "options": [{"value": "high"}, {"value": "low"}]}]}]})");

class WizardRoutes : public ::testing::Test {
 protected:
  WizardRoutes() {
    plugin("a-claims", Json{{"addresses", {"example.com", "*.example.com"}}, {"name", "a.name"},
                            {"i18n", {{"uk", {{"a.name", "Перший"}}}}}},
           "mine", QUALITY);
    plugin("b-declines", Json{{"addresses", {"example.com"}}}, "not_mine");
    plugin("c-crashes", Json{{"addresses", {"example.com"}}}, "crash");
    plugin("d-old", Json{{"addresses", {"example.com"}}, {"protocol", 99}}, "mine");
    plugin("e-unmet", Json{{"addresses", {"example.com"}},
                           {"requires", Json::array({{{"kind", "executable"}, {"name", "ks-no-such-tool"}}})}},
           "mine");
    plugin("g-asks", Json{{"addresses", {"ask.test"}}, {"per_address_settings", true}}, "mine");
    plugin("h-searches", Json{{"addresses", {"search.test"}}, {"offers_searches", true}, {"name", "h.name"},
                              {"i18n", {{"en", {{"h.name", "Searcher"}}}}}},
           "mine");
    ks_test::write_text(rc.fx.paths().plugins_dir() / "f-broken" / "plugin.json", "{not json");
    rc.build(add_wizard_routes);
  }

  void plugin(const std::string& id, Json patch, const std::string& mode, const Json& extra = Json::object()) {
    for (const auto& [key, value] : extra.items()) patch[key] = value;
    const auto folder = rc.add_plugin(id, patch, WORKER);
    set_mode(id, mode);
  }
  void set_mode(const std::string& id, const std::string& mode) {
    ks_test::write_text(rc.fx.paths().plugins_dir() / id / "mode", mode);
  }

  ks_test::RoutesCore rc;
};

TEST_F(WizardRoutes, DetectionListsEveryClaimantInOrderWithItsVerdict) {
  ks_test::LogCapture log("ks_core.api.services");
  rc.fx.repo().create({.name = "Old", .sources = {"https://example.com/x"}, .plugin_id = "a-claims"});
  rc.core->domain_memory->remember("example.com", "a-claims", Json{{"quality", "low"}}, Json::object());
  const auto answer = rc.ask("POST", "/detect?locale=uk-UA", R"({"source": "  example.com/x "})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["source"], "https://example.com/x");
  const Json& candidates = answer.body["candidates"];
  ASSERT_EQ(candidates.size(), 5u) << candidates;
  std::vector<std::string> ids;
  for (const auto& candidate : candidates) ids.push_back(candidate["plugin"]["id"]);
  EXPECT_THAT(ids, testing::ElementsAre("a-claims", "b-declines", "c-crashes", "d-old", "e-unmet"));

  Json mine = candidates[0];
  EXPECT_EQ(mine["plugin"]["name"], "Перший");
  mine.erase("plugin");
  EXPECT_EQ(mine.dump(), Json::parse(R"({"url": "https://example.com/x", "verdict": "mine", "suggested_name": "Cats",
      "weight": 3, "preview_url": "https://example.com/p.png", "available_values": {"quality": ["low"]}})").dump());
  EXPECT_EQ(candidates[1]["verdict"], "not_mine");
  EXPECT_EQ(candidates[2]["verdict"], "unreachable");
  EXPECT_EQ(candidates[2]["error_key"], "probe.failed");
  EXPECT_EQ(candidates[2]["params"]["detail"], "worker exited without answering the probe");
  EXPECT_EQ(candidates[2]["text"], "Плагін не зміг перевірити цю адресу") << candidates[2];
  for (int i : {3, 4}) {
    Json unavailable = candidates[i];
    unavailable.erase("plugin");
    EXPECT_EQ(unavailable, (Json{{"verdict", "unavailable"}})) << i;
  }
  EXPECT_EQ(log.count("probe of c-crashes failed for https://example.com/x"), 1);
  ASSERT_EQ(answer.body["existing_projects"].size(), 1u);
  EXPECT_EQ(answer.body["existing_projects"][0]["name"], "Old");
  EXPECT_EQ(answer.body["domain_memory"]["plugin_id"], "a-claims");
  EXPECT_EQ(answer.body["domain_memory"]["settings"], (Json{{"quality", "low"}}));

  // Asked again: the verdicts that were given come from memory; the crash is asked again.
  set_mode("a-claims", "not_mine");
  const auto again = rc.ask("POST", "/detect", R"({"source": "https://example.com/x"})");
  EXPECT_EQ(again.body["candidates"][0]["verdict"], "mine");
  EXPECT_EQ(again.body["candidates"][0]["cached"], true);
  EXPECT_EQ(again.body["candidates"][1]["cached"], true);
  EXPECT_FALSE(again.body["candidates"][2].contains("cached"));
  EXPECT_EQ(again.body["candidates"][2]["text"], "The plugin could not check this address");
}

TEST_F(WizardRoutes, ClaimantsAreProbedSideBySide) {
  // Each of the two waits until the other is probing too: one after the other,
  // the first would give up and decline.
  plugin("w1-pair", Json{{"addresses", {"pair.test"}}}, "waits");
  plugin("w2-pair", Json{{"addresses", {"pair.test"}}}, "waits");
  rc.core->plugins->reload();
  const auto answer = rc.ask("POST", "/detect", R"({"source": "https://pair.test/x"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(answer.body["candidates"].size(), 2u) << answer.body;
  for (const auto& candidate : answer.body["candidates"]) EXPECT_EQ(candidate["verdict"], "mine") << candidate;
}

TEST_F(WizardRoutes, ATypedAddressKeepsItsQueryOutOfTheLog) {
  ks_test::LogCapture log("ks_core.api.services");
  const auto answer = rc.ask("POST", "/detect", R"({"source": "https://me:pw@example.com/x?token=s3cret#part"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(log.count("probe of c-crashes failed for https://example.com/x: "), 1);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
  }
}

TEST_F(WizardRoutes, DetectionOfWhatNobodyClaims) {
  rc.core->remembered_settings->remember("a-claims", rc.plugins->get("a-claims")->manifest.settings_fields(),
                                         Json{{"quality", "low"}});
  const auto answer = rc.ask("POST", "/detect", R"({"source": "magnet:?xt=urn:btih:abc"})");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, Json::parse(R"({"source": "magnet:?xt=urn:btih:abc", "candidates": [],
                                         "existing_projects": []})"));
  const auto offered = rc.ask("POST", "/detect", R"({"source": "sub.example.com"})");
  EXPECT_EQ(offered.body["candidates"].size(), 1u);
  EXPECT_EQ(offered.body["candidates"][0]["remembered_settings"], (Json{{"quality", "low"}}));
  EXPECT_FALSE(offered.body.contains("domain_memory"));
}

TEST_F(WizardRoutes, AskAboutDrawsTheSectionsAndHandsBackNoSecret) {
  rc.core->remembered->remember("g-asks", Json::parse(R"({"login": {"user": "me", "password": "", "once": "o",
      "undeclared": "u"}, "gone": {"x": 1}})"));
  const auto answer =
      rc.ask("POST", "/ask-about?locale=uk", R"({"plugin_id": " g-asks ", "source": "ask.test/a", "wizard": "yes",
                                                 "answers": {"login": {"user": "typed"}, "bad": 5}})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(answer.body["sections"].size(), 1u);
  const Json& section = answer.body["sections"][0];
  EXPECT_EQ(section["label"], "Sign in");
  EXPECT_EQ(section["fields"][0]["label"], "Користувач");
  EXPECT_FALSE(section["fields"][0].contains("filled"));
  EXPECT_EQ(section["fields"][1]["filled"], true);
  EXPECT_EQ(std::prev(section["fields"][1].end()).key(), "filled");
  EXPECT_EQ(answer.body["menu"], Json::parse(R"({"section": "login", "field": "user",
      "options": [{"id": "a", "label": "Користувач", "help": null}]})"));
  EXPECT_EQ(answer.body["remembered"], Json::parse(R"({"gone": {}, "login": {"user": "me"}})"));
  EXPECT_FALSE(answer.body.contains("remembered_settings"));
  EXPECT_EQ(rc.core->remembered->secrets_of("g-asks", "login"), std::vector<std::string>{"password"});
  // The worker was asked as the wizard, with the answers that are sections.
  EXPECT_EQ(section["fields"][2]["label"], "({'login': {'user': 'typed'}}, True)");

  // A worker that fails: no sections, no menu, and still no secret or undeclared answer.
  set_mode("g-asks", "crash");
  const auto failed = rc.ask("POST", "/ask-about", R"({"plugin_id": "g-asks", "source": "https://ask.test/a"})");
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(failed.body, Json::parse(R"({"sections": [], "remembered": {"gone": {}, "login": {}}})"));
}

TEST_F(WizardRoutes, APluginWithoutQuestionsStartsNoWorker) {
  ks_test::LogCapture log("ks_core.api.services");
  set_mode("a-claims", "crash");
  const auto answer = rc.ask("POST", "/ask-about", R"({"plugin_id": "a-claims", "source": "example.com"})");
  EXPECT_EQ(answer.body, Json::parse(R"({"sections": [], "remembered": {}})"));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(WizardRoutes, BadRequestsAreRefusedBeforeAnyPluginIsAsked) {
  struct Case {
    const char* target;
    const char* body;
    int status;
    Json detail;
  };
  const Case cases[] = {
      {"/detect", "{}", 400, "source is required"},
      {"/detect", R"({"source": "  "})", 400, "source is required"},
      {"/detect", R"({"source": null})", 400, "source is required"},
      {"/detect", "[1]", 422, "body must be a JSON object"},
      {"/ask-about", R"({"plugin_id": "g-asks", "source": "  "})", 400, "plugin_id and source are required"},
      {"/ask-about", R"({"source": "ask.test"})", 400, "plugin_id and source are required"},
      {"/ask-about", R"({"plugin_id": "f-broken", "source": "ask.test"})", 404, "no plugin 'f-broken' is installed"},
      {"/ask-about", R"({"plugin_id": "it's", "source": "ask.test"})", 404, "no plugin \"it's\" is installed"},
      {"/ask-about", "\"x\"", 422, "body must be a JSON object"},
  };
  for (const auto& c : cases) {
    const auto answer = rc.ask("POST", c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(answer.body, (Json{{"detail", c.detail}})) << c.target << " " << c.body;
  }
  EXPECT_EQ(rc.core->remembered_count(), 0u);
}

TEST_F(WizardRoutes, SearchOffersAreReadOneByOneAndOnlyWebAddressesBecomeTiles) {
  const auto answer = rc.ask("GET", "/searches?locale=uk-UA");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, Json::parse(R"({"searches": [
      {"plugin_id": "h-searches", "id": "good", "home": "https://s.test/", "label": "Пошук",
       "phrase": {"pattern": "q=.+", "space": ""}, "catalog_entry": "7"},
      {"plugin_id": "h-searches", "id": "plain", "home": "http://s.test/", "label": "Searcher"}]})"));
}

}  // namespace
