/*
 * Pins how versions are spelled for people, how they are ordered, and the exact JSON that carries
 * them. The spelling is strict and throws on text that is not SemVer, while the ordering accepts
 * nearly anything and must still give an answer. Tables drive both, with the inputs streamed into
 * each failure message.
 */
#include "ks_core/about.hpp"
#include "ks_core/package.hpp"
#include "ks_sdk/manners.hpp"
#include "ks_sdk/version.hpp"
#include "ks_sdk/semver.hpp"

#include <gtest/gtest.h>

namespace {

using ks_core::about::display_version;

// A zero patch is dropped and any other kept; build metadata goes; dots in the pre-release become
// spaces, while a hyphen inside an identifier stays, as in "x-ray".
TEST(About, DisplayVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"6.0.0-beta.1", "6.0 beta 1"}, {"6.1.0", "6.1"},         {"6.1.2", "6.1.2"},
      {"6.0.10", "6.0.10"},           {"0.0.0", "0.0"},         {"7.0.0-rc.2+exp.5", "7.0 rc 2"},
      {"1.2.0+build.7", "1.2"},       {"2.0.0-x-ray.0.a", "2.0 x-ray 0 a"},
  };
  for (const auto& [version, spoken] : cases) EXPECT_EQ(display_version(version), spoken) << version;
  // Without an argument the product's own version is spelled, so this line has to change along
  // with it, as does the payload test below.
  EXPECT_EQ(display_version(), "6.1");
}

TEST(About, DisplayVersionRefusesWhatIsNotSemVer) {
  for (const char* bad : {"6.1", "6.1.0.1", "06.1.0", "6.1.0 ", "", "1.0.0-01", "1.0.0-", "1.0.0+"}) {
    // Written out rather than as EXPECT_THROW because the message is checked too. An exception of
    // another type escapes and fails the test.
    try {
      display_version(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), "not a version this can spell: '" + std::string(bad) + "'");
    }
  }
}

}  // namespace

namespace {

// False in both columns means the two count as equal. Parts that are not numbers read as 0, so
// "6.0.1rc1" equals "6.0.0"; "nightly-2" reads as 0.0.0 with a pre-release and so comes before
// "0.0.0". The last row needs numbers wider than 64 bits.
TEST(SemVerOrder, IsNewer) {
  const struct {
    const char* candidate;
    const char* current;
    bool newer;
    bool reverse;  // the answer with the two swapped
  } cases[] = {
      {"6.0.0", "6.0.0-rc.1", true, false},
      {"6.0.0-rc.1", "6.0.0-beta.2", true, false},
      {"6.0.0-beta.10", "6.0.0-beta.9", true, false},
      {"1.0.0-alpha.1", "1.0.0-alpha", true, false},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true, false},
      {"1.0.0-rc", "1.0.0-RC", true, false},
      {"1.0.0-beta", "1.0.0-RC.1", true, false},
      {"1.2.3-rc.01", "1.2.3-rc.1", false, false},
      {"1.2.3-", "1.2.3", false, false},
      {"1.2.3+build.7", "1.2.3", false, false},
      {"1.0.0-rc.1+b", "1.0.0-rc.1", false, false},
      {"1.2.3+a-b", "1.2.3-rc", true, false},
      {"vv1.2.3", "1.2.3", false, false},
      {" V1.2.3 ", "1.2.3", false, false},
      {"1.2", "1.2.0", false, false},
      {"1", "1.0.0", false, false},
      {"", "0.0.0", false, false},
      {"v", "0.0.0", false, false},
      {"abc", "0.0.0", false, false},
      {"0.0.1", "abc", true, false},
      {"abc", "0.0.0-rc", true, false},
      {"nightly-2", "0.0.0", false, true},
      {"1.2.3.4", "1.2.3", true, false},
      {"1.2.3.0", "1.2.3", true, false},
      {"1.2.3.4-rc.1", "1.2.3", true, false},
      {"1..3", "1.0.3", false, false},
      {"1.2a.3", "1.0.3", false, false},
      {"6.0.0rc1", "6.0.0", false, false},
      {"6.0.1rc1", "6.0.0", false, false},
      {"1_0.0.0", "9.0.0", true, false},
      {"1.0.0-x-y", "1.0.0-x", true, false},
      {"1.0.0-rc..1", "1.0.0-rc.5", true, false},
      {"1.0.0-rc.a", "1.0.0-rc..1", true, false},
      {"99999999999999999999999.0.0", "9999999999999999999999.0.0", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ks_sdk::is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
    EXPECT_EQ(ks_sdk::is_newer(c.current, c.candidate), c.reverse) << c.current << " vs " << c.candidate;
  }
}

}  // namespace

namespace {

TEST(About, PayloadKeysInOrder) {
  // In order: installed at, files, bytes, projects. The distinct numbers would show a mix-up,
  // since the JSON puts projects before the downloads.
  const ks_core::lifetime::Totals totals{"2026-01-02T03:04:05+00:00", 12, 345, 3};
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(ks_sdk::write_json(ks_core::about::about(totals)),
            R"({"product":"Kestrin","version":"6.1.0","version_display":"6.1","release_date":"2026-11-02",)"
            R"("company":"Veradin Software","website":"https://kestrin.veradin.software",)"
            R"("installed_at":"2026-01-02T03:04:05+00:00","projects":3,"downloaded":{"files":12,"bytes":345}})");
}

}  // namespace

TEST(CorePackage, ItsNamesAreTheSdksOwnConstants) {
  // The very objects, not equal copies: the core cannot drift from the SDK.
  EXPECT_EQ(&ks_core::__version__, &ks_sdk::VERSION);
  EXPECT_EQ(&ks_core::USER_AGENT, &ks_sdk::manners::USER_AGENT);
}
