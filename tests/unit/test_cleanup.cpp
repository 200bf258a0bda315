/*
 * Runs the cleanup functions against real folder trees: each test builds files and symbolic links
 * in a temporary folder, calls one function, then looks at the disk, and in places at the returned
 * counts or captured log lines. Links are the recurring theme: a link is judged and deleted as
 * itself, and a path that leads outside through one is refused. Roots handed over are mostly made
 * canonical first, because a root reached through a link is refused.
 */
#include "ks_core/cleanup/cleanup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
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
using ks_core::cleanup::sweep_session_files;

// Parent folders come first, since an ofstream does not create them. The stream is a temporary, so
// the text is flushed and closed when the statement ends.
void write(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(IsThere, AnswersForEntriesLinksAndWhatCannotBeAsked) {
  ks_test::TempFolder dir("ks-there");
  ks_test::LogCapture log("ks_core.cleanup");
  write(dir / "file");
  fs::create_symlink(dir / "gone", dir / "dangling");
  // A link to itself: following it would fail with a loop error, so the true answer below shows
  // that the link itself is examined.
  fs::create_symlink(dir / "loop", dir / "loop");
  EXPECT_TRUE(is_there(dir / "file"));
  EXPECT_TRUE(is_there(dir.path()));
  EXPECT_TRUE(is_there(dir / "dangling"));
  EXPECT_TRUE(is_there(dir / "loop"));
  EXPECT_FALSE(is_there(dir / "missing"));
  // A regular file used as a folder is an ordinary absence, just like a missing name.
  EXPECT_FALSE(is_there(dir / "file" / "below"));
  // Counted before the overlong name is tried, so the zero covers the six answers above.
  EXPECT_EQ(log.count("cannot be examined"), 0u);
  // 300 characters exceed the usual limit of 255 bytes for one name, so the system reports an
  // error other than "not found". The answer is still false, but it is logged.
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
  // The root is not inside itself, and a trailing slash must not change that.
  EXPECT_EQ(inside(root.string() + "/", "."), std::nullopt);
  EXPECT_EQ(inside(root, "./a//f"), root / "a" / "f");
  EXPECT_EQ(inside(root, "to-a/f"), root / "a" / "f");
  EXPECT_EQ(inside(root, "a/link-out"), root / "a" / "link-out");  // the link itself, not its target
  EXPECT_EQ(inside(root, "to-a"), root / "to-a");
  // Neither "missing" nor "new" exists. The folder part still resolves to root/a, so a path can be
  // answered for a file that is not there.
  EXPECT_EQ(inside(root, "missing/../a/new"), root / "a" / "new");
  EXPECT_EQ(inside(root, (root / "a" / "f").string()), root / "a" / "f");
  // "." and "a/.." both come back to the root. "to-outside/f" looks fine as text and leaves only
  // once the link is resolved. The last one holds a zero byte: a system call would stop there and
  // see "a/f".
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
  // Needed because remove_downloads keeps everything when a link lies on the way to the
  // destination, and the temporary folder may itself sit behind one.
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

  write(dest / "climbed.jpg");
  write(dest / "by-name.jpg");
  // Seventeen entries, taken in order: 7 removed, 7 kept, and 3 counted as neither because nothing
  // was there at their turn (a/two.jpg, missing/never.jpg and a/b/none). link-in points at
  // a/two.jpg, which is gone by then, yet the link is still removed and counted.
  const Removal removal = remove_downloads(
      dest, {"a/b/one.jpg", "dir-in/two.jpg", "a/two.jpg", "theirs/deep/mine.jpg", "link-out", "link-in", "dangling",
             "missing/never.jpg", "../outside/precious", (top / "outside" / "precious").string(), "dir-out/precious",
             "", ".", "kept-folder", (dest / "a" / "b").string() + "/none", "theirs/../climbed.jpg",
             (dest / "theirs" / ".." / "by-name.jpg").string()});
  // Kept: the three that leave (one through a link to a folder outside), the
  // empty path, the destination itself, the folder, and the relative path that
  // climbs, though it would stay inside. Removed through the link to a folder
  // inside: a/two.jpg, which is then gone before its own turn.
  EXPECT_EQ(removal, (Removal{.files_removed = 7, .files_kept = 7, .folder_removed = false}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "a" / "two.jpg")));
  EXPECT_TRUE(fs::exists(dest / "climbed.jpg"));
  // The absolute spelling with ".." is accepted, while the relative one for climbed.jpg is
  // refused.
  EXPECT_FALSE(fs::exists(dest / "by-name.jpg"));
  EXPECT_TRUE(fs::exists(top / "outside" / "precious"));
  EXPECT_FALSE(fs::exists(dest / "a"));           // emptied, pruned deepest first
  // Emptied by the removal of mine.jpg, so pruned; its parent stays because it still holds someone
  // else's file.
  EXPECT_FALSE(fs::exists(dest / "theirs" / "deep"));
  EXPECT_TRUE(fs::exists(dest / "theirs" / "someone-elses.txt"));
  EXPECT_TRUE(fs::exists(dest / "kept-folder" / "inside.txt"));
  EXPECT_TRUE(fs::exists(dest / "empty-of-a-person"));  // never walked in this mode
  EXPECT_TRUE(fs::is_symlink(dest / "dir-out"));
  EXPECT_EQ(log.count("refusing to delete a path outside the destination: '../outside/precious'"), 1u);
  EXPECT_EQ(log.count("refusing to delete a path outside the destination: ''"), 1u);
  EXPECT_EQ(log.count("refusing to delete a path outside the destination: '" + (top / "outside" / "precious").string() + "'"), 1u);
  // A recorded folder with contents is reported as a failed delete and its contents are left
  // alone.
  EXPECT_EQ(log.count("could not delete " + (dest / "kept-folder").string()), 1u);
  EXPECT_EQ(log.count("refusing to delete a path that passes through a link: 'dir-in/two.jpg'"), 0u);
  // Leaving through a link has a message of its own, apart from the one for paths that are outside
  // as written. The link that stays inside logs nothing.
  EXPECT_EQ(log.count("refusing to delete a path that passes through a link: 'dir-out/precious'"), 1u);
}

TEST(RemoveDownloads, ADestinationTheProjectMadeGoesWhenEmpty) {
  ks_test::TempFolder dir("ks-remove");
  const fs::path top = fs::canonical(dir.path());
  const fs::path dest = top / "made";
  write(dest / "x" / "f.jpg");
  // No recorded path names y/z. It goes because the third argument is true, which extends the
  // pruning to empty folders that held no download.
  fs::create_directories(dest / "y" / "z");
  fs::create_directories(top / "outside" / "empty");
  // If the walk for empty folders followed this link, it would delete outside/empty.
  fs::create_symlink(top / "outside", dest / "x" / "to-outside");
  Removal removal = remove_downloads(dest, {"x/f.jpg"}, true);
  EXPECT_EQ(removal.files_removed, 1);
  EXPECT_FALSE(removal.folder_removed);  // the link below keeps x and the destination
  EXPECT_FALSE(fs::exists(dest / "y"));
  EXPECT_TRUE(fs::exists(top / "outside" / "empty"));
  fs::remove(dest / "x" / "to-outside");
  // An empty list still prunes: x is now empty, then the destination is, and both go.
  removal = remove_downloads(dest, {}, true);
  EXPECT_TRUE(removal.folder_removed);
  EXPECT_FALSE(fs::exists(dest));
  // Gone already: nothing to do, no failure.
  EXPECT_EQ(remove_downloads(top / "never", {"a", "b/c"}, true), Removal{});
  // A path that climbs counts as kept even where the destination does not exist; "a" and "b/c"
  // above count as neither.
  EXPECT_EQ(remove_downloads(top / "never", {"../x"}), (Removal{.files_kept = 1}));
}

TEST(RemoveDownloads, ALinkOnTheWayToTheDestinationRemovesNothing) {
  ks_test::TempFolder dir("ks-remove");
  const fs::path top = fs::canonical(dir.path());
  write(top / "elsewhere" / "one.jpg");
  write(top / "elsewhere" / "sub" / "two.jpg");
  // Bait for the pruning done when the destination is marked as made by the project.
  fs::create_directories(top / "elsewhere" / "empty");
  fs::create_directories(top / "real");
  fs::create_symlink(top / "elsewhere", top / "dest");   // the destination itself
  fs::create_symlink(top / "elsewhere", top / "real" / "dest");
  fs::create_symlink(top / "real", top / "via");         // a folder above it
  for (const fs::path& dest : {top / "dest", top / "via" / "dest", top / "via" / "dest" / "sub" / ".."}) {
    SCOPED_TRACE(dest.string());
    for (const bool made : {false, true}) {
      // All four count as kept, even gone.jpg, which does not exist and would count as neither
      // under a plain destination.
      EXPECT_EQ(remove_downloads(dest, {"one.jpg", "sub/two.jpg", "gone.jpg", "../x"}, made),
                (Removal{.files_removed = 0, .files_kept = 4, .folder_removed = false}));
    }
  }
  EXPECT_TRUE(fs::exists(top / "elsewhere" / "one.jpg"));
  EXPECT_TRUE(fs::exists(top / "elsewhere" / "sub" / "two.jpg"));
  EXPECT_TRUE(fs::exists(top / "elsewhere" / "empty"));
  EXPECT_TRUE(fs::is_symlink(top / "dest"));
}

TEST(SweepSessionFiles, TakesWhatNoSessionHoldsAndNothingElse) {
  ks_test::TempFolder dir("ks-sessions");
  const fs::path plugins = fs::canonical(dir.path()) / "plugins";
  const fs::path mine = plugins / "mine";
  // The SDK names a session "cookies-" and 24 lower-case hexadecimal digits.
  const auto session = [](char digit) { return "cookies-" + std::string(24, digit) + ".txt"; };
  const std::string left = session('1'), held_name = session('2'), fresh = session('3'), stale = session('a');
  write(mine / left, "the account");
  write(mine / held_name, "the account");
  write(mine / fresh, "");
  write(mine / stale, "");
  // Age matters for empty files: this one is five minutes old and goes, the fresh empty one stays.
  // The file called left is just as new but has content, so it goes at once.
  fs::last_write_time(mine / stale, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  write(mine / "notes.txt", "the plugin's own");
  // A plugin's own saved login, and names the SDK never gives.
  const std::vector<std::string> not_sessions = {
      "cookies-account.txt", "cookies-" + std::string(23, 'b') + ".txt", "cookies-" + std::string(25, 'b') + ".txt",
      "cookies-" + std::string(24, 'B') + ".txt", "cookies-" + std::string(23, 'b') + "g.txt",
      "cookies-" + std::string(24, 'b') + ".txt.bak"};
  for (const auto& name : not_sessions) write(mine / name, "the plugin's own login");
  // A valid name one level too deep: the sweep looks at files directly in a plugin's folder.
  write(mine / "deeper" / session('4'), "not a session of this folder");
  write(dir / "elsewhere" / "cookies-target.txt", "not the project's");
  fs::create_symlink(dir / "elsewhere" / "cookies-target.txt", mine / session('5'));
  fs::create_directory_symlink(dir / "elsewhere", plugins / "linked");
  // An flock lock belongs to the open file description, not the process, so this descriptor can
  // stand in for a running session within the same process.
  const int held = ::open((mine / held_name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  sweep_session_files(plugins);
  EXPECT_FALSE(fs::exists(mine / left));
  EXPECT_FALSE(fs::exists(mine / stale));
  std::vector<std::string> stays = {held_name, fresh, "notes.txt", "deeper/" + session('4'), session('5')};
  stays.insert(stays.end(), not_sessions.begin(), not_sessions.end());
  // symlink_status looks at the link itself, so session('5') is checked as an entry and not
  // through its target.
  for (const auto& name : stays) EXPECT_TRUE(fs::exists(fs::symlink_status(mine / name))) << name;
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "cookies-target.txt"));

  // Once its session ends, a held file goes too.
  ::close(held);
  // Closing the descriptor released the lock, and the file has content, so no waiting time
  // applies.
  sweep_session_files(plugins);
  EXPECT_FALSE(fs::exists(mine / held_name));
  // A plugins folder that does not exist must pass without an exception.
  sweep_session_files(dir / "never");
}

}  // namespace
