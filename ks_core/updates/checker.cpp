/*
 * Shapes an offer and a checker's state as JSON: status_of nests the object as_dict builds under
 * "latest", or puts null there, so that key is present with or without an offer.
 */
#include "ks_core/updates/checker.hpp"

namespace ks_core::updates {

using ks_sdk::Json;

Json UpdateInfo::as_dict() const {
  return Json{{"version", version}, {"release_date", release_date}, {"url", url}, {"notes_url", notes_url},
              {"critical", critical}};
}

Json status_of(const UpdateChecker& checker) {
  const auto offer = checker.latest();
  return Json{{"current", checker.current_version()},
              {"latest", offer ? offer->as_dict() : Json(nullptr)},
              {"enabled", checker.enabled()},
              {"checked_at", checker.checked_at()},
              {"reachable", checker.reachable()}};
}

}  // namespace ks_core::updates
