// The helpers between a browser's form and the core's stores: the written
// form of a destination, section answers, which remembered answers go back
// into a form, the offered settings and a project's warnings over a real
// core.db, plugins folder and project.db.
#include <gtest/gtest.h>

#include "ks_core/api/routes/projects/form_values.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/storage/project_db.hpp"
#include "registry_helpers.hpp"
#include "routes_core.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ks_core::api;
using ks_sdk::Json;

// The path is tidied as text, without looking at the disk. A ".." stays, because dropping "x/.."
// would name another folder where x is a link; "~" is not expanded and spaces are not trimmed.
TEST(OptionalPath, FoldsSeparatorsAndDotsAndNothingElse) {
  // A field that was not sent, a JSON null and an empty string all mean no path. Two spaces, in
  // the table below, are a path.
  EXPECT_EQ(optional_path(nullptr), std::nullopt);
  const Json null = nullptr, empty = "";
  EXPECT_EQ(optional_path(&null), std::nullopt);
  EXPECT_EQ(optional_path(&empty), std::nullopt);
  const std::pair<const char*, const char*> cases[] = {
      {"a//b/./c/", "a/b/c"}, {"  ", "  "},        {"~/x", "~/x"},     {"../a/..", "../a/.."},
      {"/x/../y", "/x/../y"}, {"///a", "/a"},       {"//a//b", "//a/b"}, {"./", "."},
      {".", "."},             {"/", "/"},           {" a /", " a "},     {"x/./.", "x"},
  };
  for (const auto& [given, written] : cases) {
    const Json value = given;
    EXPECT_EQ(optional_path(&value), fs::path(written)) << given;
  }
}

TEST(SectionValues, KeepsOnlyObjectSectionsInOrder) {
  // Anything but an object as the whole value, or no value at all, gives an empty object and no
  // error.
  for (const Json& raw : {Json(nullptr), Json::array({1}), Json("s"), Json(5)}) EXPECT_EQ(section_values(&raw), Json::object());
  EXPECT_EQ(section_values(nullptr), Json::object());
  const Json raw = Json::parse(R"({"z": {"n": {"deep": [1, {"x": 2}]}}, "b": 5, "c": [1], "d": null, "a": {}})");
  const Json kept = section_values(&raw);
  // Compared as text so that order counts: "z" stays ahead of "a" as it was given. The number, the
  // array and the null are dropped, while "a" is kept because an empty object is still an object.
  EXPECT_EQ(kept.dump(), R"({"z":{"n":{"deep":[1,{"x":2}]}},"a":{}})");
}

TEST(HandedBack, OnlyADeclaredRememberableNonSecretFieldGoesBack) {
  ks_sdk::AskAbout asked;
  ks_sdk::SettingSection login;
  login.id = "login";
  login.fields = {ks_test::field("user", ks_sdk::SettingType::STRING),
                  ks_test::field("password", ks_sdk::SettingType::SECRET),
                  ks_test::field("once", ks_sdk::SettingType::STRING)};
  login.fields[2].remember = false;
  // Has a field "password" too, but of plain string type, so the answer must depend on section and
  // field together: login.password is held back and other.password is not.
  ks_sdk::SettingSection other;
  other.id = "other";
  other.fields = {ks_test::field("password", ks_sdk::SettingType::STRING)};
  asked.sections = {login, other};
  struct Case {
    const char* section;
    const char* field;
    bool back;
  };
  const Case cases[] = {
      {"login", "user", true},       {"login", "password", false}, {"login", "once", false},
      {"other", "password", true},   {"login", "undeclared", false}, {"gone", "user", false},
  };
  // A field qualifies only if its section is declared, the field is declared in it, it is not a
  // secret and it may be remembered. "undeclared" and "gone" fail the first two conditions.
  for (const auto& c : cases) EXPECT_EQ(handed_back(asked, c.section, c.field), c.back) << c.section << "." << c.field;
  // A worker that gave no sections hands nothing back.
  EXPECT_FALSE(handed_back(ks_sdk::AskAbout{}, "login", "user"));
}

class Warnings : public ::testing::Test {
 protected:
  Warnings() {
    // One field of each sort that matters to offered settings: an ordinary choice, one not to be
    // remembered and a secret.
    rc.add_plugin("pics", Json::parse(R"({"settings_schema": [{"id": "s", "label": "S", "fields": [
        {"id": "quality", "type": "choice", "label": "Q", "default": "high",
         "options": [{"value": "high"}, {"value": "low"}]},
        {"id": "once", "type": "string", "label": "O", "remember": false},
        {"id": "token", "type": "secret", "label": "T"}]}]})"));
    // No routes are registered, because these tests call the helpers directly on rc.core.
    rc.build([](table::Handlers&, ServicesOf) {});
  }

  // The entry written is a dot file, so a destination that holds nothing but hidden files has to
  // count as not empty.
  fs::path folder(const std::string& name, bool with_entry) {
    const auto path = rc.fx.root() / name;
    fs::create_directories(path);
    if (with_entry) ks_test::write_text(path / ".hidden", "x");
    return path;
  }

  ks_core::projects::Project project(std::optional<std::string> plugin, fs::path destination) {
    return rc.fx.repo().create({.name = "P", .sources = {"https://a.test/"}, .plugin_id = std::move(plugin),
                                .destination = std::move(destination)});
  }

  // Runs the warnings coroutine to its end and hands back its result, so the tests can stay
  // ordinary functions. The lambda captures by reference, which holds because p and the fixture
  // outlive the call.
  std::vector<std::string> of(const ks_core::projects::Project& p) {
    return ks_test::run_on_loop([&]() -> boost::asio::awaitable<std::vector<std::string>> {
      co_return co_await warnings(*rc.core, p);
    });
  }

  // Records one item, "k1", in the project's own database under the given plugin id. That id need
  // not be the project's, which lets a test stand for items produced by a different plugin.
  void produce(const ks_core::projects::Project& p, const std::string& plugin_id, Json extra = Json::object()) {
    auto db = ks_core::storage::project_db::open_project_db(rc.core->paths.project_dir(p.id()));
    ks_core::run::ProjectRegistry registry(db, plugin_id);
    registry.apply(std::vector<Json>{ks_test::item("k1", std::move(extra))});
  }

  ks_test::RoutesCore rc;
};

TEST_F(Warnings, AreGivenInOrderAndOnlyWhenTheyHold) {
  using V = std::vector<std::string>;
  // A project naming a plugin that is not installed gets the same "no_plugin" as one naming none,
  // and it comes ahead of the destination's warning.
  EXPECT_EQ(of(project("gone", folder("hand", true))), (V{"no_plugin", "destination_not_empty"}));
  EXPECT_EQ(of(project(std::nullopt, folder("empty", false))), (V{"no_plugin"}));
  // A destination that is missing, or that is a plain file as in the next check, has no contents
  // to warn about.
  EXPECT_EQ(of(project("pics", rc.fx.root() / "missing")), V{});
  ks_test::write_text(rc.fx.root() / "file", "x");
  EXPECT_EQ(of(project("pics", rc.fx.root() / "file")), V{});
  // Never run: no project folder, and looking makes none.
  const auto fresh = project("pics", folder("full", true));
  EXPECT_EQ(of(fresh), (V{"destination_not_empty"}));
  // Asking for warnings must not create the project's folder as a side effect of checking for
  // produced items.
  EXPECT_FALSE(fs::exists(rc.core->paths.project_dir(fresh.id())));
}

TEST_F(Warnings, TheDownloadsFolderInForceIsNoReason) {
  const fs::path downloads = rc.core->downloads().in_force;
  fs::create_directories(downloads);
  ks_test::write_text(downloads / "f", "x");
  // The trailing "/./" is a different spelling of the same folder, so a plain string comparison
  // would wrongly warn here. The folder does hold a file, which leaves the match as the reason for
  // silence.
  EXPECT_EQ(of(project("pics", downloads.string() + "/./")), std::vector<std::string>{});
  // A folder beside it that only begins with the same letters is another.
  fs::create_directories(downloads.string() + "-2");
  ks_test::write_text(downloads.string() + "-2/f", "x");
  // Comparing by leading characters would take "-2" for the downloads folder, or for something
  // inside it, and lose this warning.
  EXPECT_EQ(of(project("pics", downloads.string() + "-2")), std::vector<std::string>{"destination_not_empty"});
}

TEST_F(Warnings, OnlyItemsOfTheProjectsOwnPluginCountAsProduced) {
  const auto mine = project("pics", folder("a", true));
  produce(mine, "pics");
  // The destination still holds its dot file; the item recorded under "pics" is what silences the
  // warning.
  EXPECT_EQ(of(mine), std::vector<std::string>{});
  const auto others = project("pics", folder("b", true));
  // The item is recorded under "earlier" while the project uses "pics", so it does not explain
  // what is in the folder and the warning stays.
  produce(others, "earlier");
  EXPECT_EQ(of(others), std::vector<std::string>{"destination_not_empty"});
}

TEST_F(Warnings, SettingsFieldsAndOfferedSettingsFollowTheManifest) {
  EXPECT_TRUE(settings_fields(*rc.core, std::nullopt).empty());
  EXPECT_TRUE(settings_fields(*rc.core, "nope").empty());
  // The list includes the secret and the field not to be remembered; the filtering happens in
  // offered_settings.
  EXPECT_EQ(settings_fields(*rc.core, "pics").size(), 3u);
  const auto pics = rc.plugins->get("pics");
  // Nothing is remembered yet, and the manifest's default "high" is not offered in its place.
  EXPECT_EQ(offered_settings(*rc.core, *pics), Json::object());
  // Remembered while the manifest said otherwise of every field.
  using ks_sdk::SettingType;
  // All four are declared as plain strings here, so the store has no reason to turn any of them
  // away, and the filtering below has to come from the present manifest.
  const ks_core::projects::Fields earlier = {ks_test::field("quality", SettingType::STRING),
                                             ks_test::field("once", SettingType::STRING),
                                             ks_test::field("token", SettingType::STRING),
                                             ks_test::field("gone", SettingType::STRING)};
  rc.core->remembered_settings->remember("pics", earlier,
                                         Json{{"quality", "low"}, {"once", "x"}, {"token", "t"}, {"gone", "g"}});
  // Only "quality" is left: "once" is now not to be remembered, "token" is now a secret and "gone"
  // is no longer declared. Its value "low" is among the choices the manifest lists.
  EXPECT_EQ(offered_settings(*rc.core, *pics), (Json{{"quality", "low"}}));
}

}  // namespace
