// Landing a worker's records: items, the metadata shelf and groups, on a
// real project.db.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ks_core/storage/secretbox.hpp"
#include "registry_helpers.hpp"

using ks_core::run::Applied;
using ks_core::run::META_BYTE_LIMIT;
using ks_test::group;
using ks_test::item;
using ks_test::Json;
using ks_test::LogCapture;
using ks_test::RegistryFixture;
using ks_test::resolution;
using ks_test::write_file;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

using Landed = std::vector<std::pair<std::string, std::string>>;

// The registry helpers come in as a second base rather than as part of testing::Test, so a test
// can also create RegistryFixture objects as plain locals when it needs more than one project.
// GoogleTest builds a new Landing for each test, so rows, files and captured messages do not carry
// over from one test to the next.
class Landing : public testing::Test, public RegistryFixture {
 protected:
  Applied apply(std::vector<Json> records) { return registry().apply(records); }
  // Messages gather here from the start of the test, and nothing in this class clears them. Tests
  // that compare the whole list therefore also assert that their setup steps were silent.
  LogCapture log{"ks_core.run.registry"};
};

// The watermark is 0 here because the project is new and nothing has landed. A later batch without
// landings can still return a higher number, since the watermark comes from the stored rows and
// not from the batch.
TEST_F(Landing, AnEmptyBatchSaysNothing) {
  const auto applied = apply({});
  EXPECT_FALSE(applied.outcome);
  EXPECT_FALSE(applied.resumable);
  EXPECT_TRUE(applied.landed.empty());
  EXPECT_EQ(applied.watermark, 0);
}

TEST_F(Landing, AnnouncedThenLandedKeepsItsArrivalAndGetsALandingNumber) {
  // This record carries no path, so it is an announcement: the row opens as active with its
  // arrival number, while landed_seq stays null until a path arrives.
  apply({item("a", {{"url", "http://h/a.jpg"}})});
  auto before = row("a");
  EXPECT_EQ(before["state"], "active");
  EXPECT_EQ(before["seq"], 1);
  EXPECT_TRUE(before["landed_seq"].is_null());
  EXPECT_EQ(before["created_at"], before["updated_at"]);
  EXPECT_EQ(before["category"], "other");  // the key is the only name it has

  // The file has to exist before the record is applied, because the size of 5 asserted below is
  // measured on disk and is not part of the record.
  write_file(destination() / "x/a.jpg", 5);
  const auto applied = apply({item("a", {{"path", "x/a.jpg"}})});
  auto after = row("a");
  EXPECT_EQ(after["state"], "done");
  EXPECT_EQ(after["seq"], 1);
  EXPECT_EQ(after["landed_seq"], 1);
  EXPECT_EQ(after["size"], 5);
  EXPECT_EQ(after["created_at"], before["created_at"]);
  // A strict comparison: the stamps of two applies in quick succession must differ, so a clock too
  // coarse to tell them apart would break this check.
  EXPECT_GT(after["updated_at"], before["updated_at"]);
  EXPECT_EQ(applied.landed, (Landed{{"a", "x/a.jpg"}}));
  EXPECT_EQ(applied.watermark, 1);
}

// A file announced and landed within one batch is written as one row: what
// the project holds afterwards, and what is said about it, is what the same
// records leave one batch at a time.
TEST_F(Landing, AnAnnouncementAndItsLandingInOneBatchLeaveWhatTheyWouldApart) {
  const Json sources = {{"url", "http://h/a.jpg"}, {"parent", "g"}, {"position", 1}};
  // Overlays extra on the shared sources. Json::update overwrites keys that are already there, so
  // with({{"parent", "nowhere"}}) replaces the parent g and keeps the url and position.
  const auto with = [&](Json extra) {
    Json out = sources;
    out.update(extra);
    return item("a", out);
  };
  const Json announced = with({{"relative_path", "x/a.jpg"}, {"meta", {{"m", 1}}}});
  const Json landed = with({{"path", "x/a.jpg"}, {"relative_path", "x/a.jpg"}, {"meta", {{"n", 2}}}});
  struct Case {
    const char* what;
    std::vector<Json> before;  // landed first, in a batch of their own
    std::vector<Json> batch;
  };
  // Each case is a sequence that ends with what may be a landing of item a, and differs in what
  // stands between the announcement and the landing or in what the landing changes. A new shortcut
  // for writing both as one row should get a case here if it adds a condition.
  const std::vector<Case> cases = {
      {"side by side", {}, {announced, landed}},
      {"another file between", {},
       {announced, item("b", {{"relative_path", "b.jpg"}}), landed, item("b", {{"path", "b.jpg"}})}},
      {"the landing bringing more", {},
       {announced, with({{"path", "x/a.jpg"}, {"position", 2}, {"published_at", "2020"}})}},
      {"its group made between", {},
       {item("a", {{"parent", "late"}, {"relative_path", "x/a.jpg"}}), group("late"),
        item("a", {{"parent", "late"}, {"path", "x/a.jpg"}})}},
      {"announced again between", {}, {announced, with({{"name_hint", "other.png"}}), landed}},
      {"a landing refused", {}, {announced, with({{"path", "../out.jpg"}})}},
      {"a landing whose file is not there", {}, {announced, with({{"path", "x/gone.jpg"}})}},
      {"its group not held", {},
       {with({{"parent", "nowhere"}, {"relative_path", "x/a.jpg"}}),
        with({{"parent", "nowhere"}, {"path", "x/a.jpg"}})}},
      {"a key held already", {announced}, {announced, landed}},
      {"a key held already, its group not held", {with({{"parent", "nowhere"}})},
       {with({{"parent", "nowhere"}}), with({{"parent", "nowhere"}, {"path", "x/a.jpg"}})}},
      {"a key landed already", {announced, landed}, {announced, with({{"path", "b.jpg"}})}},
  };
  // Collects everything compared for one key: its item row without the stamps, and its metadata
  // row. Most cases have no item b, so the row can be something other than an object, and the
  // is_object check keeps erase from throwing on it.
  const auto kept = [](RegistryFixture& project, const std::string& key) {
    Json out = project.row(key);
    // When each was written is the clock's business.
    for (const char* stamp : {"created_at", "updated_at"})
      if (out.is_object()) out.erase(stamp);
    return Json{{"item", out}, {"meta", project.row(key, "item_meta")}};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both projects are made anew for each case, with the same files and the same group g. The
    // records in c.before are applied one at a time in both, so the way the batch itself is sent
    // is the one difference between them.
    RegistryFixture together;
    RegistryFixture apart;
    std::vector<std::vector<std::string>> said;
    Landed landed_together;
    Landed landed_apart;
    for (RegistryFixture* project : {&together, &apart}) {
      write_file(project->destination() / "x/a.jpg", 5);
      write_file(project->destination() / "b.jpg", 2);
      project->registry().apply(std::vector<Json>{group("g")});
      for (const Json& record : c.before) project->registry().apply(std::vector<Json>{record});
      // Both projects log into the same capture, so the position is noted after the setup. What is
      // cut off below is the output of earlier cases, of the other project and of this project's
      // own setup.
      const std::size_t from = log.lines().size();
      if (project == &together) {
        landed_together = project->registry().apply(c.batch).landed;
      } else {
        for (const Json& record : c.batch) {
          // The landings of the single-record batches are joined in the order they were sent,
          // which makes the list comparable with the one the single large batch returns.
          const Landed one = project->registry().apply(std::vector<Json>{record}).landed;
          landed_apart.insert(landed_apart.end(), one.begin(), one.end());
        }
      }
      std::vector<std::string> lines = log.messages();
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from));
      for (auto& line : lines) {
        const std::string folder = project->destination().string();
        // The two projects live in different folders, so a message quoting the destination would
        // differ between them for no real reason. The loop replaces each occurrence and ends
        // because the replacement does not contain the folder's path.
        for (std::size_t at; (at = line.find(folder)) != std::string::npos;) line.replace(at, folder.size(), "DEST");
      }
      // Sorting means the order of messages is not compared, while their wording and how often
      // each occurs still are.
      std::sort(lines.begin(), lines.end());
      said.push_back(std::move(lines));
    }
    EXPECT_EQ(kept(together, "a"), kept(apart, "a"));
    EXPECT_EQ(kept(together, "b"), kept(apart, "b"));
    EXPECT_EQ(landed_together, landed_apart);
    // Index 0 is the project that took the batch whole and index 1 the one that took it record by
    // record, following the order of the loop above.
    EXPECT_EQ(said[0], said[1]);
  }
}

// The second record meets a row that is already done. It can still bring published_at, but it is
// not reported a second time and takes no second landing number.
TEST_F(Landing, TheSameLandingTwiceInOneBatchLandsOnce) {
  write_file(destination() / "a.png", 3);
  const auto applied = apply({item("a", {{"path", "a.png"}}), item("a", {{"path", "a.png"}, {"published_at", "2020"}})});
  EXPECT_EQ(applied.landed, (Landed{{"a", "a.png"}}));
  EXPECT_EQ(column("a", "published_at"), "2020");
  EXPECT_EQ(column("a", "landed_seq"), 1);
}

// What a repeat may still change, by the state the row is in.
TEST_F(Landing, RepeatsFollowTheStickyRules) {
  // A row is created through a record, forced into the state before, and then met by a repeat.
  // columns_taken splits the outcome in two: either the repeat's columns replace the old ones and
  // updated_at moves, or columns, path and stamp all stay as they were.
  struct Case {
    const char* before;       // state the row is put in
    bool with_path;           // the repeat carries a path
    const char* after;        // state afterwards
    bool columns_taken;       // the twelve source columns took the repeat's values
  };
  // A path turns failed, cancelled and discarded rows into done, but leaves filtered and done rows
  // alone. Without a path no row changes state, and a failed row does not even take the new
  // columns.
  const std::vector<Case> cases = {
      {"pending", false, "pending", true},   {"active", false, "active", true},
      {"cancelled", false, "cancelled", true}, {"discarded", false, "discarded", true},
      {"cancelled", true, "done", true},     {"discarded", true, "done", true},
      {"failed", false, "failed", false},    {"failed", true, "done", true},
      {"filtered", false, "filtered", false}, {"filtered", true, "filtered", false},
      {"done", false, "done", false},        {"done", true, "done", false},
  };
  write_file(destination() / "new.mp4", 7);
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "k" + std::to_string(n++);
    apply({item(key, {{"url", "http://old"}, {"name_hint", "old.txt"}, {"outside", true}})});
    // The state is written straight into the table so that each starting point can be set up
    // directly. n was already raised when the key was built, so the first case has key k0 and
    // landing number 101, a value the registry's own counting would not reach here.
    db().exec("UPDATE item SET state = '" + std::string(c.before) + "', path = 'old.txt', size = 1, landed_seq = " +
              std::to_string(100 + n) + " WHERE key = '" + key + "'");
    const auto stamp = column(key, "updated_at");
    // The repeat leaves out url, name_hint and outside on purpose. Where columns are taken, an
    // omitted field is cleared and not kept, which is why url is expected to be null and outside
    // to be 0.
    Json repeat = item(key, {{"description", "new"}, {"published_at", "2024"}, {"meta", {{"m", 1}}}});
    if (c.with_path) repeat["path"] = "new.mp4";
    apply({repeat});
    auto r = row(key);
    SCOPED_TRACE(std::string(c.before) + (c.with_path ? " + path" : ""));
    EXPECT_EQ(r["state"], c.after);
    EXPECT_EQ(r["published_at"], "2024");  // source words always taken
    EXPECT_EQ(registry().meta_of(key)->fields, (Json{{"m", 1}}));
    if (c.columns_taken) {
      EXPECT_EQ(r["description"], "new");
      EXPECT_TRUE(r["url"].is_null());  // omitted now, so cleared
      EXPECT_EQ(r["outside"], 0);
      EXPECT_NE(r["updated_at"], stamp);
    } else {
      EXPECT_EQ(r["url"], "http://old");
      EXPECT_TRUE(r["description"].is_null());
      EXPECT_EQ(r["outside"], 1);
      // The stamp stays although published_at and the metadata were just written, so updated_at
      // cannot be used to notice those two changes on a row that has ended.
      EXPECT_EQ(r["updated_at"], stamp);
      EXPECT_EQ(r["path"], "old.txt");
    }
    // Picks out the rows that this repeat finished. They take the new path, keep the landing
    // number set above, and change category because new.mp4 says more than old.txt did.
    if (std::string(c.after) == "done" && std::string(c.before) != "done") {
      EXPECT_EQ(r["path"], "new.mp4");
      EXPECT_EQ(r["landed_seq"], 100 + n);  // an earlier landing number is kept
      EXPECT_EQ(r["category"], "video");
    }
  }
}

TEST_F(Landing, ACategoryIsNotOverwrittenByOneThatKnowsLess) {
  // With no other name given, the category comes from the key. The query and the fragment must be
  // cut off first: the path ends in .webm, which gives video, while reading the whole string would
  // find .jpg in the query.
  apply({item("http://h/a.webm?x=1.jpg#y")});
  EXPECT_EQ(column("http://h/a.webm?x=1.jpg#y", "category"), "video");
  apply({item("k", {{"name_hint", "clip.mkv"}})});
  // A name without an extension says nothing about the type, so the known category video stays.
  // The next name does say something, and it replaces video with picture.
  apply({item("k", {{"name_hint", "clip"}})});
  EXPECT_EQ(column("k", "category"), "video");
  apply({item("k", {{"name_hint", "clip.png"}})});
  EXPECT_EQ(column("k", "category"), "picture");
}

// An announcement names no partial file: none exists yet, and the one the
// item gets may have another name (the ledger of files enters it once it
// does). Its wanted name still says what the file is.
TEST_F(Landing, AnAnnouncedItemNamesNoPartialFileBeforeItHasOne) {
  apply({item("k", {{"relative_path", "a/b.jpg"}})});
  EXPECT_TRUE(column("k", "part_path").is_null());
  EXPECT_EQ(column("k", "category"), "picture");
  // A second announcement with another wanted name takes the repeat road instead of the insert,
  // and that road must leave part_path null as well.
  apply({item("k", {{"relative_path", "c/d.jpg"}})});
  EXPECT_TRUE(column("k", "part_path").is_null());
  write_file(destination() / "a/b.jpg", 1);
  apply({item("k", {{"path", "a/b.jpg"}})});
  EXPECT_TRUE(column("k", "part_path").is_null());
}

// The worker's word is enough to close the row, but not to report a file: the item becomes done
// with size 0, one warning is logged, applied.landed stays empty and the watermark does not move.
TEST_F(Landing, AFileThatIsNotThereLandsAsDoneButIsNotReported) {
  const auto applied = apply({item("k", {{"path", "missing.jpg"}})});
  EXPECT_EQ(column("k", "state"), "done");
  EXPECT_EQ(column("k", "size"), 0);
  EXPECT_TRUE(applied.landed.empty());
  EXPECT_EQ(applied.watermark, 0);
  EXPECT_THAT(log.messages(), ElementsAre(HasSubstr("item 'k' landed as 'missing.jpg'")));
}

// One batch of landings whose names lead to files, links, folders and nothing.
TEST_F(Landing, ALandedFileIsMeasuredWhereItsNameLeads) {
  namespace fs = std::filesystem;
  write_file(destination() / "plain.jpg", 5);
  write_file(destination() / "real/target.jpg", 7);
  // This file lies beside the destination and not in it, so a name that reaches it through a link
  // has left the destination even though its text contains no "..".
  write_file(folder() / "outside/secret.jpg", 9);
  fs::create_directories(destination() / "sub");
  fs::create_symlink(destination() / "real/target.jpg", destination() / "sub/linked.jpg");
  fs::create_symlink(folder() / "outside/secret.jpg", destination() / "sub/away.jpg");
  // The link exists but its target does not, so the landing is treated like one for an absent
  // file: done, with size 0 and a warning.
  fs::create_symlink("nowhere.jpg", destination() / "broken.jpg");
  fs::create_directories(destination() / "box.jpg");
  fs::create_directory_symlink(folder() / "outside", destination() / "door");
  // The expected locations are built on the canonical root because the landing reports paths with
  // links resolved. If the temporary folder is itself reached through a link, comparing with the
  // plain destination would fail.
  const fs::path root = fs::canonical(destination());
  // The state and the found path are separate on purpose. done without found means the row was
  // closed but no file is reported, and active means the path was refused and the item is still
  // open.
  struct Case {
    const char* path;
    const char* state;                // recorded afterwards
    std::optional<fs::path> found;    // where the landing says the file is
    std::int64_t size;
    const char* warned;               // what the warning says, if any
  };
  const std::vector<Case> cases = {
      {"plain.jpg", "done", root / "plain.jpg", 5, nullptr},
      {"sub/linked.jpg", "done", root / "real/target.jpg", 7, nullptr},
      {"sub/away.jpg", "active", std::nullopt, 0, "it leaves the destination"},
      {"broken.jpg", "done", std::nullopt, 0, "No such file or directory"},
      {"box.jpg", "done", std::nullopt, 0, "Is a directory"},
      {"plain.jpg", "done", root / "plain.jpg", 5, nullptr},  // asked again straight after
      {"real/target.jpg", "done", root / "real/target.jpg", 7, nullptr},
      {"real//target.jpg", "done", root / "real/target.jpg", 7, nullptr},
      {"./plain.jpg", "done", root / "plain.jpg", 5, nullptr},
      {"door/secret.jpg", "active", std::nullopt, 0, "it leaves the destination"},
      {"gone/plain.jpg", "done", std::nullopt, 0, "No such file or directory"},
  };
  // All the records go in as one batch, so lookups of the same file and folder follow each other
  // within a single apply. This checks that an answer kept from one record does not spoil the
  // next, for example plain.jpg after a broken link and a folder.
  std::vector<Json> records;
  for (std::size_t i = 0; i < cases.size(); ++i)
    records.push_back(item("k" + std::to_string(i), {{"path", cases[i].path}}));
  const auto applied = apply(records);
  // These two counters walk through applied.landed and the log alongside the cases. Both are
  // expected in record order, so entry number landed belongs to the next case that has a found
  // path.
  std::size_t landed = 0;
  std::size_t warnings = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string key = "k" + std::to_string(i);
    SCOPED_TRACE(c.path);
    EXPECT_EQ(column(key, "state"), c.state);
    // Size is compared just for rows that were closed. A refused path leaves no measured size, so
    // the 0 in those cases is a filler.
    if (std::string(c.state) == "done") {
      EXPECT_EQ(column(key, "size"), c.size);
    }
    if (c.found) {
      ASSERT_LT(landed, applied.landed.size());
      // landed carries the name as the worker wrote it, while found, at the same index, carries
      // the resolved location and size. For sub/linked.jpg that is the link's own name in one and
      // real/target.jpg with 7 bytes in the other.
      EXPECT_EQ(applied.landed[landed], (std::pair<std::string, std::string>{key, c.path}));
      EXPECT_EQ(applied.found[landed], (std::pair<fs::path, std::int64_t>{*c.found, c.size}));
      ++landed;
    }
    if (c.warned) {
      ASSERT_LT(warnings, log.messages().size());
      EXPECT_THAT(log.messages()[warnings], HasSubstr(c.warned));
      ++warnings;
    }
  }
  // The loop checks the entries it expects. The totals make sure there is no further landing or
  // warning behind them.
  EXPECT_EQ(applied.landed.size(), landed);
  EXPECT_EQ(log.messages().size(), warnings);
}

TEST_F(Landing, ABatchOverManyFoldersHoldsFewOfThemOpen) {
  // Counts the process's open descriptors through /proc, so this test needs Linux. The iterator's
  // own descriptor is in each count and cancels out when two counts are subtracted.
  const auto open_now = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  std::vector<Json> records;
  for (int n = 0; n < 100; ++n) {
    const std::string path = "album" + std::to_string(n) + "/track.mp3";
    write_file(destination() / path, n + 1);
    records.push_back(item("k" + std::to_string(n), {{"path", path}}));
  }
  const auto before = open_now();
  std::ptrdiff_t during = 0;
  // The single frame ends at records.size(), so the callback runs once all hundred landings are
  // handled and before apply returns. That is the moment at which descriptors held for the batch
  // can still be counted.
  const auto applied = registry().apply(records, {records.size()},
                                        [&](const ks_core::run::FrameEffects&) { during = open_now(); });
  EXPECT_EQ(applied.landed.size(), 100u);
  // A hundred folders are visited, but at most twenty more descriptors may be open at the end of
  // the frame. Keeping one open per folder would fail here, and the last check below requires that
  // none remain after apply.
  EXPECT_LE(during - before, 20);
  EXPECT_EQ(row("k99")["size"], 100);
  EXPECT_EQ(open_now(), before);
}

TEST_F(Landing, ARegistryWithoutADestinationNeverReportsAFile) {
  write_file(destination() / "a.jpg", 1);
  // Without a destination the registry has nowhere to look for the file. The row is still closed
  // on the record's word, but nothing is reported and, unlike with an absent file, nothing is
  // logged.
  ks_core::run::ProjectRegistry reader(db(), "p1");
  const auto applied = reader.apply(std::vector<Json>{item("k", {{"path", "a.jpg"}})});
  EXPECT_TRUE(applied.landed.empty());
  EXPECT_EQ(column("k", "state"), "done");
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(Landing, TheWatermarkIsThePluginsGreatestLandingNumber) {
  write_file(destination() / "a.jpg", 1);
  write_file(destination() / "b.jpg", 1);
  apply({item("a", {{"path", "a.jpg"}})});
  apply({item("b", {{"path", "b.jpg"}})});
  // Reopens a so that it can land again. It keeps its number 1, so the batch's own landing number
  // would be 1, while the returned watermark is 2 because of b.
  db().exec("UPDATE item SET state = 'failed' WHERE key = 'a'");
  const auto applied = apply({item("a", {{"path", "a.jpg"}})});
  EXPECT_EQ(column("a", "landed_seq"), 1);
  EXPECT_EQ(applied.watermark, 2);
}

TEST_F(Landing, NumbersContinueAcrossPluginsAndAnotherPluginsRowKeepsItsOwner) {
  // this-> is needed because the new variable is already in scope within its own initialiser and
  // would hide the method of the same name.
  auto other = this->other("p2");
  other.apply(std::vector<Json>{item("theirs")});
  // Raising the other plugin's number to 7 shows that arrival numbers are drawn from the whole
  // table: the next item gets 8 although it is the first one of p1.
  db().exec("UPDATE item SET seq = 7 WHERE key = 'theirs'");
  apply({item("mine")});
  EXPECT_EQ(column("mine", "seq"), 8);

  apply({item("theirs", {{"description", "d"}})});
  EXPECT_EQ(column("theirs", "plugin_id"), "p2");
  EXPECT_EQ(column("theirs", "description"), "d");
  // Once done, the row follows the sticky rules for a repeat from another plugin too: description
  // stays d, while published_at is still taken.
  db().exec("UPDATE item SET state = 'done' WHERE key = 'theirs'");
  apply({item("theirs", {{"description", "e"}, {"published_at", "2001"}})});
  EXPECT_EQ(column("theirs", "description"), "d");
  EXPECT_EQ(column("theirs", "published_at"), "2001");
}

TEST_F(Landing, CheckpointsAndOutcomesPassThroughTheLastOneWinning) {
  struct Case {
    std::vector<Json> records;
    std::optional<bool> resumable;
  };
  // resumable is read by truthiness: null and an empty string count as false, and 1 counts as
  // true. A checkpoint without the field means true, so leaving it out is not the same as sending
  // null.
  const std::vector<Case> cases = {
      {{Json{{"kind", "checkpoint"}, {"resumable", true}}, Json{{"kind", "checkpoint"}, {"resumable", false}}}, false},
      {{Json{{"kind", "checkpoint"}}}, true},
      {{Json{{"kind", "checkpoint"}, {"resumable", nullptr}}}, false},
      {{Json{{"kind", "checkpoint"}, {"resumable", ""}}}, false},
      {{Json{{"kind", "checkpoint"}, {"resumable", 1}}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(apply(c.records).resumable, c.resumable);
  const auto applied = apply({Json{{"kind", "outcome"}, {"result", "failed"}}, Json{{"kind", "outcome"}, {"result", "completed"}}});
  EXPECT_EQ(applied.outcome, (Json{{"kind", "outcome"}, {"result", "completed"}}));
}

// A batch gathered from several frames tells each frame's checkpoint and
// outcome apart, and the frame's end comes where the frame ends: what it
// writes lands between that frame's records and the next one's, in the
// batch's transaction, also when a refused record makes the batch land again
// record by record.
TEST_F(Landing, EachFrameOfABatchKeepsItsOwnCheckpointAndOutcome) {
  const Json stop = {{"kind", "outcome"}, {"result", "stopped"}};
  const Json fail = {{"kind", "outcome"}, {"result", "failed"}};
  const std::vector<Json> records = {Json{{"kind", "checkpoint"}, {"resumable", false}}, fail,
                                     Json{{"kind", "checkpoint"}, {"resumable", true}},
                                     resolution("x", "failed", {{"reason_key", "file.gone"}}), stop};
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    // The refused group goes in at index 3, between the last checkpoint and the resolution, so it
    // belongs to the third frame and leaves the ends of the first two unchanged.
    std::vector<Json> batch = records;
    // A parent group the project does not hold: the database refuses it alone.
    if (refused) batch.insert(batch.begin() + 3, group("g", {{"parent", "missing"}}));
    // Each end is the index one past the frame's last record. {2, 2, 5} gives records 0 and 1 to
    // the first frame, none to the second and 2 to 4 to the third; with the refused group the last
    // end is 6.
    const std::vector<std::size_t> ends = {2, 2, batch.size()};
    std::vector<std::optional<Json>> seen;
    const auto applied = registry().apply(batch, ends, [&](const ks_core::run::FrameEffects& frame) {
      seen.push_back(frame.outcome);
      // The journal line is written from within the callback so that its place among the records'
      // own lines can be checked afterwards.
      registry().journal("frame.end");
    });
    ASSERT_EQ(applied.frames.size(), 3u);
    EXPECT_EQ(applied.frames[0].resumable, false);
    EXPECT_EQ(applied.frames[0].outcome, fail);
    EXPECT_EQ(applied.frames[1].resumable, std::nullopt);
    EXPECT_EQ(applied.frames[1].outcome, std::nullopt);
    EXPECT_EQ(applied.frames[2].resumable, true);
    EXPECT_EQ(applied.frames[2].outcome, stop);
    // A batch landed again record by record ends its frames again.
    ASSERT_GE(seen.size(), 3u);
    // seen lives outside the database, so calls made by an attempt that was rolled back remain in
    // it. The last three calls are the ones from the attempt that stood.
    EXPECT_EQ(std::vector<std::optional<Json>>(seen.end() - 3, seen.end()),
              (std::vector<std::optional<Json>>{fail, std::nullopt, stop}));
    std::vector<std::string> keys;
    // entries returns the newest line first, and inserting at the front turns that into the order
    // of writing. There are exactly three frame.end lines even when the batch was landed again,
    // because those of the first attempt were rolled back with it.
    for (const auto& line : registry().entries(10)) keys.insert(keys.begin(), line["key"].get<std::string>());
    EXPECT_EQ(keys, (std::vector<std::string>{"frame.end", "frame.end", "file.gone", "frame.end"}));
    // Empties the journal, so that the second pass does not find the lines of the first.
    registry().trim_journal(0);
  }
  // The ends may repeat but not go backwards, and the last one has to reach the end of the batch.
  // Here the first list drops from 2 to 1 and the second leaves three records outside any frame;
  // both throw.
  EXPECT_THROW(registry().apply(records, {2, 1, records.size()}), std::logic_error);
  EXPECT_THROW(registry().apply(records, {2}), std::logic_error);
}

TEST_F(Landing, RecordsWithoutAKeyOrOfUnknownKindAreSkippedAlone) {
  // Kinds are matched exactly, so "Item" is unknown. A key of blanks is empty once trimmed, and "
  // after " still lands, which shows that the skipped records do not stop the rest.
  apply({item("  "), Json{{"kind", "Item"}, {"key", "x"}}, Json{{"key", "y"}}, item(" after ")});
  EXPECT_EQ(count("SELECT COUNT(*) FROM item"), 1);
  EXPECT_FALSE(row("after").is_null());  // the key is trimmed
  EXPECT_THAT(log.messages(), ElementsAre("ignoring an item with no key", "ignoring a record of unknown kind 'Item'",
                                          "ignoring a record of unknown kind None"));
}

// Paths that would leave the destination are dropped from the record.
TEST_F(Landing, PathsThatLeaveTheDestinationAreDropped) {
  std::filesystem::create_directories(folder() / "outside");
  write_file(folder() / "outside/secret.jpg", 9);
  std::filesystem::create_symlink(folder() / "outside", destination() / "link");
  // The length of 7 is given for the name with the zero byte because a string built from the bare
  // literal would stop at the first letter and test an ordinary name. link/secret.jpg looks
  // harmless as text and is caught by where the link leads.
  const std::vector<std::string> bad = {"/etc/passwd", "../outside/secret.jpg", "a/../../outside/secret.jpg",
                                        std::string("a\0b.jpg", 7), "link/secret.jpg", "C:/x.jpg"};
  std::vector<Json> records;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    // Each bad path is tried once as a landing and once as a wanted name, since both fields are
    // checked. That makes two messages per path, twelve in all.
    records.push_back(item("p" + std::to_string(i), {{"path", bad[i]}}));
    records.push_back(item("r" + std::to_string(i), {{"relative_path", bad[i]}}));
  }
  const auto applied = apply(records);
  EXPECT_TRUE(applied.landed.empty());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    auto p = row("p" + std::to_string(i));
    auto r = row("r" + std::to_string(i));
    // Losing its path turns the landing into an announcement: the item is stored and stays active,
    // without path or size, and the record as a whole is not refused.
    EXPECT_EQ(p["state"], "active") << i;
    EXPECT_TRUE(p["path"].is_null()) << i;
    EXPECT_TRUE(p["size"].is_null()) << i;
    EXPECT_TRUE(r["part_path"].is_null()) << i;
  }
  EXPECT_EQ(log.messages().size(), 2 * bad.size());
  EXPECT_THAT(log.messages()[0], HasSubstr("dropping the path '/etc/passwd' of item 'p0'"));
  EXPECT_EQ(ks_test::RegistryFixture::registry().holdings(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST_F(Landing, ABadRecordIsSkippedWhileItsBatchLands) {
  write_file(destination() / "good.jpg", 4);
  // Six of the seven records are unusable, each for a different reason, and the good one comes
  // last. The huge size_hint is 2^64 - 1, about twice what a signed 64-bit column can hold.
  const auto applied = apply({
      Json{{"kind", "Item"}},                                 // warned about once, before the others
      Json::array({1, 2}),                                    // not an object
      item("list", {{"url", Json::array({"a"})}}),            // no plain column holds a list
      item("huge", {{"size_hint", 18446744073709551615ull}}),  // beyond 64 bits
      resolution("x", "failed", {{"params", Json::array({1})}}),
      group("g", {{"parent", "nowhere"}}),                     // a parent the project does not hold
      item("good", {{"path", "good.jpg"}, {"meta", {{"m", 1}}}}),
  });
  EXPECT_EQ(applied.landed, (Landed{{"good", "good.jpg"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM item"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_group"), 0);
  // The resolution was refused because of its params, and it must not leave a journal line behind
  // for a change that did not happen.
  EXPECT_EQ(count("SELECT COUNT(*) FROM journal"), 0);
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0], "ignoring a record of unknown kind 'Item'");
  // A record that is no object has neither kind nor key, so the message names its JSON type and an
  // empty key.
  EXPECT_THAT(messages[1], HasSubstr("skipping a list record ''"));
  EXPECT_THAT(messages[2], HasSubstr("skipping a item record 'list'"));
  EXPECT_THAT(messages[3], HasSubstr("skipping a item record 'huge'"));
  EXPECT_THAT(messages[4], HasSubstr("skipping a resolution record 'x'"));
  EXPECT_THAT(messages[5], HasSubstr("skipping a group record 'g'"));
}

// A landing written at once, without a look, must not refuse what the
// looked-up road would have kept: a row whose story has ended still takes
// the source words of a landing it cannot store, and only a row still open
// refuses it.
TEST_F(Landing, ALandingNoColumnCanHoldIsRefusedOnlyWhereItWouldBeWritten) {
  write_file(destination() / "a.jpg", 1);
  apply({item("ended", {{"path", "a.jpg"}}), item("open")});
  const Json list = Json::array({"x"});
  // Both records bring a list as description. For the ended row that column is not written, so the
  // list does no harm and published_at is taken; for the open row it would be written, so the
  // whole record is refused, path included.
  const auto applied = apply({item("ended", {{"path", "a.jpg"}, {"description", list}, {"published_at", "2024"}}),
                              item("open", {{"path", "a.jpg"}, {"description", list}})});
  EXPECT_TRUE(applied.landed.empty());
  EXPECT_EQ(row("ended")["published_at"], "2024");
  EXPECT_EQ(row("open")["state"], "active");
  EXPECT_TRUE(row("open")["path"].is_null());
}

TEST_F(Landing, AnItemNamingAGroupNotHeldIsStoredWithoutOne) {
  // Records are applied in order. a names the group one record too early and is stored without it,
  // and the arrival of the group does not link a afterwards; b comes after the group and gets it.
  apply({item("a", {{"parent", "later"}}), group("later"), item("b", {{"parent", "later"}, {"position", 2}})});
  EXPECT_TRUE(column("a", "group_id").is_null());
  EXPECT_EQ(column("b", "group_id"), "later");
  EXPECT_EQ(column("b", "position"), 2);
  EXPECT_THAT(log.messages(), ElementsAre(HasSubstr("item 'a' names the group 'later'")));
  apply({item("b")});  // a repeat without a parent takes it out of its group
  EXPECT_TRUE(column("b", "group_id").is_null());
}

// An announced item in group g at position 1 lands with what the landing brings.
TEST_F(Landing, ALandingTakesTheGroupAndPositionItBrings) {
  struct Case {
    Json brings;  // the landing's parent and position
    Json group;   // stored afterwards
    Json position;
  };
  // The landing's group and position replace the announced ones and are not merged with them. An
  // unknown group gives null and not the old g, and a landing that brings neither clears both.
  const std::vector<Case> cases = {
      {{{"parent", "g"}, {"position", 1}}, "g", 1},
      {{{"parent", "g"}, {"position", "1"}}, "g", 1},  // stored the same
      {{{"parent", "g"}, {"position", 2}}, "g", 2},
      {{{"parent", "h"}, {"position", 1}}, "h", 1},
      {{{"parent", "nowhere"}, {"position", 1}}, nullptr, 1},
      {Json::object(), nullptr, nullptr},
  };
  apply({group("g"), group("h")});
  write_file(destination() / "f.jpg", 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string key = "k" + std::to_string(i);
    SCOPED_TRACE(cases[i].brings.dump());
    // Each item starts at group g and position 1, so a null or a different value afterwards can
    // only come from the landing.
    apply({item(key, {{"parent", "g"}, {"position", 1}, {"relative_path", "f.jpg"}})});
    Json landing = item(key, {{"path", "f.jpg"}});
    for (const auto& [name, value] : cases[i].brings.items()) landing[name] = value;
    apply({landing});
    EXPECT_EQ(column(key, "state"), "done");
    EXPECT_EQ(column(key, "group_id"), cases[i].group);
    EXPECT_EQ(column(key, "position"), cases[i].position);
  }
  // A value no column holds still fails its record alone, the row as it was.
  apply({item("bad", {{"parent", "g"}, {"position", 1}})});
  // The path on its own would be fine, but the list as position refuses the whole record: the row
  // stays active at position 1 and is not half updated.
  apply({item("bad", {{"path", "f.jpg"}, {"parent", "g"}, {"position", Json::array({1})}})});
  EXPECT_EQ(column("bad", "state"), "active");
  EXPECT_EQ(column("bad", "position"), 1);
}

TEST_F(Landing, AFailureThatIsNoRecordsOwnRollsTheWholeBatchBack) {
  apply({item("before")});
  db().exec("PRAGMA query_only = 1");
  EXPECT_ANY_THROW(apply({item("a"), item("b")}));
  db().exec("PRAGMA query_only = 0");
  // A transaction left open here would be carried into whatever uses the connection next, so it
  // has to be closed even though apply ended with an exception.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM item"), 1);
}

TEST_F(Landing, SourceColumnsAreStoredAsTheyArriveAndJsonColumnsAsText) {
  apply({item("k", {{"url", "u"}, {"transport", {{"referer", "r"}, {"cookies", Json::array()}}},
                    {"source_ref", {{"post", 5}}}, {"size_hint", 12}, {"mime_hint", "image/png"},
                    {"source_page", "http://p"}, {"description", "é"}, {"outside", 1}})});
  auto r = row("k");
  // Nested values are stored as compact JSON with the keys in their arriving order. The metadata
  // column uses another form, with a blank after each colon and comma, so the two texts cannot be
  // compared directly.
  EXPECT_EQ(r["transport"], R"({"referer":"r","cookies":[]})");
  EXPECT_EQ(r["source_ref"], R"({"post":5})");
  EXPECT_EQ(r["size_hint"], 12);
  EXPECT_EQ(r["description"], "é");
  EXPECT_EQ(r["outside"], 1);
  EXPECT_EQ(r["plugin_id"], "p1");
}

TEST_F(Landing, ATransportIsSealedWhenTheRegistryHasTheBox) {
  ks_core::storage::SecretBox::Key key{};
  key.fill(3);
  const ks_core::storage::SecretBox box(key);
  // This registry works on the fixture's database and differs in having the box, so the fixture's
  // column helper reads the text exactly as it was stored.
  ks_core::run::ProjectRegistry sealing(db(), "p1", destination(), {}, &box);
  const Json transport = {{"cookies", "sid=secret-42"}, {"headers", {{"X-Api-Key", "k-9"}}}};
  sealing.apply(std::vector<Json>{item("k", {{"url", "u"}, {"transport", transport}}), item("bare", {{"url", "v"}})});
  const std::string stored = column("k", "transport").get<std::string>();
  EXPECT_TRUE(ks_core::storage::SecretBox::is_sealed(stored));
  EXPECT_THAT(stored, testing::Not(HasSubstr("secret-42")));
  // Opening takes the column's name beside the sealed text, so the same constant has to be used on
  // both sides. An item that brings no transport keeps null and not a sealed empty value, as the
  // last check shows.
  EXPECT_EQ(ks_test::Json::parse(box.open(stored, ks_core::run::TRANSPORT_COLUMN)), transport);
  EXPECT_TRUE(column("bare", "transport").is_null());
}

// ---- the metadata shelf -------------------------------------------------------------

TEST_F(Landing, TheShelfKeepsSixtyFourFieldsInTheirOrder) {
  Json meta = Json::object();
  // Seventy fields are six over the limit: f0 to f63 stay and dropped is 6. Finding f63 last
  // relies on Json keeping insertion order; sorted by name, the last key would be another one.
  for (int i = 0; i < 70; ++i) meta["f" + std::to_string(i)] = i;
  apply({item("k", {{"meta", meta}})});
  const auto shelf = registry().meta_of("k");
  ASSERT_TRUE(shelf);
  EXPECT_EQ(shelf->fields.size(), 64u);
  EXPECT_EQ(shelf->fields.begin().key(), "f0");
  EXPECT_EQ((--shelf->fields.end()).key(), "f63");
  EXPECT_EQ(shelf->dropped, 6);
}

TEST_F(Landing, TheShelfsBudgetIsCountedInBytesOfTheStoredForm) {
  struct Case {
    Json meta;
    Json kept;
    std::int64_t dropped;
  };
  const std::string big(10000, 'd');
  // The stored form {"a": "..."} adds nine bytes to the value, so 8181 letters make 8190 bytes and
  // fit, while 8182 do not. A field that does not fit is left out and the later ones are still
  // tried: in the last case b is dropped and c is kept.
  const std::vector<Case> cases = {
      {{{"a", std::string(8181, 'x')}}, {{"a", std::string(8181, 'x')}}, 0},
      {{{"a", std::string(8182, 'x')}}, nullptr, 1},
      {{{"description", big}, {"camera", "X100"}}, {{"camera", "X100"}}, 1},
      {{{"a", std::string(4000, 'x')}, {"b", std::string(4182, 'y')}, {"c", 1}},
       {{"a", std::string(4000, 'x')}, {"c", 1}}, 1},
  };
  for (const auto& c : cases) {
    const auto [kept, dropped] = ks_core::run::capped(c.meta);
    EXPECT_EQ(dropped, c.dropped);
    // A null kept marks the cases in which no field survives. It is checked through empty() so
    // that the test does not depend on which empty value capped returns.
    if (c.kept.is_null()) {
      EXPECT_TRUE(kept.empty());
    } else {
      EXPECT_EQ(kept, c.kept);
    }
  }
  // One letter and one two-byte letter cost 10 and 11 bytes.
  EXPECT_EQ(ks_core::run::capped({{"a", std::string(8180, 'x') + "é"}}).second, 1);
  // Bytes count, not letters: 8179 letters and the two-byte é make 8181 bytes and fit. With 8180
  // letters it is 8182 bytes and the field is dropped, although that is just 8181 letters.
  EXPECT_EQ(ks_core::run::capped({{"a", std::string(8179, 'x') + "é"}}).second, 0);

  apply({item("k", {{"meta", {{"a", std::string(8181, 'x')}}}})});
  EXPECT_EQ(row("k", "item_meta")["fields"].get<std::string>().size(), 8190u);
  EXPECT_LE(8190, META_BYTE_LIMIT);
}

TEST_F(Landing, AShelfIsReplacedWholeOrLeftAsItWas) {
  apply({item("k", {{"meta", {{"a", 1}, {"b", "ü"}}}})});
  EXPECT_EQ(row("k", "item_meta")["fields"], R"({"a": 1, "b": "ü"})");
  // None of these leaves a field to store: an empty object, three values that are no object, and
  // an object whose one field is over the budget. In each case the earlier shelf stays and is not
  // emptied.
  for (const Json& unchanged : {Json::object(), Json::array({1}), Json("text"), Json(5),
                                Json{{"a", std::string(9000, 'x')}}}) {
    apply({item("k", {{"meta", unchanged}})});
    EXPECT_EQ(registry().meta_of("k")->fields, (Json{{"a", 1}, {"b", "ü"}})) << unchanged.dump().substr(0, 30);
  }
  // A null value is a field like any other, so this does replace the shelf, and a and b are gone
  // because fields are not merged.
  apply({item("k", {{"meta", {{"c", nullptr}}}})});
  EXPECT_EQ(registry().meta_of("k")->fields, (Json{{"c", nullptr}}));
  EXPECT_EQ(registry().meta_of("k")->dropped, 0);
}

TEST_F(Landing, TheShelfIsReadOnlyForTheRegistrysOwnPluginAndOnlyWhenReadable) {
  apply({item("k", {{"meta", {{"a", 1}}}})});
  EXPECT_FALSE(other("p2").meta_of("k"));
  EXPECT_FALSE(registry().meta_of("nobody"));
  // Valid JSON that is no object gives no shelf and no message, which the check on the log
  // confirms. Text that cannot be parsed also gives no shelf, but is warned about with the item's
  // key.
  db().exec("UPDATE item_meta SET fields = '[1]'");
  EXPECT_FALSE(registry().meta_of("k"));
  EXPECT_TRUE(log.messages().empty());
  db().exec("UPDATE item_meta SET fields = 'not json'");
  EXPECT_FALSE(registry().meta_of("k"));
  EXPECT_THAT(log.messages(), ElementsAre(HasSubstr("stored metadata for 'k' is not readable")));
}

// ---- groups ----------------------------------------------------------------------------

TEST_F(Landing, GroupsAreStoredByTheirTrimmedIdAndNamedByItWhenUnnamed) {
  // The numeric id 42 is stored as the text "42" and, with no name given, also serves as the name.
  // The blank id and the absent one are both ignored with the same message.
  apply({group("  g1  ", {{"name", "Album"}}), Json{{"kind", "group"}, {"id", 42}}, group("   "),
         Json{{"kind", "group"}}});
  EXPECT_EQ(row("g1", "item_group", "id")["name"], "Album");
  EXPECT_EQ(row("42", "item_group", "id")["name"], "42");
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_group"), 2);
  EXPECT_THAT(log.messages(), ElementsAre("ignoring a group with no id", "ignoring a group with no id"));
  apply({group("g1", {{"name", "Album"}})});
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_group"), 2);
}

TEST_F(Landing, AParentThatWouldCloseALoopIsRefused) {
  // Parents are checked against what the batch has stored so far. B goes under A first, so A under
  // B would then close a loop and is refused, leaving A without a parent; C naming itself is the
  // shortest loop.
  apply({group("A"), group("B", {{"parent", "A"}}), group("A", {{"parent", "B"}}), group("C", {{"parent", "C"}})});
  EXPECT_TRUE(row("A", "item_group", "id")["parent_id"].is_null());
  EXPECT_EQ(row("B", "item_group", "id")["parent_id"], "A");
  EXPECT_TRUE(row("C", "item_group", "id")["parent_id"].is_null());
  EXPECT_THAT(log.messages(), ElementsAre("ignoring group 'A': parent 'B' would make a cycle",
                                          "ignoring group 'C': parent 'C' would make a cycle"));
}

TEST_F(Landing, AGroupKeepsItsFirstOwnerAndTakesLaterNamesAndParents) {
  apply({group("root"), group("g", {{"parent", "root"}, {"name", "one"}})});
  // The second plugin's record changes the name and, since it gives no parent, clears the one that
  // was set. The owner column still says p1.
  other("p2").apply(std::vector<Json>{group("g", {{"name", "two"}})});
  auto g = row("g", "item_group", "id");
  EXPECT_EQ(g["plugin_id"], "p1");
  EXPECT_EQ(g["name"], "two");
  EXPECT_TRUE(g["parent_id"].is_null());
}

}  // namespace

// A run's tally is the one row of the file, whichever way the run went: made
// by the first batch that lands (with that batch, never by a batch rolled
// back), or as a row of nothing when nothing landed.
TEST_F(Landing, EachRunLeavesItsTallyAloneWhatEverItLanded) {
  // Returns one text per row as run, files and bytes, so "r1 2 7" is run r1 with two files of
  // seven bytes together. An old run's row that was left behind would show up as an additional
  // element.
  const auto tallies = [&] {
    std::vector<std::string> out;
    auto q = db().prepare("SELECT run_id, files, bytes FROM run_tally ORDER BY run_id");
    while (q.executeStep())
      out.push_back(q.getColumn(0).getString() + " " + std::to_string(q.getColumn(1).getInt64()) + " " +
                    std::to_string(q.getColumn(2).getInt64()));
    return out;
  };
  // Writes a file of the given size and lands it in a batch of its own. The before callback runs
  // ahead of the commit, so throwing from it makes apply undo everything the batch wrote.
  const auto land = [&](const std::string& key, int bytes, const ks_core::run::BeforeCommit& before = {}) {
    write_file(destination() / (key + ".bin"), bytes);
    const std::vector<Json> records{item(key, {{"path", key + ".bin"}})};
    registry().apply(records, {records.size()}, {}, {}, before);
  };
  registry().open_tally("r1");
  land("a", 5);
  land("b", 2);
  EXPECT_THAT(tallies(), ElementsAre("r1 2 7"));
  // Opening a run alone writes no row. The row of r1 gives way when r2 is settled, and since c was
  // only announced, the new row counts nothing.
  registry().open_tally("r2");
  apply({item("c")});  // announced, not landed: nothing to count
  registry().settle_tally();
  EXPECT_THAT(tallies(), ElementsAre("r2 0 0"));
  registry().settle_tally();  // once only
  EXPECT_THAT(tallies(), ElementsAre("r2 0 0"));
  registry().open_tally("r3");
  // The batch would have made the row for r3, but the exception takes that row back with the rest,
  // so the tally of r2 is still in place afterwards.
  EXPECT_ANY_THROW(land("d", 3, [](const Applied&) { throw std::runtime_error("refused"); }));
  EXPECT_THAT(tallies(), ElementsAre("r2 0 0"));
  // The first batch that commits makes the row and replaces that of r2. It counts one file of 4
  // bytes: the 3 bytes of d were rolled back and must not be carried over in memory.
  land("e", 4);
  EXPECT_THAT(tallies(), ElementsAre("r3 1 4"));
  registry().settle_tally();
  EXPECT_THAT(tallies(), ElementsAre("r3 1 4"));
  registry().open_tally("r4");
  EXPECT_ANY_THROW(land("f", 3, [](const Applied&) { throw std::runtime_error("refused"); }));
  // The one batch of r4 was rolled back, so no row exists for it yet, and settling has to write an
  // empty one. After r3, which had landed something, the same call changed nothing.
  registry().settle_tally();
  EXPECT_THAT(tallies(), ElementsAre("r4 0 0"));
}
