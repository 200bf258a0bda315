// The packaging rules against Debian's python3-packaging over a generated
// corpus of versions and requirements.

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <set>

#include "ks_core/packaging/requirements.hpp"
#include "ks_core/packaging/wheel.hpp"
#include "ks_core/packaging/version.hpp"
#include "ks_sdk/json.hpp"

namespace {

using ks_core::packaging::Version;
using ks_sdk::Json;

std::vector<Json> oracle() {
  const std::string command = std::string("/usr/bin/python3 -I ") + KS_FIXTURES_DIR + "/packaging/oracle.py";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string all;
  char buffer[65536];
  std::size_t got = 0;
  while (pipe != nullptr && (got = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) all.append(buffer, got);
  if (pipe != nullptr) ::pclose(pipe);
  std::vector<Json> out;
  std::size_t start = 0;
  for (std::size_t end = all.find('\n'); end != std::string::npos; end = all.find('\n', start)) {
    out.push_back(ks_sdk::read_json(std::string_view(all).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

const std::vector<Json>& corpus() {
  static const std::vector<Json> lines = oracle();
  return lines;
}

TEST(Packaging, VersionsAgreeWithTheReference) {
  std::size_t checked = 0;
  for (const Json& line : corpus()) {
    if (line.contains("version")) {
      const std::string text = line["version"];
      const auto version = Version::parse(text);
      ASSERT_EQ(version.has_value(), line["ok"].get<bool>()) << "'" << text << "'";
      if (version) {
        EXPECT_EQ(version->str(), line["str"].get<std::string>()) << text;
        EXPECT_EQ(version->is_prerelease(), line["pre"].get<bool>()) << text;
      }
      ++checked;
    } else if (line.contains("compare")) {
      const auto a = Version::parse(line["compare"][0].get<std::string>());
      const auto b = Version::parse(line["compare"][1].get<std::string>());
      const int order = *a < *b ? -1 : *a > *b ? 1 : 0;
      EXPECT_EQ(order, line["order"].get<int>()) << line["compare"].dump();
    }
  }
  EXPECT_GT(checked, 1000u);
}

TEST(Packaging, RequirementsAndMarkersAgreeWithTheReference) {
  std::size_t checked = 0;
  for (const Json& line : corpus()) {
    if (!line.contains("requirement")) continue;
    const std::string text = line["requirement"];
    ++checked;
    ks_core::packaging::Requirement requirement;
    try {
      requirement = ks_core::packaging::parse_requirement(text);
    } catch (const ks_core::packaging::InvalidRequirement& error) {
      EXPECT_FALSE(line["ok"].get<bool>()) << text << ": " << error.what();
      continue;
    }
    ASSERT_TRUE(line["ok"].get<bool>()) << text;
    EXPECT_EQ(requirement.name, line["name"].get<std::string>()) << text;
    std::set<std::string> extras(requirement.extras.begin(), requirement.extras.end());
    EXPECT_EQ(Json(std::vector<std::string>(extras.begin(), extras.end())), line["extras"]) << text;
    std::vector<std::vector<std::string>> clauses;
    for (const auto& clause : requirement.clauses) clauses.push_back({clause.op, clause.version});
    std::sort(clauses.begin(), clauses.end());
    EXPECT_EQ(Json(clauses), line["clauses"]) << text;
    EXPECT_EQ(requirement.url ? Json(*requirement.url) : Json(nullptr), line["url"]) << text;
    Json marker = nullptr;
    if (requirement.marker) {
      try {
        marker = requirement.marker->evaluate(ks_core::packaging::runtime_environment());
      } catch (const ks_core::packaging::UndefinedComparison&) {
        marker = "error";
      }
    }
    EXPECT_EQ(marker, line["marker"]) << text;
  }
  EXPECT_GT(checked, 1000u);
}

}  // namespace

namespace {

std::string tag_text(const ks_core::packaging::Tag& tag) {
  return tag.interpreter + "-" + tag.abi + "-" + tag.platform;
}

}  // namespace

TEST(Packaging, SpecifierSetsAgreeWithTheReferenceWithPreReleasesAdmitted) {
  std::size_t checked = 0;
  for (const Json& line : corpus()) {
    if (!line.contains("specifier")) continue;
    const std::string text = line["specifier"];
    ++checked;
    ks_core::packaging::SpecifierSet set;
    try {
      set = ks_core::packaging::parse_specifier_set(text);
    } catch (const ks_core::packaging::InvalidSpecifier& error) {
      EXPECT_FALSE(line["ok"].get<bool>()) << "'" << text << "': " << error.what();
      continue;
    }
    ASSERT_TRUE(line["ok"].get<bool>()) << "'" << text << "'";
    for (const auto& [version, contained] : line["contains"].items())
      EXPECT_EQ(set.contains(*Version::parse(version)), contained.get<bool>()) << "'" << text << "' " << version;
  }
  EXPECT_GT(checked, 40u);
}

TEST(Packaging, WheelNamesAndTheirTagSetsAgreeWithTheReference) {
  std::size_t checked = 0;
  for (const Json& line : corpus()) {
    if (!line.contains("wheel")) continue;
    const std::string text = line["wheel"];
    ++checked;
    const auto wheel = ks_core::packaging::parse_wheel_filename(text);
    ASSERT_EQ(wheel.has_value(), line["ok"].get<bool>()) << text;
    if (!wheel) continue;
    EXPECT_EQ(wheel->name, line["name"].get<std::string>()) << text;
    EXPECT_EQ(wheel->version.str(), line["wheel_version"].get<std::string>()) << text;
    EXPECT_EQ(wheel->build.has_value(), line["build"].get<bool>()) << text;
    std::vector<std::string> tags;
    for (const auto& tag : wheel->tags) tags.push_back(tag_text(tag));
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(Json(tags), line["tags"]) << text;
  }
  EXPECT_GT(checked, 20u);
}
