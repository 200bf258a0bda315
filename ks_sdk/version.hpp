#pragma once
// The one version string of the SDK and the core, and its named parts.

#include <string_view>

namespace ks_sdk {

inline constexpr std::string_view VERSION = "6.1.0";
inline constexpr std::string_view RELEASE_DATE = "2026-11-02";

}  // namespace ks_sdk
