// The interface's listing, counts and holdings, thumbnail bookkeeping,
// discards, renames, reconcile, and the fold's fast road.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <future>
#include <string_view>

#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/fold.hpp"
#include "registry_helpers.hpp"

using ks_core::run::Counts;
using ks_core::run::ItemNotFound;
using ks_core::run::ListingQuery;
using ks_test::item;
using ks_test::Json;
using ks_test::LogCapture;
using ks_test::RegistryFixture;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

namespace {

// Fixture shared by the listing tests. Each test seeds rows with put(), drives registry() through
// its public calls, then checks the answer or reads the raw row back through row() and column().
// Calls through other("p2") act as a second plugin on the same project, which is how the tests
// check that a result stays within one plugin or covers the whole project.
class Listing : public testing::Test, public RegistryFixture {
 protected:
  // Rows straight into the table: (key, state, path, name_hint, size, ...).
  void put(const std::string& key, const std::string& state, std::optional<std::string> path,
           std::optional<std::int64_t> size = std::nullopt, const std::string& extra = "") {
    // apply() creates the row, so it gets its seq and stamps the usual way. The UPDATE below then
    // forces the columns a test cares about, which lets a row reach any state without running a
    // download.
    registry().apply(std::vector<Json>{item(key)});
    auto q = db().prepare("UPDATE item SET state = ?, path = ?, size = ? WHERE key = ?");
    q.bind(1, state);
    // A parameter left unbound is NULL in SQLite, so an absent path or size clears the column
    // instead of keeping what apply() stored.
    if (path) q.bind(2, *path);
    if (size) q.bind(3, *size);
    q.bind(4, key);
    q.exec();
    // This runs after the main UPDATE, so extra may also override what was just set. Both extra
    // and key are pasted into the SQL as text: a key used with extra must hold no single quote,
    // and string values in extra need their own quotes.
    if (!extra.empty()) db().exec("UPDATE item SET " + extra + " WHERE key = '" + key + "'");
  }
  // Returns the keys of one page in page order, so comparing with a vector checks the sorting as
  // well as the membership. The query's own limit still applies.
  std::vector<std::string> keys(const ListingQuery& ask) {
    std::vector<std::string> out;
    const Json page = registry().listing(ask);
    for (const auto& row : page["items"]) out.push_back(row["key"]);
    return out;
  }
  // Captures the registry's log channel for the whole life of the test. Only the reconcile test
  // reads it.
  LogCapture log{"ks_core.run.registry"};
};

TEST_F(Listing, DefaultsToDoneRowsAndNamesAStateExactly) {
  put("a", "done", "a.jpg");
  put("b", "failed", std::nullopt);
  put("c", "active", std::nullopt);
  // With no state asked only done rows are listed, so the failed "b" and the active "c" stay out.
  EXPECT_EQ(keys({}), (std::vector<std::string>{"a"}));
  EXPECT_EQ(keys({.state = "failed"}), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(keys({.state = ""}).empty());
  const auto page = registry().listing({});
  const auto& row = page["items"][0];
  std::vector<std::string> columns;
  for (const auto& [name, value] : row.items()) columns.push_back(name);
  // This compares the order of the columns as well as their names. The order is not alphabetical,
  // so it holds only while the Json type keeps insertion order. Internal columns such as
  // part_path, resume and thumb_at are absent from a listed row, though row() shows them.
  EXPECT_EQ(columns, (std::vector<std::string>{"key", "seq", "landed_seq", "state", "path", "size", "name_hint",
                                               "size_hint", "mime_hint", "url", "source_page", "description",
                                               "group_id", "position", "seen_at", "favorite", "created_at",
                                               "updated_at", "category", "width", "height", "duration",
                                               "published_at"}));
  // The listing gives favorite as a boolean, while the stored column read through column() is 0 or
  // 1.
  EXPECT_EQ(row["favorite"], false);
}

// The five rows carry ties and missing values on purpose: n1 and n3 share size 10, n2 has no size,
// and only n1 and n3 have a publishing date, dimensions and a duration.
TEST_F(Listing, EveryOrderSortsWithSeqBreakingTiesAndNullsLast) {
  put("n1", "done", "x/b.jpg", 10, "created_at = '3', published_at = '2001', width = 2, height = 2, duration = 5");
  put("n2", "done", "Banana.jpg", std::nullopt, "created_at = '1'");
  put("n3", "done", "y/a.jpg", 10, "created_at = '2', published_at = '1999', width = 1, height = 1, duration = 9");
  put("n4", "done", std::nullopt, 5, "name_hint = 'c.jpg', created_at = '4'");
  put("n5", "done", "", 1, "created_at = '5'");  // shown by its key
  struct Case {
    const char* order;
    std::vector<std::string> ascending, descending;
  };
  // Name order uses the folded last part of the shown name: "a.jpg" (n3), "b.jpg" (n1),
  // "banana.jpg" (n2), "c.jpg" (n4). By whole path, "x/b.jpg" would fall after "c.jpg". Size
  // ascending gives 1, 5, 10, 10, none. Descending reverses the tie too, so n3 comes before n1,
  // but n2 without a size stays last. Where several rows lack a value, they follow seq in the
  // direction asked. An unknown order name sorts like arrival.
  const std::vector<Case> cases = {
      {"arrival", {"n1", "n2", "n3", "n4", "n5"}, {"n5", "n4", "n3", "n2", "n1"}},
      {"nonsense", {"n1", "n2", "n3", "n4", "n5"}, {"n5", "n4", "n3", "n2", "n1"}},
      {"name", {"n3", "n1", "n2", "n4", "n5"}, {"n5", "n4", "n2", "n1", "n3"}},
      {"size", {"n5", "n4", "n1", "n3", "n2"}, {"n3", "n1", "n4", "n5", "n2"}},
      {"created", {"n2", "n3", "n1", "n4", "n5"}, {"n5", "n4", "n1", "n3", "n2"}},
      {"published", {"n3", "n1", "n2", "n4", "n5"}, {"n1", "n3", "n5", "n4", "n2"}},
      {"resolution", {"n3", "n1", "n2", "n4", "n5"}, {"n1", "n3", "n5", "n4", "n2"}},
      {"duration", {"n1", "n3", "n2", "n4", "n5"}, {"n3", "n1", "n5", "n4", "n2"}},
      {"state", {"n1", "n2", "n3", "n4", "n5"}, {"n5", "n4", "n3", "n2", "n1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys({.order = c.order}), c.ascending) << c.order;
    EXPECT_EQ(keys({.order = c.order, .descending = true}), c.descending) << c.order << " descending";
    // Each row is where locate says it is, in both directions.
    for (bool descending : {false, true}) {
      const auto& expected = descending ? c.descending : c.ascending;
      // locate() answers a zero-based position, so it must equal the index in the expected list
      // for the same order and direction.
      for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(registry().locate(expected[i], {.order = c.order, .descending = descending}),
                  static_cast<std::int64_t>(i));
    }
  }
  // Pages of two never repeat a row.
  std::vector<std::string> paged;
  // Offsets 0, 2 and 4 fetch two, two and one rows. Put together they must equal the unpaged
  // order, which needs a total order: without a tie-breaker, rows of equal size could swap between
  // two queries.
  for (int offset = 0; offset < 6; offset += 2) {
    const Json page = registry().listing({.offset = offset, .limit = 2, .order = "size"});
    for (const auto& row : page["items"]) paged.push_back(row["key"]);
  }
  // cases[3] is the "size" entry, picked by position, so a case inserted before it changes what
  // this compares.
  EXPECT_EQ(paged, cases[3].ascending);
}

// The names are near misses of each other: "my_photo", "my-photo" and "myXphoto" would all match
// if the underscore acted as a LIKE wildcard, but only s1 may.
TEST_F(Listing, SearchFoldsCaseAndTakesEveryCharacterLiterally) {
  put("s1", "done", "Fotos/my_photo.JPG");
  put("s2", "done", "my-photo.jpg");
  put("s3", "done", "myXphoto.jpg");
  put("s4", "done", "Straße/Übung.png");
  put("s5", "done", "100% done.txt");
  put("s6", "done", "back\\slash.txt");
  put("s7", "done", "Привет.txt");
  put("s8", "done", "KELVIN.txt");
  struct Case {
    const char* search;
    std::vector<std::string> expected;
  };
  // The search is split at runs of spaces and a row must contain every word, in any order. "photo
  // jpg" thus finds s1, s2 and s3, while "PHOTO fotos" finds only s1, the one with both. Folding
  // turns "ß" into "ss", so "strasse" finds "Straße". A search of spaces alone has no words and
  // filters nothing.
  const std::vector<Case> cases = {
      {"my_photo", {"s1"}},
      {"fotos", {"s1"}},                 // a folder name is part of the shown name
      {"PHOTO fotos", {"s1"}},           // two words, any order and case
      {"photo   jpg", {"s1", "s2", "s3"}},
      {"strasse", {"s4"}},
      {"STRASSE übung", {"s4"}},
      {"%", {"s5"}},
      {"\\", {"s6"}},
      {"привет", {"s7"}},
      {"\u212Aelvin", {"s8"}},  // the Kelvin sign folds to k
      {"_", {"s1"}},
      {"   ", {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys({.search = c.search}), c.expected) << c.search;
  EXPECT_EQ(registry().listing({.search = "photo"})["matched"], 3);
  // A searched page counts every match, also those past the page.
  const auto second = registry().listing({.offset = 1, .limit = 1, .search = "photo"});
  EXPECT_EQ(second["items"].size(), 1u);
  // With offset 1 and limit 1 the page must hold the second match of the full search, so the
  // offset counts matching rows and not all rows.
  EXPECT_EQ(second["items"][0]["key"], registry().listing({.search = "photo"})["items"][1]["key"]);
  EXPECT_EQ(second["matched"], 3);
  // An offset past the last match gives no rows, yet matched still reports 3.
  EXPECT_EQ(registry().listing({.offset = 9, .search = "photo"})["matched"], 3);
}

// A row is searched by the name it is shown by: its path, else its name
// hint, else its key; a hint or key behind a path is not searched.
TEST_F(Listing, SearchLooksAtTheShownNameOfRowsWithAndWithoutAPath) {
  put("h1", "done", std::nullopt, std::nullopt, "name_hint = 'Sunset.JPG'");
  put("h2", "done", "", std::nullopt, "name_hint = 'sunrise.jpg'");
  put("Sun-key", "done", "", std::nullopt, "name_hint = ''");
  put("h4", "done", "beach.jpg", std::nullopt, "name_hint = 'sun.jpg'");
  put("h5", "failed", std::nullopt, std::nullopt, "name_hint = 'sunny.jpg'");
  put("h6", "done", "sunflower.jpg");
  // h6 would match "SUN" by its path. Moving it to another plugin shows that a search stays within
  // the asking plugin's rows.
  db().exec("UPDATE item SET plugin_id = 'other' WHERE key = 'h6'");
  // h4 is left out because its path "beach.jpg" hides the hint "sun.jpg", and h5 because it is
  // failed while the search covers done rows by default.
  EXPECT_EQ(keys({.search = "SUN"}), (std::vector<std::string>{"h1", "h2", "Sun-key"}));
  EXPECT_EQ(keys({.search = "sun jpg"}), (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(keys({.state = "failed", .search = "sunny"}), (std::vector<std::string>{"h5"}));
  EXPECT_EQ(keys({.search = "beach"}), (std::vector<std::string>{"h4"}));
  // The position counts only rows that match the search: h1 is 0, h2 is 1 and "Sun-key" is 2.
  EXPECT_EQ(registry().locate("Sun-key", {.search = "sun"}), 2);
}

// landed_seq is set out of step with insertion order, and the failed f4 holds the highest value,
// so the tail, its count and latest_seq can be told apart.
TEST_F(Listing, FiltersMarksAndTheTail) {
  put("f1", "done", "a.mp4", 1, "category = 'video', favorite = 1, landed_seq = 1");
  put("f2", "done", "b.jpg", 1, "category = 'picture', seen_at = 'x', landed_seq = 3");
  put("f3", "done", "c.txt", 1, "category = 'document', landed_seq = 2");
  put("f4", "failed", std::nullopt, std::nullopt, "landed_seq = 4");
  // category takes a comma-separated list and ignores spaces around the names. A list with no
  // names in it, as in the next check, filters nothing.
  EXPECT_EQ(keys({.category = "video, picture"}), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(keys({.category = " , ,"}), (std::vector<std::string>{"f1", "f2", "f3"}));
  // A category must match as a whole word: "pictures" does not find "picture".
  EXPECT_TRUE(keys({.category = "pictures"}).empty());
  EXPECT_EQ(keys({.unseen = true}), (std::vector<std::string>{"f1", "f3"}));
  EXPECT_EQ(keys({.favorite = true}), (std::vector<std::string>{"f1"}));
  // The tail is in landing order whatever the order asked.
  const auto tail = registry().listing({.since = 1, .order = "name", .descending = true});
  EXPECT_EQ(tail["items"][0]["key"], "f3");
  EXPECT_EQ(tail["items"][1]["key"], "f2");
  EXPECT_EQ(tail["matched"], 2);
  EXPECT_EQ(tail["latest_seq"], 4);  // every landed row of the plugin
  const auto far = registry().listing({.offset = 10});
  EXPECT_TRUE(far["items"].empty());
  EXPECT_EQ(far["matched"], 3);
  // Out-of-range paging values are clamped, not refused: a negative offset becomes 0, and a limit
  // of 0 still gives one row.
  EXPECT_EQ(registry().listing({.offset = -3})["offset"], 0);
  EXPECT_EQ(registry().listing({.limit = 0})["items"].size(), 1u);
  // f4 exists, but the default query lists only done rows, so it has no position there. It is
  // reported the same way as a key that does not exist.
  EXPECT_THROW(registry().locate("f4", {}), ItemNotFound);
  EXPECT_THROW(registry().locate("nobody", {}), ItemNotFound);
  EXPECT_EQ(other("p2").listing({})["latest_seq"], 0);
  auto theirs = other("p2");
  theirs.apply(std::vector<Json>{item("t")});
  // The other plugin's higher landed_seq must not raise this plugin's latest value: 4 here, 5
  // there.
  db().exec("UPDATE item SET landed_seq = 5 WHERE key = 't'");
  EXPECT_EQ(registry().latest_landed(), 4);
  EXPECT_EQ(theirs.latest_landed(), 5);
}

// A page's rows, its matched count and its latest_seq come from separate reads. The test commits a
// landing between them and expects all three to describe the same moment.
TEST_F(Listing, APageCountsOnlyWhatItListsWhileTheRunLands) {
  put("a", "done", "a.bin", 1, "landed_seq = 1");
  put("b", "active", std::nullopt);
  // The run's own connection lands "b" just as the page's count begins.
  auto run = ks_core::storage::open_companion(db().path());
  // State shared with the trace callback through its context pointer. landed makes the write
  // happen once only and later proves that it happened at all.
  struct Landing {
    ks_core::storage::Connection* run;
    bool landed = false;
  } landing{&run};
  // SQLite calls a statement trace as a statement starts to run, and its last argument is then the
  // SQL text. Writing from inside the callback puts the landing exactly before the count, with no
  // threads or timing involved.
  sqlite3_trace_v2(
      db().handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* context, void*, void* sql) {
        auto& at = *static_cast<Landing*>(context);
        // The prefix has to match the text of the count statement that listing() runs. If that
        // statement is reworded, the callback never fires and the ASSERT on landed fails, so the
        // test cannot pass without having tested anything.
        if (!at.landed && std::string_view(static_cast<const char*>(sql)).starts_with("SELECT COUNT(*) FROM item")) {
          at.landed = true;
          at.run->exec("UPDATE item SET state = 'done', path = 'b.bin', landed_seq = 2 WHERE key = 'b'");
        }
        return 0;
      },
      &landing);
  const auto page = registry().listing({.since = 0});
  // The trace is removed before landing goes out of scope, since the connection would otherwise
  // keep a pointer into this test's stack.
  sqlite3_trace_v2(db().handle(), 0, nullptr, nullptr);
  ASSERT_TRUE(landing.landed);
  // "b" was committed before the count ran, yet the count must leave it out, because the rows were
  // already chosen without it. The next listing, a fresh read, finds both.
  EXPECT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["matched"], 1);
  EXPECT_EQ(page["latest_seq"], 1);
  EXPECT_EQ(registry().listing({.since = 0})["matched"], 2);
}

TEST_F(Listing, LocateCountsUnderTheSameFiltersAsThePage) {
  // Numbering from 1000 keeps every name the same length, so name order equals number order. In
  // descending order position 200 is f1049.jpg, and locate() must give 200 for its key.
  for (int i = 0; i < 250; ++i) put("k" + std::to_string(1000 + i), "done", "f" + std::to_string(1000 + i) + ".jpg");
  const auto page = registry().listing({.offset = 200, .order = "name", .descending = true});
  EXPECT_EQ(registry().locate(page["items"][0]["key"], {.order = "name", .descending = true}), 200);
}

// mark() takes a scope, either a key list or everything, and then the seen and favorite values,
// where nullopt leaves that mark alone.
TEST_F(Listing, MarkNeedsOneScopeAndSomethingToSet) {
  put("a", "done", "a.jpg");
  put("b", "failed", std::nullopt);
  // Only std::invalid_argument counts as a refusal, with its text compared exactly. A call that
  // returns normally is recorded as a failure.
  auto expect_refusal = [&](auto call, const char* text) {
    try {
      call();
      ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  const std::vector<std::string> some{"a"};
  expect_refusal([&] { registry().mark(some, true, true, std::nullopt); }, "mark needs exactly one of keys or everything");
  expect_refusal([&] { registry().mark(std::nullopt, false, true, std::nullopt); },
                 "mark needs exactly one of keys or everything");
  expect_refusal([&] { registry().mark(some, false, std::nullopt, std::nullopt); },
                 "mark needs at least one of seen or favorite");
  // An empty key list is a valid scope that matches nothing, unlike a missing list, which was
  // refused above.
  EXPECT_EQ(registry().mark(std::vector<std::string>{}, false, true, std::nullopt), 0);
  EXPECT_EQ(registry().mark(std::nullopt, true, true, true), 2);  // every state
  // The stamp is taken so that the next mark can be shown to leave updated_at alone. Thumbnails
  // are matched to a file by updated_at, so a mark that moved it would make a good thumbnail look
  // stale.
  const auto stamp = column("a", "updated_at");
  EXPECT_FALSE(column("a", "seen_at").is_null());
  // The result counts rows found, so the unknown key adds nothing. Setting seen to false clears
  // seen_at back to NULL.
  EXPECT_EQ(registry().mark(std::vector<std::string>{"a", "nobody"}, false, false, false), 1);
  EXPECT_TRUE(column("a", "seen_at").is_null());
  EXPECT_EQ(column("a", "favorite"), 0);
  EXPECT_EQ(column("a", "updated_at"), stamp);
  // everything means every row of the calling plugin, and "p2" has none.
  EXPECT_EQ(other("p2").mark(std::nullopt, true, true, std::nullopt), 0);
}

// ---- counts and holdings -----------------------------------------------------------

TEST_F(Listing, CountsAreThePluginsAndHoldingsTheProjects) {
  EXPECT_EQ(registry().counts(), Counts{});
  EXPECT_EQ(registry().counts().to_dict(),
            (Json{{"total", 0}, {"done", 0}, {"failed", 0}, {"filtered", 0}, {"pending", 0}, {"active", 0},
                  {"cancelled", 0}, {"failed_outside", 0}}));
  put("d1", "done", "a.jpg", 100);
  put("d2", "done", "b.jpg", std::nullopt, "part_path = 'b.jpg.part'");
  put("c", "cancelled", std::nullopt);
  put("x", "discarded", std::nullopt, 50);
  put("f", "failed", std::nullopt, std::nullopt, "outside = 1");
  put("o", "pending", std::nullopt, std::nullopt, "outside = 1, part_path = 'o.part'");
  put("e", "done", "", std::nullopt);
  auto theirs = other("p2");
  theirs.apply(std::vector<Json>{item("t")});
  db().exec("UPDATE item SET state = 'done', path = 't.png', size = 7 WHERE key = 't'");
  const auto counts = registry().counts();
  // total counts all seven rows of this plugin. The discarded "x" is in no other count, so the
  // named states add up to six. failed_outside needs both a failed state and outside set, so the
  // pending "o" does not count.
  EXPECT_EQ(counts, (Counts{.total = 7, .done = 3, .failed = 1, .pending = 1, .cancelled = 1, .failed_outside = 1}));
  // Five here is the three done rows, the failed one and the cancelled one. The pending and the
  // discarded row are not finished.
  EXPECT_EQ(counts.finished(), 5);
  // Holdings cover done rows of every plugin: d1, d2, e and t make 4, and 100 + 7 makes 107. A
  // missing size adds nothing, and the discarded row's 50 is left out.
  EXPECT_EQ(registry().holdings(), (std::pair<std::int64_t, std::int64_t>{4, 107}));
  EXPECT_EQ(registry().downloaded_count(), 5);
  // Both path and part_path are reported, for every plugin and state, so d2 gives two entries and
  // the pending "o" gives its partial file.
  EXPECT_THAT(registry().recorded_files().paths, UnorderedElementsAre("a.jpg", "b.jpg", "b.jpg.part", "o.part", "t.png"));
}

TEST_F(Listing, DownloadedPathsAreEveryPathAsRecorded) {
  // Whether one may be touched is the removal's to decide, and it counts the rest.
  put("a", "done", "../../etc/passwd");
  put("b", "done", "/abs.jpg");
  put("c", "done", "fine.jpg");
  EXPECT_THAT(registry().recorded_files().paths, ElementsAre("../../etc/passwd", "/abs.jpg", "fine.jpg"));
  EXPECT_THAT(registry().paths_of({"a", "b", "c"}), UnorderedElementsAre("../../etc/passwd", "/abs.jpg", "fine.jpg"));
}

TEST_F(Listing, RepresentativesArePickedInInsertionOrder) {
  put("late-seq", "done", "x/one.JPG");
  put("early-seq", "done", "two.jpg");
  put("jpgx", "done", "three.jpgx");
  put("wild", "done", "four.a_c");
  put("none", "discarded", std::nullopt);
  // Raising seq moves the row to the end of an arrival listing, but representatives() must still
  // return it first.
  db().exec("UPDATE item SET seq = 100 WHERE key = 'late-seq'");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Leading dots and case are dropped from each extension asked, so these three mean the same one
  // and no row comes back twice. "three.jpgx" does not match, because the extension has to end the
  // name.
  EXPECT_EQ(registry().representatives({".JPG", "jpg", "..jpg"}, 5),
            (Pairs{{"late-seq", "x/one.JPG"}, {"early-seq", "two.jpg"}}));
  EXPECT_EQ(registry().representatives({"jpg"}, 1), (Pairs{{"late-seq", "x/one.JPG"}}));
  EXPECT_TRUE(registry().representatives({}, 5).empty());
  EXPECT_TRUE(registry().representatives({"jpg"}, 0).empty());
  EXPECT_TRUE(registry().representatives({"abc"}, 5).empty());  // "_" is no wildcard
  EXPECT_EQ(registry().representatives({"A_C"}, 5), (Pairs{{"wild", "four.a_c"}}));
}

// ---- thumbnails ---------------------------------------------------------------------

TEST_F(Listing, ThumbnailStateFollowsTheFilesVersion) {
  put("k", "done", "a.mp4");
  auto state = registry().thumb_state("k");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->has_file());
  EXPECT_FALSE(state->fresh());
  EXPECT_FALSE(state->refused());
  registry().mark_thumb("k");
  state = registry().thumb_state("k");
  EXPECT_TRUE(state->fresh());
  EXPECT_EQ(state->thumb_at, state->updated_at);
  // A failed mark replaces a made one: thumb_at is cleared, so a file is never fresh and refused
  // at once.
  registry().mark_thumb("k", true);
  state = registry().thumb_state("k");
  EXPECT_FALSE(state->fresh());
  EXPECT_TRUE(state->refused());
  EXPECT_FALSE(state->thumb_at);
  // Renaming moves updated_at, so the earlier refusal belongs to an older version and no longer
  // counts.
  registry().rename("k", "b.mp4");
  state = registry().thumb_state("k");
  EXPECT_FALSE(state->fresh());
  EXPECT_FALSE(state->refused());
  EXPECT_TRUE(state->has_file());

  registry().measure("k", 640, 480, 12);
  // measure() writes all three values each time, so passing no duration erases the 12 stored just
  // before.
  registry().measure("k", 640, 480, std::nullopt);
  const auto before = row("k");
  EXPECT_TRUE(before["duration"].is_null());
  EXPECT_EQ(before["width"], 640);
  registry().recategorise("k", ks_sdk::FileCategory::audio);
  auto after = row("k");
  EXPECT_EQ(after["category"], "audio");
  after.erase("category");
  // Comparing the whole rows without category shows that recategorise() touches nothing else,
  // updated_at included, so the thumbnail marks stay valid.
  auto expected = before;
  expected.erase("category");
  EXPECT_EQ(after, expected);
}

// A picture made for one version of the file marks that version only: once
// the item has moved on (a new name, a file fetched again), neither a made
// nor a failed mark for the old version lands.
TEST_F(Listing, AThumbnailMarksOnlyTheVersionItWasMadeFor) {
  for (const bool failed : {false, true}) {
    put("k", "done", "a.jpg");
    const std::string made_for = registry().thumb_state("k")->updated_at;
    // The stamp is written by hand so that it differs from made_for whatever the clock's
    // resolution.
    db().exec("UPDATE item SET updated_at = '2001-02-03T04:05:06.789Z', path = 'b.jpg' WHERE key = 'k'");
    // With a version given, mark_thumb() writes only if the row still has that updated_at, and its
    // result says whether it did. The worker that made the picture can thus finish late without
    // harm.
    EXPECT_FALSE(registry().mark_thumb("k", failed, made_for));
    auto state = registry().thumb_state("k");
    EXPECT_FALSE(state->thumb_at || state->thumb_failed_at) << failed;
    EXPECT_TRUE(registry().mark_thumb("k", failed, state->updated_at));
    state = registry().thumb_state("k");
    EXPECT_EQ(failed ? state->refused() : state->fresh(), true) << failed;
    // The second pass puts the same key again and must start from a new row, without the marks of
    // the first.
    db().exec("DELETE FROM item WHERE key = 'k'");
  }
}

TEST_F(Listing, ThumbnailsAnswerOnlyForThePluginsOwnFiles) {
  put("a", "active", std::nullopt);
  put("e", "done", "");
  EXPECT_FALSE(registry().thumb_state("a")->has_file());
  EXPECT_FALSE(registry().thumb_state("e")->has_file());
  EXPECT_EQ(registry().path_of("e"), "");
  EXPECT_FALSE(registry().path_of("a"));
  auto theirs = other("p2");
  // For another plugin's item the answer is an empty optional, which differs from an item of one's
  // own that has no file: that one gives a state with has_file() false.
  EXPECT_FALSE(theirs.thumb_state("e"));
  EXPECT_FALSE(theirs.path_of("e"));
  // Writes to another plugin's key do not throw; they simply match no row. The raw row is read
  // afterwards because most of these results are not checked here.
  theirs.mark_thumb("e");
  theirs.measure("e", 1, 1, 1);
  theirs.recategorise("e", ks_sdk::FileCategory::audio);
  theirs.rename("e", "z.jpg");
  EXPECT_EQ(theirs.discard({"e"}), 0);
  const auto r = row("e");
  EXPECT_TRUE(r["thumb_at"].is_null());
  EXPECT_TRUE(r["width"].is_null());
  EXPECT_EQ(r["path"], "");
}

// ---- discard, rename, reconcile -------------------------------------------------------

TEST_F(Listing, DiscardForgetsPathsAndKeepsHistory) {
  put("a", "done", "a.jpg", 10, "part_path = 'a.jpg.part', favorite = 1");
  put("b", "active", std::nullopt, std::nullopt, "part_path = 'b.part'");
  EXPECT_EQ(registry().discard({}), 0);
  // paths_of() gives each path once even if its key is repeated, and skips unknown keys and rows
  // without a final path: "b" has only a partial one. Paths have to be collected before discard(),
  // which clears them.
  EXPECT_THAT(registry().paths_of({"a", "b", "a", "nobody"}), ElementsAre("a.jpg"));
  // An active item can be discarded as well as a done one. Only the unknown key is not counted.
  EXPECT_EQ(registry().discard({"a", "b", "nobody"}), 2);
  auto a = row("a");
  EXPECT_EQ(a["state"], "discarded");
  EXPECT_TRUE(a["path"].is_null());
  EXPECT_TRUE(a["part_path"].is_null());
  EXPECT_EQ(a["size"], 10);
  EXPECT_EQ(a["favorite"], 1);
  // Discarding again still counts 1: the result is the number of rows matched, not the number that
  // changed state.
  EXPECT_EQ(registry().discard({"a"}), 1);
  registry().rename("nobody", "x.jpg");
}

// A rename derives the category from the new extension, here document to picture, and moves
// updated_at. landed_seq stays, so the item does not reappear in the tail as a new landing.
TEST_F(Listing, RenameRecordsTheNewNameAndItsCategory) {
  put("k", "done", "notes.txt", 3, "category = 'document', landed_seq = 9");
  const auto stamp = column("k", "updated_at");
  registry().rename("k", "dir/photo.png");
  auto r = row("k");
  EXPECT_EQ(r["path"], "dir/photo.png");
  EXPECT_EQ(r["category"], "picture");
  EXPECT_EQ(r["state"], "done");
  EXPECT_EQ(r["landed_seq"], 9);
  EXPECT_NE(r["updated_at"], stamp);
}

TEST_F(Listing, ReconcileReleasesTheStrandedAndForgetsGonePartialFiles) {
  namespace fs = std::filesystem;
  // The disk is set up with one partial file that exists, one reached through a symbolic link that
  // leaves the destination, one link whose target is missing, and one that no row names.
  ks_test::write_file(destination() / "here.part", 1);
  fs::create_directories(folder() / "outside");
  ks_test::write_file(folder() / "outside/x.part", 1);
  fs::create_symlink(folder() / "outside", destination() / "out");
  fs::create_symlink(destination() / "missing-target", destination() / "dangling.part");
  ks_test::write_file(destination() / "unclaimed.part", 1);
  put("s1", "active", std::nullopt, std::nullopt, "part_path = 'gone.part', resume = '{}'");
  put("s2", "active", std::nullopt);
  put("kept", "pending", std::nullopt, std::nullopt, "part_path = 'here.part'");
  put("link", "pending", std::nullopt, std::nullopt, "part_path = 'dangling.part'");
  put("noext", "pending", std::nullopt, std::nullopt, "part_path = 'gone.tmp'");
  // At 305 characters this name is longer than common file systems allow for one name, so looking
  // it up fails with an error instead of a plain "not found".
  put("long", "pending", std::nullopt, std::nullopt, "part_path = '" + std::string(300, 'n') + ".part'");
  put("escape", "pending", std::nullopt, std::nullopt, "part_path = 'out/x.part'");
  auto theirs = other("p2");
  theirs.apply(std::vector<Json>{item("t")});
  db().exec("UPDATE item SET part_path = 't.part' WHERE key = 't'");
  const auto stamp = column("s1", "updated_at");
  LogCapture cleanup_log("ks_core.cleanup");

  boost::asio::io_context loop;
  boost::asio::thread_pool pool(1);
  // The pool's one thread waits until the loop has answered something else,
  // which it can only do while reconcile waits for the disk.
  std::promise<void> loop_answered;
  auto answered = loop_answered.get_future();
  // This is posted before reconcile starts, so it holds the pool's only thread and reconcile's
  // disk work has to queue behind it. The time limit ends the wait if the loop is blocked, so the
  // test fails instead of hanging.
  boost::asio::post(pool, [&] { answered.wait_for(std::chrono::seconds(20)); });
  std::optional<Json> result;
  bool answered_meanwhile = false;
  boost::asio::co_spawn(loop, registry().reconcile(destination(), pool.get_executor()),
                        [&](std::exception_ptr failure, Json out) {
                          // On failure result stays empty, and the comparison after the loop
                          // reports it.
                          if (!failure) result = std::move(out);
                        });
  boost::asio::post(loop, [&] {
    // This must run while reconcile is suspended, when no result exists yet. It then frees the
    // pool thread so that reconcile can go on.
    answered_meanwhile = !result;
    loop_answered.set_value();
  });
  loop.run();
  pool.join();
  EXPECT_TRUE(answered_meanwhile);
  // The two stranded rows are s1 and s2. The four forgotten paths are those of s1, "long",
  // "escape" and the other plugin's "t": partial paths are checked for the whole project, but
  // active rows are released only for the calling plugin.
  EXPECT_EQ(result, (Json{{"stranded", 2}, {"forgotten", 4}}));
  auto s1 = row("s1");
  EXPECT_EQ(s1["state"], "pending");
  EXPECT_TRUE(s1["part_path"].is_null());
  EXPECT_TRUE(s1["resume"].is_null());
  // Releasing a stranded item does not count as a change to it, so updated_at stays.
  EXPECT_EQ(s1["updated_at"], stamp);
  EXPECT_EQ(column("kept", "part_path"), "here.part");
  // The link itself exists, and that is enough to keep the record even though its target is
  // missing.
  EXPECT_EQ(column("link", "part_path"), "dangling.part");
  // Only paths ending in ".part" are checked, so this one stays although no such file exists.
  EXPECT_EQ(column("noext", "part_path"), "gone.tmp");
  EXPECT_TRUE(column("long", "part_path").is_null());
  EXPECT_TRUE(column("escape", "part_path").is_null());
  EXPECT_TRUE(column("t", "part_path").is_null());
  EXPECT_EQ(column("t", "state"), "active");  // another plugin's work is not released
  // Reconcile changes rows and never the disk: a file no row names stays, and so does the one
  // outside the destination whose record was dropped.
  EXPECT_TRUE(fs::exists(destination() / "unclaimed.part"));
  EXPECT_TRUE(fs::exists(folder() / "outside/x.part"));
  EXPECT_THAT(log.messages(), ElementsAre(HasSubstr("forgetting the recorded partial path 'out/x.part'")));
  EXPECT_THAT(cleanup_log.messages(), ElementsAre(HasSubstr("a recorded path cannot be examined, treating it as gone")));
}

TEST_F(Listing, ReconcileGoesThroughAProjectLargerThanAChunk) {
  namespace fs = std::filesystem;
  // Two full chunks and one row more, so the work takes a third, nearly empty chunk. Skipping or
  // repeating rows at a chunk boundary would change the totals below.
  const std::int64_t rows = 2 * ks_core::run::RECONCILE_CHUNK + 1;
  std::vector<Json> records;
  for (std::int64_t i = 0; i < rows; ++i)
    records.push_back(item("k" + std::to_string(i), {{"relative_path", "f" + std::to_string(i)}}));
  registry().apply(records);
  // Rows as an earlier version recorded them, each naming a partial file.
  db().exec("UPDATE item SET part_path = 'f' || substr(key, 2) || '.part'");
  // Rows 0, one chunk and two chunks (rows - 1) get a file, which is the first row of each chunk
  // in insertion order. These three keep their path, so forgotten is rows - 3.
  for (const std::int64_t i : {std::int64_t{0}, ks_core::run::RECONCILE_CHUNK, rows - 1})
    ks_test::write_file(destination() / ("f" + std::to_string(i) + ".part"), 1);

  boost::asio::io_context loop;
  boost::asio::thread_pool pool(1);
  std::optional<Json> result;
  int turns_meanwhile = 0;
  // Posts itself again after each turn and counts how often the loop was free while reconcile ran.
  // It stops once result is set, because loop.run() returns only when no work is left.
  std::function<void()> turn = [&] {
    if (result) return;
    ++turns_meanwhile;
    boost::asio::post(loop, turn);
  };
  boost::asio::co_spawn(loop, registry().reconcile(destination(), pool.get_executor()),
                        [&](std::exception_ptr failure, Json out) {
                          if (!failure) result = std::move(out);
                        });
  boost::asio::post(loop, turn);
  loop.run();
  pool.join();
  EXPECT_EQ(result, (Json{{"stranded", rows}, {"forgotten", rows - 3}}));
  EXPECT_GT(turns_meanwhile, 0);
  EXPECT_EQ(registry().counts().pending, rows);
  EXPECT_EQ(column("k0", "part_path"), "f0.part");
  EXPECT_EQ(column("k" + std::to_string(rows - 1), "part_path"), "f" + std::to_string(rows - 1) + ".part");
  EXPECT_TRUE(column("k1", "part_path").is_null());
}

TEST_F(Listing, ReconcileWaitsForTheFileOffTheLoop) {
  // Another connection holds the file's write lock: reconcile waits for it
  // on the pool, while the loop goes on turning and reading through its own
  // connection, until the loop lets the lock go.
  ks_test::write_file(destination() / "here.part", 1);
  put("s", "active", std::nullopt, std::nullopt, "part_path = 'gone.part'");
  put("kept", "pending", std::nullopt, std::nullopt, "part_path = 'here.part'");
  auto holder = ks_core::storage::project_db::open_project_db(folder() / "project");
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, so reconcile
  // finds the file locked from the start.
  holder.exec("BEGIN IMMEDIATE");

  boost::asio::io_context loop;
  boost::asio::thread_pool pool(1);
  std::optional<Json> result;
  std::exception_ptr failed;
  int turns = 0;
  // Starts at a value no count can have, so the check for 1 also proves that the read took place.
  std::int64_t read_meanwhile = -1;
  std::function<void()> turn = [&] {
    if (result || failed) return;
    // The lock is released only from the loop. If reconcile waited for it on the loop thread, this
    // turn would never come. By 200 turns the loop has clearly kept running.
    if (++turns == 200) {
      // Reading still works while another connection holds the write lock, and "s" is still active
      // because reconcile has not been able to write.
      read_meanwhile = registry().counts().active;
      holder.exec("COMMIT");
    }
    boost::asio::post(loop, turn);
  };
  boost::asio::co_spawn(loop, registry().reconcile(destination(), pool.get_executor()),
                        [&](std::exception_ptr failure, Json out) {
                          // The failure is kept as well, so that turn stops reposting and the loop
                          // can end when reconcile throws.
                          failed = failure;
                          if (!failure) result = std::move(out);
                        });
  boost::asio::post(loop, turn);
  loop.run();
  pool.join();
  ASSERT_FALSE(failed);
  EXPECT_GE(turns, 200);
  EXPECT_EQ(read_meanwhile, 1);
  EXPECT_EQ(result, (Json{{"stranded", 1}, {"forgotten", 1}}));
  EXPECT_EQ(column("s", "state"), "pending");
  EXPECT_TRUE(column("s", "part_path").is_null());
  EXPECT_EQ(column("kept", "part_path"), "here.part");
}

// ---- folding -------------------------------------------------------------------------

TEST(Fold, TheAsciiRoadAnswersWhatFullFoldingDoes) {
  // All 128 ASCII characters, built one by one because the first is a NUL, which would end a
  // string literal early. The quick road must give the same as full folding for each of them.
  std::string all;
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(ks_core::storage::fold_ascii(all), ks_core::storage::fold_full(all));
  struct Case {
    std::string in, out;
  };
  // Folding is not lower-casing: "ß" becomes "ss", and the last sigma of "ΣΑΣ" becomes "σ" where
  // lower-casing may give the word-final form. The Kelvin sign and the long s fold to plain ASCII
  // letters. A byte that is not valid UTF-8 becomes the replacement character.
  const std::vector<Case> cases = {
      {"K", "k"}, {"\u212A", "k"}, {"\u017F", "s"}, {"Straße", "strasse"}, {"MY_Photo.JPG", "my_photo.jpg"},
      {"ǅ", "ǆ"}, {"ΣΑΣ", "σασ"}, {"\xff", "\uFFFD"}, {"", ""},
  };
  for (const auto& c : cases) {
    // fold() chooses a road by itself and fold_full() always takes the long one, so checking both
    // shows that the choice never changes the answer.
    EXPECT_EQ(ks_core::storage::fold(c.in), c.out) << c.in;
    EXPECT_EQ(ks_core::storage::fold_full(c.in), c.out) << c.in;
  }
}

// The first column of `sql`'s one row, its parameters bound in order.
int answer_of(ks_core::storage::Connection& db, const std::string& sql, const std::vector<std::string>& values) {
  auto query = db.prepare(sql);
  // SQLite numbers parameters from 1, hence the i + 1.
  for (std::size_t i = 0; i < values.size(); ++i) query.bind(static_cast<int>(i + 1), values[i]);
  EXPECT_TRUE(query.executeStep()) << sql;
  return query.getColumn(0).getInt();
}

// The one-pass search function answers what a LIKE over the folded text
// answers, word by word, on either road.
TEST(Fold, ContainsAnswersWhatLikeOverTheFoldAnswers) {
  ks_test::TempFolder dir;
  auto db = ks_core::storage::project_db::open_project_db(dir.path());
  const std::vector<std::string> texts = {"Album 3/Photo_12.JPG", "STRASSE", "Straße", "\u212Aelvin", "a%b_c\\d",
                                          "my-photo", "", "\xff"};
  const std::vector<std::vector<std::string>> searches = {
      {"photo_12"}, {"album", "PHOTO"}, {"straße"}, {"strasse"}, {"kelvin"}, {"%"}, {"_c\\"}, {"my_photo"},
      {"\uFFFD"}, {"ſ"}, {""}};
  for (const bool ascii_road : {true, false}) {
    // Registering again on the same connection replaces the functions, so the same queries run
    // once with the ASCII road and once without it.
    ks_core::storage::register_functions(db.handle(), ascii_road);
    for (const auto& text : texts) {
      for (const auto& words : searches) {
        std::string contains = "SELECT ks_fold_contains(?";
        std::string like = "SELECT 1";
        std::vector<std::string> given{text}, patterns{text};
        for (const auto& word : words) {
          contains += ", ?";
          // ?1 reuses the text for every word, and a bare ? takes the next number after the
          // highest so far. For {"album", "PHOTO"} the words are therefore 2 and 3, which matches
          // the order in patterns.
          like += " AND ks_fold(?1) LIKE ? ESCAPE '\\'";
          given.push_back(word);
          // The LIKE side needs the word folded and its wildcards escaped beforehand, while
          // ks_fold_contains() gets the word as typed and does the folding itself.
          patterns.push_back(ks_core::storage::like_contains(ks_core::storage::fold(word)));
        }
        EXPECT_EQ(answer_of(db, contains + ")", given), answer_of(db, like, patterns))
            << text << " / " << words[0] << " " << ascii_road;
      }
    }
  }
  // A NULL on either side gives NULL, as LIKE does, and a number is searched as its text: 12
  // contains "2".
  EXPECT_TRUE(db.db().execAndGet("SELECT ks_fold_contains(NULL, 'a')").isNull());
  EXPECT_TRUE(db.db().execAndGet("SELECT ks_fold_contains('a', NULL)").isNull());
  EXPECT_EQ(db.db().execAndGet("SELECT ks_fold_contains(12, '2')").getInt(), 1);
}

TEST(Fold, HasExtensionAnswersWhatLikeOverTheLowerCaseAnswers) {
  ks_test::TempFolder dir;
  auto db = ks_core::storage::project_db::open_project_db(dir.path());
  // The paths cover the borders of a match: ".jpg" is a dot plus the extension and matches "jpg",
  // bare "jpg" has no dot and does not, and in "dir.jpg/k" the extension is not at the end.
  // "g.abc" must not match "a_c".
  const std::vector<std::string> paths = {"a/b.JPG", "b.jpg", "c.jpgx", ".jpg",   "jpg",     "x/.Jpg", "d.tar.gz",
                                          "e.gz",    "f.a_c", "g.abc",  "h.ÄB",   "i.äb",    "dir.jpg/k", ""};
  const std::vector<std::vector<std::string>> asked = {{"jpg"}, {"png", "jpg"}, {"tar.gz"}, {"a_c"}, {"äb"}, {"%"}, {}};
  for (const auto& path : paths) {
    for (const auto& extensions : asked) {
      std::string has = "SELECT ks_has_extension(?";
      std::string like = "SELECT length(?1) < 0";  // false, naming the path for an empty list
      std::vector<std::string> given{path}, patterns{path};
      for (const auto& extension : extensions) {
        has += ", ?";
        like += " OR LOWER(?1) LIKE ? ESCAPE '\\'";
        given.push_back(extension);
        // The pattern needs a dot before the extension, so "tar.gz" finds "d.tar.gz" but not
        // "e.gz". Built-in LOWER and LIKE ignore case only for ASCII letters, so "h.ÄB" does not
        // match "äb", and the function has to agree.
        patterns.push_back("%." + ks_core::storage::like_escape(extension));
      }
      EXPECT_EQ(answer_of(db, has + ")", given), answer_of(db, like, patterns))
          << path << " / " << (extensions.empty() ? "(none)" : extensions[0]);
    }
  }
  EXPECT_TRUE(db.db().execAndGet("SELECT ks_has_extension(NULL, 'jpg')").isNull());
}

TEST(Fold, TheSqlFunctionAgreesWithTheApplication) {
  ks_test::TempFolder dir;
  auto db = ks_core::storage::project_db::open_project_db(dir.path());
  for (const std::string text : {"abc", "ABC", "Straße", "\u212Aelvin", "mixed Case ß"}) {
    // One row checks three kinds of argument: text is folded just as fold() does it in C++, NULL
    // stays NULL, and a number comes back as its text.
    auto q = db.prepare("SELECT ks_fold(?), ks_fold(NULL), ks_fold(12)");
    q.bind(1, text);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), ks_core::storage::fold(text));
    EXPECT_TRUE(q.getColumn(1).isNull());
    EXPECT_EQ(q.getColumn(2).getString(), "12");
  }
}

}  // namespace
