#pragma once
// The handlers of the plugin screen: the installed plugins with their data
// folders and the folders that did not load, one plugin's credits, and
// reading the plugins folder again.

#include "ks_core/api/routes/route_table.hpp"

namespace ks_core::api {

// Adds "list_plugins", "plugin_notices" and "refresh_plugins".
void add_plugin_routes(table::Handlers& handlers, ServicesOf services);

}  // namespace ks_core::api
