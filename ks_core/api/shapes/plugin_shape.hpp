#pragma once
// One installed plugin as the interface sees it, and a plugin's project
// settings form. The locale has no default: a forgotten one would answer in
// English, or in raw keys, and still look valid.

#include <optional>
#include <string>
#include <string_view>

#include "ks_core/plugins/registry.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::api {

// {"id", "name", "description", "version", "protocol", "compatible", "usable",
// "addresses", "settings_schema", "unmet"}.
ks_sdk::Json plugin_dict(const plugins::InstalledPlugin& plugin, std::string_view locale);

// The project settings sections of `plugin`'s manifest in the section shape.
ks_sdk::Json sections_of(const ks_sdk::Manifest& manifest, std::string_view locale);

// The settings form of the plugin a project names: null for no plugin id or
// one no installed plugin has.
ks_sdk::Json schema_for(const plugins::PluginRegistry& registry, const std::optional<std::string>& plugin_id,
                        std::string_view locale);

}  // namespace ks_core::api
