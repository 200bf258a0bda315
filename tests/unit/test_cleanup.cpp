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
using ks_core::cleanup::Removal;
using ks_core::cleanup::remove_downloads;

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
  EXPECT_EQ(inside(root.string() + "/", "a/f"), root / "a" / "f");
  EXPECT_EQ(inside(root.string() + "/", "."), std::nullopt);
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

TEST(RemoveDownloads, DeletesOnlyRecordedEntriesInsideAndPrunesWhatItLeft) {
  ks_test::TempFolder dir("ks-remove");
  ks_test::LogCapture log("ks_core.cleanup");
  const fs::path top = fs::canonical(dir.path());
  const fs::path dest = top / "dest";
  write(dest / "a" / "b" / "one.jpg");
  write(dest / "a" / "two.jpg");
  write(dest / "theirs" / "deep" / "mine.jpg");
  write(dest / "theirs" / "someone-elses.txt");
  write(dest / "kept-folder" / "inside.txt");
  write(top / "outside" / "precious");
  fs::create_directories(dest / "empty-of-a-person");
  fs::create_symlink(top / "outside" / "precious", dest / "link-out");
  fs::create_symlink(dest / "a" / "two.jpg", dest / "link-in");
  fs::create_symlink(dest / "gone", dest / "dangling");
  fs::create_symlink(top / "outside", dest / "dir-out");
  fs::create_symlink(dest / "a", dest / "dir-in");

  const Removal removal = remove_downloads(
      dest, {"a/b/one.jpg", "dir-in/two.jpg", "a/two.jpg", "theirs/deep/mine.jpg", "link-out", "link-in", "dangling",
             "missing/never.jpg", "../outside/precious", (top / "outside" / "precious").string(), "dir-out/precious",
             "", ".", "kept-folder", (dest / "a" / "b").string() + "/none"});
  EXPECT_EQ(removal, (Removal{.files_removed = 6, .files_kept = 6, .folder_removed = false}));
  EXPECT_TRUE(fs::exists(top / "outside" / "precious"));
  EXPECT_FALSE(fs::exists(dest / "a"));           // emptied, pruned deepest first
  EXPECT_FALSE(fs::exists(dest / "theirs" / "deep"));
  EXPECT_TRUE(fs::exists(dest / "theirs" / "someone-elses.txt"));
  EXPECT_TRUE(fs::exists(dest / "kept-folder" / "inside.txt"));
  EXPECT_TRUE(fs::exists(dest / "empty-of-a-person"));  // never walked in this mode
  EXPECT_TRUE(fs::is_symlink(dest / "dir-out"));
  EXPECT_EQ(log.count("refusing to delete a path outside the destination: '../outside/precious'"), 1u);
  EXPECT_EQ(log.count("refusing to delete a path outside the destination: ''"), 1u);
  EXPECT_EQ(log.count("refusing to delete a path outside the destination: '" + (top / "outside" / "precious").string() + "'"), 1u);
  EXPECT_EQ(log.count("could not delete " + (dest / "kept-folder").string()), 1u);
}

TEST(RemoveDownloads, ADestinationTheProjectMadeGoesWhenEmpty) {
  ks_test::TempFolder dir("ks-remove");
  const fs::path top = fs::canonical(dir.path());
  const fs::path dest = top / "made";
  write(dest / "x" / "f.jpg");
  fs::create_directories(dest / "y" / "z");
  fs::create_directories(top / "outside" / "empty");
  fs::create_symlink(top / "outside", dest / "x" / "to-outside");
  // Reached through a link: the folder it leads to is the one pruned.
  fs::create_symlink(dest, top / "via");
  Removal removal = remove_downloads(top / "via", {"x/f.jpg"}, true);
  EXPECT_EQ(removal.files_removed, 1);
  EXPECT_FALSE(removal.folder_removed);  // the link below keeps x and the destination
  EXPECT_FALSE(fs::exists(dest / "y"));
  EXPECT_TRUE(fs::exists(top / "outside" / "empty"));
  fs::remove(dest / "x" / "to-outside");
  removal = remove_downloads(top / "via", {}, true);
  EXPECT_TRUE(removal.folder_removed);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(fs::is_symlink(top / "via"));
  // Gone already: nothing to do, no failure.
  EXPECT_EQ(remove_downloads(top / "never", {"a", "b/c"}, true), Removal{});
  EXPECT_EQ(remove_downloads(top / "never", {"../x"}), (Removal{.files_kept = 1}));
}

TEST(RemoveDownloads, AFolderSwappedForALinkAfterTheCheckLeadsNowhere) {
  ks_test::TempFolder dir("ks-remove");
  const fs::path top = fs::canonical(dir.path());
  const fs::path dest = top / "dest";
  write(dest / "sub" / "f");
  write(top / "outside" / "f");
  const auto target = inside(dest, "sub/f");
  ASSERT_TRUE(target);
  fs::rename(dest / "sub", dest / "sub-moved");
  fs::create_symlink(top / "outside", dest / "sub");
  EXPECT_EQ(ks_core::cleanup::detail::unlink_beneath(dest, *target), -1);
  EXPECT_TRUE(fs::exists(top / "outside" / "f"));
  // A relative link that stays inside still leads there.
  fs::remove(dest / "sub");
  fs::create_symlink("sub-moved", dest / "sub");
  EXPECT_EQ(ks_core::cleanup::detail::unlink_beneath(dest, *target), 1);
  EXPECT_FALSE(fs::exists(dest / "sub-moved" / "f"));
}

}  // namespace
