#pragma once
// The handlers of the settings dialog: every owner's settings in one tree,
// saving one owner's form, and putting one setting back to its default.
// Values of secret fields never leave the core: a form shows only that one
// is held.

#include "ks_core/api/routes/route_table.hpp"

namespace ks_core::api {

// Adds "read_settings", "write_settings" and "reset_setting".
void add_settings_routes(table::Handlers& handlers, ServicesOf services);

// One owner's entry of the tree: {"owner", "name", "values", "in_force",
// "read_only", "sections"}, secret values left out of "values".
ks_sdk::Json owner_dict(CoreServices& core, const std::string& owner, const std::string& locale);

}  // namespace ks_core::api
