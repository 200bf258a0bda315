#pragma once
// What a launch checks before any run exists, and the small rules it and a
// run share: the run id, a project's quoted name, and whether a missing
// destination may be made again.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "ks_core/paths.hpp"
#include "ks_core/plugins/registry.hpp"

namespace ks_core::run {

// 12 lower-case hexadecimal characters of a fresh random UUID.
std::string new_run_id();

// The name as a Python literal: single quotes, or double quotes when the
// name holds a single quote and no double quote.
std::string quoted_name(const std::string& name);

// A launch refused before anything changed; the message is for developers.
class LaunchRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The installed plugin that may run the project, checked in this order: a
// plugin id, an installed plugin (the registry's error nested as the cause,
// never shown), a protocol the core speaks, every requirement met. Asks the
// registry live: a plugin can go while its project waits in the queue.
std::shared_ptr<const plugins::InstalledPlugin> plugin_for_launch(const plugins::PluginRegistry& registry,
                                                                  const std::string& project_name,
                                                                  const std::optional<std::string>& plugin_id);

// True when a missing destination went together with the folder it sat in
// and lies outside the core's own two trees (install and downloads folder,
// compared as written, whole components only): nothing may be made then.
bool destination_is_stranded(const std::filesystem::path& destination, const paths::CorePaths& paths);

}  // namespace ks_core::run
