#pragma once
// The handlers of the project wizard: who handles a typed address, what a
// plugin's form should ask about it, and where a project can be started from
// a phrase. A plugin that cannot run, crashes, times out or answers nonsense
// costs only its own part of an answer, never the request.

#include "ks_core/api/routes/route_table.hpp"

namespace ks_core::api {

// Adds "detect", "ask_about" and "searches".
void add_wizard_routes(table::Handlers& handlers, ServicesOf services);

}  // namespace ks_core::api
