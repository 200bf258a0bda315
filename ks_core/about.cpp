/*
 * Assembles the JSON the About window shows from constants of the build and totals the caller
 * passes in, and shortens SemVer texts for display. It reads no storage itself.
 */
#include "ks_core/about.hpp"

#include "ks_core/paths.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/semver.hpp"
#include "ks_core/package.hpp"

#include <algorithm>

namespace ks_core::about {

std::string display_version(std::string_view version) {
  const auto parsed = ks_sdk::parse_semver(version);
  if (!parsed) throw std::invalid_argument("not a version this can spell: " + ks_sdk::pytext::repr(version));
  // The parts are texts joined as they stand. "6.1.2-rc.1" gives "6.1", then ".2" because the
  // patch is not "0", then " rc 1" with the dot turned into a space.
  std::string out = parsed->major + "." + parsed->minor;
  if (parsed->patch != "0") out += "." + parsed->patch;
  if (parsed->prerelease) {
    std::string spoken = *parsed->prerelease;
    std::replace(spoken.begin(), spoken.end(), '.', ' ');
    out += " " + spoken;
  }
  return out;
}

// Throws like the other overload if the build's own version is not SemVer, and about() would then
// throw too.
std::string display_version() { return display_version(ks_core::__version__); }

ks_sdk::Json about(const lifetime::Totals& totals) {
  ks_sdk::Json payload = ks_sdk::Json::object();
  payload["product"] = std::string(paths::PRODUCT_NAME);
  payload["version"] = std::string(ks_core::__version__);
  payload["version_display"] = display_version();
  payload["release_date"] = std::string(ks_sdk::RELEASE_DATE);
  payload["company"] = std::string(COMPANY);
  payload["website"] = std::string(WEBSITE);
  payload["installed_at"] = totals.installed_at;
  payload["projects"] = totals.projects;
  ks_sdk::Json downloaded = ks_sdk::Json::object();
  downloaded["files"] = totals.files_downloaded;
  downloaded["bytes"] = totals.bytes_downloaded;
  payload["downloaded"] = std::move(downloaded);
  return payload;
}

}  // namespace ks_core::about
