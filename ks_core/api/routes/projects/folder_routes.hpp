#pragma once
// The handlers of the folder picker: the sub-folders of a folder, or the
// starting places, and making one new folder. The disk is looked at on the
// core's thread pool, so a share that went away holds up only its request.

#include "ks_core/api/routes/route_table.hpp"

namespace ks_core::api {

// Adds "browse" and "create_directory".
void add_folder_routes(table::Handlers& handlers, ServicesOf services);

}  // namespace ks_core::api
