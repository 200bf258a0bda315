/*
 * Builds a plugin's owner text by prefixing its id.
 */
#include "ks_core/settings/owners.hpp"

namespace ks_core::settings {

std::string owner_of(std::string_view plugin_id) { return std::string(PLUGIN_OWNER) + std::string(plugin_id); }

}  // namespace ks_core::settings
