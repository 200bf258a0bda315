/*
 * Checks what is kept from one order to the next, over a fixture's project database: section
 * answers with their lists of secret keys, plugin settings that differ from their defaults, and
 * the last order made for a host. The parts build on each other, as DomainMemory asks
 * RememberedAnswers and a schema callback which values are secret. It does so on reading as well
 * as on writing, so a value marked secret later disappears from what is offered. The tests read
 * the tables directly wherever the public methods would not show whether something was stored.
 */
#include "ks_core/remembered/remembered.hpp"

#include <gtest/gtest.h>

#include "project_fixture.hpp"

namespace {

using ks_core::remembered::DomainMemory;
using ks_core::remembered::RememberedAnswers;
using ks_core::remembered::RememberedSettings;
using ks_core::remembered::SecretKeys;
using ks_sdk::Json;
using ks_sdk::SettingType;
using ks_test::field;
using ks_test::ProjectsFixture;

TEST(RememberedAnswers, MergesKeyByKeyAndSecretListsOnlyGrow) {
  ProjectsFixture fx;
  RememberedAnswers memory(fx.db(), fx.box());
  EXPECT_EQ(memory.all_for("p"), Json::object());
  EXPECT_TRUE(memory.secrets_of("p", "s").empty());
  // A section with neither answers nor secrets leaves no row behind.
  memory.remember("p", Json{{"s", Json::object()}});
  EXPECT_EQ(fx.cell("SELECT COUNT(*) FROM remembered_answer"), "0");
  memory.remember("p", Json{{"s", {{"a", 1}}}});
  memory.remember("p", Json{{"s", {{"b", 2}}}});
  // Null is a value to remember, not a request to delete: "a" turns from 1 to null and "b" is
  // untouched.
  memory.remember("p", Json{{"s", {{"a", nullptr}}}});
  EXPECT_EQ(ks_sdk::write_json(memory.all_for("p")["s"]), R"({"a":null,"b":2})");
  EXPECT_TRUE(memory.secrets_of("p", "s").empty());

  // Secrets alone are enough to create the section's row, which is why all_for() then shows "t"
  // with no answers.
  memory.remember("p", Json::object(), SecretKeys{{"t", {"k"}}});
  EXPECT_EQ(memory.secrets_of("p", "t"), std::vector<std::string>{"k"});
  EXPECT_EQ(memory.all_for("p")["t"], Json::object());
  // An empty list takes nothing away, "j" is added to "k", and a later call without secrets keeps
  // both. The list reads back sorted, not in the order of marking.
  memory.remember("p", Json::object(), SecretKeys{{"t", {}}});
  memory.remember("p", Json::object(), SecretKeys{{"t", {"j"}}});
  memory.remember("p", Json{{"t", {{"z", 0}}}});
  EXPECT_EQ(memory.secrets_of("p", "t"), (std::vector<std::string>{"j", "k"}));
  EXPECT_EQ(fx.cell("SELECT secrets FROM remembered_answer WHERE section_id = ?", "t"), R"(["j","k"])");
}

TEST(RememberedAnswers, FillInPutsBackOnlyHeldSecretsWhereNothingWasSent) {
  ProjectsFixture fx;
  RememberedAnswers memory(fx.db(), fx.box());
  // With nothing held, a section that is still empty after filling is dropped from the result,
  // while "s" passes through unchanged.
  EXPECT_EQ(memory.fill_in("p", Json{{"s", {{"a", 1}}}, {"e", Json::object()}}), (Json{{"s", {{"a", 1}}}}));
  // "never" is marked secret but has no value, so there is nothing to put back for it.
  memory.remember("p", Json{{"s", {{"k", "held-secret"}, {"a", "plain"}}}}, SecretKeys{{"s", {"k", "never"}}});
  const Json sent = {{"s", Json::object()}};
  // Just "k" returns: "a" is held too, but is not secret and has to be sent again.
  EXPECT_EQ(memory.fill_in("p", sent), (Json{{"s", {{"k", "held-secret"}}}}));
  EXPECT_EQ(sent, (Json{{"s", Json::object()}}));
  // An empty string counts as sent and wins over the held secret; only a key that is missing is
  // filled.
  EXPECT_EQ(memory.fill_in("p", Json{{"s", {{"k", ""}}}}), (Json{{"s", {{"k", ""}}}}));
  EXPECT_EQ(memory.fill_in("p", Json{{"s", {{"k", "new"}}}}), (Json{{"s", {{"k", "new"}}}}));
  // A section that was not sent is not added, even though "s" holds a secret.
  EXPECT_EQ(memory.fill_in("p", Json::object()), Json::object());
  EXPECT_EQ(memory.fill_in("p", Json{{"t", Json::object()}}), Json::object());
}

TEST(RememberedSettings, DefaultsAreAbsenceAndOnlyRememberableFieldsCount) {
  ProjectsFixture fx;
  RememberedSettings memory(fx.db());
  // "count" and "mode" have defaults, "free" has none, "pw" is secret, and "quiet" is barred from
  // being remembered below.
  auto fields = std::vector<ks_sdk::SettingField>{field("count", SettingType::INTEGER, 1),
                                                  field("mode", SettingType::STRING, "a"),
                                                  field("pw", SettingType::SECRET), field("free", SettingType::STRING)};
  fields.push_back(field("quiet", SettingType::BOOLEAN, false));
  fields.back().remember = false;

  // A secret, a field with remember off and a name outside the schema: none of them counts, so no
  // row is written.
  memory.remember("p", fields, Json{{"pw", "x"}, {"quiet", true}, {"nobody", 1}});
  EXPECT_EQ(fx.cell("SELECT COUNT(*) FROM remembered_setting"), "0");
  memory.remember("p", fields, Json{{"count", 5}, {"mode", "b"}, {"free", "x"}});
  EXPECT_EQ(memory.offered("p", fields), (Json{{"count", 5}, {"mode", "b"}, {"free", "x"}}));
  // 1.0 equals the default 1 as a number, so "count" is forgotten. Null does the same for "free",
  // which has no default. "mode" was not sent and stays.
  memory.remember("p", fields, Json{{"count", 1.0}, {"free", nullptr}});
  EXPECT_EQ(memory.offered("p", fields), (Json{{"mode", "b"}}));
  // The text "1" is not the number 1, so it differs from the default and is kept.
  memory.remember("p", fields, Json{{"count", "1"}, {"mode", "a"}});
  EXPECT_EQ(memory.offered("p", fields), (Json{{"count", "1"}}));
  memory.remember("p", fields, Json{{"count", true}});
  EXPECT_EQ(memory.offered("p", fields), (Json{{"count", true}}));  // true is no number
  memory.remember("p", fields, Json{{"count", 1}});
  // Once everything is back at its default, the row remains with an empty object.
  EXPECT_EQ(fx.cell("SELECT settings FROM remembered_setting WHERE plugin_id = ?", "p"), "{}");

  // Made secret later: held, never offered.
  memory.remember("p", fields, Json{{"mode", "c"}});
  // "c" is still in the stored row; the type is checked when offering, against the fields passed
  // in.
  fields[1].type = SettingType::SECRET;
  EXPECT_EQ(memory.offered("p", fields), Json::object());
  EXPECT_EQ(memory.offered("q", fields), Json::object());
}

TEST(DomainMemory, KeepsTheWholeLastOrderWithoutSecrets) {
  ProjectsFixture fx;
  RememberedAnswers answers(fx.db(), fx.box());
  // Looks the schema up on each call, so fields added to fx.schemas later in the test take effect
  // at once.
  DomainMemory memory(fx.db(), answers, [&](const std::string& plugin) {
    return fx.schemas.count(plugin) ? fx.schemas[plugin] : ks_core::projects::Fields{};
  });
  EXPECT_EQ(memory.for_host(std::nullopt), std::nullopt);
  // Without a host there is nothing to file the order under, so no row is written.
  memory.remember(std::nullopt, "pics", Json{{"limit", 1}}, Json::object());
  EXPECT_EQ(fx.cell("SELECT COUNT(*) FROM domain_choice"), "0");

  answers.remember("pics", Json::object(), SecretKeys{{"login", {"password"}}});
  const auto host = ks_core::remembered::host_of("https://www.Gallery.test/x");
  memory.remember(host, "pics", Json{{"token", "api-secret"}, {"limit", 3}, {"old", 1}},
                  Json{{"login", {{"password", "hunter2"}, {"user", "me"}}}, {"other", {{"q", 1}}}});
  EXPECT_EQ(*memory.for_host("gallery.test"),
            (Json{{"plugin_id", "pics"}, {"settings", {{"limit", 3}, {"old", 1}}},
                  {"section_settings", {{"login", {{"user", "me"}}}, {"other", {{"q", 1}}}}}}));
  // Reads the raw columns: the secrets must never have been written, not merely be hidden on
  // reading.
  EXPECT_EQ(fx.cell("SELECT settings FROM domain_choice").find("api-secret"), std::string::npos);
  EXPECT_EQ(fx.cell("SELECT section_settings FROM domain_choice").find("hunter2"), std::string::npos);

  // Marked secret after the row was written: withheld from then on.
  answers.remember("pics", Json::object(), SecretKeys{{"other", {"q"}}});
  // This row was stored with "q" in it, so the value is held back while reading; the section
  // itself stays, empty.
  EXPECT_EQ((*memory.for_host("gallery.test"))["section_settings"]["other"], Json::object());
  fx.schemas["pics"].push_back(field("old", SettingType::SECRET));
  EXPECT_EQ((*memory.for_host("gallery.test"))["settings"], (Json{{"limit", 3}}));

  // Replaced whole, also by empty objects.
  memory.remember(host, "vids", Json::object(), Json::object());
  EXPECT_EQ(*memory.for_host("gallery.test"),
            (Json{{"plugin_id", "vids"}, {"settings", Json::object()}, {"section_settings", Json::object()}}));
  EXPECT_EQ(memory.for_host("never.test"), std::nullopt);
}

}  // namespace
