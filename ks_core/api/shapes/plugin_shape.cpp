/*
 * Shapes an installed plugin, or just its settings form, into JSON for the interface. plugin_dict
 * and schema_for both go through sections_of, so a plugin's form looks the same in either answer.
 */
#include "ks_core/api/shapes/plugin_shape.hpp"

#include "ks_core/api/shapes/forms.hpp"

namespace ks_core::api {

using ks_sdk::Json;

Json sections_of(const ks_sdk::Manifest& manifest, std::string_view locale) {
  Json sections = Json::array();
  // The manifest's own dictionary is passed, never null, so texts are looked up here instead of
  // leaving as keys for the interface to translate.
  for (const auto& section : manifest.settings_schema) sections.push_back(section_dict(section, &manifest.i18n, locale));
  return sections;
}

Json plugin_dict(const plugins::InstalledPlugin& plugin, std::string_view locale) {
  const ks_sdk::Manifest& manifest = plugin.manifest;
  const auto description = manifest.display_description(locale);
  Json unmet = Json::array();
  for (const auto& requirement : plugin.unmet) unmet.push_back(requirement.to_record());
  return Json{{"id", plugin.id()},
              {"name", manifest.display_name(locale)},
              {"description", description ? Json(*description) : Json(nullptr)},
              {"version", manifest.version},
              {"protocol", manifest.protocol},
              {"compatible", plugin.compatible()},
              {"usable", plugin.usable()},
              {"addresses", manifest.addresses},
              {"settings_schema", sections_of(manifest, locale)},
              {"unmet", std::move(unmet)}};
}

Json schema_for(const plugins::PluginRegistry& registry, const std::optional<std::string>& plugin_id,
                std::string_view locale) {
  if (!plugin_id) return nullptr;
  // Shared ownership keeps the plugin alive while its manifest is read. Declared outside the try
  // so that only the lookup's UnknownPlugin turns into null.
  std::shared_ptr<const plugins::InstalledPlugin> plugin;
  try {
    plugin = registry.get(*plugin_id);
  } catch (const plugins::UnknownPlugin&) {
    return nullptr;
  }
  // A known plugin that declares no settings answers an empty array, which stays distinct from the
  // null above.
  return sections_of(plugin->manifest, locale);
}

}  // namespace ks_core::api
