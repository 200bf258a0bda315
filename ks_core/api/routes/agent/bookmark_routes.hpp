#pragma once
// The handlers of the browser screen's bookmarks and site icons. Each calls
// the bookmark store once and turns its refusals into statuses.

#include <optional>
#include <string>
#include <string_view>

#include "ks_core/api/routes/route_table.hpp"

namespace ks_core::api {

// Adds "bookmarks", "add_bookmark", "edit_bookmark", "move_bookmark",
// "remove_bookmark", "bookmark_icon" and "keep_bookmark_icon".
void add_bookmark_routes(table::Handlers& handlers, ServicesOf services);

}  // namespace ks_core::api
