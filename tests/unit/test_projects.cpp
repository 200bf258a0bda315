/*
 * Checks the project record on its own, then the repository that stores it, comparing what a call
 * returns with a fresh read and, where it matters, with the raw rows. Each repository test builds
 * its own fixture, whose clock value, schemas, switches and counters it can change before a call.
 * The fixture's told list gathers announcements as pairs of id and event, so tests clear it after
 * their set-up and then compare what one step added. SQL triggers, symlinks and ids of no project
 * provoke failures, after which rows, folders and told must be as they were.
 */
#include "ks_core/projects/project.hpp"

#include <gtest/gtest.h>

namespace {

using ks_core::projects::Project;
using ks_core::projects::ProjectFields;
using ks_core::projects::UnknownProject;

// A record built directly counts as seen unless told otherwise, while create in the repository
// tests gives an unseen one when the input does not say.
TEST(ProjectRecord, DefaultsAndDerivedAnswers) {
  const Project bare(ProjectFields{.id = "0123456789abcdef", .name = "n", .destination = "/d", .created_at = "t"});
  EXPECT_TRUE(bare.seen());
  EXPECT_FALSE(bare.has_plugin());
  EXPECT_EQ(bare.settings(), ks_sdk::Json::object());
  EXPECT_TRUE(bare.sites().empty());
  EXPECT_FALSE(bare.description().has_value());

  // Eight sources give four sites. The three zeta addresses lose their subdomain and suffix (even
  // the two-part co.uk) and fall together, an IP address stays whole, a single-label host stands
  // as it is, and the magnet link and the local path yield nothing. The answer is sorted and free
  // of duplicates.
  const Project sited(ProjectFields{
      .id = "0123456789abcdef", .name = "n", .destination = "/d", .plugin_id = "gone-plugin", .created_at = "t",
      .sources = {"https://www.zeta.com/a", "https://img.zeta.com/b", "https://zeta.co.uk/", "http://192.0.2.10/",
                  "http://intranet/", "magnet:?xt=urn:btih:abc", "/local/path", "https://alpha.org"}});
  // The presence of an id decides this; nothing here says whether such a plugin exists.
  EXPECT_TRUE(sited.has_plugin());
  EXPECT_EQ(sited.sites(), (std::vector<std::string>{"192.0.2.10", "alpha", "intranet", "zeta"}));
  // Settings that are no JSON object are refused on construction, not when somebody first reads a
  // key.
  EXPECT_THROW(Project(ProjectFields{.settings = ks_sdk::Json::array()}), std::invalid_argument);
}

TEST(ProjectRecord, UnknownProjectQuotesTheId) {
  EXPECT_STREQ(UnknownProject("abc").what(), "no project 'abc'");
}

}  // namespace

// ---- the repository on a real core.db ---------------------------------------

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "log_capture.hpp"
#include "project_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ks_core::projects::NewProject;
using ks_core::projects::ProjectError;
using ks_sdk::Json;
using ks_test::ProjectsFixture;
using Told = std::vector<std::pair<std::string, std::string>>;

// Gives the first column of each row in the query's own order, and an empty vector when no row
// matches. The SQL needs one placeholder, which receives the id.
std::vector<std::string> column(ks_core::storage::Connection& db, const std::string& sql, const std::string& id) {
  auto q = db.prepare(sql);
  // Bound parameters count from 1, the result columns below from 0.
  q.bind(1, id);
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

TEST(ProjectRepository, CreateCleansInputAndReadsBack) {
  ProjectsFixture fx;
  // The input is untidy on purpose: blanks around the name, a blank source, a source without a
  // scheme given twice, and tags that differ by blanks, by case or not at all.
  const auto project = fx.repo().create(
      {.name = "  My  Cats \t", .sources = {" ", " https://a.example/x ", "shop.example/gallery", "shop.example/gallery"},
       .plugin_id = "pics", .tags = std::vector<std::string>{" cats ", "cats", "", "Cats", "\xC3\xA9t\xC3\xA9"}});
  ASSERT_EQ(project.id().size(), 16u);
  EXPECT_TRUE(std::all_of(project.id().begin(), project.id().end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  // In a UUID written without dashes the version digit stands at index 12, so the first 16 digits
  // of a version 4 UUID carry a '4' there.
  EXPECT_EQ(project.id()[12], '4');
  // Only the ends are trimmed; the double space inside the name survives here but is folded to one
  // in the destination's folder name below.
  EXPECT_EQ(project.name(), "My  Cats");
  // The blank source is dropped and the missing scheme added, yet the repeated source stays:
  // sources keep their order and their duplicates, unlike tags.
  EXPECT_EQ(project.sources(), (std::vector<std::string>{"https://a.example/x", "https://shop.example/gallery",
                                                         "https://shop.example/gallery"}));
  // Five tags become three: trimming makes \" cats \" a duplicate of \"cats\", the empty one goes,
  // and case still tells \"Cats\" from \"cats\". The order is by bytes, 0x43 before 0x63 before
  // 0xC3.
  EXPECT_EQ(project.tags(), (std::vector<std::string>{"Cats", "cats", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_FALSE(project.seen());
  EXPECT_EQ(project.created_at(), fx.now);
  EXPECT_EQ(project.destination(), fs::path("/srv/downloads/My Cats"));
  // No settings were given, so these are the defaults of the pics schema, merged in while reading.
  EXPECT_EQ(project.settings(), (Json{{"quality", "high"}, {"videos", true}}));
  EXPECT_EQ(fx.told, (Told{{project.id(), "created"}}));
  EXPECT_EQ(column(fx.db(), "SELECT value FROM project_source WHERE project_id = ? ORDER BY position", project.id()).size(), 3u);
  EXPECT_EQ(fx.cell("SELECT schedule FROM project WHERE id = ?", project.id()), "<null>");
  EXPECT_EQ(fx.cell("SELECT seen FROM project WHERE id = ?", project.id()), "0");
  // Creating a project writes rows and no folders, neither the project's own nor its destination.
  EXPECT_FALSE(fs::exists(fx.paths().projects_dir()));
  EXPECT_FALSE(fs::exists("/srv/downloads/My Cats"));

  // Without a plugin nothing of the baskets is written; an empty schedule is none.
  const auto bare = fx.repo().create({.name = "b", .sources = {"x"}, .plugin_id = std::nullopt,
                                      .settings = Json{{"a", 1}}, .section_settings = Json{{"s", {{"a", 1}}}},
                                      .schedule = Json::object(), .seen = true});
  EXPECT_EQ(fx.cell("SELECT COUNT(*) FROM project_settings WHERE project_id = ?", bare.id()), "0");
  EXPECT_EQ(fx.cell("SELECT COUNT(*) FROM project_section_settings WHERE project_id = ?", bare.id()), "0");
  EXPECT_EQ(fx.cell("SELECT schedule FROM project WHERE id = ?", bare.id()), "<null>");
  EXPECT_TRUE(bare.seen());
  // A bare word is stored as typed, while shop.example/gallery above gained a scheme.
  EXPECT_EQ(bare.sources(), (std::vector<std::string>{"x"}));
}

TEST(ProjectRepository, CreateRefusals) {
  ProjectsFixture fx;
  // 26 + 26 + 18 = 70 characters, six over the limit for a tag.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqr";
  // The first case breaks two rules, and the expected message shows that the name is checked
  // before the tags; its name holds a space, an ideographic space and a control character, which
  // count as blank together. The tag messages quote the first 20 characters: \"it's\" and the tab
  // are five, so 15 of the 70 x follow. A tab is shown escaped, and an apostrophe in the text
  // switches the quotes to double ones.
  const std::vector<std::pair<NewProject, std::string>> cases = {
      {{.name = " \xE3\x80\x80\x1c", .sources = {"x"}, .plugin_id = std::nullopt, .tags = std::vector<std::string>{alphabet}},
       "a project needs a name"},
      {{.name = "n", .sources = {" ", "\t"}, .plugin_id = std::nullopt}, "a project needs at least one source"},
      {{.name = "n", .sources = {"x"}, .plugin_id = std::nullopt, .tags = std::vector<std::string>{"ok", alphabet}},
       "a tag may be at most 64 characters: 'abcdefghijklmnopqrst'\u2026"},
      {{.name = "n", .sources = {"x"}, .plugin_id = std::nullopt,
        .tags = std::vector<std::string>{std::string("it's\t") + std::string(70, 'x')}},
       "a tag may be at most 64 characters: \"it's\\txxxxxxxxxxxxxxx\"\u2026"},
  };
  for (const auto& [input, message] : cases) {
    try {
      fx.repo().create(input);
      // Reached when create accepted the input; the expected message tells which case it was.
      ADD_FAILURE() << message;
    } catch (const ProjectError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  // Exactly 64 characters is the longest tag that passes.
  EXPECT_NO_THROW(fx.repo().create({.name = "n", .sources = {"x"}, .plugin_id = std::nullopt,
                                    .tags = std::vector<std::string>{std::string(64, 't')}}));
  // The one row is from the accepted call, so the four refusals before it stored nothing.
  EXPECT_EQ(fx.repo().count(), 1);
}

TEST(ProjectRepository, DefaultDestinations) {
  ProjectsFixture fx;
  const auto odd = fx.repo().create({.name = "???", .sources = {"x"}, .plugin_id = std::nullopt});
  EXPECT_EQ(odd.destination(), fs::path("/srv/downloads") / odd.id());
  // With subfolders off, projects share the downloads folder itself instead of getting one named
  // after each.
  fx.subfolders = false;
  EXPECT_EQ(fx.make("Dogs").destination(), fs::path("/srv/downloads"));
  // A chosen path has its tilde expanded and its dots resolved before it is stored:
  // ~/Pictures/./a/../b becomes Pictures/b under the home folder.
  const auto chosen = fx.repo().create({.name = "n", .sources = {"x"}, .plugin_id = std::nullopt,
                                        .destination = fs::path("~/Pictures/./a/../b")});
  EXPECT_EQ(chosen.destination(), fs::weakly_canonical(fs::path(std::getenv("HOME")) / "Pictures" / "b"));
  fs::create_directories(fx.root() / "real");
  fs::create_symlink(fx.root() / "real", fx.root() / "via");
  // The link is followed although \"sub\" does not exist yet, so the part that exists is resolved
  // and the rest appended.
  const auto linked = fx.repo().create({.name = "n", .sources = {"x"}, .plugin_id = std::nullopt,
                                        .destination = fx.root() / "via" / "sub"});
  EXPECT_EQ(linked.destination(), fx.root() / "real" / "sub");
}

TEST(ProjectRepository, PortableRootFoldsDestinations) {
  ProjectsFixture fx("portable");
  const fs::path portable = fx.root() / "portable";
  const auto inner = fx.repo().create(
      {.name = "n", .sources = {"x"}, .plugin_id = std::nullopt, .destination = portable / "downloads" / "Cats"});
  const auto outer = fx.repo().create(
      {.name = "n", .sources = {"x"}, .plugin_id = std::nullopt, .destination = fx.root() / "elsewhere"});
  // Below the portable root the row holds a relative path, outside it an absolute one. Reading
  // joins the relative form to the root again, as inner.destination() shows.
  EXPECT_EQ(fx.cell("SELECT destination FROM project WHERE id = ?", inner.id()), "downloads/Cats");
  EXPECT_EQ(fx.cell("SELECT destination FROM project WHERE id = ?", outer.id()), (fx.root() / "elsewhere").string());
  // The root relative to itself is a dot, not an empty path.
  EXPECT_EQ(fx.repo().store_destination(portable), ".");
  EXPECT_EQ(inner.destination(), portable / "downloads" / "Cats");
  // An absolute path comes back unchanged even if nothing exists there.
  EXPECT_EQ(fx.repo().load_destination("/gone/for/good"), fs::path("/gone/for/good"));
}

TEST(ProjectRepository, ReadingMergesTodaysDefaultsAndDropsWhatNoLongerFits) {
  ProjectsFixture fx;
  const auto project = fx.repo().create(
      {.name = "n", .sources = {"x"}, .plugin_id = "pics",
       .settings = Json{{"stray", "kept"}, {"limit", 99999}, {"quality", false}, {"videos", nullptr}}});
  // quality false cannot be a choice: the default shows; a null reads as the default; unknown keys stay.
  EXPECT_EQ(project.settings(), (Json{{"quality", "high"}, {"videos", true}, {"stray", "kept"}, {"limit", 99999}}));
  // Merging happens on the way out: the row still holds what was given, including the false and
  // the null that the merged view replaced.
  EXPECT_EQ(fx.repo().stored_settings(project.id()),
            (Json{{"stray", "kept"}, {"limit", 99999}, {"quality", false}, {"videos", nullptr}}));
  // The field takes true or false again: the stored answer is back.
  fx.schemas["pics"][0] = ks_test::field("quality", ks_sdk::SettingType::BOOLEAN, true);
  EXPECT_EQ(fx.repo().get(project.id()).settings()["quality"], false);
  // Not installed: exactly what was stored.
  fx.schemas.erase("pics");
  EXPECT_EQ(fx.repo().get(project.id()).settings(), fx.repo().stored_settings(project.id()));
  EXPECT_EQ(fx.repo().defaults_from(std::nullopt), Json::object());
}

TEST(ProjectRepository, ListOrderSourcesAndBatching) {
  ProjectsFixture fx;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(fx.make("p" + std::to_string(i)).id());
  // The five projects above share one creation time, so their ids decide their order. This one is
  // created last with an earlier time and must still come first.
  fx.now = "2026-01-01T00:00:00+00:00";
  const std::string earliest = fx.make("early").id();
  std::sort(ids.begin(), ids.end());
  ids.insert(ids.begin(), earliest);
  // Lookups made by the creations above must not count towards the listing.
  fx.schema_calls = 0;
  const auto listed = fx.repo().list();
  std::vector<std::string> order;
  for (const auto& p : listed) order.push_back(p.id());
  EXPECT_EQ(order, ids);
  EXPECT_EQ(fx.schema_calls, 1);  // one lookup per plugin for the whole listing
  EXPECT_EQ(fx.repo().list(), listed);

  const auto twice = fx.repo().create({.name = "t", .sources = {"https://dup.example/", "dup.example/"}, .plugin_id = std::nullopt});
  EXPECT_EQ(fx.repo().with_source("  https://dup.example/ ").size(), 1u);
  // The search trims its argument and otherwise compares exactly: a different case, a missing
  // scheme or a missing final slash finds nothing.
  EXPECT_TRUE(fx.repo().with_source("https://DUP.example/").empty());
  EXPECT_TRUE(fx.repo().with_source("dup.example/").empty());
  EXPECT_TRUE(fx.repo().with_source("https://dup.example").empty());
  EXPECT_THROW(fx.repo().get("ffffffffffffffff"), ks_core::projects::UnknownProject);
  // Unlike get, the two readers of stored baskets answer an unknown id with an empty object
  // instead of throwing.
  EXPECT_EQ(fx.repo().stored_settings("ffffffffffffffff"), Json::object());
  EXPECT_EQ(fx.repo().stored_section_settings("ffffffffffffffff"), Json::object());
  EXPECT_EQ(fx.repo().project_dir(twice.id()), fx.paths().projects_dir() / twice.id());
}

TEST(ProjectRepository, ChangesAnnounceOnlyWhatChanged) {
  ProjectsFixture fx;
  const std::string id = fx.make().id();
  const std::string nobody = "ffffffffffffffff";
  fx.told.clear();

  // Reads the project anew at each use, so the checks see what was stored and not an object from
  // before the change.
  const auto now = [&] { return fx.repo().get(id); };
  fx.repo().rename(id, "  Dogs ");
  EXPECT_EQ(now().name(), "Dogs");
  EXPECT_THROW(fx.repo().rename(id, " "), ProjectError);
  // Sources keep the order they are given in, while the tags below come back sorted.
  fx.repo().set_sources(id, {"b.example", " a "});
  EXPECT_EQ(now().sources(), (std::vector<std::string>{"https://b.example", "a"}));
  EXPECT_THROW(fx.repo().set_sources(id, {" "}), ProjectError);
  fx.repo().set_tags(id, {"z", "A"});
  EXPECT_EQ(now().tags(), (std::vector<std::string>{"A", "z"}));
  // An empty list of tags is a valid value that clears them; a list without a usable source is
  // refused.
  fx.repo().set_tags(id, {});
  EXPECT_TRUE(now().tags().empty());
  // An empty description counts as set, which is why the draft is turned down below until
  // std::nullopt removes it.
  fx.repo().set_description(id, "");
  EXPECT_EQ(now().description(), "");
  EXPECT_THROW(fx.repo().rename(nobody, "x"), UnknownProject);
  EXPECT_FALSE(fx.repo().describe_if_unset(id, "draft"));
  fx.repo().set_description(id, std::nullopt);
  // A blank draft is not stored, so the description is still unset for the next call, which trims
  // its text and succeeds.
  EXPECT_FALSE(fx.repo().describe_if_unset(id, "  "));
  EXPECT_TRUE(fx.repo().describe_if_unset(id, " draft "));
  EXPECT_EQ(fx.repo().get(id).description(), "draft");
  // Refused calls and drafts that were turned down add nothing to this number.
  EXPECT_EQ(fx.told.size(), 7u);  // rename, sources, tags twice, description twice, draft

  fx.told.clear();
  fx.repo().mark_seen(id);
  EXPECT_TRUE(now().seen());
  fx.repo().mark_seen(id);
  EXPECT_TRUE(now().seen());
  fx.repo().note_files(id, 3, 300);
  fx.repo().note_destination_created(id);
  const auto counted = fx.repo().get(id);
  EXPECT_EQ(counted.files_count(), 3);
  EXPECT_EQ(counted.files_size(), 300);
  EXPECT_TRUE(counted.destination_created());
  // Four calls made two announcements, so repeating a mark or noting a fact need not announce
  // anything. The pairs hold no more than id and event and do not show which calls spoke.
  EXPECT_EQ(fx.told, (Told{{id, "updated"}, {id, "updated"}}));

  // An id of no project: nothing written, nothing told.
  fx.told.clear();
  EXPECT_THROW(fx.repo().rename(nobody, "x"), ks_core::projects::UnknownProject);
  EXPECT_THROW(fx.repo().set_description(nobody, "x"), ks_core::projects::UnknownProject);
  EXPECT_THROW(fx.repo().set_plugin(nobody, "x"), ks_core::projects::UnknownProject);
  EXPECT_THROW(fx.repo().set_tags(nobody, {}), ks_core::projects::UnknownProject);
  // The list has a usable source, because one without would be refused for that reason and hide
  // the missing project.
  EXPECT_THROW(fx.repo().set_sources(nobody, {"x"}), ks_core::projects::UnknownProject);
  EXPECT_THROW(fx.repo().set_settings(nobody), ks_core::projects::UnknownProject);
  EXPECT_THROW(fx.repo().mark_seen(nobody), ks_core::projects::UnknownProject);
  // Noting files for an unknown project is passed over in silence, where the setters above throw.
  fx.repo().note_files(nobody, 1, 1);
  EXPECT_FALSE(fx.repo().describe_if_unset(nobody, "x"));
  EXPECT_TRUE(fx.told.empty());

  // A listener that fails costs a log line, never the change.
  ks_test::LogCapture log("ks_core.projects");
  // From here on the fixture's listener fails, while the rename must still be stored and the
  // failure logged once under the project's id.
  fx.announce_fails = true;
  fx.repo().rename(id, "Birds");
  EXPECT_EQ(now().name(), "Birds");
  EXPECT_EQ(log.count("could not announce a change to project " + id), 1u);
}

TEST(ProjectRepository, SettingsBasketsAndPluginSwitch) {
  ProjectsFixture fx;
  const auto bare = fx.make("b", std::nullopt);
  try {
    // Even a call that brings no basket is refused when the project has no plugin.
    fx.repo().set_settings(bare.id());
    ADD_FAILURE();
  } catch (const ProjectError& error) {
    EXPECT_EQ(error.what(), "project '" + bare.id() + "' has no plugin to configure");
  }
  const std::string id = fx.repo().create({.name = "n", .sources = {"x"}, .plugin_id = "pics",
                                           .settings = Json{{"limit", 5}},
                                           .section_settings = Json{{"s", {{"a", 1}}}, {"t", {{"b", 2}}}}}).id();
  fx.told.clear();
  const auto now = [&] { return fx.repo().get(id); };
  // With neither basket given, nothing changes in the stored values, yet the call still announces
  // once.
  fx.repo().set_settings(id);
  EXPECT_EQ(now().settings()["limit"], 5);
  EXPECT_EQ(fx.told.size(), 1u);
  // std::nullopt leaves the settings alone. Sections are replaced one by one: \"s\" is emptied,
  // and \"t\", which is not mentioned, keeps its values.
  fx.repo().set_settings(id, std::nullopt, Json{{"s", Json::object()}});
  const auto changed = now();
  EXPECT_EQ(changed.section_settings(), (Json{{"s", Json::object()}, {"t", {{"b", 2}}}}));
  EXPECT_EQ(changed.settings()["limit"], 5);
  // Baskets are stored per plugin, so those of \"pics\" stay in the database while \"other\" fills
  // its own.
  fx.repo().set_plugin(id, "other");
  fx.repo().set_settings(id, Json{{"o", 1}}, Json{{"q", {{"c", 3}}}});
  const auto other = now();
  EXPECT_EQ(other.settings(), (Json{{"o", 1}}));
  EXPECT_EQ(other.section_settings(), (Json{{"q", {{"c", 3}}}}));
  // Switching back finds the earlier baskets again, limit 5 and the emptied \"s\" included, with
  // no trace of what \"other\" stored.
  fx.repo().set_plugin(id, "pics");
  const auto back = now();
  EXPECT_EQ(back.settings()["limit"], 5);
  EXPECT_EQ(back.section_settings(), (Json{{"s", Json::object()}, {"t", {{"b", 2}}}}));
  fx.repo().set_plugin(id, std::nullopt);
  EXPECT_EQ(now().settings(), Json::object());
  EXPECT_THROW(fx.repo().set_settings(id, Json::array()), ProjectError);
}

TEST(ProjectRepository, AFailedCreateLeavesNothing) {
  ProjectsFixture fx;
  // The trigger makes the insert into project_tag fail, so create breaks off inside its work and
  // the project and its sources must be rolled back too.
  fx.db().exec("CREATE TRIGGER no_tags BEFORE INSERT ON project_tag BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_ANY_THROW(fx.repo().create({.name = "n", .sources = {"x"}, .plugin_id = "pics",
                                     .tags = std::vector<std::string>{"t"}}));
  EXPECT_EQ(fx.cell("SELECT COUNT(*) FROM project"), "0");
  EXPECT_EQ(fx.cell("SELECT COUNT(*) FROM project_source"), "0");
  EXPECT_TRUE(fx.told.empty());
  // A transaction left open would take in the statements that follow on this connection.
  EXPECT_FALSE(fx.db().in_transaction());

  // Replacing a set that fails half way keeps the old set.
  fx.db().exec("DROP TRIGGER no_tags");
  const auto project = fx.repo().create({.name = "n", .sources = {"a", "b"}, .plugin_id = std::nullopt,
                                         .tags = std::vector<std::string>{"old"}});
  // These triggers refuse one value each, so \"a\" and \"b\" are acceptable and the failure comes
  // at the second element. Without a transaction around the whole replacement the old set would
  // already be gone.
  fx.db().exec("CREATE TRIGGER no_new BEFORE INSERT ON project_tag WHEN NEW.tag = 'z' BEGIN SELECT RAISE(ABORT, 'x'); END");
  fx.db().exec("CREATE TRIGGER no_c BEFORE INSERT ON project_source WHEN NEW.value = 'c' BEGIN SELECT RAISE(ABORT, 'x'); END");
  fx.told.clear();
  EXPECT_ANY_THROW(fx.repo().set_tags(project.id(), {"a", "z"}));
  EXPECT_ANY_THROW(fx.repo().set_sources(project.id(), {"b", "c"}));
  const auto read = fx.repo().get(project.id());
  EXPECT_EQ(read.tags(), std::vector<std::string>{"old"});
  EXPECT_EQ(read.sources(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fx.told.empty());
}

TEST(ProjectRepository, DeleteTakesRowsAndFolderButNothingElse) {
  ProjectsFixture fx;
  const auto project = fx.repo().create({.name = "n", .sources = {"x"}, .plugin_id = "pics",
                                         .destination = fx.root() / "dest", .section_settings = Json{{"s", {{"a", 1}}}},
                                         .tags = std::vector<std::string>{"t"}});
  const auto other = fx.make("other");
  fs::create_directories(fx.root() / "dest");
  std::ofstream(fx.root() / "dest" / "photo.jpg") << "x";
  const fs::path folder = fx.repo().project_dir(project.id());
  fs::create_directories(folder / "plugins" / "deep");
  std::ofstream(folder / "project.db") << "x";
  fs::create_directories(fx.root() / "keep");
  // A link inside the project's folder must be removed as a link; following it would empty
  // \"keep\".
  fs::create_symlink(fx.root() / "keep", folder / "plugins" / "link-out");
  const fs::path other_folder = fx.repo().project_dir(other.id());
  fs::create_directories(other_folder);
  // A run row belongs to the project as well and is counted with the other tables below. The
  // column name is quoted because TRIGGER is an SQL keyword.
  fx.db().exec("INSERT INTO run (id, project_id, \"trigger\", started_at) VALUES ('r1', '" + project.id() +
               "', 'manual', 't')");
  fx.told.clear();

  // Crafted ids touch nothing at all.
  for (const std::string& crafted : std::vector<std::string>{"x/../" + other.id(), other.id() + "/plugins", "", ".", ".."}) {
    fx.repo().delete_project(crafted);
  }
  EXPECT_TRUE(fs::exists(other_folder));
  EXPECT_TRUE(fx.told.empty());
  EXPECT_TRUE(fx.dropped.empty());

  fx.repo().delete_project(project.id());
  EXPECT_EQ(fx.told, (Told{{project.id(), "deleted"}}));
  // The folder is released once and under its usual path, not under a staging name.
  EXPECT_EQ(fx.dropped, std::vector<fs::path>{folder});
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(fx.root() / "keep"));
  // Downloaded files outlive the project; its destination is not part of its folder.
  EXPECT_TRUE(fs::exists(fx.root() / "dest" / "photo.jpg"));
  for (const char* table : {"project_source", "project_tag", "project_settings", "project_section_settings", "run"})
    EXPECT_EQ(fx.cell(std::string("SELECT COUNT(*) FROM ") + table + " WHERE project_id = ?", project.id()), "0") << table;
  EXPECT_EQ(fx.repo().count(), 1);
  // Nothing staged is left behind in the projects directory.
  std::vector<fs::path> left;
  // The iterator also yields names that begin with a dot, so a forgotten staging folder would show
  // up here.
  for (const auto& entry : fs::directory_iterator(fx.paths().projects_dir())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{other_folder});

  // An id of no project announces nothing; its folder, if any, still goes.
  fx.told.clear();
  const std::string orphan = "00000000000000aa";
  fs::create_directories(fx.paths().projects_dir() / orphan);
  fx.repo().delete_project(orphan);
  EXPECT_FALSE(fs::exists(fx.paths().projects_dir() / orphan));
  EXPECT_TRUE(fx.told.empty());
}

TEST(ProjectRepository, DeleteRefusesAFolderThatLeadsOut) {
  ProjectsFixture fx;
  ks_test::LogCapture log("ks_core.projects");
  const auto project = fx.make();
  const auto other = fx.make("other");
  fs::create_directories(fx.root() / "outside");
  std::ofstream(fx.root() / "outside" / "precious") << "x";
  fs::create_directories(fx.paths().projects_dir() / other.id());
  // Here the project's folder is itself a link, whose target lies outside the projects directory.
  fs::create_symlink(fx.root() / "outside", fx.paths().projects_dir() / project.id());
  fx.repo().delete_project(project.id());
  EXPECT_TRUE(fs::exists(fx.root() / "outside" / "precious"));
  // The refusal comes before anything is released. The log line names the link's target, not the
  // link.
  EXPECT_TRUE(fx.dropped.empty());
  EXPECT_EQ(log.count("refusing to delete " + (fx.root() / "outside").string() + ": outside the projects directory"), 1u);
  EXPECT_EQ(fx.repo().count(), 1);  // the row went all the same

  // A link to another project's folder is refused too.
  fs::remove(fx.paths().projects_dir() / project.id());
  const auto third = fx.make("third");
  // This target lies inside the projects directory, so that test alone would let it pass: the
  // folder must also be the project's own.
  fs::create_directory_symlink(fx.paths().projects_dir() / other.id(), fx.paths().projects_dir() / third.id());
  fx.repo().delete_project(third.id());
  EXPECT_TRUE(fs::exists(fx.paths().projects_dir() / other.id()));
}

TEST(ProjectRepository, StagingLeftByACrashGoesAtTheNextStart) {
  ProjectsFixture fx;
  const fs::path staged = fx.paths().projects_dir() / ".removing-0123456789abcdef";
  fs::create_directories(staged / "inner");
  // Both folders carry the same id, and the prefix alone marks the one to be removed.
  const fs::path kept = fx.paths().projects_dir() / "0123456789abcdef";
  fs::create_directories(kept);
  // Zeroed so that the count below covers the rebuild and not the fixture's own set-up.
  fx.background_jobs = 0;
  fx.rebuild();
  EXPECT_EQ(fx.background_jobs, 1);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(kept));
}

TEST(ProjectRepository, WithoutAnyCallablesNothingIsMergedToldOrReleased) {
  ProjectsFixture fx;
  // Shares the fixture's database, paths and box but is given none of its callables, so each must
  // be optional.
  ks_core::projects::ProjectRepository bare(fx.db(), fx.paths(), fx.box());
  const auto project = bare.create({.name = "n", .sources = {"x"}, .plugin_id = "pics",
                                    .settings = Json{{"quality", false}, {"z", 1}}});
  // Without a schema there is nothing to check against: the false that reads as \"high\" elsewhere
  // is shown as stored, and no defaults are added.
  EXPECT_EQ(project.settings(), (Json{{"quality", false}, {"z", 1}}));
  EXPECT_EQ(bare.defaults_from("pics"), Json::object());
  // The downloads folder now comes from the paths object, still with a subfolder named after the
  // project.
  EXPECT_EQ(project.destination(), fx.paths().downloads_dir() / "n");
  const fs::path folder = bare.project_dir(project.id());
  fs::create_directories(folder / "inner");
  bare.delete_project(project.id());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(bare.count(), 0);
}

}  // namespace
