#pragma once
// The routes under /api, with paths relative to that prefix.

#include "ks_core/api/routes/route_table.hpp"
#include "ks_core/api/http/router.hpp"

namespace ks_core::api {

class App;

// The handlers of the information routes and of every later family, by the
// names the route table binds them under.
table::Handlers route_handlers(App& app);

// Adds every API route to `router`, in registration order; the handlers keep
// `app`, which outlives the router.
void build_router(Router& router, App& app);

}  // namespace ks_core::api
