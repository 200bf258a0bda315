// The folder picker's routes through the route table's wrapper, over a real
// folder tree: starting places, sub-folders in folded order with links to
// folders and dot folders, making one folder, and the refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ks_core/api/routes/projects/folder_routes.hpp"
#include "routes_core.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ks_core::api;
using ks_sdk::Json;

// Percent-encodes a path byte by byte, leaving slashes as they are: "É" is the bytes C3 89 and
// becomes "%C3%89". The loop variable is unsigned because isalnum is undefined for negative
// values, which a plain char can hold for such bytes.
std::string query(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
    else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Builds the same tree anew for each test, since gtest constructs a fixture object per test; a
// folder made or locked by one test is not seen by the next.
class FolderRoutes : public ::testing::Test {
 protected:
  FolderRoutes() : top(rc.fx.root() / "tree") {
    for (const char* name : {"Zeta", "alpha", "Beta", ".dot", "Éclair", "ß"}) fs::create_directories(top / name);
    ks_test::write_text(top / "file.txt", "x");
    fs::create_directory_symlink(top / "alpha", top / "link");
    fs::create_directory_symlink(top / "nowhere", top / "dangling");
    // Names that are not UTF-8: left out of a listing, refused as a listed path.
    fs::create_directories(top / "\xff");
    fs::create_directories(top / "latin-\xe9");
    rc.build(add_folder_routes);
  }

  // Has to stay declared before top: members are initialised in declaration order, and top is
  // computed from rc's root.
  ks_test::RoutesCore rc;
  fs::path top;
};

TEST_F(FolderRoutes, StartingPlacesAndAListingInFoldedOrder) {
  EXPECT_EQ(rc.ask("GET", "/browse").body,
            Json::parse(R"({"path": null, "parent": null, "entries": [{"name": "/", "path": "/"}], "root": true})"));
  // The path goes down into Beta and back up, so the answer must name the tree's top itself, with
  // no ".." left in it.
  const auto answer = rc.ask("GET", "/browse?path=" + query((top / "Beta" / "..").string()));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["path"], top.string());
  EXPECT_EQ(answer.body["parent"], top.parent_path().string());
  EXPECT_EQ(answer.body["root"], false);
  std::vector<std::string> names;
  for (const auto& entry : answer.body["entries"]) {
    names.push_back(entry["name"]);
    // An entry's path is the listed folder plus the entry's name, so "link" is given under its own
    // name and not as alpha.
    EXPECT_EQ(entry["path"], (top / entry["name"].get<std::string>()).string());
  }
  // Folding ignores case, so alpha comes before Beta; "ß" folds to "ss" and falls between link and
  // Zeta, while the folded "é" lies beyond z and comes last. The plain file, the dangling link and
  // the two names that are not UTF-8 are absent.
  EXPECT_EQ(names, (std::vector<std::string>{".dot", "alpha", "Beta", "link", "ß", "Zeta", "Éclair"}));
  EXPECT_EQ(rc.ask("GET", "/browse?path=/").body["parent"], nullptr);
}

TEST_F(FolderRoutes, MakingOneFolder) {
  // The "/./" vanishes from the answered path. The name loses its outer spaces but keeps the inner
  // one.
  const auto made = rc.ask("POST", "/browse/create",
                           Json{{"path", top.string() + "/./alpha"}, {"name", "  new one "}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, (Json{{"path", (top / "alpha" / "new one").string()}}));
  EXPECT_TRUE(fs::is_directory(top / "alpha" / "new one"));

  // No path, or an empty one, is the core's working directory.
  const fs::path was = fs::current_path();
  // The working directory belongs to the whole process, so it is put back after the loop. The loop
  // uses EXPECT, since a failing ASSERT would return before that.
  fs::current_path(top / "Beta");
  for (const std::string body : {R"({"name": "here"})", R"({"path": "", "name": "there"})"}) {
    const auto answer = rc.ask("POST", "/browse/create", body);
    const std::string name = Json::parse(body)["name"];
    EXPECT_EQ(answer.status, 200) << body << answer.body;
    EXPECT_EQ(answer.body, (Json{{"path", (top / "Beta" / name).string()}})) << body;
    EXPECT_TRUE(fs::is_directory(top / "Beta" / name)) << body;
  }
  fs::current_path(was);
}

TEST_F(FolderRoutes, RefusalsHappenBeforeAnySystemCallCanBeMisled) {
  const std::string t = top.string();
  struct Case {
    std::string method, target, body, detail;
  };
  // The "%00" and "%FF" are appended after query(), which would have encoded their percent signs.
  // Cut at the NUL, the first would name the tree's top, which exists; the second names a folder
  // the fixture did make, so neither is refused for want of a folder. The bad byte comes back as
  // U+FFFD. The name "." passes the name check and fails only when the folder is made.
  const std::vector<Case> cases = {
      {"GET", "/browse?path=" + query(t + "/file.txt"), "", "not a directory: " + t + "/file.txt"},
      {"GET", "/browse?path=" + query(t + "/missing"), "", "cannot open " + t + "/missing"},
      {"GET", "/browse?path=" + query(t + "/dangling"), "", "cannot open " + t + "/dangling"},
      {"GET", "/browse?path=" + query(t) + "%00/Zeta", "", "cannot open " + t + std::string(1, '\0') + "/Zeta"},
      {"GET", "/browse?path=" + query(t) + "/%FF", "", "cannot open " + t + "/\uFFFD"},
      {"POST", "/browse/create", Json{{"path", t}, {"name", ""}}.dump(), "not a folder name: ''"},
      {"POST", "/browse/create", Json{{"path", t}, {"name", "  "}}.dump(), "not a folder name: '  '"},
      {"POST", "/browse/create", Json{{"path", t}, {"name", "a/b"}}.dump(), "not a folder name: 'a/b'"},
      {"POST", "/browse/create", Json{{"path", t}, {"name", "a\\b"}}.dump(), "not a folder name: 'a\\\\b'"},
      {"POST", "/browse/create", Json{{"path", t}, {"name", std::string("a\0b", 3)}}.dump(),
       "not a folder name: 'a\\x00b'"},
      {"POST", "/browse/create", Json{{"path", "/nope/x"}, {"name", "n"}}.dump(), "cannot open /nope/x"},
      {"POST", "/browse/create", Json{{"path", t}, {"name", "."}}.dump(), "cannot create " + t + "/.: File exists"},
      {"POST", "/browse/create", Json{{"path", t}, {"name", "Zeta"}}.dump(),
       "cannot create " + t + "/Zeta: File exists"},
  };
  for (const auto& c : cases) {
    const auto answer = rc.ask(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, 400) << c.target << " " << c.body;
    EXPECT_EQ(answer.body, (Json{{"detail", c.detail}})) << c.target << " " << c.body;
  }
  // A folder "a" would appear if "a\0b" were cut at its NUL, or if "a/b" had its parent made.
  EXPECT_FALSE(fs::exists(top / "a"));
}

TEST_F(FolderRoutes, AFolderThatMayNotBeReadOrWritten) {
  // Permission bits do not hold root back, so the refusals below would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "a root user is never refused";
  fs::permissions(top / "Zeta", fs::perms::none);
  // Zeta exists but cannot be listed, and the message says "cannot read", unlike the "cannot open"
  // given for a missing path.
  const auto listed = rc.ask("GET", "/browse?path=" + query((top / "Zeta").string()));
  EXPECT_EQ(listed.body, (Json{{"detail", "cannot read " + (top / "Zeta").string()}}));
  const auto made = rc.ask("POST", "/browse/create", Json{{"path", (top / "Zeta").string()}, {"name", "n"}}.dump());
  EXPECT_EQ(made.body, (Json{{"detail", "cannot create " + (top / "Zeta" / "n").string() + ": Permission denied"}}));
  // Rights are given back so that whatever clears the tree can open Zeta again.
  fs::permissions(top / "Zeta", fs::perms::owner_all);
}

}  // namespace
