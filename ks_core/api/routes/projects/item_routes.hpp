#pragma once
// The handlers through which the interface looks at and handles what a
// project found and downloaded: its items paged, located and described,
// marked, thrown away and renamed; a downloaded file served by key; its
// thumbnail; the project's cover, seen mark and journal. Items are always
// named by key, never by a path: the path comes from the project's registry
// and is held inside the project's destination.

#include <optional>
#include <string>
#include <vector>

#include "ks_core/api/routes/route_table.hpp"
#include "ks_core/projects/project.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::api {

// The most of a chosen file read to make a cover from it; a larger file
// goes to its cached thumbnail instead.
inline constexpr std::uint64_t COVER_READ_LIMIT = 64ull * 1024 * 1024;

struct ItemRouteOptions {
  // Seconds a thumbnail request may spend making a missing picture; none for
  // THUMB_BUDGET on the process clock.
  std::optional<double> thumb_budget;
};

// Adds the item, file, thumbnail, cover, seen and journal handlers.
void add_item_routes(table::Handlers& handlers, ServicesOf services, ItemRouteOptions options = {});

// For each row of a page ({"state", "path", ...}): whether it says a file
// landed that the disk does not have as a regular file inside the project's
// destination. Reads the disk only; for the thread pool.
std::vector<bool> missing_on_disk(const projects::Project& project, const ks_sdk::Json& rows);

}  // namespace ks_core::api
