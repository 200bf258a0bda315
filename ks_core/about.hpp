#pragma once
// What the About window is told: facts of this build and of this installation.

#include <stdexcept>
#include <string>
#include <string_view>

namespace ks_core::about {

inline constexpr std::string_view COMPANY = "Veradin Software";
inline constexpr std::string_view WEBSITE = "https://kestrin.veradin.software";

// The version as a person says it: "6.1.0" -> "6.1", "6.0.0-beta.1" -> "6.0 beta 1".
// Throws std::invalid_argument for a text that is not a SemVer version.
std::string display_version(std::string_view version);
std::string display_version();

}  // namespace ks_core::about
