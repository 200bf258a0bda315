// The trusted catalogue keys of a build without its tests: the keys module
// compiled as such a build compiles it, made with two fixture keys. They are
// the files' bytes in the order named, and KS_CATALOG_KEYS, read only by a
// build with its tests, changes nothing.
#include "ks_core/catalog/keys.hpp"

#include <stdlib.h>

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>

namespace {

using ks_core::catalog::KeyText;

std::vector<std::string> fixture_paths() {
  std::vector<std::string> out;
  std::istringstream joined(KS_FIXTURE_KEYS);
  for (std::string path; std::getline(joined, path, ':');) out.push_back(path);
  return out;
}

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BuiltKeys, AreThePemFilesTheBuildNamedInTheirOrder) {
  const auto paths = fixture_paths();
  ASSERT_EQ(paths.size(), 2u);
  ASSERT_EQ(ks_core::catalog::CATALOG_KEYS.size(), 2u);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(ks_core::catalog::CATALOG_KEYS[i].source, paths[i]);
    EXPECT_EQ(ks_core::catalog::CATALOG_KEYS[i].pem, bytes_of(paths[i]));
    EXPECT_EQ(ks_core::catalog::CATALOG_KEYS[i].pem.size(), 451u);
  }
}

TEST(BuiltKeys, AreAllABuildWithoutItsTestsTrustsWhateverTheEnvironmentSays) {
  const auto paths = fixture_paths();
  const auto trusted = [] {
    std::vector<std::string> out;
    for (const KeyText& key : ks_core::catalog::trusted_keys()) out.push_back(key.source);
    return out;
  };
  ::unsetenv("KS_CATALOG_KEYS");
  EXPECT_EQ(trusted(), paths);
  // A key file of someone else's, and one that is not there: neither is
  // read, and neither fails the start.
  ::setenv("KS_CATALOG_KEYS", (paths[1] + ":/nowhere/key.pem").c_str(), 1);
  EXPECT_EQ(trusted(), paths);
  ::unsetenv("KS_CATALOG_KEYS");
}

}  // namespace
