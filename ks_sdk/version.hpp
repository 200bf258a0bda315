#pragma once
// The one version string of the SDK and the core, and its named parts.

#include <string_view>

namespace ks_sdk {

inline constexpr std::string_view VERSION = "6.1.0";
inline constexpr std::string_view RELEASE_DATE = "2026-11-02";

// The pattern Semantic Versioning 2.0.0 suggests, with the named groups
// major, minor, patch, prerelease and build; ASCII digits and letters only.
// Without anchors: each regular-expression engine adds its own for "the
// whole text" (Python's \A...\Z, PCRE2's \A...\z), since `$` would also
// match before a final line break.
inline constexpr std::string_view SEMVER_BODY =
    R"((?P<major>0|[1-9][0-9]*)\.(?P<minor>0|[1-9][0-9]*)\.(?P<patch>0|[1-9][0-9]*))"
    R"((?:-(?P<prerelease>(?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*))"
    R"((?:\.(?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
    R"((?:\+(?P<build>[0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?)";

// The load-time conditions on a version and its release date, in order;
// throws std::invalid_argument with the first one that fails:
// "__version__ must be SemVer (https://semver.org), got '<v>'",
// "__release_date__ must be canonical ISO YYYY-MM-DD, got '<d>'", or the date
// reader's own error for a text that is no date at all.
void check_version(std::string_view version, std::string_view release_date);

}  // namespace ks_sdk
