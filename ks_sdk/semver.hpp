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

// Numeric core parts a version is padded to.
inline constexpr int CORE_PARTS = 3;

// True when `candidate` takes precedence over `current` by the rules of
// Semantic Versioning 2.0.0. Built for honest mistakes: no text fails, an
// unreadable core part counts as 0, numbers have no upper bound.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace ks_sdk
