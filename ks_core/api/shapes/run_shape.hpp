#pragma once
// A run as the interface sees it, by either road (an HTTP answer or a run
// event): the run status's dictionary form with the plugin's words rendered in
// one locale. On the event channel one published payload reaches every
// listener, so it is rendered per listener into a copy, never in place.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ks_core/plugins/registry.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::api {

// The installed plugin with that id, or null for no id or one not installed
// (broken plugins are not installed). Nothing else is caught.
std::shared_ptr<const plugins::InstalledPlugin> installed_plugin(const plugins::PluginRegistry& registry,
                                                                 const std::optional<std::string>& plugin_id);
// What a person calls the plugin in `locale`; none when it is not installed.
std::optional<std::string> plugin_name(const plugins::PluginRegistry& registry,
                                       const std::optional<std::string>& plugin_id, std::string_view locale);
// Could a start do anything: a plugin was chosen and is installed here. Its
// protocol and requirements are the start's own refusals, not asked here.
bool runnable_now(const plugins::PluginRegistry& registry, const std::optional<std::string>& plugin_id);

// A copy of the run dictionary `payload` whose plugin rows carry "text" and
// which ends with "error_text" (null without an error key).
ks_sdk::Json localised_run(const plugins::PluginRegistry& registry, const ks_sdk::Json& payload,
                           std::string_view locale);

// The payload to write for a listener in `locale`: run events localised,
// every other event's payload as it was published (`payload` itself).
const ks_sdk::Json& localised(const plugins::PluginRegistry& registry, std::string_view event,
                              const ks_sdk::Json& payload, std::string_view locale, ks_sdk::Json& scratch);

}  // namespace ks_core::api
