/*
 * Exercises the listen file through its whole life: announce writes core-listen into a folder,
 * read_listening turns it into port, pid and host, and withdraw removes it only when it names this
 * process. The fixture gives each test a fresh folder and a way to plant arbitrary file text.
 * Reading is lenient about how numbers are written but strict about the host, and what cannot be
 * used ends in NotListening.
 */
#include "ks_core/mcp/listen.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ks_core::mcp::listen;

// The folder name joins the process id and the test name, so tests running in parallel processes
// do not share one. SetUp clears any leftover before creating it.
class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ks-listen-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& text) const { std::ofstream(root_ / "core-listen", std::ios::binary) << text; }
  fs::path root_;
};

TEST_F(ListenTest, AnnounceThenWithdraw) {
  announce(root_, 41234);
  std::ifstream in(root_ / "core-listen", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"port\": 41234, \"pid\": " + std::to_string(::getpid()) + ", \"host\": \"127.0.0.1\"}");
  // Exactly one entry may remain, so announce must not leave a helper file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::status(root_ / "core-listen").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto seen = read_listening(root_);
  EXPECT_EQ(seen.port, 41234);
  EXPECT_EQ(seen.pid, ::getpid());
  EXPECT_EQ(seen.host, "127.0.0.1");
  withdraw(root_);
  EXPECT_FALSE(fs::exists(root_ / "core-listen"));
  withdraw(root_);  // nothing there: quiet
}

TEST_F(ListenTest, WithdrawLeavesWhatIsNotOurs) {
  // In turn: another process's pid, no JSON at all, no pid, and a pid that is not a number. None
  // proves the file is ours, so it must stay.
  for (const std::string& text : {std::string(R"({"port": 1, "pid": 1})"), std::string("not json"),
                                 std::string(R"({"port": 1})"), std::string(R"({"port": 1, "pid": "x"})")}) {
    write(text);
    withdraw(root_);
    EXPECT_TRUE(fs::exists(root_ / "core-listen")) << text;
  }
  // Still reads the last text written above, whose pid "x" does not convert.
  EXPECT_THROW(read_listening(root_), NotListening);
}

TEST_F(ListenTest, ReadConvertsAsTheFileMayHoldIt) {
  struct Case {
    std::string text;
    long long port, pid;
    std::string host;
  };
  // Text converts much as Python's int() does: outer spaces, a sign and single underscores between
  // digits are accepted. Fractions are cut towards zero, so -3.7 gives -3, and true counts as 1.
  // The port is not checked for range, as -8765 shows. A missing host becomes 127.0.0.1.
  const std::vector<Case> cases = {
      {R"({"port": 8765, "pid": 812})", 8765, 812, "127.0.0.1"},
      {R"({"port": "8765", "pid": 812})", 8765, 812, "127.0.0.1"},
      {R"({"port": " -8_765 ", "pid": "+812"})", -8765, 812, "127.0.0.1"},
      {R"({"port": 8765.9, "pid": -3.7})", 8765, -3, "127.0.0.1"},
      {R"({"port": true, "pid": false, "other": [1]})", 1, 0, "127.0.0.1"},
      {R"({"port": 8765, "pid": 812, "host": "::1"})", 8765, 812, "::1"},
      {R"({"port": 8765, "pid": 812, "host": "127.0.0.2"})", 8765, 812, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    write(c.text);
    const auto seen = read_listening(root_);
    EXPECT_EQ(seen.port, c.port) << c.text;
    EXPECT_EQ(seen.pid, c.pid) << c.text;
    EXPECT_EQ(seen.host, c.host) << c.text;
  }
}

TEST_F(ListenTest, ReadRefusesWhatIsNoListenFile) {
  EXPECT_THROW(read_listening(root_), NotListening);  // none there
  for (const std::string& text :
       {std::string(R"({"pid": 812})"), std::string("[8765, 812]"), std::string(R"({"port": null, "pid": 812})"),
        std::string(""), std::string("\xff\xfe"), std::string(R"({"port": "87 65", "pid": 812})"),
        std::string(R"({"port": "8__765", "pid": 812})"), std::string(R"({"port": {}, "pid": 812})"),
        std::string(R"({"port": 8765, "pid": 812, "host": "10.0.0.1"})"),
        std::string(R"({"port": 8765, "pid": 812, "host": "localhost"})"),
        std::string(R"({"port": 8765, "pid": 812, "host": 127})")}) {
    write(text);
    EXPECT_THROW(read_listening(root_), NotListening) << text;
  }
  // The file has to go first, because a folder cannot be created under a name already taken by a
  // file.
  fs::remove(root_ / "core-listen");
  fs::create_directory(root_ / "core-listen");
  EXPECT_THROW(read_listening(root_), NotListening);
}

TEST_F(ListenTest, AnnounceIntoAMissingFolderFails) {
  // announce does not create the missing folder; it reports the failure as a system_error.
  EXPECT_THROW(announce(root_ / "gone", 1), std::system_error);
}

}  // namespace
