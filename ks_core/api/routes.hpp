#pragma once
// The routes under /api, with paths relative to that prefix.

#include "ks_core/api/router.hpp"

namespace ks_core::api {

struct CoreContext;

// Adds every API route to `router`; the handlers keep `context`, which
// outlives the router.
void build_router(Router& router, const CoreContext& context);

}  // namespace ks_core::api
