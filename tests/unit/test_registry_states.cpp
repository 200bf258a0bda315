// Item states, resolutions, cancellation, the journal and the worker's pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry_helpers.hpp"

using ks_core::run::ItemsQuery;
using ks_test::item;
using ks_test::Json;
using ks_test::LogCapture;
using ks_test::RegistryFixture;
using ks_test::resolution;
using testing::ElementsAre;

namespace {

// Joins the gtest fixture with a registry over a database. The log is captured from the start of
// the test, so log.messages() holds everything the registry logged, in order.
class States : public testing::Test, public RegistryFixture {
 protected:
  void apply(std::vector<Json> records) { registry().apply(records); }
  // entries() gives the newest line first, so a limit of 1 leaves just the latest one.
  Json last_line() { return registry().entries(1)[0]; }
  LogCapture log{"ks_core.run.registry"};
};

TEST_F(States, AFailureIsJournalledWithTheItemsWords) {
  apply({item("http://h/p/q.mp4?s=1", {{"url", "http://h/p/q.mp4?s=1"}})});
  // The blanks around the key are trimmed before the lookup: the row found, and the key in the
  // journal line, are the item's own.
  apply({resolution("  http://h/p/q.mp4?s=1 ", "failed")});
  EXPECT_EQ(column("http://h/p/q.mp4?s=1", "state"), "failed");
  const auto line = last_line();
  EXPECT_EQ(line["key"], "download.failed");
  EXPECT_EQ(line["category"], "error");
  // The resolution brought no params, so all three words come from the item: the name is the last
  // piece of its URL without the query, "q.mp4".
  EXPECT_EQ(line["params"], (Json{{"key", "http://h/p/q.mp4?s=1"}, {"name", "q.mp4"}, {"url", "http://h/p/q.mp4?s=1"}}));

  // A failure's own params are laid over the item's words: its url replaces the item's, status is
  // added, and key and name stay. An item that has already failed is journalled again.
  apply({resolution("http://h/p/q.mp4?s=1", "failed",
                    {{"reason_key", "download.http"}, {"params", {{"url", "http://cdn/q"}, {"status", 403}}}})});
  EXPECT_EQ(last_line()["params"],
            (Json{{"key", "http://h/p/q.mp4?s=1"}, {"name", "q.mp4"}, {"url", "http://cdn/q"}, {"status", 403}}));
}

TEST_F(States, AFilterJournalsOnlyTheItemsWordsAndOnlyWithAReason) {
  apply({item("k", {{"name_hint", "a/b/c.jpg"}})});
  // Unlike a failure, a filter drops the params it was sent, so "x" must not reach the journal.
  apply({resolution("k", "filtered", {{"reason_key", "filter.small"}, {"params", {{"x", 1}}}})});
  EXPECT_EQ(column("k", "state"), "filtered");
  EXPECT_EQ(last_line()["params"], (Json{{"key", "k"}, {"name", "c.jpg"}, {"url", ""}}));
  EXPECT_EQ(last_line()["category"], "filter");
  // An empty reason and an absent one both leave the journal alone, so the single line from the
  // first filter is still the only one.
  apply({resolution("k", "filtered", {{"reason_key", ""}}), resolution("k", "filtered")});
  EXPECT_EQ(registry().entries().size(), 1u);
}

TEST_F(States, AResolutionEndsAnItemFromAnyStateAndUnknownResultsAreSkipped) {
  ks_test::write_file(destination() / "f.jpg", 1);
  apply({item("k", {{"path", "f.jpg"}})});
  const auto stamp = column("k", "updated_at");
  // One batch of three: result names are case-sensitive, so "Failed" is skipped, a blank key is
  // skipped too, and neither keeps the third record from being applied.
  apply({resolution("k", "Failed"), resolution("  ", "failed"), resolution("k", "cancelled")});
  EXPECT_EQ(column("k", "state"), "cancelled");
  // A cancelled item can still turn failed; an end state does not lock the row.
  apply({resolution("k", "failed")});
  EXPECT_EQ(column("k", "state"), "failed");
  EXPECT_GT(column("k", "updated_at"), stamp);
  EXPECT_THAT(log.messages(), ElementsAre("ignoring a resolution of unknown result 'Failed' for 'k'",
                                          "ignoring a resolution with no key"));
  // A failure for a key nobody announced still says so in the journal.
  apply({resolution("ghost", "failed")});
  // With no row to draw on, the key itself serves as the name and the url is empty.
  EXPECT_EQ(last_line()["params"], (Json{{"key", "ghost"}, {"name", "ghost"}, {"url", ""}}));
}

TEST(NameFromRow, TakesTheBestNameItHas) {
  using ks_core::run::name_from_row;
  // One row's name sources in their order of preference; expected is what is left once the missing
  // ones are passed over.
  struct Case {
    std::optional<std::string> path, hint, url;
    const char* expected;
  };
  // An empty path or url counts as missing, just like nullopt. A URL ending in a slash has no last
  // piece, so the key is used. A query is cut off ("q.mp4?s=1" gives "q.mp4"), but a fragment
  // stays part of the name.
  const std::vector<Case> cases = {
      {"a/b/c.jpg", "h.png", "http://x/y", "c.jpg"},
      {"", "d/e.png", "http://x/y", "e.png"},
      {std::nullopt, std::nullopt, "http://h/p/q.mp4?s=1", "q.mp4"},
      {std::nullopt, std::nullopt, "http://h/p/", "KEY"},
      {std::nullopt, std::nullopt, "http://h/p/q#frag", "q#frag"},
      {std::nullopt, std::nullopt, std::nullopt, "KEY"},
      {std::nullopt, std::nullopt, "", "KEY"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_from_row(c.path, c.hint, c.url, "KEY"), c.expected);
}

TEST_F(States, CancelAnswersPerKey) {
  ks_test::write_file(destination() / "d.jpg", 1);
  // The item applied with a path to the file just written counts as finished: cancel answers
  // "already_finished" for it below without any state being forced.
  apply({item("done", {{"path", "d.jpg"}}), item("pending"), item("gone")});
  // Set by SQL, past the registry, because a freshly applied item is active. This also leaves
  // updated_at as it was, so the stamp read below is the one from apply.
  db().exec("UPDATE item SET state = 'pending' WHERE key = 'pending'");
  db().exec("UPDATE item SET state = 'discarded' WHERE key = 'gone'");
  const auto stamp = column("pending", "updated_at");
  // "pending" is asked for twice, but the answer is an object by key and holds it once. A
  // discarded item can be cancelled; a done one cannot.
  const auto answer = registry().cancel({"absent", "done", "pending", "gone", "pending"});
  EXPECT_EQ(answer, (Json{{"absent", "unknown"}, {"done", "already_finished"}, {"pending", "cancelled"},
                          {"gone", "cancelled"}}));
  const auto moved = column("pending", "updated_at");
  EXPECT_GT(moved, stamp);
  // Cancelling again gives the same answer and still moves updated_at forward.
  EXPECT_EQ(registry().cancel({"pending"}), (Json{{"pending", "cancelled"}}));
  EXPECT_GT(column("pending", "updated_at"), moved);
}

TEST_F(States, TheSweepsTouchOnlyThisPlugin) {
  // With no items at all, both sweeps report 0 rows.
  EXPECT_EQ(registry().release_in_flight(), 0);
  EXPECT_EQ(registry().give_up_on_unresolved(), 0);
  apply({item("a1"), item("a2")});
  // A second plugin's item in the same database; it must stay active through both sweeps.
  other("p2").apply(std::vector<Json>{item("theirs")});
  const auto stamp = column("a1", "updated_at");
  // Release turns active items back to pending but keeps their updated_at, in contrast to giving
  // up, which changes it.
  EXPECT_EQ(registry().release_in_flight(), 2);
  EXPECT_EQ(column("a1", "state"), "pending");
  EXPECT_EQ(column("a1", "updated_at"), stamp);
  EXPECT_EQ(column("theirs", "state"), "active");
  apply({item("a3")});
  // Counts pending and active alike: a1 and a2 were released to pending, a3 is still active, which
  // makes 3.
  EXPECT_EQ(registry().give_up_on_unresolved(), 3);
  EXPECT_EQ(column("a1", "state"), "failed");
  EXPECT_NE(column("a1", "updated_at"), stamp);
  EXPECT_EQ(column("theirs", "state"), "active");
}

TEST_F(States, MarkDoneLandsWithTheGivenSize) {
  apply({item("k", {{"relative_path", "x.pdf"}})});
  // No file is written in this test, so the size of 99 can only come from the argument.
  registry().mark_done("k", "x.pdf", 99);
  auto r = row("k");
  EXPECT_EQ(r["state"], "done");
  EXPECT_EQ(r["size"], 99);
  // The category follows the file extension. Landing also leaves part_path null and gives the
  // first landed item the number 1.
  EXPECT_EQ(r["category"], "pdf");
  EXPECT_TRUE(r["part_path"].is_null());
  EXPECT_EQ(r["landed_seq"], 1);
}

// ---- journal -----------------------------------------------------------------

TEST_F(States, TheJournalKeepsParametersAndOrder) {
  // The fixture's clock moves on by one millisecond for each line, so a, b and c are stamped .001,
  // .002 and .003, and entries() returns them in reverse.
  registry().journal("a");
  registry().journal("b", Json::object(), std::string("core"));
  registry().journal("c", Json{{"name", "Straße 😀"}});
  EXPECT_EQ(registry().entries(),
            (Json::array({{{"at", "2026-01-01T00:00:00.003+00:00"}, {"category", nullptr}, {"key", "c"}, {"params", {{"name", "Straße 😀"}}}},
                          {{"at", "2026-01-01T00:00:00.002+00:00"}, {"category", "core"}, {"key", "b"}, {"params", Json::object()}},
                          {{"at", "2026-01-01T00:00:00.001+00:00"}, {"category", nullptr}, {"key", "a"}, {"params", Json::object()}}})));
  // Left-out params and an empty object are stored alike, as '{}'; c has params of its own, so the
  // count is 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM journal WHERE params = '{}'"), 2);
  EXPECT_EQ(registry().entries(200, std::string("core")).size(), 1u);
  // An empty category is a filter like any other and matches nothing; lines without a category do
  // not count as "". For the limit, 0 means no lines and -1 means all of them.
  EXPECT_EQ(registry().entries(200, std::string("")).size(), 0u);
  EXPECT_EQ(registry().entries(0).size(), 0u);
  EXPECT_EQ(registry().entries(-1).size(), 3u);
}

TEST_F(States, TrimmingKeepsTheNewestLinesByWriteOrder) {
  // lines are written, trim_journal gets limit, and removed is the number it must report.
  struct Case {
    int lines;
    std::int64_t limit;
    std::int64_t removed;
  };
  // 150 lines with a limit of 100 lose 50, and 80 lines lose none. A limit of 0 empties the
  // journal, while a negative one turns trimming off.
  for (const auto& c : std::vector<Case>{{150, 100, 50}, {80, 100, 0}, {5, 0, 5}, {5, -1, 0}}) {
    db().exec("DELETE FROM journal");
    for (int i = 0; i < c.lines; ++i) registry().journal("line." + std::to_string(i));
    // Times say nothing: the oldest line is stamped last.
    db().exec("UPDATE journal SET at = '2999' WHERE key = 'line.0'");
    EXPECT_EQ(registry().trim_journal(c.limit), c.removed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM journal"), c.lines - c.removed);
    // Skipped where nothing was removed or nothing is left, since back() on an empty array is
    // undefined.
    if (c.removed && c.lines > c.removed) {
      // Names count from 0, so after 50 removals the oldest line left is "line.50". Had trimming
      // gone by time, line.0 with its late stamp would have survived.
      EXPECT_EQ(registry().entries(-1).back()["key"], "line." + std::to_string(c.removed));
    }
  }
  EXPECT_EQ(ks_core::run::JOURNAL_LIMIT, 20000);
}

// ---- worker pages ------------------------------------------------------------------

class Pages : public States {
 protected:
  // Twelve items, k00 to k11, zero-padded so that text order equals number order. SQL then gives
  // k00 to k02 the state done, and k03 to k06 one other end state each; k07 to k11 stay as
  // applied.
  void SetUp() override {
    std::vector<Json> records;
    for (int i = 0; i < 12; ++i) {
      char key[8];
      std::snprintf(key, sizeof key, "k%02d", i);
      records.push_back(item(key, {{"relative_path", std::string(key) + ".jpg"}}));
    }
    apply(records);
    db().exec("UPDATE item SET state = 'done', path = key || '.jpg', size = 3 WHERE key IN ('k00', 'k01', 'k02')");
    db().exec("UPDATE item SET state = 'discarded' WHERE key = 'k03'");
    db().exec("UPDATE item SET state = 'cancelled' WHERE key = 'k04'");
    db().exec("UPDATE item SET state = 'failed' WHERE key = 'k05'");
    db().exec("UPDATE item SET state = 'filtered' WHERE key = 'k06'");
    // Bait from another plugin: k00x would sort between k00 and k01, and z shares the path
    // k00.jpg. Neither may turn up in this plugin's pages.
    other("p2").apply(std::vector<Json>{item("k00x"), item("z", {{"relative_path", "k00.jpg"}})});
    db().exec("UPDATE item SET state = 'done', path = 'k00.jpg' WHERE key = 'z'");
  }
  // Reads both page shapes: query() gives objects under "items", skip_list() plain strings under
  // "keys".
  std::vector<std::string> keys(const Json& page) {
    std::vector<std::string> out;
    for (const auto& row : page.contains("items") ? page["items"] : page["keys"])
      out.push_back(row.is_string() ? row.get<std::string>() : row["key"].get<std::string>());
    return out;
  }
};

TEST_F(Pages, QueryPagesByKeyCursor) {
  auto first = registry().query(ItemsQuery{.limit = 5});
  EXPECT_EQ(keys(first), (std::vector<std::string>{"k00", "k01", "k02", "k03", "k04"}));
  // The cursor is the last key on the page, and the next page starts strictly after it.
  EXPECT_EQ(first["cursor"], "k04");
  EXPECT_EQ(first["items"][0], (Json{{"key", "k00"}, {"state", "done"}, {"path", "k00.jpg"}, {"size", 3}}));
  EXPECT_EQ(first["items"][3], (Json{{"key", "k03"}, {"state", "discarded"}, {"path", nullptr}, {"size", nullptr}}));
  auto second = registry().query(ItemsQuery{.cursor = "k04", .limit = 5});
  EXPECT_EQ(second["cursor"], "k09");
  auto third = registry().query(ItemsQuery{.cursor = "k09", .limit = 5});
  EXPECT_EQ(keys(third), (std::vector<std::string>{"k10", "k11"}));
  // Twelve keys in pages of five leave two for the third page; a page shorter than its limit ends
  // the walk with a null cursor.
  EXPECT_TRUE(third["cursor"].is_null());
  // An exact multiple still carries a cursor, and the next page is empty.
  auto exact = registry().query(ItemsQuery{.cursor = "k05", .limit = 6});
  EXPECT_EQ(exact["cursor"], "k11");
  EXPECT_EQ(registry().query(ItemsQuery{.cursor = "k11"}), (Json{{"items", Json::array()}, {"cursor", nullptr}}));
}

TEST_F(Pages, QueryFiltersAllHoldTogether) {
  // A query and the keys it must return, in order.
  struct Case {
    ItemsQuery ask;
    std::vector<std::string> expected;
  };
  // An empty state matches nothing, but an empty key list means no key filter. Repeated keys yield
  // one row, k05 fails the state filter, and z belongs to the other plugin. An empty cursor starts
  // at the beginning, and limits of 0 and -5 are raised to 1.
  const std::vector<Case> cases = {
      {ItemsQuery{.state = "done"}, {"k00", "k01", "k02"}},
      {ItemsQuery{.state = ""}, {}},
      {ItemsQuery{.state = "done", .keys = std::vector<std::string>{"k01", "k05", "k01", "z"}}, {"k01"}},
      {ItemsQuery{.keys = std::vector<std::string>{}, .limit = 100}, {"k00", "k01", "k02", "k03", "k04", "k05", "k06",
                                                                      "k07", "k08", "k09", "k10", "k11"}},
      {ItemsQuery{.paths = std::vector<std::string>{"k00.jpg"}}, {"k00"}},
      {ItemsQuery{.state = "failed", .paths = std::vector<std::string>{"k00.jpg"}}, {}},
      {ItemsQuery{.cursor = "", .limit = 0}, {"k00"}},
      {ItemsQuery{.cursor = "k10", .limit = -5}, {"k11"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(registry().query(c.ask)), c.expected);
}

TEST_F(Pages, TheSkipListHoldsDoneAndDiscardedKeysOnly) {
  // The cancelled k04, failed k05 and filtered k06 are left out, as are the items still active.
  EXPECT_EQ(registry().skip_list(), (Json{{"keys", {"k00", "k01", "k02", "k03"}}, {"cursor", nullptr}}));
  auto first = registry().skip_list(std::nullopt, 2);
  EXPECT_EQ(first, (Json{{"keys", {"k00", "k01"}}, {"cursor", "k01"}}));
  // The second page is full as well, so it carries a cursor although nothing follows; the third
  // page comes back empty.
  EXPECT_EQ(registry().skip_list(std::string("k01"), 2), (Json{{"keys", {"k02", "k03"}}, {"cursor", "k03"}}));
  EXPECT_EQ(registry().skip_list(std::string("k03"), 2), (Json{{"keys", Json::array()}, {"cursor", nullptr}}));
}

TEST_F(Pages, LongKeyListsAndPagesAreBoundAndCapped) {
  std::vector<Json> records;
  std::vector<std::string> asked;
  // 40000 keys are more than the 32766 variables SQLite binds in one statement by default, so the
  // calls below cannot simply bind one variable per key.
  for (int i = 0; i < 40000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "m%05d", i);
    records.push_back(item(key));
    asked.push_back(key);
  }
  apply(records);
  db().exec("UPDATE item SET state = 'done' WHERE key LIKE 'm%'");
  auto page = registry().query(ItemsQuery{.keys = asked, .limit = 10000});
  // 10000 were asked for, but a page is capped at 5000 items, which makes m04999 the last key.
  EXPECT_EQ(page["items"].size(), 5000u);
  EXPECT_EQ(page["cursor"], "m04999");
  std::size_t total = 0;
  std::optional<std::string> cursor;
  // Follows the cursor until it is null: eight full pages, then one of 4. The total is the 40000
  // new keys plus k00 to k03.
  do {
    auto skip = registry().skip_list(cursor, 5000);
    total += skip["keys"].size();
    cursor = skip["cursor"].is_null() ? std::nullopt : std::optional<std::string>(skip["cursor"].get<std::string>());
  } while (cursor);
  EXPECT_EQ(total, 40004u);
  // The update above set only the state, so none of these rows has a path to return.
  EXPECT_EQ(registry().paths_of(asked).size(), 0u);
  // The number returned must cover the whole list, and the same goes for discard().
  EXPECT_EQ(registry().mark(asked, false, true, std::nullopt), 40000);
  EXPECT_EQ(registry().discard(asked), 40000);
}

}  // namespace
