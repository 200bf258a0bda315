#include "ks_sdk/transfer/naming.hpp"
#include "ks_sdk/work.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ks_sdk::transfer;

namespace {

class NamingFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ks-naming-XXXXXX";
    root = fs::path(mkdtemp(pattern));
  }
  void TearDown() override { fs::remove_all(root); }
  void touch(const fs::path& path) { std::ofstream(path) << "x"; }
  fs::path root;
};

TEST(Naming, PartPath) {
  EXPECT_EQ(part_path_for("/d/photo.tar.gz"), fs::path("/d/photo.tar.gz.part"));
  EXPECT_EQ(part_path_for("/d/notes"), fs::path("/d/notes.part"));
  EXPECT_THROW(part_path_for("/"), std::invalid_argument);
}

TEST(Naming, DigestIsBlake2bWithSixteenByteOutput) {
  EXPECT_EQ(key_digest("7"), "9e287f590d2dcbbf387bfb70928e621d");
  EXPECT_EQ(key_digest("\xC3\xA9"), "d4b1b0202b21bb84e60a3d272ecab0db");
  const std::string d = key_digest("7");
  struct Case {
    const char* name;
    std::string variant;
  } cases[] = {
      {"photo.jpg", "photo~" + d.substr(0, 6) + ".jpg"},
      {"archive.tar.gz", "archive.tar~" + d.substr(0, 6) + ".gz"},
      {".config.json", ".config~" + d.substr(0, 6) + ".json"},
      {".hidden", ".hidden~" + d.substr(0, 6)},
      {"notes", "notes~" + d.substr(0, 6)},
      {"name.", "name~" + d.substr(0, 6) + "."},
  };
  for (const auto& c : cases) EXPECT_EQ(suffixed(c.name, "7", 6), c.variant) << c.name;
}

TEST_F(NamingFolder, TakenTable) {
  EXPECT_FALSE(is_taken(root / "a.jpg"));
  touch(root / "a.jpg");
  EXPECT_TRUE(is_taken(root / "a.jpg"));
  touch(root / "b.jpg.part");
  EXPECT_TRUE(is_taken(root / "b.jpg"));
  fs::create_symlink(root / "nowhere", root / "c.jpg");
  EXPECT_FALSE(is_taken(root / "c.jpg"));
  EXPECT_FALSE(is_taken(root / "a.jpg" / "under-a-file"));  // ENOTDIR
  EXPECT_THROW(is_taken(root / std::string(300, 'n')), fs::filesystem_error);
}

TEST_F(NamingFolder, CollisionTable) {
  const fs::path target = root / "photo.jpg";
  const std::string d = key_digest("item-1");
  const fs::path v6 = root / ("photo~" + d.substr(0, 6) + ".jpg");
  const fs::path v12 = root / ("photo~" + d.substr(0, 12) + ".jpg");
  const fs::path v24 = root / ("photo~" + d.substr(0, 24) + ".jpg");
  touch(v6);
  EXPECT_EQ(collision_free_path(target, "item-1"), target) << "free target, variants on disk";
  touch(part_path_for(target));
  EXPECT_EQ(collision_free_path(target, "item-1"), v12);
  fs::remove(v6);
  touch(part_path_for(v6));
  touch(v12);
  EXPECT_EQ(collision_free_path(target, "item-1"), v24);
  touch(v24);
  try {
    collision_free_path(target, "item-1");
    FAIL();
  } catch (const ks_sdk::PermanentError& error) {
    EXPECT_EQ(error.key(), "download.collision_unresolved");
    EXPECT_EQ(error.params(), (ks_sdk::Json{{"path", target.string()}, {"key", "item-1"}}));
  }
  int asked = 0;
  EXPECT_EQ(collision_free_path(target, "item-1", [&](const fs::path&) { return ++asked, false; }),
            target);
  EXPECT_EQ(asked, 1);
}

TEST_F(NamingFolder, PartialFilesAreClaimedExclusivelyAndNeverThroughALink) {
  const fs::path target = root / "a.jpg";
  fs::create_symlink(root / "elsewhere", part_path_for(target));  // dangling
  int fd = -1;
  const fs::path chosen = claim_free_path(target, "k", fd);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_NE(chosen, target);
  EXPECT_FALSE(fs::exists(root / "elsewhere")) << "the link was not followed";
  EXPECT_EQ(create_part_file(part_path_for(chosen)), -1) << "a second claim finds it taken";
  EXPECT_THROW(open_part_file(part_path_for(target)), fs::filesystem_error);
  const int resumed = open_part_file(part_path_for(chosen));
  EXPECT_GE(resumed, 0);
  ::close(resumed);
}

TEST(Naming, CappedNameTable) {
  const std::string s120(120, 's');
  struct Case {
    std::string name;
    std::string capped;
  } cases[] = {
      {std::string(118, 'a') + " .", std::string(118, 'a') + " ."},
      {std::string(121, 'a'), std::string(120, 'a')},
      {std::string(200, 'b') + ".jpeg", std::string(115, 'b') + ".jpeg"},
      {std::string(110, 'c') + ". . ." + std::string(20, 'c') + ".jpg",
       std::string(110, 'c') + ". . ." + std::string(1, 'c') + ".jpg"},
      {std::string(113, 'c') + " ..  " + std::string(20, 'c') + ".jpg", std::string(113, 'c') + ".jpg"},
      {std::string(130, 'd') + ".verylongx", std::string(120, 'd')},
      {std::string(130, 'e') + ".", std::string(120, 'e')},
      {"." + std::string(130, 'f'), "." + std::string(119, 'f')},
      {std::string(130, '.'), ""},
      {std::string(130, ' '), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(capped_name(c.name), c.capped) << c.name;
  std::string e121, e120;
  for (int i = 0; i < 121; ++i) e121 += "\xC3\xA9";
  for (int i = 0; i < 120; ++i) e120 += "\xC3\xA9";
  EXPECT_EQ(capped_name(e121), e120);
}

TEST(Naming, NameInAddressTable) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://h.test/a/b.jpg?x=1#f", "b.jpg"},
      {"https://h.test/a/", ""},
      {"https://h.test", ""},
      {"https://h.test/render/x1/.jpg", "x1.jpg"},
      {"https://h.test/a/photo.png/.jpg", "photo.png.jpg"},
      {"https://h.test/a/name.%20/.jpg", "name.jpg"},
      {"https://h.test/.image/.jpg", ".jpg"},
      {"https://h.test/a%2Fb.jpg", "a/b.jpg"},
      {"https://h.test/caf%C3%A9.jpg", "caf\xC3\xA9.jpg"},
      {"https://h.test/%FF.jpg", "\xEF\xBF\xBD.jpg"},
      {"https://h.test/a+b.jpg", "a+b.jpg"},
      {"https://h.test/%zz.jpg", "%zz.jpg"},
      {"https://h.test/x/%20", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(name_in_address(c.url), c.name) << c.url;
  EXPECT_THROW(name_in_address("https://[::1/a.jpg"), std::invalid_argument);
}

TEST(Naming, SafeFileNameTable) {
  struct Case {
    std::string raw;
    std::string safe;
  } cases[] = {
      {name_in_address("https://h.test/..%2F..%2Fx.jpg"), ".._.._x.jpg"},
      {name_in_address("https://h.test/a%00b.jpg"), "a_b.jpg"},
      {name_in_address("https://h.test/a%5Cb.jpg"), "a_b.jpg"},
      {"..", ""},
      {".", ""},
      {"ok.jpg", "ok.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.raw), c.safe) << c.raw;
}

TEST_F(NamingFolder, AnnouncedPathTable) {
  fs::create_directories(root / "sub");
  touch(root / "sub" / "x.jpg");
  fs::create_directory_symlink(root, root.parent_path() / (root.filename().string() + "-link"));
  const fs::path link = root.parent_path() / (root.filename().string() + "-link");
  EXPECT_EQ(announced_path(root / "sub" / "x.jpg", root), "sub/x.jpg");
  EXPECT_EQ(announced_path(root, root), ".");
  EXPECT_EQ(announced_path(root / "sub" / ".." / ".." / "y.jpg", root), "y.jpg");
  EXPECT_EQ(announced_path("/elsewhere/z.jpg", root), "z.jpg");
  EXPECT_EQ(announced_path(link / "sub" / "x.jpg", root), "sub/x.jpg");
  EXPECT_EQ(announced_path(root / "new" / "later.jpg", root), "new/later.jpg");
  fs::remove(link);
}

}  // namespace
