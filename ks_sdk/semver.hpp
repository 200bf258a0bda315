#pragma once
// Semantic Versioning 2.0.0: the grammar with its named parts.

#include <optional>
#include <string>
#include <string_view>

namespace ks_sdk {

struct SemVer {
  std::string major;
  std::string minor;
  std::string patch;
  std::optional<std::string> prerelease;
  std::optional<std::string> build;
};

// The whole text must be one version (nothing before or after, no blanks);
// numeric parts carry no leading zeros. ASCII only.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace ks_sdk
