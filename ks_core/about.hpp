#pragma once
// What the About window is told: facts of this build and of this installation.

#include <stdexcept>
#include <string>
#include <string_view>

#include "ks_core/lifetime.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::about {

inline constexpr std::string_view COMPANY = "Veradin Software";
inline constexpr std::string_view WEBSITE = "https://kestrin.veradin.software";

// The version as a person says it: "6.1.0" -> "6.1", "6.0.0-beta.1" -> "6.0 beta 1".
// Throws std::invalid_argument for a text that is not a SemVer version.
std::string display_version(std::string_view version);
std::string display_version();

// The About payload: the build's facts, then this installation's totals.
ks_sdk::Json about(const lifetime::Totals& totals);

}  // namespace ks_core::about
