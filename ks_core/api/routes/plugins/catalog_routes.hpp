#pragma once
// The recipe catalogue's buttons on a project: which catalogue entry the
// project runs on, and a signal that the entry no longer finds anything.

#include "ks_core/api/routes/route_table.hpp"

namespace ks_core::api {

// Adds "project_catalog" and "signal_catalog".
void add_catalog_routes(table::Handlers& handlers, ServicesOf services);

}  // namespace ks_core::api
