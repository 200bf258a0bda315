/*
 * Runs the SDK's rename, create and replace helpers on real files in a temporary folder and judges
 * them by what is left on disk. Each test plants its starting files, makes the call, then checks
 * contents, mode bits and the number of entries, so a refused call that left something behind
 * shows up as well. The rename reports by returning an errno value, while the create and replace
 * calls throw. Tests that check a replaced file's mode set the umask first, because it is shared
 * by the whole process.
 */
#include "ks_sdk/files.hpp"

#include "tests/unit/temp_folder.hpp"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <fcntl.h>
#include <functional>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a match with non-empty text also
// proves that the file is there.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(Files, RenameNoReplaceMovesOnlyOntoAFreeName) {
  ks_test::TempFolder folder("ks-files");
  std::ofstream(folder / "a") << "first";
  std::ofstream(folder / "b") << "second";
  // Both names are taken, so the call returns EEXIST, and the two reads below show that neither
  // file was touched.
  EXPECT_EQ(ks_sdk::rename_no_replace(folder / "a", folder / "b"), EEXIST);
  EXPECT_EQ(read(folder / "a"), "first");
  EXPECT_EQ(read(folder / "b"), "second");
  EXPECT_EQ(ks_sdk::rename_no_replace(folder / "a", folder / "c"), 0);
  EXPECT_FALSE(fs::exists(folder / "a"));
  EXPECT_EQ(read(folder / "c"), "first");
  EXPECT_EQ(ks_sdk::rename_no_replace(folder / "gone", folder / "d"), ENOENT);
}

TEST(Files, CreateExclusivelyWritesOwnerOnlyAndNeverReplaces) {
  ks_test::TempFolder folder("ks-files");
  ks_sdk::create_file_exclusively(folder / "key", "secret");
  EXPECT_EQ(read(folder / "key"), "secret");
  struct stat info {};
  ASSERT_EQ(::stat((folder / "key").c_str(), &info), 0);
  // The mask 07777 drops the file type bits from st_mode and keeps the permission, set-id and
  // sticky bits, so a stray special bit would fail this too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  try {
    ks_sdk::create_file_exclusively(folder / "key", "other");
    FAIL() << "an existing file was replaced";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code().value(), EEXIST);
  }
  EXPECT_EQ(read(folder / "key"), "secret");
  // A dangling link at the name is an entry too: it is not followed.
  fs::create_symlink(folder / "elsewhere", folder / "link");
  EXPECT_THROW(ks_sdk::create_file_exclusively(folder / "link", "x"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(folder / "elsewhere"));
  // The two entries are "key" and "link"; a temporary file left by either refused create would
  // make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
}

}  // namespace

TEST(Files, ReplaceFileCanStageUnderANameOfItsOwn) {
  ks_test::TempFolder dir("ks-files");
  const auto target = dir.path() / "queue.json";
  // A staging file left by a crash is simply written over.
  std::ofstream(dir.path() / "queue.tmp") << "torn";
  ks_sdk::ReplaceOptions options;
  options.staging_name = "queue.tmp";
  ks_sdk::replace_file(target, "{}", options);
  EXPECT_FALSE(fs::exists(dir.path() / "queue.tmp"));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");
  // A staging name must be a bare name: one with a folder in it is refused as a bad argument, not
  // as a filesystem error.
  options.staging_name = "sub/queue.tmp";
  EXPECT_THROW(ks_sdk::replace_file(target, "[]", options), std::invalid_argument);
}

namespace {

// Uses lstat, so a link's own mode is reported, not its target's. A missing file gives 0, which
// matches none of the modes expected below.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Every test here sets its own umask, so a mode seen is the one the code gave.
struct Umask {
  // umask() sets the new mask and returns the former one, which the destructor puts back. The
  // object needs a name: an unnamed temporary would restore the mask at the end of its own
  // statement.
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

}  // namespace

TEST(Files, ReplaceKeepsTheTargetsBitsAndBacksItUpAsNew) {
  ks_test::TempFolder dir("ks-files");
  const Umask open_umask(0);
  const auto target = dir.path() / "settings.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0640);
  // Access time comes first, modification time second. They differ so that the check on the backup
  // cannot pass with the wrong one.
  const timespec stamp[2] = {{1000000000, 0}, {1200000000, 0}};
  ::utimensat(AT_FDCWD, target.c_str(), stamp, 0);
  // The mode asked for, 0666, differs from the target's 0640, so finding 0640 afterwards shows
  // that keep_target_mode won.
  ks_sdk::ReplaceOptions options{.suffix = ".7.part", .mode = 0666, .exclusive = true, .keep_target_mode = true,
                                 .backup = dir.path() / "settings.json.before"};
  ks_sdk::replace_file(target, "new", options);
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(read(dir.path() / "settings.json.before"), "old");
  EXPECT_EQ(mode_of(dir.path() / "settings.json.before"), 0640u);
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "settings.json.before").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1200000000);
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json.7.part"));

  // A file that was not there gets the mode asked for (under the umask): no backup.
  const auto fresh = dir.path() / "fresh.json";
  // The same options still say keep_target_mode, but with no target to copy from, the 0666
  // applies; a umask of 022 would have made it 0644.
  options.backup = dir.path() / "fresh.json.before";
  ks_sdk::replace_file(fresh, "x", options);
  EXPECT_EQ(mode_of(fresh), 0666u);
  EXPECT_FALSE(fs::exists(dir.path() / "fresh.json.before"));
}

TEST(Files, ReplaceRefusesAnEntryAtTheStagingOrBackupNameAndLeavesNothing) {
  ks_test::TempFolder dir("ks-files");
  const auto target = dir.path() / "config.toml";
  std::ofstream(target) << "kept";
  struct Case {
    const char* name;
    std::function<void()> plant;
    int error;
  };
  const std::vector<Case> cases = {
      {"a link at the staging name", [&] { fs::create_symlink(dir.path() / "elsewhere", target.string() + ".part"); }, EEXIST},
      {"a file at the staging name", [&] { std::ofstream(target.string() + ".part") << "other's"; }, EEXIST},
      {"a dangling link at the backup name", [&] { fs::create_symlink(dir.path() / "nowhere", target.string() + ".bak"); }, EEXIST},
  };
  for (const auto& c : cases) {
    c.plant();
    try {
      // No suffix is given, so staging happens at the target's name plus ".part", where the first
      // two cases plant their entry.
      ks_sdk::replace_file(target, "new", {.exclusive = true, .keep_target_mode = true, .backup = fs::path(target.string() + ".bak")});
      // ADD_FAILURE lets the loop go on to the clean-up and the next case, where FAIL would leave
      // the test.
      ADD_FAILURE() << c.name << ": replaced";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code().value(), c.error) << c.name;
    }
    EXPECT_EQ(read(target), "kept") << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere")) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere")) << c.name;
    // The planted entry is the only one besides the target: no backup or partial of ours stayed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << c.name;
    // Removing a name that is not there is no error, so both are cleared whichever one the case
    // planted. A link is removed itself, not followed.
    fs::remove(target.string() + ".part");
    fs::remove(target.string() + ".bak");
  }
}
