// The settings dialog's routes through the route table's wrapper, over a real
// core.db, settings store and plugins folder: the tree of owners, saving a
// form, resetting one setting, and no secret value in any answer.
#include <gtest/gtest.h>

#include "ks_core/api/routes/plugins/settings_routes.hpp"
#include "routes_core.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ks_core::api;
using ks_sdk::Json;

class SettingsRoutes : public ::testing::Test {
 protected:
  SettingsRoutes() {
    // The name and the section label are translation keys that the answers must resolve, "acc" to
    // "Account". Each field matters to a case: "user" and "tries" have defaults, "token" is a
    // secret without one, and "tries" has bounds to break.
    rc.add_plugin("keys", Json::parse(R"({"name": "keys.name", "i18n": {"en": {"keys.name": "Keys", "acc": "Account"}},
        "global_settings": [{"id": "acc", "label": "acc", "fields": [
          {"id": "user", "type": "string", "label": "u", "level": "basic", "apply": "live", "default": "anon"},
          {"id": "token", "type": "secret", "label": "t", "level": "basic", "apply": "live"},
          {"id": "tries", "type": "integer", "label": "n", "level": "advanced", "apply": "next_run",
           "default": 3, "min": 1, "max": 9}]}]})"));
    // An empty manifest stands for a plugin without settings, which must still be listed.
    rc.add_plugin("bare", Json::object());
    rc.build(add_settings_routes);
  }

  Json owner(const Json& tree, const std::string& name) {
    for (const auto& entry : tree["owners"])
      if (entry["owner"] == name) return entry;
    // An owner that is not in the tree gives a JSON null.
    return nullptr;
  }

  ks_test::RoutesCore rc;
  const std::string secret = "s3cr3t-value";
};

TEST_F(SettingsRoutes, TheTreeHasEveryOwnerInNameOrder) {
  // This equals the port setting in force, so nothing is reported under "in_force" below.
  rc.core->port = 8765;
  const auto answer = rc.ask("GET", "/settings");
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::vector<std::string> names;
  for (const auto& entry : answer.body["owners"]) names.push_back(entry["owner"]);
  EXPECT_EQ(names, (std::vector<std::string>{"core", "plugin:bare", "plugin:keys"}));
  const Json core = owner(answer.body, "core");
  EXPECT_EQ(core["name"], nullptr);
  EXPECT_EQ(core["in_force"], Json::object());
  EXPECT_EQ(core["read_only"], Json::object());
  EXPECT_EQ(core["sections"][0]["label"], "settings.general");
  const Json bare = owner(answer.body, "plugin:bare");
  // Comparing the dumped text pins the order of the keys as well as their values. Without a name
  // in the manifest the plugin's id is shown.
  EXPECT_EQ(bare.dump(), Json::parse(R"({"owner": "plugin:bare", "name": "bare", "values": {}, "in_force": {},
      "read_only": {}, "sections": []})").dump());
  const Json keys = owner(answer.body, "plugin:keys");
  EXPECT_EQ(keys["name"], "Keys");
  // The secret is missing from the values, and below it has no "filled" mark either, since nothing
  // is stored for it yet.
  EXPECT_EQ(keys["values"], (Json{{"user", "anon"}, {"tries", 3}}));
  EXPECT_EQ(keys["sections"][0]["label"], "Account");
  EXPECT_FALSE(keys["sections"][0]["fields"][1].contains("filled"));
}

TEST_F(SettingsRoutes, ThePortInUseAndAFolderFixedFromOutsideAreShown) {
  rc.core->port = 9999;
  // The root is supplied by a function together with the reason it is fixed. Both must reach the
  // answer, next to the setting they override.
  rc.core->downloads = [] { return ks_core::paths::DownloadsRoot{"/srv/fixed", ks_core::paths::ReadOnlyReason::environment}; };
  const Json core = owner(rc.ask("GET", "/settings").body, "core");
  // The running port differs from the saved setting, so it is reported separately.
  EXPECT_EQ(core["in_force"], (Json{{"port", 9999}}));
  EXPECT_EQ(core["read_only"], Json::parse(R"({"downloads_dir": {"value": "/srv/fixed", "reason": "environment"}})"));
}

TEST_F(SettingsRoutes, ASecretIsSavedSealedAndNeverAnswered) {
  const auto saved = rc.ask("PATCH", "/settings/plugin:keys", R"({"values": {"token": ")" + secret + R"(", "tries": 3}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // "tries" is sent with its default and does not count as a change. The secret's key is named as
  // changed, but its value is left out.
  EXPECT_EQ(saved.body, Json::parse(R"({"changed": ["token"], "values": {"user": "anon", "tries": 3}})"));
  // The cell is read from the database directly. A missing row reads as "<null>", so the first
  // check proves that something was stored and the second that it is not the plain text.
  const std::string stored = rc.fx.cell("SELECT value FROM setting WHERE owner = 'plugin:keys' AND key = 'token'");
  EXPECT_NE(stored, "<null>");
  EXPECT_EQ(stored.find(secret), std::string::npos);
  // The store itself returns the opened value, so leaving it out is up to the routes.
  EXPECT_EQ(rc.store->all_for("plugin:keys")["token"], secret);

  // A save that leaves the secret out keeps it.
  const auto other = rc.ask("PATCH", "/settings/plugin:keys", R"({"values": {"user": "me"}})");
  EXPECT_EQ(other.body, Json::parse(R"({"changed": ["user"], "values": {"user": "me", "tries": 3}})"));
  EXPECT_EQ(rc.store->all_for("plugin:keys")["token"], secret);
  const auto tree = rc.ask("GET", "/settings");
  EXPECT_EQ(tree.body.dump().find(secret), std::string::npos);
  // The field says only that a value is stored, which lets a form show it as filled.
  EXPECT_EQ(owner(tree.body, "plugin:keys")["sections"][0]["fields"][1]["filled"], true);

  const auto reset = rc.ask("POST", "/settings/plugin:keys/reset", R"({"key": "token"})");
  EXPECT_EQ(reset.body, Json::parse(R"({"values": {"user": "me", "tries": 3}})"));
  // The secret has no default to fall back to, so after a reset its key is gone altogether.
  EXPECT_FALSE(rc.store->all_for("plugin:keys").contains("token"));
}

TEST_F(SettingsRoutes, ADefaultSavedOverAStoredValueRemovesIt) {
  rc.ask("PATCH", "/settings/plugin:keys", R"({"values": {"tries": 5}})");
  const auto same = rc.ask("PATCH", "/settings/plugin:keys", R"({"values": {"tries": 5}})");
  // Saving the stored value again is no change.
  EXPECT_EQ(same.body["changed"], Json::array());
  const auto back = rc.ask("PATCH", "/settings/plugin:keys", R"({"values": {"tries": 3}})");
  EXPECT_EQ(back.body["changed"], Json::array({"tries"}));
  // Going back to the default 3 is a change, and it deletes the row instead of storing "3".
  EXPECT_EQ(rc.fx.cell("SELECT value FROM setting WHERE owner = 'plugin:keys' AND key = 'tries'"), "<null>");
}

TEST_F(SettingsRoutes, RefusalsNameTheFaultAndStoreNothing) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    std::string detail;
  };
  // A body that is not JSON is answered like one without values, and a reset without a key like
  // one with an empty key. In the fifth case "user" is valid and must still not be saved beside
  // the unknown "nope". The number sent as token must not be echoed, hence [hidden].
  const Case cases[] = {
      {"PATCH", "/settings/plugin:keys", "{}", "values must be an object"},
      {"PATCH", "/settings/plugin:keys", R"({"values": [1]})", "values must be an object"},
      {"PATCH", "/settings/plugin:keys", R"({"values": null})", "values must be an object"},
      {"PATCH", "/settings/plugin:keys", "not json", "values must be an object"},
      {"PATCH", "/settings/plugin:keys", R"({"values": {"user": "x", "nope": 1}})",
       "plugin:keys has no setting named 'nope'"},
      {"PATCH", "/settings/plugin:gone", R"({"values": {"a": 1}})", "plugin:gone has no setting named 'a'"},
      {"PATCH", "/settings/plugin:keys", R"({"values": {"tries": 10}})", "tries: must be at most 9.0, got 10"},
      {"PATCH", "/settings/plugin:keys", R"({"values": {"token": 41234567}})",
       "token: expected text, got [hidden]"},
      {"POST", "/settings/plugin:keys/reset", R"({"key": "nope"})", "plugin:keys has no setting named 'nope'"},
      {"POST", "/settings/plugin:keys/reset", "{}", "plugin:keys has no setting named ''"},
  };
  for (const auto& c : cases) {
    const auto answer = rc.ask(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, 400) << c.target << " " << c.body;
    EXPECT_EQ(answer.body, (Json{{"detail", c.detail}})) << c.target << " " << c.body;
  }
  // Counted once after all cases, so a row left by any of them fails the test.
  EXPECT_EQ(rc.fx.cell("SELECT COUNT(*) FROM setting"), "0");
}

TEST_F(SettingsRoutes, AResetForgetsAReaderThatHasNoLiveRun) {
  rc.ask("PATCH", "/settings/plugin:keys", R"({"values": {"tries": 5}})");
  // Reading registers the probe, although no run with this id is live.
  rc.core->settings->read_for("probe:000000000001", {"tries"}, "plugin:keys");
  // Checked first, so that the reader's absence at the end can only come from the reset.
  ASSERT_TRUE(rc.core->settings->knows("probe:000000000001"));
  const auto reset = rc.ask("POST", "/settings/plugin:keys/reset", R"({"key": "tries"})");
  EXPECT_EQ(reset.body, Json::parse(R"({"values": {"user": "anon", "tries": 3}})"));
  EXPECT_FALSE(rc.core->settings->knows("probe:000000000001"));
}

}  // namespace
