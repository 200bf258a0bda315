#include "ks_sdk/files.hpp"

#include "tests/unit/temp_folder.hpp"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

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
  options.staging_name = "sub/queue.tmp";
  EXPECT_THROW(ks_sdk::replace_file(target, "[]", options), std::invalid_argument);
}
