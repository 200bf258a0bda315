/*
 * Tests the access token kept in the file access-token of an install folder. ensure_token makes
 * the file on first use and afterwards reads it, trimming the text it returns and narrowing the
 * file's mode but leaving the content alone. Blank files and a directory in the file's place must
 * be refused without side effects. The fixture gives each test a folder of its own; the comparison
 * tests at the end need no files.
 */
#include "ks_core/token.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace ks_core;

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart. The folder is cleared first in case an
    // earlier run with the same id left it behind.
    root_ = fs::temp_directory_path() / ("ks-token-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& text) const { std::ofstream(root_ / "access-token", std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(root_ / "access-token", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  unsigned mode() const {
    struct stat info {};
    ::stat((root_ / "access-token").c_str(), &info);
    // Drops the file type and keeps the permission, set-id and sticky bits.
    return info.st_mode & 07777;
  }
  fs::path root_;
};

TEST_F(TokenTest, FirstStartMakesTheFolderAndAnOwnerOnlyFile) {
  const fs::path install = root_ / "a" / "b";
  const std::string token = ensure_token(install);
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  std::ifstream in(install / "access-token", std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  // The file holds exactly the token, with no line end added.
  EXPECT_EQ(stored, token);
  struct stat info {};
  ::stat((install / "access-token").c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 1);
  // A second start must return the stored token, not make a new one.
  EXPECT_EQ(ensure_token(install), token);
}

TEST_F(TokenTest, ExistingFilesAreReadNotRewritten) {
  struct Case {
    std::string content;
    std::string token;
  };
  // Surrounding blanks and line ends are trimmed; other bytes, non-ASCII ones included, come
  // through as they are. The file starts at 0644 so that the mode check proves it was narrowed.
  for (const Case& c : {Case{"abc\n", "abc"}, Case{"  hand-made \t\r\n", "hand-made"}, Case{"x", "x"},
                        Case{"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}}) {
    write(c.content);
    ::chmod((root_ / "access-token").c_str(), 0644);
    EXPECT_EQ(ensure_token(root_), c.token) << c.content;
    EXPECT_EQ(read(), c.content);
    EXPECT_EQ(mode(), 0600u);
  }
}

TEST_F(TokenTest, EmptyOrBlankFileIsATokenErrorAndStaysAsItWas) {
  for (const std::string content : {"", " \n\t "}) {
    write(content);
    ::chmod((root_ / "access-token").c_str(), 0644);
    // Caught by hand because the message, which names the file, is checked as well.
    try {
      ensure_token(root_);
      FAIL() << "no TokenError for " << content.size() << " blanks";
    } catch (const TokenError& error) {
      EXPECT_EQ(std::string(error.what()), "token file is empty: " + (root_ / "access-token").string());
    }
    EXPECT_EQ(read(), content);
    // Still 0644: a refused file keeps its mode as well as its content.
    EXPECT_EQ(mode(), 0644u);
  }
}

TEST_F(TokenTest, ADirectoryOfThatNameRefusesAndCreatesNothing) {
  fs::create_directory(root_ / "access-token");
  EXPECT_THROW(ensure_token(root_), fs::filesystem_error);
  // The one entry is the directory itself, so the refused attempt left no other file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(TokenTest, PathTouchesNothing) {
  EXPECT_EQ(token_path(root_ / "nowhere"), root_ / "nowhere" / "access-token");
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST(TokenIsValid, ComparesWholeTexts) {
  const std::string token = "abcdefgh";
  EXPECT_FALSE(token_is_valid(std::nullopt, token));
  EXPECT_FALSE(token_is_valid(std::string_view(""), token));
  EXPECT_TRUE(token_is_valid(std::string_view("abcdefgh"), token));
  // One byte longer, one shorter, same length with a different end, and a two-byte letter that
  // makes eight bytes again. That literal is split because "c", "d", "e" and "f" would otherwise
  // be read as part of the hex escape.
  for (const char* other : {"abcdefghi", "abcdefg", "abcdefgX", "\xc3\xa9" "cdefgh"}) {
    EXPECT_FALSE(token_is_valid(std::string_view(other), token)) << other;
  }
  EXPECT_TRUE(token_is_valid(std::string_view("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9"));
  EXPECT_NE(new_token(), new_token());
}

}  // namespace
