// Answers and settings that may hold secrets, as they lie in core.db.

#include <gtest/gtest.h>
#include <stdio.h>

#include "ks_core/remembered/remembered.hpp"
#include "ks_core/trash/trash.hpp"
#include "log_capture.hpp"
#include "project_fixture.hpp"

namespace {

using ks_sdk::Json;
using ks_test::ProjectsFixture;

// Two different values, so that a search for them or for a piece of them shows which one got out.
constexpr const char* SECRET = "hunter2-secret";
constexpr const char* TOKEN = "tok-3141-secret";

// Every value of one column, as the sqlite3 command prints it.
std::vector<std::string> sqlite3_column(const std::filesystem::path& db, const std::string& table,
                                        const std::string& column) {
  // Path and query are put in single quotes for the shell, so neither may contain one. A separate
  // read-only process sees what was committed to the file, independent of the code under test.
  const std::string command = "sqlite3 -readonly '" + db.string() + "' 'SELECT " + column + " FROM " + table + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<std::string> out;
  if (pipe == nullptr) return out;
  char buffer[65536];
  // One printed line becomes one entry. A line longer than 65535 bytes would be split over
  // several.
  while (::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  ::pclose(pipe);
  return out;
}

// Adds the remembered answers and the trash to the fixture, on the same database and box. The base
// is built first, so db(), repo() and box() are ready when the members are initialised.
struct Protected : ProjectsFixture {
  Protected()
      : answers(db(), box()),
        trash(db(), repo(), box(), {.limit = [] { return Json(50); }}) {}
  ks_core::remembered::RememberedAnswers answers;
  ks_core::trash::TrashRepository trash;
};

TEST(ProtectionAtRest, NoProtectedColumnHoldsPlainTextOrAnyPartOfASecret) {
  Protected fx;
  const auto settings = Json{{"token", TOKEN}, {"limit", 2}};
  const auto sections = Json{{"login", {{"password", SECRET}, {"user", "me"}}}};
  // One input makes two projects: the first keeps its rows in the project tables, the second moves
  // to the trash, so the same secrets reach the live and the deleted columns.
  ks_core::projects::NewProject input{.name = "kept", .sources = {"gallery.test"}, .plugin_id = "pics",
                                      .settings = settings, .section_settings = sections};
  const auto kept = fx.repo().create(input);
  input.name = "trashed";
  const auto gone = fx.repo().create(input);
  fx.answers.remember("pics", sections);
  fx.trash.remember(gone, false);
  fx.repo().delete_project(gone.id());

  const auto db = fx.install() / "core.db";
  const std::vector<std::pair<std::string, std::string>> columns = {
      {"project_settings", "settings"}, {"project_section_settings", "settings"}, {"remembered_answer", "settings"},
      {"deleted_project", "settings"}, {"deleted_project", "section_settings"}};
  for (const auto& [table, column] : columns) {
    const auto values = sqlite3_column(db, table, column);
    // An empty result would let the loop below pass without checking anything, for instance if the
    // sqlite3 command could not run.
    ASSERT_FALSE(values.empty()) << table << "." << column;
    for (const auto& value : values) {
      EXPECT_TRUE(value.starts_with("ksbox1:")) << table << "." << column << ": " << value;
      // Braces, quotes and key names are searched for too, since a value with its secret masked
      // but its JSON still legible must fail as well.
      for (const std::string part : {"{", "\"", SECRET, "hunter2", TOKEN, "3141", "password", "token"})
        EXPECT_EQ(value.find(part), std::string::npos) << table << "." << column << " holds " << part;
    }
  }

  // Reading gives the values back.
  EXPECT_EQ(fx.repo().get(kept.id()).settings()["token"], TOKEN);
  EXPECT_EQ(fx.repo().get(kept.id()).section_settings(), sections);
  EXPECT_EQ(fx.answers.all_for("pics"), sections);
  const auto record = fx.trash.list().front();
  // The trash gives back exactly what was stored, while the project above merges defaults into its
  // settings and is therefore compared by one key.
  EXPECT_EQ(record.settings(), settings);
  EXPECT_EQ(record.section_settings(), sections);
}

TEST(ProtectionAtRest, PlainJsonOfAnOlderDatabaseStillReads) {
  Protected fx;
  const auto project = fx.make();
  // Written past the repository, so the text is not sealed. There is one project, so no WHERE is
  // needed.
  fx.db().exec("UPDATE project_settings SET settings = '{\"limit\": 7}'");
  fx.db().exec("INSERT INTO project_section_settings (project_id, plugin_id, section_id, settings) VALUES ('" +
               project.id() + "', 'pics', 's', '{ \"a\" : 1 }')");
  fx.db().exec("INSERT INTO remembered_answer (plugin_id, section_id, settings) VALUES ('pics', 's', '{\"b\": 2}')");
  const auto read = fx.repo().get(project.id());
  EXPECT_EQ(read.settings()["limit"], 7);
  EXPECT_EQ(read.section_settings(), (Json{{"s", {{"a", 1}}}}));
  EXPECT_EQ(fx.answers.all_for("pics"), (Json{{"s", {{"b", 2}}}}));
  // Plain text that is no JSON still fails.
  fx.db().exec("UPDATE project_settings SET settings = 'not json'");
  // One broken row fails the whole listing here, unlike a sealed value whose key is lost, which
  // the next test expects to be listed as unreadable.
  EXPECT_THROW(fx.repo().list(), ks_sdk::JsonError);
}

TEST(ProtectionAtRest, ALostKeyLeavesListsAnsweringAndNamesTheRows) {
  Protected fx;
  const auto project = fx.repo().create({.name = "n", .sources = {"x"}, .plugin_id = "pics",
                                         .settings = Json{{"limit", 3}}, .section_settings = Json{{"s", {{"a", 1}}}}});
  fx.answers.remember("pics", Json{{"s", {{"a", 1}}}});
  fx.trash.remember(fx.make("t"), false);
  ks_test::LogCapture projects("ks_core.projects");
  ks_test::LogCapture remembered("ks_core.remembered");
  ks_test::LogCapture trash("ks_core.trash");
  // What is to be unreadable must be stored before this point, and the log captures must already
  // be listening.
  fx.lose_key();

  const auto listed = fx.repo().list();
  ASSERT_EQ(listed.size(), 2u);
  // Both projects have the same creation time, so their random ids decide which is listed first.
  const auto& read = listed[0].id() == project.id() ? listed[0] : listed[1];
  // Named as unreadable; no default stands in for what is stored.
  EXPECT_EQ(read.settings(), Json::object());
  EXPECT_EQ(read.section_settings(), Json::object());
  EXPECT_TRUE(read.settings_unreadable());
  EXPECT_EQ(read.unreadable_sections(), std::vector<std::string>{"s"});
  EXPECT_FALSE(read.readable());
  EXPECT_EQ(projects.count("project_settings.settings (project " + project.id() + ", plugin pics)"), 1u);
  EXPECT_EQ(projects.count("project_section_settings.settings (project " + project.id() + ", plugin pics, section s)"), 1u);
  // Listing marks the project and carries on, but asking for the stored values themselves throws,
  // so a caller cannot take an empty object for the real content.
  EXPECT_THROW(fx.repo().stored_settings(project.id()), ks_core::storage::SecretUnreadable);
  EXPECT_THROW(fx.repo().stored_section_settings(project.id()), ks_core::storage::SecretUnreadable);
  EXPECT_EQ(fx.answers.all_for("pics"), Json::object());
  EXPECT_EQ(remembered.count("remembered_answer.settings (plugin pics, section s)"), 1u);
  const auto records = fx.trash.list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records.front().unreadable());
  // The match stops before the record's id.
  EXPECT_EQ(trash.count("deleted_project.settings (record "), 1u);

  // Nothing that merges over what it could not read writes: the memory keeps
  // its row, the trash keeps its record rather than restoring defaults.
  const std::string remembered_row = fx.cell("SELECT settings FROM remembered_answer WHERE section_id = 's'");
  fx.answers.remember("pics", Json{{"s", {{"b", 2}}}});
  EXPECT_EQ(fx.cell("SELECT settings FROM remembered_answer WHERE section_id = 's'"), remembered_row);
  EXPECT_EQ(fx.answers.fill_in("pics", Json{{"s", Json::object()}}), Json::object());
  // The restore throws and the record stays in the trash, as the count after it confirms.
  EXPECT_THROW(fx.trash.restore(records.front().id()), ks_core::storage::SecretUnreadable);
  EXPECT_EQ(fx.trash.list().size(), 1u);
  // The messages may name rows but must not repeat the sealed text.
  for (const auto* capture : {&projects, &remembered, &trash})
    for (const auto& line : capture->lines()) EXPECT_EQ(line.find("ksbox1:"), std::string::npos) << line;
}

}  // namespace
