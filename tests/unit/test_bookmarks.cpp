// The bookmark store over a real core.db made by the migrations: the seeded
// shortcuts, every refusal with its message and nothing written after it,
// positions that stay without holes, a damaged table, and the site icons.
#include "ks_core/bookmarks/bookmarks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <variant>

#include "ks_core/events.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_core/storage/core_db.hpp"
#include "temp_folder.hpp"

namespace {

namespace bm = ks_core::bookmarks;
using ks_sdk::Json;

// Eight signature bytes and four dots, 12 in all; the icon size tests subtract that 12.
constexpr const char* PNG = "\x89PNG\r\n\x1a\n....";

// The store's clock, standing still. Its microseconds are not zero so that tests can tell a time
// kept with six digits (a bookmark's `added`) from one cut to three (an icon's `fetched`).
ks_core::isotime::UtcTime at_noon() {
  return *ks_core::isotime::parse_iso("2026-12-27T12:00:00.123456+00:00");
}

class Store : public ::testing::Test {
 protected:
  Store()
      : db(ks_core::storage::core_db::open_core_db(folder.path())),
        listener(events.join()),
        store(db, events, at_noon) {
    root = number("SELECT id FROM bookmark WHERE role = 'shortcuts'");
    first_link = number("SELECT id FROM bookmark WHERE parent = ? AND position = 0", root);
  }

  // First column of the first row, or -1 if there is none. `bound` fills the query's single
  // placeholder.
  std::int64_t number(const std::string& sql, std::optional<std::int64_t> bound = std::nullopt) {
    auto query = db.prepare(sql);
    if (bound) query.bind(1, *bound);
    return query.executeStep() ? query.getColumn(0).getInt64() : -1;
  }

  // A folder as only a migration or a hand edit makes one.
  std::int64_t plant_folder(std::int64_t parent, const std::string& title) {
    // The count of siblings is the next free position as long as they run 0..n-1. Written past the
    // store, so it announces nothing and does not add to heard().
    auto insert = db.prepare(
        "INSERT INTO bookmark (parent, title, position, added) "
        "VALUES (?, ?, (SELECT count(*) FROM bookmark WHERE parent = ?), 'x')");
    insert.bind(1, parent);
    insert.bind(2, title);
    insert.bind(3, parent);
    insert.exec();
    return db.db().getLastInsertRowid();
  }

  // Empties the listener's queue, so each call counts the changes since the call before it. The
  // event carries no detail: its payload is an empty object.
  int heard() {
    int count = 0;
    while (auto event = listener->try_pop()) {
      EXPECT_EQ(event->name(), "bookmarks.changed");
      EXPECT_EQ(event->payload(), Json::object());
      ++count;
    }
    return count;
  }

  // Every folder's positions run 0..n-1.
  void expect_no_holes() {
    std::map<std::int64_t, std::vector<std::int64_t>> held;
    // Roots have no parent and are left out, as their positions need not be dense. The sorting
    // makes the i-th entry of a folder the one that must hold position i.
    auto query = db.prepare("SELECT parent, position FROM bookmark WHERE parent IS NOT NULL ORDER BY parent, position");
    while (query.executeStep()) held[query.getColumn(0).getInt64()].push_back(query.getColumn(1).getInt64());
    for (const auto& [parent, positions] : held)
      for (std::size_t i = 0; i < positions.size(); ++i) ASSERT_EQ(positions[i], static_cast<std::int64_t>(i)) << parent;
  }

  std::vector<std::string> titles_in(std::int64_t parent) {
    std::vector<std::string> out;
    auto query = db.prepare("SELECT title FROM bookmark WHERE parent = ? ORDER BY position");
    query.bind(1, parent);
    while (query.executeStep()) out.push_back(query.getColumn(0).getString());
    return out;
  }

  // Runs `call`, which must refuse with `message` as error type E, and checks
  // that nothing was written or announced.
  template <class E>
  void expect_refused(const std::function<void()>& call, const std::string& message) {
    // Needs an empty event queue on entry: an event left over from an earlier step would be
    // counted as one from the refused call. Tests that have changed something call heard() first.
    // An error of an unrelated type is not caught and fails the test.
    const Json before = store.tree();
    try {
      call();
      ADD_FAILURE() << "not refused: " << message;
    } catch (const E& refused) {
      EXPECT_EQ(std::string(refused.what()), message);
    }
    EXPECT_EQ(store.tree(), before) << message;
    EXPECT_EQ(heard(), 0) << message;
  }

  // Declaration order matters: the members are built from top to bottom, each using those above
  // it, and destroyed in reverse, so the store goes before its database and the database before
  // the folder that holds its file.
  ks_test::TempFolder folder;
  ks_core::storage::Connection db;
  ks_core::events::Broadcaster events;
  std::shared_ptr<ks_core::events::Listener> listener;
  bm::BookmarkStore store;
  std::int64_t root = 0;
  std::int64_t first_link = 0;
};

TEST(SiteOf, SchemeHostAndAPortOtherThanTheDefault) {
  // A port is dropped when it is the scheme's default, compared as a number: 0443 is 443 and goes,
  // while 80 stays under https. The user part, path, query and fragment go, and the host is put in
  // lower case.
  const std::pair<const char*, const char*> taken[] = {
      {"https://Example.COM/path?q#f", "https://example.com"},
      {"HTTP://example.com:80/", "http://example.com"},
      {"https://example.com:80", "https://example.com:80"},
      {"https://user:pw@Host.test:0443/", "https://host.test"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"http://[FE80::1]/", "http://[fe80::1]"},
      {"http://h.test:/", "http://h.test"},
      {"https://h.test:0", "https://h.test:0"},
  };
  for (const auto& [url, site] : taken) EXPECT_EQ(bm::site_of(url), site) << url;
  // Near misses: 65536 is one past the highest port, "+80" and "8a" are not plain digits, and the
  // bracket of an IPv6 address is left open. A missing host is refused even with a user name in
  // front.
  for (const char* url : {"ftp://h.test/", "https://h.test:65536/", "https://h.test:8a", "https://h.test:+80",
                          "http://[::1/", "https:///path", "https://user@/", "mailto:a@b.test", "", "h.test",
                          "javascript:alert(1)"}) {
    try {
      bm::site_of(url);
      ADD_FAILURE() << url;
    } catch (const bm::BadBookmark& refused) {
      EXPECT_EQ(std::string(refused.what()), "not a web address: '" + std::string(url) + "'");
    }
  }
}

TEST(IconType, KnownByTheFirstBytesOnly) {
  // Lengths are spelled out where the bytes hold NULs, which would otherwise cut the literal
  // short. For WebP the name stands at offset 8, after "RIFF" and four size bytes.
  const std::pair<std::string, const char*> known[] = {
      {PNG, "image/png"},
      {std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF87a..", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
  };
  for (const auto& [data, type] : known) EXPECT_EQ(bm::icon_type(data), type) << type;
  // "RIFFWEBP" has the name at offset 4 and "WAVE" is another RIFF format, so looking for either
  // word alone is not enough.
  for (const std::string& data : {std::string(), std::string("<svg xmlns='http://www.w3.org/2000/svg'/>"),
                                 std::string("RIFF\x10\0\0\0WAVE", 12), std::string("RIFFWEBP"), std::string("GIF90a")})
    EXPECT_THROW(bm::icon_type(data), bm::BadBookmark) << data;
}

TEST_F(Store, AFreshDatabaseHoldsTheShortcutsRootAndItsLinks) {
  const Json tree = store.tree();
  ASSERT_EQ(tree["roots"].size(), 1u);
  const Json& shortcuts = tree["roots"][0];
  EXPECT_EQ(shortcuts["role"], "shortcuts");
  EXPECT_EQ(shortcuts["title"], "");
  ASSERT_EQ(shortcuts["children"].size(), 14u);
  // The seeded links got consecutive ids, so the second one is `first_link` + 1.
  EXPECT_EQ(shortcuts["children"][1], (Json{{"id", first_link + 1},
                                            {"title", "YouTube"},
                                            {"url", "https://www.youtube.com/"},
                                            {"site", "https://www.youtube.com"},
                                            {"icon", nullptr}}));
  // The order of the keys is checked on its own; sorted by name, "children" would come first.
  std::vector<std::string> keys;
  for (const auto& [key, value] : shortcuts.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "role", "title", "children"}));
}

TEST_F(Store, AddRefusesInItsOrderAndWritesNothing) {
  const Json url = "https://a.test/";
  const Json folder_id = root;
  using Args = std::tuple<Json, Json, Json, Json>;
  // Most rows are wrong in several ways at once, and the message shows which check comes first:
  // the parent's type, its existence, its being a folder, then the address, the title and the
  // position. 1.0 and 1e0 are not whole numbers here. 18446744073709551615 does not fit a signed
  // 64-bit key and must be reported with its own digits, not wrapped to -1. The long address has
  // 15 + 4082 = 4097 characters, one too many.
  const std::vector<std::tuple<Args, std::string, std::string>> cases = {
      {{true, "t", url, nullptr}, "bad", "parent must be a whole number"},
      {{Json(static_cast<double>(root)), "t", url, nullptr}, "bad", "parent must be a whole number"},
      {{Json::parse("1e0"), "t", url, nullptr}, "bad", "parent must be a whole number"},
      {{"1", "t", url, nullptr}, "bad", "parent must be a whole number"},
      {{nullptr, "t", url, nullptr}, "bad", "parent must be a whole number"},
      {{999, 5, 5, -1}, "unknown", "no bookmark 999"},
      {{Json::parse("18446744073709551615"), "t", url, nullptr}, "unknown", "no bookmark 18446744073709551615"},
      {{first_link, 5, 5, -1}, "bad", "bookmark " + std::to_string(first_link) + " is a link, not a folder"},
      {{folder_id, 5, 5, -1}, "bad", "a bookmark's address must be a web address of at most 4096 characters"},
      {{folder_id, "t", "https://a.test/" + std::string(4082, 'x'), nullptr},
       "bad", "a bookmark's address must be a web address of at most 4096 characters"},
      {{folder_id, 5, "ftp://a.test/", -1}, "bad", "not a web address: 'ftp://a.test/'"},
      {{folder_id, 5, url, -1}, "bad", "a bookmark's title must be text"},
      {{folder_id, nullptr, url, -1}, "bad", "a bookmark's title must be text"},
      {{folder_id, "t", url, -1}, "bad", "a position is never negative"},
      {{folder_id, "t", url, 1.5}, "bad", "position must be a whole number"},
      {{folder_id, "t", url, false}, "bad", "position must be a whole number"},
  };
  for (const auto& [args, kind, message] : cases) {
    // The init-capture gives the lambda an ordinary reference, as capturing a structured binding
    // directly is not allowed before C++20.
    const auto call = [&, &args = args] {
      store.add(std::get<0>(args), std::get<1>(args), std::get<2>(args), std::get<3>(args));
    };
    // The error type is a template argument and must be known at compile time, so the text in the
    // table picks a branch.
    if (kind == "unknown")
      expect_refused<bm::UnknownBookmark>(call, message);
    else
      expect_refused<bm::BadBookmark>(call, message);
  }
  // 4096 characters, not bytes: one ü is two bytes.
  const std::string longest = "https://a.test/" + std::string(4096 - 15 - 1, 'x') + "\xc3\xbc";
  // 15 + 4080 + 1 are 4096 characters in 4097 bytes, so a limit counted in bytes would refuse it.
  EXPECT_EQ(store.add(root, "t", longest, nullptr)["url"], longest);
  EXPECT_EQ(heard(), 1);
}

TEST_F(Store, AddPutsTheLinkInPlaceAndShiftsTheRest) {
  const std::int64_t folder_id = plant_folder(root, "Folder");
  // A null position means the end, which in an empty folder is 0. The title is trimmed; the
  // address is kept as typed, with its capital letter, and just the site is lowered.
  const Json made = store.add(folder_id, "  Cats  ", "https://Cats.test/a", nullptr);
  EXPECT_EQ(made, (Json{{"id", made["id"]},
                        {"title", "Cats"},
                        {"url", "https://Cats.test/a"},
                        {"site", "https://cats.test"},
                        {"icon", nullptr}}));
  EXPECT_EQ(number("SELECT position FROM bookmark WHERE id = ?", made["id"].get<std::int64_t>()), 0);
  store.add(folder_id, "Dogs", "https://dogs.test/", 0);
  store.add(folder_id, "Owls", "https://owls.test/", 1);
  // A position past the end is pulled back to it. The steps give Cats; Dogs, Cats; Dogs, Owls,
  // Cats; and then Last at 3, not at 1000.
  store.add(folder_id, "Last", "https://last.test/", 1000);
  EXPECT_EQ(titles_in(folder_id), (std::vector<std::string>{"Dogs", "Owls", "Cats", "Last"}));
  EXPECT_EQ(heard(), 4);
  expect_no_holes();

  store.add(root, "Middle", "https://m.test/", 3);
  EXPECT_EQ(titles_in(root)[3], "Middle");
  // The 14 seeded links, the planted folder and the new link.
  EXPECT_EQ(titles_in(root).size(), 16u);
  expect_no_holes();

  // Trimming leaves 299 + 2 = 301 characters, and the cut to 300 takes off one é. It falls between
  // characters, so the two bytes of the é that stays are kept together.
  const std::string long_title = "\t" + std::string(299, 'a') + "\xc3\xa9\xc3\xa9 ";
  const Json kept = store.add(root, long_title, "https://t.test/", nullptr);
  EXPECT_EQ(kept["title"], std::string(299, 'a') + "\xc3\xa9");
  // The time of adding is not part of the returned object and is read from the table.
  auto added = db.prepare("SELECT added FROM bookmark WHERE id = ?");
  added.bind(1, kept["id"].get<std::int64_t>());
  ASSERT_TRUE(added.executeStep());
  EXPECT_EQ(added.getColumn(0).getString(), "2026-12-27T12:00:00.123456+00:00");
}

TEST_F(Store, EditChecksWhatIsGivenAndKeepsWhatIsNot) {
  const std::int64_t folder_id = plant_folder(root, "Folder");
  // Null stands for "not given" in an edit: the folder is refused for the address it was handed,
  // not for the missing title.
  expect_refused<bm::UnknownBookmark>([&] { store.edit(999, "t", nullptr); }, "no bookmark 999");
  expect_refused<bm::FixedRoot>([&] { store.edit(root, "t", nullptr); }, "a root is not edited");
  expect_refused<bm::BadBookmark>([&] { store.edit(folder_id, nullptr, "https://a.test/"); },
                                  "a folder has no address");
  expect_refused<bm::BadBookmark>([&] { store.edit(first_link, "t", "javascript:alert(1)"); },
                                  "not a web address: 'javascript:alert(1)'");
  expect_refused<bm::BadBookmark>([&] { store.edit(first_link, 7, nullptr); }, "a bookmark's title must be text");

  EXPECT_EQ(store.edit(first_link, nullptr, nullptr)["title"], "Google Images");
  EXPECT_EQ(heard(), 1);  // also when nothing changed
  const Json edited = store.edit(first_link, nullptr, "http://images.test:8080/");
  EXPECT_EQ(edited["title"], "Google Images");
  EXPECT_EQ(edited["site"], "http://images.test:8080");
  // The address set by the edit before this one stays, since this edit names just the title.
  EXPECT_EQ(store.edit(first_link, " Pictures ", nullptr)["url"], "http://images.test:8080/");
  EXPECT_EQ(titles_in(root)[0], "Pictures");

  store.add(folder_id, "Inside", "https://in.test/", nullptr);
  const Json renamed = store.edit(folder_id, "Renamed", nullptr);
  // An ordinary folder has a null role, and its answer brings its children along.
  EXPECT_EQ(renamed["role"], nullptr);
  EXPECT_EQ(renamed["children"][0]["title"], "Inside");
  // Counted since the last heard(): three edits and one add.
  EXPECT_EQ(heard(), 4);
}

TEST_F(Store, MoveWithinAFolderAndAcrossFolders) {
  const std::int64_t a = plant_folder(root, "A");
  const std::int64_t b = plant_folder(a, "B");
  const std::int64_t link = first_link;
  // The position is the place after the move: taken from 0 and sent to 3, the link ends at index 3
  // and the three passed over slide down by one. A null parent keeps the folder.
  store.move(link, 3, nullptr);
  EXPECT_EQ(titles_in(root)[3], "Google Images");
  EXPECT_EQ(titles_in(root)[0], "YouTube");
  store.move(link, 0, nullptr);
  EXPECT_EQ(titles_in(root)[0], "Google Images");
  expect_no_holes();

  // Both folders change: the root closes its gap, and 99 becomes 0 in the empty folder B.
  const Json moved = store.move(link, 99, b);
  EXPECT_EQ(moved["title"], "Google Images");
  EXPECT_EQ(titles_in(b), std::vector<std::string>{"Google Images"});
  EXPECT_EQ(titles_in(root).size(), 14u);  // 13 links and the folder A
  expect_no_holes();
  // The folder B goes before A's other bookmark, then to the root's end.
  store.add(a, "Second", "https://s.test/", nullptr);
  // Takes B from in front of "Second", which must slide from 1 to 0 in A; B lands at the end of
  // the root with its link still inside.
  store.move(b, 99, root);
  EXPECT_EQ(titles_in(root).back(), "B");
  EXPECT_EQ(titles_in(a), std::vector<std::string>{"Second"});
  // Four moves and one add.
  EXPECT_EQ(heard(), 5);
  expect_no_holes();
}

TEST_F(Store, MoveRefusals) {
  const std::int64_t a = plant_folder(root, "A");
  const std::int64_t b = plant_folder(a, "B");
  // Nothing has been moved or added through the store yet, so the event queue is empty as these
  // checks need.
  expect_refused<bm::UnknownBookmark>([&] { store.move(999, 0, nullptr); }, "no bookmark 999");
  expect_refused<bm::FixedRoot>([&] { store.move(root, 0, nullptr); }, "a root is not moved");
  expect_refused<bm::BadBookmark>([&] { store.move(a, 0, "x"); }, "parent must be a whole number");
  expect_refused<bm::UnknownBookmark>([&] { store.move(a, 0, 998); }, "no bookmark 998");
  expect_refused<bm::BadBookmark>([&] { store.move(a, 0, first_link); },
                                  "bookmark " + std::to_string(first_link) + " is a link, not a folder");
  expect_refused<bm::FolderLoop>([&] { store.move(a, 0, a); }, "a folder cannot go into itself");
  // B lies in A, so this would cut both off from the root. Finding that takes a walk up from the
  // target folder, not just a comparison of the two ids as in the case above.
  expect_refused<bm::FolderLoop>([&] { store.move(a, 0, b); }, "a folder cannot go into itself");
  expect_refused<bm::BadBookmark>([&] { store.move(b, -2, root); }, "a position is never negative");
  expect_refused<bm::BadBookmark>([&] { store.move(b, "1", root); }, "position must be a whole number");
}

TEST_F(Store, APlantedCycleEndsAsAFolderLoop) {
  const std::int64_t a = plant_folder(root, "A");
  const std::int64_t b = plant_folder(a, "B");
  const std::int64_t c = plant_folder(root, "C");
  // A now lies in B and B in A, cut off from the root. Written by hand, since move() refuses to
  // make such a loop. The root is left with a gap where A was, so the positions are not checked in
  // this test.
  db.exec("UPDATE bookmark SET parent = " + std::to_string(b) + " WHERE id = " + std::to_string(a));
  // Into the cycle from outside it: the walk up never reaches a root.
  expect_refused<bm::FolderLoop>([&] { store.move(c, 0, a); }, "a folder cannot go into itself");
  // Within its own folder, which lies below itself.
  expect_refused<bm::FolderLoop>([&] { store.move(a, 0, nullptr); }, "a folder cannot go into itself");
  // The tree still answers, without the rows no root reaches.
  EXPECT_EQ(store.tree()["roots"][0]["children"].back()["title"], "C");
  // Going down from A leads to B and from there to A again; the removal has to come to an end all
  // the same and list B under A.
  EXPECT_EQ(store.remove(a)["removed"]["children"][0]["title"], "B");
}

TEST_F(Store, RemoveTakesEverythingBelowAndClosesTheGap) {
  const std::int64_t a = plant_folder(root, "A");
  // Puts A between the links, so that removing it leaves a gap in the middle for the rest to
  // close.
  store.move(a, 2, nullptr);
  const Json inside = store.add(a, "Inside", "https://in.test/", nullptr);
  // Throws away the events of the move and the add, because expect_refused and the later count
  // start from an empty queue.
  heard();
  expect_refused<bm::UnknownBookmark>([&] { store.remove(999); }, "no bookmark 999");
  expect_refused<bm::FixedRoot>([&] { store.remove(root); }, "a root is not removed");

  const Json removed = store.remove(a);
  // The answer holds what was taken away, with everything inside it, and where it stood: its
  // parent and its position, 2.
  EXPECT_EQ(removed, (Json{{"removed",
                            {{"id", a}, {"role", nullptr}, {"title", "A"}, {"children", Json::array({inside})}}},
                           {"parent", root},
                           {"position", 2}}));
  // The link inside the folder must be gone from the table as well, not just out of the tree's
  // reach.
  EXPECT_EQ(number("SELECT count(*) FROM bookmark WHERE id = ?", inside["id"].get<std::int64_t>()), 0);
  EXPECT_EQ(titles_in(root).size(), 14u);
  // One announcement for the whole removal, however many rows went with it.
  EXPECT_EQ(heard(), 1);
  expect_no_holes();
  store.remove(first_link);
  EXPECT_EQ(titles_in(root)[0], "YouTube");
  expect_no_holes();
}

TEST_F(Store, IconsAreKeptUnderTheirSite) {
  expect_refused<bm::BadBookmark>([&] { store.keep_icon(5, PNG); }, "an icon's site must be a web address");
  expect_refused<bm::BadBookmark>([&] { store.keep_icon("ftp://a.test", PNG); }, "not a web address: 'ftp://a.test'");
  // 12 + (262145 - 12) bytes are one more than the limit of 262144.
  expect_refused<bm::IconTooBig>([&] { store.keep_icon("https://a.test", std::string(PNG) + std::string(262145 - 12, 'x')); },
                                 "an icon is at most 262144 bytes");
  for (const std::string& data : {std::string(), std::string("<svg/>")})
    expect_refused<bm::BadBookmark>([&] { store.keep_icon("https://a.test", data); },
                                    "an icon must be a PNG, ICO, JPEG, GIF or WebP picture");
  // The site is a proper one but has no icon yet, which is a different error from a malformed
  // address. The message repeats the address as it was asked for, capitals included.
  expect_refused<bm::UnknownBookmark>([&] { store.icon("https://WWW.youtube.com"); },
                                      "no icon for https://WWW.youtube.com");
  expect_refused<bm::BadBookmark>([&] { store.icon("youtube"); }, "not a web address: 'youtube'");

  const std::string largest = std::string(PNG) + std::string(262144 - 12, 'x');
  // Exactly 262144 bytes are accepted. The page's address is reduced to its site: lower case, the
  // default port 443 and the path dropped.
  const bm::KeptIcon kept = store.keep_icon("https://WWW.YouTube.com:443/watch", largest);
  EXPECT_EQ(kept.site, "https://www.youtube.com");
  EXPECT_EQ(kept.type, "image/png");
  EXPECT_EQ(heard(), 1);
  // Another page of the same site finds the same icon.
  const bm::Icon icon = store.icon("https://www.youtube.com/other");
  EXPECT_EQ(icon.type, "image/png");
  EXPECT_EQ(icon.bytes, largest);
  EXPECT_EQ(icon.fetched, "2026-12-27T12:00:00.123+00:00");
  // In the tree a link's `icon` is the time its site's picture was fetched, or null. The link
  // below it has another host, so it gets none.
  EXPECT_EQ(store.tree()["roots"][0]["children"][1]["icon"], "2026-12-27T12:00:00.123+00:00");
  EXPECT_EQ(store.tree()["roots"][0]["children"][2]["icon"], nullptr);  // music.youtube.com

  // A second picture for a site takes the place of the first, so the table still holds one row.
  store.keep_icon("https://www.youtube.com", "GIF89a");
  EXPECT_EQ(store.icon("https://www.youtube.com").type, "image/gif");
  EXPECT_EQ(number("SELECT count(*) FROM bookmark_icon"), 1);
}

TEST_F(Store, RootsComeByPositionThenIdAndAreNeverRemade) {
  // Shares position 0 with the seeded root and has the higher id, so it must come after it; the
  // root planted next, at -1, comes before both.
  db.exec("INSERT INTO bookmark (role, title, position, added) VALUES ('zeta', 'Z', 0, 'x')");
  db.exec("INSERT INTO bookmark (role, title, position, added) VALUES ('first', 'F', -1, 'x')");
  std::vector<Json> roles;
  // Held in a variable because, before C++23, a range-for over a part of a temporary would outlive
  // that temporary.
  const Json tree = store.tree();
  for (const auto& r : tree["roots"]) roles.push_back(r["role"]);
  EXPECT_EQ(roles, (std::vector<Json>{"first", "shortcuts", "zeta"}));
  // With every row gone the tree is just empty: reading it does not plant the shortcuts again.
  db.exec("DELETE FROM bookmark");
  EXPECT_EQ(store.tree(), (Json{{"roots", Json::array()}}));
}

}  // namespace
