// Whether a partial file's name stands, once a folder is kept from the
// kernel's notices: the same answer a look gives, after every kind of change
// to the folder, and after the folder itself was moved, replaced or its
// notices lost.

#include "ks_sdk/transfer/census.hpp"
#include "temp_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ks_sdk::transfer::PartialNames;

// `lstat` asks about the name itself and not what it leads to, so a dangling link counts as
// standing. With `stat`, the expected answer for `e.part` would be wrong.
bool looked(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Asks until the folder is read whole and watched.
void watched(PartialNames& names, const fs::path& folder) {
  // The folder must still be unwatched before each of the 32 asks and watched after the last.
  // Watching that began earlier fails the check inside the loop, so this fixes the number of asks
  // as well as the outcome.
  for (int n = 0; n < 32; ++n) {
    EXPECT_FALSE(names.watches(folder)) << n;
    names.stands((folder / "asked.bin.part").native());
  }
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(names.watches(folder));
}

TEST(PartialNames, AWatchedFolderAnswersEveryChangeAsALookWould) {
  ks_test::TempFolder root("ks-census");
  if (!PartialNames::watchable(root.path())) GTEST_SKIP() << root.path() << " lies where no notices keep its names";
  const fs::path folder = root / "dest";
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(folder);
  fs::create_directories(elsewhere);
  // Standing before the folder is read.
  touch(folder / "a.part");
  // A folder bearing a partial file's name takes that name just as a file does, so it has to be
  // found when the folder is first read.
  fs::create_directory(folder / "d.part");
  touch(folder / "plain.bin");

  PartialNames names;
  watched(names, folder);
  // The list holds every `.part` name the changes touch, and `plain.bin.part`, which never stands
  // although `plain.bin` does.
  const std::vector<std::string> asked = {"a.part", "b.part", "c.part", "d.part", "e.part", "f.part",
                                          "g.part", "h.part", "i.part", "plain.bin.part"};
  // The changes run in this order on one folder and build on each other: `b.part` is made, becomes
  // `h.part`, and at last replaces `i.part`. Moving an entry up or dropping one breaks those that
  // need its file.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"nothing yet", [] {}},
      {"a file made", [&] { touch(folder / "b.part"); }},
      {"a folder made", [&] { fs::create_directory(folder / "c.part"); }},
      {"a dangling link made", [&] { fs::create_symlink("nowhere", folder / "e.part"); }},
      {"a second name of a file", [&] { fs::create_hard_link(folder / "plain.bin", folder / "f.part"); }},
      {"moved in from elsewhere",
       [&] {
         touch(elsewhere / "g");
         fs::rename(elsewhere / "g", folder / "g.part");
       }},
      {"renamed in the folder", [&] { fs::rename(folder / "b.part", folder / "h.part"); }},
      {"a file removed", [&] { fs::remove(folder / "a.part"); }},
      {"a folder removed", [&] { fs::remove(folder / "d.part"); }},
      {"moved out", [&] { fs::rename(folder / "g.part", elsewhere / "g"); }},
      {"an unnamed file linked in",
       [&] {
         // `O_TMPFILE` makes a file that has no name in any folder, so its name first appears with
         // the link below, without an ordinary create before it.
         const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0);
         const std::string through = "/proc/self/fd/" + std::to_string(fd);
         // The entry under `/proc/self/fd` is a symbolic link, so `AT_SYMLINK_FOLLOW` is needed to
         // link the open file and not that entry.
         ASSERT_EQ(::linkat(AT_FDCWD, through.c_str(), AT_FDCWD, (folder / "i.part").c_str(), AT_SYMLINK_FOLLOW), 0);
         ::close(fd);
       }},
      {"written over by a rename", [&] { fs::rename(folder / "h.part", folder / "i.part"); }},
  };
  for (const auto& [what, change] : changes) {
    change();
    // Each name is asked about after each change, not just the one that changed, so an answer left
    // stale by an earlier step shows up too.
    for (const auto& name : asked)
      EXPECT_EQ(names.stands((folder / name).native()), looked(folder / name)) << what << ": " << name;
    // Without this the comparison would also pass if the folder had dropped out of watching and
    // the answers came from plain looks.
    EXPECT_TRUE(names.watches(folder)) << what;
  }
}

TEST(PartialNames, AFolderMovedOrReplacedUnderItsPathIsLookedAtAgain) {
  ks_test::TempFolder root("ks-census");
  if (!PartialNames::watchable(root.path())) GTEST_SKIP() << root.path() << " lies where no notices keep its names";
  const fs::path parent = root / "p";
  const fs::path folder = parent / "dest";
  const std::vector<std::pair<const char*, std::function<void()>>> moves = {
      {"the folder moved", [&] { fs::rename(folder, root / "moved"); }},
      {"its parent moved", [&] { fs::rename(parent, root / "parent-moved"); }},
      {"the folder removed", [&] { fs::remove_all(folder); }},
  };
  for (const auto& [what, move] : moves) {
    fs::remove_all(root / "moved");
    fs::remove_all(root / "parent-moved");
    fs::create_directories(folder);
    // Each case starts with a fresh object, so nothing learned about the folder of the case before
    // carries over.
    PartialNames names;
    watched(names, folder);
    move();
    // Another folder at the same path, with a partial file the notices of
    // the first never told.
    fs::create_directories(folder);
    // An inotify watch stays with the folder it was set on, not with the path. This file is made
    // in the new folder, so answering from the old folder's notices would miss it.
    touch(folder / "late.part");
    EXPECT_TRUE(names.stands((folder / "late.part").native())) << what;
    EXPECT_FALSE(names.stands((folder / "other.part").native())) << what;
    // Being asked has to end the watching of this path, since the folder that was read is no
    // longer the one standing there.
    EXPECT_FALSE(names.watches(folder)) << what;
    fs::remove_all(folder);
  }
}

TEST(PartialNames, NoticesLostToAFullQueueLeaveTheLook) {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  long queued = 0;
  // The test makes one file more than the queue's limit, so a very large limit is skipped to keep
  // the run short. A limit that cannot be read leaves `queued` at 0 and skips as well.
  if (!(limit >> queued) || queued <= 0 || queued > 200000) GTEST_SKIP() << "queue of " << queued << " notices";
  ks_test::TempFolder root("ks-census");
  if (!PartialNames::watchable(root.path())) GTEST_SKIP() << root.path() << " lies where no notices keep its names";
  const fs::path folder = root / "dest";
  fs::create_directories(folder);
  PartialNames names;
  watched(names, folder);
  // More notices than the queue holds, none read meanwhile.
  for (long n = 0; n <= queued; ++n) touch(folder / ("n" + std::to_string(n)));
  // Counting from 0 through `queued` makes `queued` + 1 files, each with at least one notice, so
  // the queue is already full here. The kernel drops what does not fit, and only a look at the
  // folder can find this name.
  touch(folder / "late.part");
  EXPECT_TRUE(names.stands((folder / "late.part").native()));
  EXPECT_FALSE(names.stands((folder / "other.part").native()));
  EXPECT_FALSE(names.watches(folder));
}

}  // namespace
