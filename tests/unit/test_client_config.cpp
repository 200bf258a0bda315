/*
 * Checks how a server entry gets into other applications' settings, from the inside out. The JSON
 * and TOML editors come first: they take text and return new text, the same text when the entry
 * already matches, or throw ConfigUnreadable. add_server is then run on real files under a
 * temporary home, where finding the file, backups, permissions, links and concurrent calls come
 * into play. The last test covers how the base folders are read from the environment.
 */
#include "ks_core/mcp/client_config.hpp"

#include "tests/unit/temp_folder.hpp"

#include <fstream>
#include <functional>
#include <set>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace ks_core::mcp::client_config;
using ks_sdk::Json;

// These values are spelled out again in ENTRY_TEXT, TABLE, several expected texts and the Python
// script, so a change here has to be made there too.
const std::string COMMAND = "/opt/ks/ks-core";
const std::vector<std::string> ARGS = {"--mcp", "--install-dir", "/srv/ks"};
const Json ENTRY = Json{{"command", COMMAND}, {"args", ARGS}};

// Binary mode keeps CR LF and a byte order mark visible to the comparisons. A file that cannot be
// opened reads as an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Uses stat, so a link reports the mode of its target. The mask keeps the permission bits and
// drops the file type; 0 means that stat failed.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Returns the message of a ConfigUnreadable, or an empty string if nothing was thrown. An
// exception of another type passes through and fails the test.
std::string refusal_of(const std::function<void()>& edit) {
  try {
    edit();
  } catch (const ConfigUnreadable& error) {
    return error.what();
  }
  return "";
}

const std::string ENTRY_TEXT =
    "{\n  \"mcpServers\": {\n    \"kestrin\": {\n      \"command\": \"/opt/ks/ks-core\",\n      \"args\": [\n"
    "        \"--mcp\",\n        \"--install-dir\",\n        \"/srv/ks\"\n      ]\n    }\n  }\n}\n";

TEST(JsonEditor, PutsTheEntryAndKeepsEverythingElse) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"", ENTRY_TEXT},
      {" \r\n\t", ENTRY_TEXT},
      // CR LF, tabs, one line, escapes: the whole text comes out in the one layout.
      {"{\r\n\t\"a\": \"\\u00e9\\/x\",\r\n\t\"mcpServers\": {\"other\": {}}}",
       "{\n  \"a\": \"\xc3\xa9/x\",\n  \"mcpServers\": {\n    \"other\": {},\n    \"kestrin\": {\n      \"command\": "
       "\"/opt/ks/ks-core\",\n      \"args\": [\n        \"--mcp\",\n        \"--install-dir\",\n        \"/srv/ks\"\n"
       "      ]\n    }\n  }\n}\n"},
      // An entry of its own keeps its order and the members the new one lacks.
      {R"({"mcpServers": {"kestrin": {"env": {"A": "1"}, "command": "old", "args": [], "cwd": "/"}}, "n": 1.50})",
       "{\n  \"mcpServers\": {\n    \"kestrin\": {\n      \"env\": {\n        \"A\": \"1\"\n      },\n      "
       "\"command\": \"/opt/ks/ks-core\",\n      \"args\": [\n        \"--mcp\",\n        \"--install-dir\",\n"
       "        \"/srv/ks\"\n      ],\n      \"cwd\": \"/\"\n    }\n  },\n  \"n\": 1.5\n}\n"},
      // A string in its place is replaced where it stands.
      {R"({"mcpServers": {"a": 1, "kestrin": "x", "b": 2}})",
       "{\n  \"mcpServers\": {\n    \"a\": 1,\n    \"kestrin\": {\n      \"command\": \"/opt/ks/ks-core\",\n      "
       "\"args\": [\n        \"--mcp\",\n        \"--install-dir\",\n        \"/srv/ks\"\n      ]\n    },\n    \"b\": 2\n"
       "  }\n}\n"},
      // An integer beyond 64 bits stays exactly as it was.
      {R"({"id": 123456789012345678901234567890, "mcpServers": {}})",
       "{\n  \"id\": 123456789012345678901234567890,\n  \"mcpServers\": {\n    \"kestrin\": {\n      \"command\": "
       "\"/opt/ks/ks-core\",\n      \"args\": [\n        \"--mcp\",\n        \"--install-dir\",\n        \"/srv/ks\"\n"
       "      ]\n    }\n  }\n}\n"},
      // A key twice: its first place, its last value.
      {R"({"x": 1, "mcpServers": {}, "x": [2, "\u007f"]})",
       "{\n  \"x\": [\n    2,\n    \"\x7f\"\n  ],\n  \"mcpServers\": {\n    \"kestrin\": {\n      \"command\": "
       "\"/opt/ks/ks-core\",\n      \"args\": [\n        \"--mcp\",\n        \"--install-dir\",\n        \"/srv/ks\"\n"
       "      ]\n    }\n  }\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_json_entry(c.text, ENTRY), c.expected) << c.text;
  // The same values in any order and layout: the text itself, byte for byte.
  const std::string same = "{\"mcpServers\":{\"kestrin\":{\"args\":[\"--mcp\",\"--install-dir\",\"/srv/ks\"],"
                           "\"command\":\"/opt/ks/ks-core\"}}}\r\n";
  EXPECT_EQ(with_json_entry(same, ENTRY), same);
  // The editor's own output is a fixed point, so adding the entry a second time changes nothing.
  EXPECT_EQ(with_json_entry(ENTRY_TEXT, ENTRY), ENTRY_TEXT);
}

// The document must be an object, and the section, if present, must be one too. An explicit null
// is refused and not treated as missing. The message names the section that was asked for.
TEST(JsonEditor, RefusesWhatItCannotUnderstand) {
  struct Case {
    std::string text, section, message;
  };
  const std::vector<Case> cases = {
      {"[]", "mcpServers", "mcpServers is not a list of servers"},
      {"\"x\"", "mcp", "mcp is not a list of servers"},
      {"3", "mcpServers", "mcpServers is not a list of servers"},
      {"null", "mcpServers", "mcpServers is not a list of servers"},
      {R"({"mcp": []})", "mcp", "mcp is not a list of servers"},
      {R"({"mcpServers": null})", "mcpServers", "mcpServers is not a list of servers"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal_of([&] { with_json_entry(c.text, ENTRY, c.section); }), c.message) << c.text;
  // Strict JSON: a trailing comma, a comment and half of a surrogate pair are all refused. The
  // comparison stops at the prefix.
  for (const std::string& text : {std::string("{\"a\": 1,}"), std::string("{// x\n}"), std::string("{\"a\": \"\\ud800\"}")})
    EXPECT_TRUE(refusal_of([&] { with_json_entry(text, ENTRY); }).starts_with("not JSON: ")) << text;
}

const std::string TABLE = "[mcp_servers.kestrin]\ncommand = \"/opt/ks/ks-core\"\nargs = [\"--mcp\", \"--install-dir\", \"/srv/ks\"]\n";

struct TomlCase {
  std::string text, expected;
};
// Shared by the line-by-line test and the Python test, so a case added here is checked by both.
// Unlike JSON, text outside the table is kept as written, CR LF included, while the new table uses
// LF. A table being replaced runs from its header to the next one, so blank lines and comments in
// between go with it. A new table goes at the end: trailing blanks are cut, then one empty line is
// put before it.
const std::vector<TomlCase> TOML_CASES = {
      {"", TABLE},
      {"model = \"o3\"", "model = \"o3\"\n\n" + TABLE},
      {"model = \"o3\"\r\n\r\n  \t\n", "model = \"o3\"\n\n" + TABLE},
      {"# mine\n[mcp_servers.kestrin]\ncommand = \"old\"\nargs = []\n\n# the next one\n[mcp_servers.other]\ncommand = \"x\"\n",
       "# mine\n" + TABLE + "[mcp_servers.other]\ncommand = \"x\"\n"},
      {"  [mcp_servers.kestrin]  \ncommand = \"old\"\n", TABLE},
      {"a = 1\r\n[mcp_servers.kestrin]\r\ncommand = \"old\"\r\nargs = []\r\n[b]\r\nc = 2\r\n",
       "a = 1\r\n" + TABLE + "[b]\r\nc = 2\r\n"},
      // A sub-table with its own header stays where it is, above or below.
      {"[mcp_servers.kestrin.env]\nA = \"1\"\n[mcp_servers.kestrin]\ncommand = \"old\"\n",
       "[mcp_servers.kestrin.env]\nA = \"1\"\n" + TABLE},
      {"[mcp_servers.kestrin]\ncommand = \"old\"\n[mcp_servers.kestrin.env]\nA = \"1\"\n",
       TABLE + "[mcp_servers.kestrin.env]\nA = \"1\"\n"},
      {"[mcp_servers]\n", "[mcp_servers]\n\n" + TABLE},
};

// Covers the characters that need care in a quoted string: the quote, the backslash, controls with
// a short escape, controls without one, and multi-byte UTF-8, which needs no escape.
const std::vector<std::string> ODD_WORDS = {"x\"y", "back\\slash", "\t\n\r\b\f", "\x1b\x7f", "\xc3\xa9\xf0\x9f\x98\x80"};

TEST(TomlEditor, EditsTheTableLineByLine) {
  for (const auto& c : TOML_CASES) EXPECT_EQ(with_toml_table(c.text, COMMAND, ARGS), c.expected) << c.text;
  // An entry that already says it, in whatever form: the text itself.
  for (const std::string& text :
       {TABLE, std::string("mcp_servers.kestrin.command = \"/opt/ks/ks-core\"\n"
                           "mcp_servers.kestrin.args = ['--mcp', '--install-dir', '/srv/ks']\n"),
        std::string("[mcp_servers]\nkestrin = { command = \"/opt/ks/ks-core\", args = [\"--mcp\", \"--install-dir\", "
                    "\"/srv/ks\"], env = { A = \"1\" } }  # kept\n")})
    EXPECT_EQ(with_toml_table(text, COMMAND, ARGS), text);
}

// There are two kinds of refusal. "Not a table of its own" means the entry has no plain,
// unambiguous header line: it is inline, dotted, quoted or spaced, or the header text also occurs
// inside a multi-line string. "Not one this can edit" covers members such as env or cwd, which
// rewriting the table would lose, and an mcp_servers that is not a table.
TEST(TomlEditor, RefusesWhatItCannotEditSafely) {
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {"[mcp_servers.kestrin] # mine\ncommand = \"old\"\n", "the entry is not a table of its own"},
      {"[ mcp_servers.kestrin ]\ncommand = \"old\"\n", "the entry is not a table of its own"},
      {"[mcp_servers.\"kestrin\"]\ncommand = \"old\"\n", "the entry is not a table of its own"},
      {"[mcp_servers]\nkestrin = { command = \"old\" }\n", "the entry is not a table of its own"},
      {"mcp_servers.kestrin.command = \"old\"\n", "the entry is not a table of its own"},
      {"[mcp_servers]\nkestrin = \"x\"\n", "the entry is not a table of its own"},
      {"[mcp_servers.kestrin]\ncommand = \"old\"\nenv = { A = \"1\" }\n", "the entry is not one this can edit"},
      {"[mcp_servers.kestrin]\ncommand = \"old\"\ncwd = \"/\"\n", "the entry is not one this can edit"},
      {"mcp_servers = \"x\"\n", "the entry is not one this can edit"},
      {"mcp_servers = [1]\n", "the entry is not one this can edit"},
      {"a = \"\"\"\n[mcp_servers.kestrin]\n\"\"\"\n[mcp_servers.kestrin]\ncommand = \"old\"\n",
       "the entry is not a table of its own"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of([&] { with_toml_table(c.text, COMMAND, ARGS); }), c.message) << c.text;
  // The last two inputs are valid TOML by themselves, so it is the edited text that fails to
  // parse. A line starting with [ inside an array looks like a header to a line editor, and a
  // table header may not extend an inline table. Reading the result again catches both before
  // anything is returned.
  for (const std::string& text :
       {std::string("a = ["), std::string("[mcp_servers.kestrin]\ncommand = \"old\"\nargs = [\n[\"x\"]]\n"),
        std::string("mcp_servers = { other = {} }\n")})
    EXPECT_TRUE(refusal_of([&] { with_toml_table(text, COMMAND, ARGS); }).starts_with("not TOML: ")) << text;
}

TEST(TomlEditor, WritesStringsWithTheirEscapesOnly) {
  // The literal is split after \x1b and \x7f because a C++ hex escape takes in all hex digits that
  // follow, here the e and the f. Tab has a short escape, other controls become four lower-case
  // hex digits, and the slash and UTF-8 stay as they are.
  EXPECT_EQ(toml_string("a\"b\\c\td\x1b" "e\x7f" "f/\xc3\xa9\xf0\x9f\x98\x80"),
            "\"a\\\"b\\\\c\\td\\u001be\\u007ff/\xc3\xa9\xf0\x9f\x98\x80\"");
  const std::string out = with_toml_table("", "c\"md", ODD_WORDS);
  EXPECT_EQ(with_toml_table(out, "c\"md", ODD_WORDS), out);  // reads back as the same entry
}

// Python's reader agrees: each new text holds what the old one did, and the entry.
TEST(TomlEditor, PythonsTomllibReadsEveryEditedText) {
  ks_test::TempFolder dir("ks-toml");
  Json pairs = Json::array();
  // Stores the text before and after each edit, so the script can compare the two without knowing
  // the editor's rules.
  for (const auto& c : TOML_CASES) pairs.push_back(Json::array({c.text, with_toml_table(c.text, COMMAND, ARGS)}));
  pairs.push_back(Json::array({"", with_toml_table("", "c\"md", ODD_WORDS)}));
  write(dir / "pairs.json", pairs.dump());
  // The script makes the same change on the parsed old data: it creates missing tables, then sets
  // command and args. The two documents must then be equal, so a lost or altered key anywhere
  // fails. tomllib is part of Python from 3.11 on.
  const std::string script = R"(
import json, sys, tomllib
for before, after in json.load(open(sys.argv[1])):
    old, new = tomllib.loads(before), tomllib.loads(after)
    entry = new["mcp_servers"]["kestrin"]
    old.setdefault("mcp_servers", {}).setdefault("kestrin", {}).update(command=entry["command"], args=entry["args"])
    assert old == new, (before, after)
    assert entry["command"] in ("/opt/ks/ks-core", 'c"md'), entry
print("ok")
)";
  write(dir / "check.py", script);
  // Standard error is merged into the pipe, so a Python traceback ends up in the failure message
  // below.
  FILE* pipe = ::popen(("python3 " + (dir / "check.py").string() + " " + (dir / "pairs.json").string() + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // pclose returns the wait status, which is 0 only if the script ran to its end and exited with
  // 0.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_EQ(output, "ok\n");
}

// Points all three base folders into a temporary home, so the tests do not touch the real settings
// of whoever runs them. googletest builds a new fixture object for each test, so no files carry
// over. The platform is passed as text, which lets the Windows and macOS paths be checked on
// Linux.
class AddServer : public ::testing::Test {
 protected:
  void SetUp() override { folders_ = {home_.path(), home_ / "AppData/Roaming", home_ / "AppData/Local"}; }
  Added add(std::string_view client, std::string_view platform = "linux") {
    return add_server(client, COMMAND, ARGS, folders_, platform);
  }
  ks_test::TempFolder home_{"ks-clients"};
  Folders folders_;
};

TEST_F(AddServer, WritesEachAppsFileOnceAndKeepsACopyOfWhatWasThere) {
  // Fixes the mode expected for a new file: 0666 without 022 gives 0644. The umask belongs to the
  // whole process, so it is put back at the end.
  const mode_t old_umask = ::umask(022);
  // A missing Claude folder means the application is not there, and none is created. Codex
  // differs: its folder is made on demand.
  EXPECT_THROW(add("claude-desktop"), AppNotFound);
  fs::create_directories(home_ / ".config/Claude");
  const auto first = add("claude-desktop");
  EXPECT_EQ(first.file, home_ / ".config/Claude/claude_desktop_config.json");
  EXPECT_TRUE(first.changed);
  EXPECT_FALSE(first.backup);
  EXPECT_EQ(read(first.file), ENTRY_TEXT);
  EXPECT_EQ(mode_of(first.file), 0644u);
  const auto again = add("claude-desktop");
  EXPECT_FALSE(again.changed);
  EXPECT_FALSE(again.backup);

  // Codex: folders made; a changed command backs up, the second one as "-2".
  const auto codex = add("codex");
  EXPECT_EQ(codex.file, home_ / ".codex/config.toml");
  EXPECT_EQ(read(codex.file), TABLE);
  // Starts with a UTF-8 byte order mark. The backup keeps it, since it is an exact copy; the
  // rewritten file does not have it.
  write(codex.file, "\xef\xbb\xbf# mine\n[mcp_servers.kestrin]\ncommand = \"old\"\n");
  ::chmod(codex.file.c_str(), 0600);
  // Takes the first backup name, so the next backup must move on to "-2" and leave this older one
  // untouched.
  write(home_ / ".codex/config.toml.before-kestrin", "older");
  const auto replaced = add("codex");
  EXPECT_EQ(replaced.backup, home_ / ".codex/config.toml.before-kestrin-2");
  EXPECT_EQ(read(*replaced.backup), "\xef\xbb\xbf# mine\n[mcp_servers.kestrin]\ncommand = \"old\"\n");
  EXPECT_EQ(read(home_ / ".codex/config.toml.before-kestrin"), "older");
  EXPECT_EQ(read(codex.file), "# mine\n" + TABLE);
  // A replaced file keeps the mode it had, and so does its backup. With a new file's 0644,
  // settings that were private would become readable by others.
  EXPECT_EQ(mode_of(codex.file), 0600u);
  EXPECT_EQ(mode_of(*replaced.backup), 0600u);

  // OpenCode: its own entry shape under "mcp"; an empty file counts as a file.
  write(home_ / ".config/opencode/opencode.json", "");
  const auto opencode = add("opencode");
  // Here the command and its arguments form a single array, unlike the separate command and args
  // of the other two.
  EXPECT_EQ(read(opencode.file), "{\n  \"mcp\": {\n    \"kestrin\": {\n      \"type\": \"local\",\n      \"command\": [\n"
                                 "        \"/opt/ks/ks-core\",\n        \"--mcp\",\n        \"--install-dir\",\n"
                                 "        \"/srv/ks\"\n      ],\n      \"enabled\": true\n    }\n  }\n}\n");
  EXPECT_EQ(read(*opencode.backup), "");
  write(home_ / ".config/opencode/opencode.jsonc", "{}");
  // With an opencode.jsonc beside the .json file the call is refused, although its text would pass
  // as JSON.
  EXPECT_THROW(add("opencode"), ConfigUnreadable);

  try {
    add("cursor");
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "no settings file is known for 'cursor'");
  }
  // Neither the successful writes nor the refused calls above may leave a .part file behind.
  for (const auto& entry : fs::recursive_directory_iterator(home_.path()))
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
  ::umask(old_umask);
}

TEST_F(AddServer, ReplacesTheFileBehindALinkAndLeavesUnreadableFilesAlone) {
  // A link: it stays a link, the file behind it changes, the backup sits beside that file.
  fs::create_directories(home_ / "dotfiles");
  write(home_ / "dotfiles/config.toml", "a = 1\n");
  fs::create_directories(home_ / ".codex");
  fs::create_symlink(home_ / "dotfiles/config.toml", home_ / ".codex/config.toml");
  const auto linked = add("codex");
  // Renaming a new file over the link's own path would have replaced the link with a regular file.
  EXPECT_TRUE(fs::is_symlink(home_ / ".codex/config.toml"));
  EXPECT_EQ(read(home_ / "dotfiles/config.toml"), "a = 1\n\n" + TABLE);
  EXPECT_EQ(linked.backup, home_ / "dotfiles/config.toml.before-kestrin");
  // A link to nothing: the file is made where it points, with no backup.
  fs::create_directories(home_ / ".config/Claude");
  fs::create_symlink(home_ / "dotfiles/claude.json", home_ / ".config/Claude/claude_desktop_config.json");
  EXPECT_FALSE(add("claude-desktop").backup);
  EXPECT_EQ(read(home_ / "dotfiles/claude.json"), ENTRY_TEXT);

  // Bytes that are not UTF-8, or text the editor refuses: nothing is written or copied.
  write(home_ / "dotfiles/config.toml", "a = \"\xff\"\n");
  try {
    add("codex");
    ADD_FAILURE();
  } catch (const ConfigUnreadable& error) {
    // The message gives the path under .codex, where the application looks, and not the file
    // behind the link.
    EXPECT_EQ(std::string(error.what()), (home_ / ".codex/config.toml").string() + " is not UTF-8");
    EXPECT_EQ(error.code(), "CONFIG_UNREADABLE");
  }
  write(home_ / "dotfiles/claude.json", "{\"mcpServers\": {\"x\": \"\\udc00\"}}");
  EXPECT_THROW(add("claude-desktop"), ConfigUnreadable);
  write(home_ / "dotfiles/claude.json", "{}");
  // The file is fine here; the command is not UTF-8 and cannot be written as JSON text. Hence
  // ConfigUnwritable and not ConfigUnreadable.
  EXPECT_THROW(add_server("claude-desktop", "/opt/\xff/ks-core", ARGS, folders_, "linux"), ConfigUnwritable);
  EXPECT_EQ(read(home_ / "dotfiles/claude.json"), "{}");
  EXPECT_FALSE(fs::exists(home_ / "dotfiles/claude.json.before-kestrin"));
  // The first call in this test already made config.toml.before-kestrin, so a backup from the
  // refused call would carry "-2".
  EXPECT_FALSE(fs::exists(home_ / "dotfiles/config.toml.before-kestrin-2"));
}

TEST_F(AddServer, FindsEachPlatformsClaudeFolder) {
  EXPECT_THROW(add("claude-desktop", "windows"), AppNotFound);
  fs::create_directories(home_ / "AppData/Roaming/Claude");
  EXPECT_EQ(add("claude-desktop", "windows").file, home_ / "AppData/Roaming/Claude/claude_desktop_config.json");
  // Once a package folder exists it is preferred to the plain Roaming one, which is still there.
  fs::create_directories(home_ / "AppData/Local/Packages/Claude_b1/LocalCache/Roaming/Claude");
  fs::create_directories(home_ / "AppData/Local/Packages/claude_A2/LocalCache/Roaming/Claude");
  // Of the two packages, claude_A2 is chosen. Ignoring case, a2 sorts before b1; in plain byte
  // order the capital C would put Claude_b1 first.
  EXPECT_EQ(add("claude-desktop", "windows").file,
            home_ / "AppData/Local/Packages/claude_A2/LocalCache/Roaming/Claude/claude_desktop_config.json");
  try {
    add("claude-desktop", "macos");
    ADD_FAILURE();
  } catch (const AppNotFound& error) {
    EXPECT_EQ(std::string(error.what()), "no " + (home_ / "Library/Application Support/Claude").string());
    EXPECT_EQ(error.code(), "APP_NOT_FOUND");
  }
}

TEST_F(AddServer, TwoWritesOfOneFileAtOnceLeaveOneBackupEach) {
  write(home_ / ".codex/config.toml", "a = 1\n");
  std::vector<std::thread> writers;
  // Sized before the threads start, so each one writes to its own element and the vector never
  // moves.
  std::vector<Added> results(4);
  // Each thread adds a different digit to the command, so no call finds its entry already in place
  // and all four must write. The index is captured by value because the loop goes on changing it.
  for (std::size_t i = 0; i < results.size(); ++i)
    writers.emplace_back([&, i] { results[i] = add_server("codex", COMMAND + std::to_string(i), ARGS, folders_, "linux"); });
  for (auto& writer : writers) writer.join();
  std::set<fs::path> backups;
  // Four distinct names mean that no call reused, and so overwrote, another call's backup.
  for (const auto& result : results) backups.insert(*result.backup);
  EXPECT_EQ(backups.size(), 4u);
}

TEST_F(AddServer, AFolderItCannotWriteLeavesTheFileAsItWas) {
  // Root is not held back by permission bits, so the refusal can only be seen as another user, and
  // only root may switch to one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Root owns the file and the folders. The modes set next let the other user enter and read but
  // not write.
  write(home_ / ".codex/config.toml", "a = 1\n");
  ::chmod(home_.path().c_str(), 0755);
  ::chmod((home_ / ".codex").c_str(), 0755);
  ::chmod((home_ / ".codex/config.toml").c_str(), 0644);
  // The switch of user cannot be undone, so it happens in a child process. The child leaves
  // through _exit, which skips the parent's destructors and googletest's own reporting. Its exit
  // code tells what happened: 3 no switch, 4 wrong message or code, 5 another exception, 6 no
  // exception, 0 as expected.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid the process no longer has the right to change it.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    try {
      add_server("codex", COMMAND, ARGS, folders_, "linux");
    } catch (const ConfigUnwritable& error) {
      const std::string expected = "cannot write " + (home_ / ".codex/config.toml").string() + ": Permission denied";
      ::_exit(error.what() == expected && error.code() == "CONFIG_UNWRITABLE" ? 0 : 4);
    } catch (...) {
      ::_exit(5);
    }
    ::_exit(6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(home_ / ".codex/config.toml"), "a = 1\n");
  // A single entry is left, the settings file itself, so the failed call left neither a backup nor
  // a partial file.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ / ".codex"), fs::directory_iterator()), 1);
}

TEST(Folders, ComeFromTheEnvironment) {
  // A null value removes the variable, while an empty string sets it to empty; the test uses both.
  const auto set = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  set("KS_CLIENT_HOME", "/tmp/demo");
  set("APPDATA", "/elsewhere");
  // KS_CLIENT_HOME overrides everything: the set APPDATA is ignored and both application folders
  // are derived from the given home.
  EXPECT_EQ(Folders::here(), (Folders{"/tmp/demo", "/tmp/demo/AppData/Roaming", "/tmp/demo/AppData/Local"}));
  set("KS_CLIENT_HOME", "");
  set("APPDATA", "");
  set("LOCALAPPDATA", "/local");
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // Empty variables count as unset, so the home comes from HOME and Roaming is derived from it.
  // LOCALAPPDATA has a value and is taken as it stands.
  EXPECT_EQ(Folders::here(), (Folders{home, fs::path(home) / "AppData/Roaming", "/local"}));
  set("KS_CLIENT_HOME", nullptr);
  set("APPDATA", nullptr);
  set("LOCALAPPDATA", nullptr);
}

}  // namespace
