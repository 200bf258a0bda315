#pragma once
// The handlers of the update strip: what the update check last found, and
// one more question to the update service.

#include "ks_core/api/routes/route_table.hpp"

namespace ks_core::api {

// Adds "updates_status" and "check_updates".
void add_update_routes(table::Handlers& handlers, ServicesOf services);

}  // namespace ks_core::api
