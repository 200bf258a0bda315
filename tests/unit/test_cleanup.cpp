#include "ks_core/cleanup/cleanup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "log_capture.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using ks_core::cleanup::inside;
using ks_core::cleanup::is_there;

void write(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(IsThere, AnswersForEntriesLinksAndWhatCannotBeAsked) {
  ks_test::TempFolder dir("ks-there");
  ks_test::LogCapture log("ks_core.cleanup");
  write(dir / "file");
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(dir / "loop", dir / "loop");
  EXPECT_TRUE(is_there(dir / "file"));
  EXPECT_TRUE(is_there(dir.path()));
  EXPECT_TRUE(is_there(dir / "dangling"));
  EXPECT_TRUE(is_there(dir / "loop"));
  EXPECT_FALSE(is_there(dir / "missing"));
  EXPECT_FALSE(is_there(dir / "file" / "below"));
  EXPECT_EQ(log.count("cannot be examined"), 0u);
  EXPECT_FALSE(is_there(dir / std::string(300, 'n')));
  EXPECT_EQ(log.count("a recorded path cannot be examined, treating it as gone: '"), 1u);
}

TEST(Inside, ResolvesFoldersAndKeepsTheLastComponent) {
  ks_test::TempFolder dir("ks-inside");
  const fs::path root = fs::canonical(dir.path()) / "root";
  write(root / "a" / "f");
  write(dir / "outside" / "f");
  fs::create_symlink(root / "a", root / "to-a");
  fs::create_symlink(dir / "outside", root / "to-outside");
  fs::create_symlink(dir / "outside" / "f", root / "a" / "link-out");

  EXPECT_EQ(inside(root, "a/f"), root / "a" / "f");
  EXPECT_EQ(inside(root, "./a//f"), root / "a" / "f");
  EXPECT_EQ(inside(root, "to-a/f"), root / "a" / "f");
  EXPECT_EQ(inside(root, "a/link-out"), root / "a" / "link-out");  // the link itself, not its target
  EXPECT_EQ(inside(root, "to-a"), root / "to-a");
  EXPECT_EQ(inside(root, "missing/../a/new"), root / "a" / "new");
  EXPECT_EQ(inside(root, (root / "a" / "f").string()), root / "a" / "f");
  for (const std::string& refused : std::vector<std::string>{"", ".", "a/..", "../outside/f", "a/../../outside/f", "to-outside/f",
                                    (dir / "outside" / "f").string(), std::string("a/f\0x", 5)}) {
    EXPECT_EQ(inside(root, refused), std::nullopt) << refused;
  }
  // A root that is itself a link: paths below it look outside unless the caller resolved it.
  fs::create_symlink(root, dir / "root-link");
  EXPECT_EQ(inside(dir / "root-link", "a/f"), std::nullopt);
}

}  // namespace
