#include "ks_core/catalog/store.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "support/test_server.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ks_core::catalog;
using ks_sdk::Json;

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

Entry entry_of(const std::string& plugin, const std::string& number, std::int64_t version) {
  Entry entry;
  entry.plugin = plugin;
  entry.entry = number;
  entry.version = version;
  entry.level = "ours";
  entry.requires_ = "6.0.0";
  entry.id = "r";
  entry.raw = Json{{"plugin", plugin}, {"entry", number}, {"version", version}, {"files", Json::object()}};
  return entry;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& item : fs::directory_iterator(folder)) out.push_back(item.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CatalogStoreTest : public ::testing::Test {
 protected:
  ks_test::TempFolder folder{"ks-store"};
  fs::path root = folder.path() / "catalog";
  CatalogStore store{root};
};

TEST_F(CatalogStoreTest, ReadsAMissingOrOddStateAsFresh) {
  EXPECT_EQ(store.state(), State{});
  EXPECT_EQ(store.accepted(), std::nullopt);
  EXPECT_TRUE(store.installed().empty());
  store.settle();
  ks_test::LogCapture log("ks_core.catalog.store");
  const std::pair<const char*, State> cases[] = {
      {"[1]", State{}},
      {R"({"number": true, "etag": "e", "checked_at": "c"})", State{0, "e", "c"}},
      {R"({"number": "12", "etag": 5})", State{}},
      {R"({"number": 12.5})", State{}},
      {R"({"number": -3})", State{-3, std::nullopt, std::nullopt}},
      {R"({"number": 99999999999999999999})", State{}},
      {"not json", State{}},
  };
  for (const auto& [text, state] : cases) {
    write(root / "state.json", text);
    EXPECT_EQ(store.state(), state) << text;
  }
  EXPECT_EQ(log.count("Catalogue: " + (root / "state.json").string() + " does not read: "), 2u);
  store.write_state(State{});
  EXPECT_EQ(ks_test::slurp(root / "state.json").size(), 55u);
}

TEST_F(CatalogStoreTest, AcceptWritesDoorsForEveryPluginAndTheStateLast) {
  fs::create_directories(root / "old-plugin" / "3");
  fs::create_directories(root / ".hidden");
  Index index{4, "today", {entry_of("gallery", "1", 1)}};
  store.accept("envelope bytes", index, "\"tag\"", "2026-12-27T10:00:00Z");
  EXPECT_EQ(*store.accepted(), "envelope bytes");
  EXPECT_EQ(store.state(), (State{4, "\"tag\"", "2026-12-27T10:00:00Z"}));
  EXPECT_EQ(ks_test::slurp(root / "old-plugin" / "doors.json"), "{\n  \"entries\": []\n}");
  EXPECT_EQ(ks_test::slurp(root / "gallery" / "doors.json"),
            "{\n  \"entries\": [\n    {\n      \"plugin\": \"gallery\",\n      \"entry\": \"1\",\n      \"version\": 1\n"
            "    }\n  ]\n}");
  EXPECT_FALSE(fs::exists(root / ".hidden" / "doors.json"));
  for (const auto& item : fs::recursive_directory_iterator(root))
    EXPECT_FALSE(item.path().string().ends_with(".part")) << item.path();
}

TEST_F(CatalogStoreTest, ListsFinishedFoldersInNameOrder) {
  for (const char* number : {"9", "10"}) {
    const fs::path made = store.staging("new-x");
    store.put(entry_of("gallery", number, 2), made);
  }
  fs::create_directories(root / "gallery" / "11");
  write(root / "gallery" / "12" / "entry.json", "{");
  write(root / "gallery" / "13" / "entry.json", R"({"version": true, "requires": "6.0.0"})");
  write(root / "gallery" / "14" / "entry.json", R"({"version": "3", "requires": "6.0.0"})");
  std::vector<std::string> order;
  for (const auto& [key, installed] : store.installed()) order.push_back(key.second);
  EXPECT_EQ(order, (std::vector<std::string>{"10", "13", "9"}));
  EXPECT_EQ(store.installed().at({"gallery", "13"}).version, 1);
  EXPECT_EQ(store.folders().size(), 6u);
  EXPECT_NE(store.staging("same"), store.staging("same"));
}

TEST_F(CatalogStoreTest, PutSwapsWholeAndASettleAfterACrashKeepsTheEntry) {
  fs::path first = store.staging("new-1");
  write(first / "r.json", "one");
  store.put(entry_of("gallery", "1", 1), first);
  // The final rename fails, and so does putting the old folder back: the
  // process is as good as gone between the two renames.
  int renames = 0;
  CatalogStore failing(root, [&renames](const fs::path& from, const fs::path& to) {
    if (++renames >= 2) throw fs::filesystem_error("refused", from, to, std::make_error_code(std::errc::io_error));
    fs::rename(from, to);
  });
  fs::path second = failing.staging("new-1");
  write(second / "r.json", "two");
  EXPECT_THROW(failing.put(entry_of("gallery", "1", 2), second), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(root / "gallery" / "1"));
  store.settle();
  EXPECT_EQ(ks_test::slurp(root / "gallery" / "1" / "r.json"), "one");
  EXPECT_FALSE(fs::exists(root / ".staging"));
  // Only the last rename refused: the old version is back at once.
  renames = 0;
  CatalogStore once(root, [&renames](const fs::path& from, const fs::path& to) {
    if (++renames == 2) throw fs::filesystem_error("refused", from, to, std::make_error_code(std::errc::io_error));
    fs::rename(from, to);
  });
  fs::path third = once.staging("new-1");
  EXPECT_THROW(once.put(entry_of("gallery", "1", 3), third), fs::filesystem_error);
  EXPECT_EQ(ks_test::slurp(root / "gallery" / "1" / "r.json"), "one");
  store.put(entry_of("gallery", "1", 4), third);
  EXPECT_EQ(names_in(root / "gallery" / "1"), (std::vector<std::string>{"entry.json"}));
  EXPECT_EQ(names_in(root / ".staging"), std::vector<std::string>{});
}

TEST_F(CatalogStoreTest, ASettlePutsBackOnlyWhatPutMovedAside) {
  // Each name is left in ".staging" with no folder in its place; only the
  // names put writes go back, inside the catalogue.
  const struct {
    std::string name;
    std::optional<fs::path> back;
  } cases[] = {
      {"old-gallery-1-cafebabe", fs::path("gallery") / "1"},
      {"old-my-plugin-12-0123abcd", fs::path("my-plugin") / "12"},
      {"old-..-1-cafebabe", std::nullopt},
      {"old-.-2-cafebabe", std::nullopt},
      {"old-gallery-..-cafebabe", std::nullopt},
      {"old--3-cafebabe", std::nullopt},
      {"old-Gallery-4-cafebabe", std::nullopt},
      {"old-gallery-05-cafebabe", std::nullopt},
      {"old-gallery-6-CAFEBABE", std::nullopt},
      {"old-gallery-7-cafebab", std::nullopt},
      {"old-gallery-8-cafebabe0", std::nullopt},
      {"old-gallery-9", std::nullopt},
  };
  for (const auto& c : cases) {
    write(root / ".staging" / c.name / "r.json", c.name);
    store.settle();
    EXPECT_FALSE(fs::exists(root / ".staging")) << c.name;
    if (c.back) {
      EXPECT_EQ(ks_test::slurp(root / *c.back / "r.json"), c.name);
      fs::remove_all(root / *c.back);
    }
  }
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"catalog"});
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"gallery", "my-plugin"}));
  EXPECT_EQ(store.folders(), std::set<EntryKey>{});
  // A link under such a name is no folder put moved aside.
  const fs::path elsewhere = folder.path() / "elsewhere";
  write(elsewhere / "r.json", "not the catalogue's");
  fs::create_directories(root / ".staging");
  fs::create_directory_symlink(elsewhere, root / ".staging" / "old-gallery-3-cafebabe");
  store.settle();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "gallery" / "3")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / ".staging")));
  EXPECT_EQ(ks_test::slurp(elsewhere / "r.json"), "not the catalogue's");
}

TEST_F(CatalogStoreTest, NothingIsStagedThroughALinkInStagingsPlace) {
  const fs::path elsewhere = folder.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(root);
  fs::create_directory_symlink(elsewhere, root / ".staging");
  const fs::path made = store.staging("new-1");
  EXPECT_EQ(made.parent_path(), root / ".staging");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / ".staging")));
  write(made / "r.json", "one");
  store.put(entry_of("gallery", "1", 1), made);
  store.put(entry_of("gallery", "1", 2), store.staging("new-1"));
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{});
  EXPECT_EQ(names_in(root / "gallery" / "1"), std::vector<std::string>{"entry.json"});
}

TEST_F(CatalogStoreTest, RemovalDeletesALinkNeverWhatItPointsAt) {
  const fs::path outside = folder.path() / "outside";
  write(outside / "keep.txt", "mine");
  fs::create_directories(root / "gallery");
  fs::create_directory_symlink(outside, root / "gallery" / "7");
  store.remove("gallery", "7");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "gallery" / "7")));
  EXPECT_EQ(ks_test::slurp(outside / "keep.txt"), "mine");
  EXPECT_THROW(store.remove("gallery", "7"), fs::filesystem_error);
}

}  // namespace
