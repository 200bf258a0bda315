/*
 * Checks the header text that names an MCP client, in both directions, and the command line that
 * starts the shim for an installation. What client_header_value writes, client_from_header must
 * read back unchanged, and the reader must also cope with values the writer would not produce.
 */
#include "ks_core/mcp/connect.hpp"

#include <gtest/gtest.h>

#include "ks_core/api/routes/conventions.hpp"

namespace {

using namespace ks_core::mcp;

TEST(Connect, TheClientHeaderTravelsPercentEncodedAndReadsBack) {
  struct Case {
    std::string name, value;
  };
  // The percent sign is itself escaped ("100%" becomes "100%25"), or decoding could not restore
  // the name. Carriage return and line feed are escaped too, since raw ones would end the header
  // line.
  const std::vector<Case> cases = {
      {"Claude Desktop 0.10.2", "Claude Desktop 0.10.2"},
      {"a&b", "a%26b"},
      {"\xc3\x89lan 1", "%C3%89lan 1"},
      {"100%", "100%25"},
      {"line\r\nInjected: 1", "line%0D%0AInjected: 1"},
      {"x@(y)+z,./:;_-~", "x@(y)+z,./:;_-~"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_header_value(c.name), c.value) << c.name;
    EXPECT_EQ(client_from_header(c.value), c.name) << c.value;
  }
  EXPECT_EQ(CLIENT_HEADER, "X-KS-MCP-Client");
  // Compares addresses, not text: both names must refer to the same characters, so the two cannot
  // drift apart.
  EXPECT_EQ(ks_core::api::MCP_CLIENT_HEADER.data(), CLIENT_HEADER.data());
}

TEST(Connect, TheCoreReadsAnyHeaderValue) {
  struct Case {
    std::string value, name;
  };
  // Incomplete or non-hex escapes stay as they are, hex digits may be in either case, and outer
  // blanks are trimmed. A lone %FF is not valid UTF-8 and becomes U+FFFD.
  const std::vector<Case> cases = {
      {"   \t ", ""},
      {"%zz and %4", "%zz and %4"},
      {"%FF", "\xef\xbf\xbd"},
      {"%c3%a9t%C3%A9", "\xc3\xa9t\xc3\xa9"},
      {"  Cursor 1.0  ", "Cursor 1.0"},
      {"%", "%"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_from_header(c.value), c.name) << c.value;
}

TEST(Connect, TheSystemWord) {
  EXPECT_EQ(os_word("Windows"), "windows");
  EXPECT_EQ(os_word("Darwin"), "macos");
  EXPECT_EQ(os_word("Linux"), "linux");
  // A system without a word of its own is just lowercased.
  EXPECT_EQ(os_word("SunOS"), "sunos");
  EXPECT_EQ(os_word(""), "");
  // Holds on Linux only.
  EXPECT_EQ(os_name(), "linux");
}

TEST(Connect, TheShimCommandNamesTheExecutableAndTheInstallation) {
  // The flag makes no difference to the command.
  for (const bool frozen : {true, false}) {
    const auto command = shim_command("/srv/ks", frozen, "/opt/ks/ks-core");
    EXPECT_EQ(command.command, "/opt/ks/ks-core");
    EXPECT_EQ(command.args, (std::vector<std::string>{"--mcp", "--install-dir", "/srv/ks"}));
    EXPECT_EQ(command.to_dict().dump(), R"({"command":"/opt/ks/ks-core","args":["--mcp","--install-dir","/srv/ks"]})");
  }
  // A relative folder is passed on as given, not made absolute.
  EXPECT_EQ(shim_command("rel/dir", true, "ks-core").args.back(), "rel/dir");
}

}  // namespace
