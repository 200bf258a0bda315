/*
 * Exercises the trash, which keeps a copy of a deleted project, evicts old copies beyond a
 * ceiling, and turns a copy back into a project. The tests drive a TrashRepository over the
 * database, project repository and box of a ProjectsFixture: remember() writes a record, list(),
 * listed() and get() read it, and restore(), forget(), forget_some() and clear() remove it. The
 * ceiling, the clock and the listener are callbacks onto fixture fields, so a test changes a field
 * between two calls to change what the next one sees. The listener's notices collect in one list,
 * which tests clear before the step they check.
 */
#include "ks_core/trash/trash.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "project_fixture.hpp"

namespace {

using ks_core::trash::TrashRepository;
using ks_core::trash::UnknownRecord;
using ks_sdk::Json;
using ks_test::ProjectsFixture;
using Told = std::vector<std::pair<std::string, std::string>>;

// The three callbacks capture this and read the field at the moment of the call, so assigning
// limit or now takes effect at the next remember() with no new repository.
struct TrashFixture : ProjectsFixture {
  TrashFixture()
      : trash(db(), repo(), box(),
              {.limit = [this] { return limit; },
               .on_changed = [this](const std::string& id, const std::string& what) { told.emplace_back(id, what); },
               .now = [this] { return now; }}) {}

  // Writes a record without deleting the project from the repository, as remember() only copies.
  // The id returned is the project's, not the record's, so it cannot be given to get() or
  // restore().
  std::string trash_one(const std::string& name) {
    const auto project = make(name);
    trash.remember(project, false);
    return project.id();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& record : trash.list()) out.push_back(record.name());
    return out;
  }

  // Held as Json rather than int so that tests can store strings, fractions and null, as a setting
  // might hold them.
  Json limit = 50;
  TrashRepository trash;
};

TEST(Trash, CeilingsEvictOldestByOrderOfWriting) {
  TrashFixture fx;
  for (const char* name : {"a", "b", "c"}) fx.trash_one(name);
  EXPECT_EQ(fx.names(), (std::vector<std::string>{"c", "b", "a"}));  // same second: later written first
  // With a, b and c held, writing d makes four, so the two written first, a and b, go.
  fx.limit = 2;
  fx.trash_one("d");
  EXPECT_EQ(fx.names(), (std::vector<std::string>{"d", "c"}));

  // The clock set back: the new record is listed after the others but is the one kept.
  fx.now = "2020-01-01T00:00:00+00:00";
  // Held are c and d, and e carries the earliest date. Evicting by date would drop e itself;
  // evicting by order of writing drops c.
  fx.trash_one("e");
  EXPECT_EQ(fx.names(), (std::vector<std::string>{"d", "e"}));

  // Unreadable: the record is kept and nothing is evicted.
  ks_test::LogCapture log("ks_core.trash");
  // Each round adds a record to the two held, giving five, and logs one line, hence the three
  // counted below.
  for (const Json& bad : {Json("x"), Json(nullptr), Json::array()}) {
    fx.limit = bad;
    fx.trash_one("kept");
  }
  EXPECT_EQ(fx.trash.count(), 5);
  EXPECT_EQ(log.count("trash limit is unreadable; keeping the record"), 3u);

  // Text with spaces around a number still counts: five held plus f makes six, cut to three.
  fx.limit = " 3 ";
  fx.trash_one("f");
  EXPECT_EQ(fx.trash.count(), 3);
  // A fraction is cut towards zero, so 1.9 means 1 and only the record just written stays.
  fx.limit = 1.9;
  fx.trash_one("g");
  EXPECT_EQ(fx.names(), (std::vector<std::string>{"g"}));

  fx.told.clear();
  // A negative limit acts as 0: the new record goes as well as the older ones.
  fx.limit = -5;
  fx.trash_one("h");
  EXPECT_EQ(fx.trash.count(), 0);
  fx.limit = 0;
  fx.trash_one("i");
  EXPECT_TRUE(fx.trash.list().empty());
  // Only the creations were told: a deletion under a ceiling of 0 announces nothing.
  for (const auto& [id, what] : fx.told) EXPECT_EQ(what, "created");

  // A limit lowered below what is held evicts at the next deletion only.
  fx.limit = 50;
  for (int i = 0; i < 30; ++i) fx.trash_one("r" + std::to_string(i));
  fx.limit = 10;
  EXPECT_EQ(fx.trash.count(), 30);
  // The thirty held plus this one make 31, and one deletion removes 21 of them to get down to 10.
  fx.trash_one("last");
  EXPECT_EQ(fx.trash.count(), 10);
  EXPECT_EQ(fx.names().front(), "last");
}

// The listener throws out of on_changed. remember() must still return normally with the record
// stored, and name the project in the log.
TEST(Trash, AFailingListenerCostsALogLineNotTheRecord) {
  ks_test::LogCapture log("ks_core.trash");
  ProjectsFixture fx;
  TrashRepository trash(fx.db(), fx.repo(), fx.box(),
                        {.on_changed = [](const std::string&, const std::string&) { throw std::runtime_error("x"); }});
  const auto project = fx.make();
  trash.remember(project, false);
  EXPECT_EQ(trash.count(), 1);
  EXPECT_EQ(log.count("could not announce a trash change for project " + project.id()), 1u);
}

TEST(Trash, RecordsCopyWhatWasStoredAndRestoreAsANewProject) {
  TrashFixture fx;
  const auto project = fx.repo().create({.name = "Cats", .sources = {"b.example", "a.example"}, .plugin_id = "pics",
                                         .destination = fx.root() / "dest",
                                         .settings = Json{{"limit", 4}},
                                         .section_settings = Json{{"s", {{"a", 1}}}},
                                         .schedule = Json{{"every", "day"}},
                                         .tags = std::vector<std::string>{"x", "A"}});
  // An empty description is a value, different from none: it must survive the copy, and it adds an
  // "updated" notice when restored.
  fx.repo().set_description(project.id(), "");
  fx.told.clear();
  // The project is read again because the object returned by create() was made before the
  // description was set.
  fx.trash.remember(fx.repo().get(project.id()), true);
  ASSERT_EQ(fx.trash.count(), 1);
  const auto record = fx.trash.list().front();
  EXPECT_EQ(fx.told, (Told{{project.id(), "trashed"}}));
  EXPECT_NE(record.id(), project.id());
  EXPECT_EQ(record.id()[12], '4');
  EXPECT_EQ(record.settings(), (Json{{"limit", 4}}));  // no defaults merged in
  EXPECT_EQ(record.section_settings(), (Json{{"s", {{"a", 1}}}}));
  // Tags come back sorted, "x", "A" as "A", "x", while sources keep the order given and gain their
  // scheme.
  EXPECT_EQ(record.tags(), (std::vector<std::string>{"A", "x"}));
  EXPECT_EQ(record.sources(), (std::vector<std::string>{"https://b.example", "https://a.example"}));
  EXPECT_TRUE(record.files_removed());
  EXPECT_EQ(record.description(), "");
  EXPECT_EQ(record.destination(), fx.root() / "dest");
  EXPECT_EQ(fx.trash.get(record.id()), record);

  fx.repo().delete_project(project.id());
  fx.told.clear();
  const auto restored = fx.trash.restore(record.id());
  // The description is set after the project is created, so listeners hear an update between the
  // two. "restored" comes last, once the project is complete.
  EXPECT_EQ(fx.told, (Told{{restored.id(), "created"}, {restored.id(), "updated"}, {restored.id(), "restored"}}));
  EXPECT_NE(restored.id(), project.id());
  EXPECT_EQ(restored.name(), "Cats");
  EXPECT_EQ(restored.sources(), record.sources());
  EXPECT_EQ(restored.tags(), record.tags());
  EXPECT_EQ(restored.description(), "");
  EXPECT_EQ(restored.schedule(), (Json{{"every", "day"}}));
  EXPECT_EQ(fx.repo().stored_settings(restored.id()), (Json{{"limit", 4}}));
  EXPECT_EQ(restored.section_settings(), (Json{{"s", {{"a", 1}}}}));
  EXPECT_TRUE(restored.seen());
  // The count of files is not carried over: the restored project starts with none known.
  EXPECT_FALSE(restored.files_count().has_value());
  EXPECT_EQ(fx.trash.count(), 0);
  // Restoring uses the record up, so a second try fails. A try block is used instead of
  // EXPECT_THROW because the message is compared too.
  try {
    fx.trash.restore(record.id());
    ADD_FAILURE();
  } catch (const UnknownRecord& error) {
    EXPECT_EQ(error.what(), "no trash record '" + record.id() + "'");
  }

  // Without a description: created, then restored.
  fx.trash.remember(fx.make("plain", std::nullopt), false);
  fx.told.clear();
  const auto plain = fx.trash.restore(fx.trash.list().front().id());
  EXPECT_EQ(fx.told, (Told{{plain.id(), "created"}, {plain.id(), "restored"}}));
  EXPECT_FALSE(plain.has_plugin());
}

TEST(Trash, OldRowsForgetAndClear) {
  TrashFixture fx;
  // The row names no tags, section settings or description, and its schedule is an empty string.
  // These must read as an empty list, an empty object, and no value for the last two.
  fx.db().exec(
      "INSERT INTO deleted_project (id, name, destination, plugin_id, sources, settings, schedule, files_removed, "
      "deleted_at) VALUES ('00000000000000aa', 'old', '/old', NULL, '[\"x\"]', '{\"a\": 1}', '', 0, "
      "'2020-01-01T00:00:00+00:00')");
  const auto old = fx.trash.get("00000000000000aa");
  EXPECT_TRUE(old.tags().empty());
  EXPECT_EQ(old.section_settings(), Json::object());
  EXPECT_EQ(old.settings(), (Json{{"a", 1}}));
  EXPECT_FALSE(old.description().has_value());
  EXPECT_FALSE(old.schedule().has_value());
  EXPECT_FALSE(old.plugin_id().has_value());
  fx.trash_one("new");
  fx.told.clear();
  EXPECT_THROW(fx.trash.forget("ffffffffffffffff"), UnknownRecord);
  fx.trash.forget("00000000000000aa");
  EXPECT_EQ(fx.trash.count(), 1);
  fx.trash.clear();
  // Clearing an empty trash is allowed and, like the other removals here, announces nothing.
  fx.trash.clear();
  EXPECT_EQ(fx.trash.count(), 0);
  EXPECT_TRUE(fx.told.empty());
}

TEST(Trash, ListedFromTheirColumnsAndForgottenInSteps) {
  TrashFixture fx;
  // Kept settings that would not open: the listing never reads them.
  fx.db().exec(
      "INSERT INTO deleted_project (id, name, destination, plugin_id, sources, tags, settings, section_settings, "
      "files_removed, deleted_at) VALUES ('00000000000000aa', 'old', '/old', 'p', '[\"x\"]', '[\"t\"]', "
      "'not json', 'nor this', 1, '2020-01-01T00:00:00+00:00')");
  // Opening the older row's settings would fail on 'not json', so a correct listing shows that
  // listed() left those columns alone.
  fx.trash_one("new");
  const auto listed = fx.trash.listed(fx.db());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "new");
  EXPECT_EQ(listed[1].name, "old");
  EXPECT_EQ(listed[1].plugin_id, std::optional<std::string>("p"));
  EXPECT_EQ(listed[1].sources, (std::vector<std::string>{"x"}));
  EXPECT_EQ(listed[1].tags, (std::vector<std::string>{"t"}));
  EXPECT_TRUE(listed[1].files_removed);
  EXPECT_EQ(listed[1].deleted_at, "2020-01-01T00:00:00+00:00");

  // This overload reports an unknown id by returning false, where forget(id) throws UnknownRecord.
  EXPECT_FALSE(fx.trash.forget(fx.db(), "ffffffffffffffff"));
  fx.trash_one("third");
  // The ids start with the oldest record, the opposite of listed(), so a clearing works from the
  // old end.
  auto ids = fx.trash.record_ids(fx.db());
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "00000000000000aa");
  ids.push_back("ffffffffffffffff");  // gone already: nothing to free
  // A spent budget frees one record a transaction.
  EXPECT_EQ(fx.trash.forget_some(fx.db(), ids, 0, std::chrono::milliseconds(0)), 1u);
  EXPECT_EQ(fx.trash.count(), 2);
  EXPECT_EQ(fx.trash.forget_some(fx.db(), ids, 1, std::chrono::seconds(60)), ids.size());
  EXPECT_EQ(fx.trash.count(), 0);
}

// Numbers are cut towards zero, so -2.7 gives -2, but text must itself be a whole number: "1.5" is
// refused. Text may have outer spaces, a sign and single underscores between digits. Whatever
// cannot convert gives nullopt, which is not the same as 0.
TEST(Trash, WholeNumbersAsTheSettingConverts) {
  using ks_core::trash::whole_number;
  EXPECT_EQ(whole_number(Json(7)), 7);
  EXPECT_EQ(whole_number(Json(-2.7)), -2);
  EXPECT_EQ(whole_number(Json(" +1_000 ")), 1000);
  EXPECT_EQ(whole_number(Json(true)), 1);
  for (const Json& bad : {Json("1.5"), Json("x"), Json(""), Json("1__0"), Json("_1"), Json(nullptr), Json::object()})
    EXPECT_EQ(whole_number(bad), std::nullopt) << bad.dump();
}

}  // namespace
