/*
 * Turns a run's message keys into words for one reader. It looks up the run's plugin in the
 * registry, copies the payload, and renders the plugin's rows and the error through that plugin's
 * manifest, or without one when the plugin is not installed. The lookup helpers also serve the
 * project shape.
 */
#include "ks_core/api/shapes/run_shape.hpp"

#include "ks_core/api/shapes/strings.hpp"

namespace ks_core::api {
namespace {

using ks_sdk::Json;

// Returns a reference, so the fallback is a static object that outlives the call; `holder` must
// outlive the result too.
const Json& params_or_empty(const Json& holder, const char* key) {
  static const Json empty = Json::object();
  const auto found = holder.find(key);
  return found != holder.end() && ks_sdk::truthy(*found) ? *found : empty;
}

// A label that is not a string is shown as its JSON text, so the number 5 becomes "5"; null
// becomes an empty string.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.is_null() ? std::string() : value.dump();
}

}  // namespace

std::shared_ptr<const plugins::InstalledPlugin> installed_plugin(const plugins::PluginRegistry& registry,
                                                                 const std::optional<std::string>& plugin_id) {
  if (!plugin_id) return nullptr;
  try {
    return registry.get(*plugin_id);
  } catch (const plugins::UnknownPlugin&) {
    return nullptr;
  }
}

std::optional<std::string> plugin_name(const plugins::PluginRegistry& registry,
                                       const std::optional<std::string>& plugin_id, std::string_view locale) {
  const auto plugin = installed_plugin(registry, plugin_id);
  if (!plugin) return std::nullopt;
  return plugin->manifest.display_name(locale);
}

bool runnable_now(const plugins::PluginRegistry& registry, const std::optional<std::string>& plugin_id) {
  if (!plugin_id) return false;
  const auto installed = registry.installed();
  for (const auto& plugin : *installed)
    if (plugin.id() == *plugin_id) return true;
  return false;
}

Json localised_run(const plugins::PluginRegistry& registry, const Json& payload, std::string_view locale) {
  Json shaped = payload;  // the published object stays as it was
  std::optional<std::string> plugin_id;
  if (const auto id = payload.find("plugin_id"); id != payload.end() && id->is_string()) plugin_id = id->get<std::string>();
  const auto plugin = installed_plugin(registry, plugin_id);
  // Borrowed from `plugin`, which has to stay in scope for as long as this pointer is used.
  const ks_sdk::Manifest* manifest = plugin ? &plugin->manifest : nullptr;
  Json rows = Json::array();
  if (const auto given = payload.find("rows"); given != payload.end() && given->is_array()) {
    for (const auto& row : *given) {
      const auto source = row.is_object() ? row.find("source") : row.end();
      // The object test guards the two after it, since only an object can have a "source". Rows
      // that fail it, or come from another source, are copied unchanged.
      if (!row.is_object() || source == row.end() || *source != "plugin") {
        rows.push_back(row);
        continue;
      }
      Json worded = row;
      const auto label = row.find("label");
      worded["text"] = render(manifest, label == row.end() ? std::string() : text_of(*label),
                              params_or_empty(row, "params"), locale);
      rows.push_back(std::move(worded));
    }
  }
  // Written even when the payload had no array of rows, so the result has an array here in either
  // case.
  shaped["rows"] = std::move(rows);
  const auto key = payload.find("error_key");
  if (key != payload.end() && ks_sdk::truthy(*key)) {
    shaped["error_text"] = render(manifest, text_of(*key), params_or_empty(payload, "error_params"), locale);
  } else {
    shaped["error_text"] = nullptr;
  }
  return shaped;
}

// The result refers to either `payload` or `scratch`, so both must outlive its use.
const Json& localised(const plugins::PluginRegistry& registry, std::string_view event, const Json& payload,
                      std::string_view locale, Json& scratch) {
  if (!event.starts_with("run.")) return payload;
  scratch = localised_run(registry, payload, locale);
  return scratch;
}

}  // namespace ks_core::api
