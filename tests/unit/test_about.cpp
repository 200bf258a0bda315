#include "ks_core/about.hpp"
#include "ks_sdk/semver.hpp"

#include <gtest/gtest.h>

namespace {

using ks_core::about::display_version;

TEST(About, DisplayVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"6.0.0-beta.1", "6.0 beta 1"}, {"6.1.0", "6.1"},         {"6.1.2", "6.1.2"},
      {"6.0.10", "6.0.10"},           {"0.0.0", "0.0"},         {"7.0.0-rc.2+exp.5", "7.0 rc 2"},
      {"1.2.0+build.7", "1.2"},       {"2.0.0-x-ray.0.a", "2.0 x-ray 0 a"},
  };
  for (const auto& [version, spoken] : cases) EXPECT_EQ(display_version(version), spoken) << version;
  EXPECT_EQ(display_version(), "6.1");
}

TEST(About, DisplayVersionRefusesWhatIsNotSemVer) {
  for (const char* bad : {"6.1", "6.1.0.1", "06.1.0", "6.1.0 ", "", "1.0.0-01", "1.0.0-", "1.0.0+"}) {
    try {
      display_version(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), "not a version this can spell: '" + std::string(bad) + "'");
    }
  }
}

}  // namespace
