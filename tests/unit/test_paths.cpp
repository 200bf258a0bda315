#include "ks_core/paths.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace ks_core::paths;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ks-paths-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    root_ = fs::canonical(root_);
    home_ = root_ / "home";
  }
  void TearDown() override { fs::remove_all(root_); }
  Environment env(Environment extra = {}) const {
    extra.emplace("HOME", home_.string());
    return extra;
  }
  void user_dirs(const std::string& text) const {
    fs::create_directories(home_ / ".config");
    std::ofstream(home_ / ".config" / "user-dirs.dirs", std::ios::binary) << text;
  }
  fs::path root_, home_;
};

TEST_F(PathsTest, ResolveDefaultsAndOverrides) {
  const auto only = CorePaths::resolve(root_ / "inst", {.environ = env()});
  EXPECT_EQ(only.projects_dir(), root_ / "inst" / "projects");
  EXPECT_EQ(only.plugins_dir(), root_ / "inst" / "plugins");
  EXPECT_EQ(only.downloads_dir(), home_ / "Downloads" / "Kestrin");
  EXPECT_FALSE(only.portable_root());
  EXPECT_FALSE(only.downloads_overridden());
  EXPECT_FALSE(fs::exists(root_ / "inst"));

  const auto both = CorePaths::resolve(
      root_ / "inst", {.projects_dir = root_ / "arg", .environ = env({{"KS_PROJECTS_DIR", (root_ / "env").string()},
                                                                    {"KS_PLUGINS_DIR", ""},
                                                                    {"KS_DOWNLOADS_DIR", (root_ / "dl").string()},
                                                                    {"KS_PORTABLE_ROOT", (root_ / "carry").string()}})});
  EXPECT_EQ(both.projects_dir(), root_ / "arg");
  EXPECT_EQ(both.plugins_dir(), root_ / "inst" / "plugins");
  EXPECT_EQ(both.downloads_dir(), root_ / "dl");
  EXPECT_TRUE(both.downloads_overridden());
  EXPECT_EQ(downloads_root(both, nullptr).read_only, ReadOnlyReason::environment);

  const auto portable = CorePaths::resolve(root_ / "inst", {.portable_root = root_ / "carry", .environ = env()});
  EXPECT_EQ(portable.downloads_dir(), root_ / "carry" / "downloads");
  EXPECT_EQ(downloads_root(portable, "/elsewhere"),
            (DownloadsRoot{root_ / "carry" / "downloads", ReadOnlyReason::portable}));

  const auto tilde = CorePaths::resolve("~/core-home", {.environ = env()});
  EXPECT_EQ(tilde.install_dir(), home_ / "core-home");
}

TEST_F(PathsTest, DerivedFoldersAndIdChecks) {
  const CorePaths paths(root_ / "inst", root_ / "p", root_ / "d", root_ / "x" / "resources" / "plugins");
  EXPECT_EQ(paths.catalog_snapshot(), root_ / "x" / "resources" / "catalog-snapshot");
  EXPECT_EQ(paths.plugin_data_dir(), root_ / "inst" / "plugin-data");
  EXPECT_EQ(paths.home_dir("my-plugin"), root_ / "inst" / "plugin-data" / "my-plugin");
  EXPECT_TRUE(fs::is_directory(root_ / "inst" / "plugin-data" / "my-plugin"));
  EXPECT_EQ(paths.home_dir("my-plugin"), root_ / "inst" / "plugin-data" / "my-plugin");
  EXPECT_EQ(paths.catalog_dir("a-1"), root_ / "inst" / "catalog" / "a-1");
  EXPECT_FALSE(fs::exists(root_ / "inst" / "catalog"));
  EXPECT_EQ(paths.project_dir("0123456789abcdef"), root_ / "p" / "0123456789abcdef");
  for (const char* bad : {"", "..", "../x", "a/b", "A", "a--b", "-a", "a.b", "a\n"}) {
    EXPECT_THROW(paths.home_dir(bad), InvalidId) << bad;
    EXPECT_THROW(paths.catalog_dir(bad), InvalidId) << bad;
  }
  for (const char* bad : {"", "0123456789ABCDEF", "0123456789abcde", "../0123456789abc"})
    EXPECT_THROW(paths.project_dir(bad), InvalidId) << bad;
}

TEST_F(PathsTest, UserDirsFile) {
  const struct {
    std::string text;
    fs::path expected;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Unduh\"\n", "Unduh"},
      {"  XDG_DOWNLOAD_DIR  =  '/data/dl'  \n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"\"\nXDG_DOWNLOAD_DIR=/data/dl\n", "Downloads"},
      {"# XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"rel/dir\"\n", "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/data/\xe9t\xe9\"\n", "Downloads"},
  };
  for (const auto& c : cases) {
    user_dirs(c.text);
    const fs::path expected = c.expected.is_absolute() ? c.expected : home_ / c.expected;
    EXPECT_EQ(system_downloads(env()), expected) << c.text;
  }
  fs::remove(home_ / ".config" / "user-dirs.dirs");
  EXPECT_EQ(system_downloads(env({{"XDG_CONFIG_HOME", ""}})), home_ / "Downloads");
}

TEST_F(PathsTest, PickedFolderByWrittenForm) {
  const CorePaths paths(root_, root_ / "p", root_ / "default", root_ / "pl");
  const ks_sdk::Json no_pick[] = {nullptr, "", "   ", 3, "relative/dir"};
  for (const auto& value : no_pick)
    EXPECT_EQ(downloads_root(paths, value), (DownloadsRoot{root_ / "default", std::nullopt})) << value;
  EXPECT_EQ(downloads_root(paths, "/data/a/./b/../c/").in_force, fs::path("/data/a/c"));
  EXPECT_EQ(downloads_root(paths, "/offline/share/never/touched").in_force, fs::path("/offline/share/never/touched"));
}

TEST_F(PathsTest, StoredFormOfPaths) {
  const fs::path carry = root_ / "Carry";
  fs::create_directories(carry / "downloads");
  fs::create_directories(root_ / "Data");
  fs::create_symlink(root_ / "Data", carry / "link");
  fs::create_symlink(carry / "downloads", root_ / "into");

  EXPECT_EQ(store_path(carry / "downloads" / "Cats", carry), "downloads/Cats");
  EXPECT_EQ(store_path(carry, carry), ".");
  EXPECT_EQ(store_path(root_ / "Carry2" / "x", carry), (root_ / "Carry2" / "x").string());
  EXPECT_EQ(store_path(carry / "link" / "x", carry), (root_ / "Data" / "x").string());
  EXPECT_EQ(store_path(root_ / "into" / "x", carry), "downloads/x");
  EXPECT_EQ(store_path(carry / "x", std::nullopt), (carry / "x").string());

  EXPECT_EQ(load_path("downloads/Cats", root_ / "Other"), root_ / "Other" / "downloads" / "Cats");
  EXPECT_EQ(load_path(".", carry), carry);
  EXPECT_EQ(load_path("", carry), carry);
  EXPECT_EQ(load_path("/u/x/../y", carry), fs::path("/u/x/../y"));
  EXPECT_EQ(load_path("../elsewhere", carry), root_ / "elsewhere");
  EXPECT_EQ(load_path(store_path(carry / "downloads" / "Cats", carry), carry), carry / "downloads" / "Cats");
}

TEST(SameFolder, WrittenFormOnly) {
  EXPECT_TRUE(same_folder("/a/b/", "/a/b"));
  EXPECT_TRUE(same_folder("/a/./b", "/a/b"));
  EXPECT_TRUE(same_folder("/a/x/../b", "/a/b"));
  EXPECT_TRUE(same_folder("//srv//share/", "//srv/share"));
  EXPECT_FALSE(same_folder("//srv/share", "/srv/share"));
  EXPECT_FALSE(same_folder("/A/b", "/a/b"));
  EXPECT_FALSE(same_folder("b", "/a/b"));
}

}  // namespace
