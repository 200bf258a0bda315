#include "ks_core/about.hpp"

#include "ks_sdk/pytext.hpp"
#include "ks_sdk/semver.hpp"
#include "ks_sdk/version.hpp"

#include <algorithm>

namespace ks_core::about {

std::string display_version(std::string_view version) {
  const auto parsed = ks_sdk::parse_semver(version);
  if (!parsed) throw std::invalid_argument("not a version this can spell: " + ks_sdk::pytext::repr(version));
  std::string out = parsed->major + "." + parsed->minor;
  if (parsed->patch != "0") out += "." + parsed->patch;
  if (parsed->prerelease) {
    std::string spoken = *parsed->prerelease;
    std::replace(spoken.begin(), spoken.end(), '.', ' ');
    out += " " + spoken;
  }
  return out;
}

std::string display_version() { return display_version(ks_sdk::VERSION); }

}  // namespace ks_core::about
