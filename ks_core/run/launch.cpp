/*
 * Makes run ids and decides, before a run exists, whether a project's plugin may run it and
 * whether a missing destination may be recreated. Refusals are thrown as LaunchRefused with the
 * project or plugin named; the destination check only answers and changes nothing.
 */
#include "ks_core/run/launch.hpp"

#include <openssl/rand.h>

#include <array>
#include <exception>

#include "ks_sdk/paths.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::run {

namespace fs = std::filesystem;

std::string new_run_id() {
  // The first 12 hex digits of a version-4 UUID are all random bits.
  std::array<unsigned char, 6> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("the system's random source failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id;
  id.reserve(12);
  // High half first: the byte 0xa7 becomes "a7", so 6 bytes give 12 digits.
  for (unsigned char byte : bytes) {
    id.push_back(HEX[byte >> 4]);
    id.push_back(HEX[byte & 0x0f]);
  }
  return id;
}

std::string quoted_name(const std::string& name) { return ks_sdk::pytext::repr(name); }

std::shared_ptr<const plugins::InstalledPlugin> plugin_for_launch(const plugins::PluginRegistry& registry,
                                                                  const std::string& project_name,
                                                                  const std::optional<std::string>& plugin_id) {
  const std::string project = "project " + quoted_name(project_name);
  if (!plugin_id) throw LaunchRefused(project + " has no plugin - nothing can run it");
  std::shared_ptr<const plugins::InstalledPlugin> plugin;
  try {
    // Only an unknown plugin becomes a refusal; other registry errors pass through unchanged.
    plugin = registry.get(*plugin_id);
  } catch (const plugins::UnknownPlugin&) {
    std::throw_with_nested(LaunchRefused(project + " is handled by a plugin that is not installed"));
  }
  const std::string shown = plugin->manifest.display_name();
  if (!plugin->compatible()) throw LaunchRefused("plugin " + shown + " speaks another protocol version");
  if (!plugin->unmet.empty()) {
    std::string details;
    // All unmet requirements go into one message, joined as "a; b".
    for (const auto& unmet : plugin->unmet) {
      if (!details.empty()) details += "; ";
      details += unmet.detail;
    }
    throw LaunchRefused("plugin " + shown + " is missing: " + details);
  }
  return plugin;
}

bool destination_is_stranded(const fs::path& destination, const paths::CorePaths& paths) {
  std::error_code ignored;
  if (fs::exists(destination, ignored)) return false;
  const fs::path written = destination.lexically_normal();
  // With /media/usb gone, /media/usb/Sets is stranded; while /media/usb exists it is not. Written
  // as /media/usb/Sets/, the first parent_path only drops the separator, so a second is needed to
  // reach /media/usb.
  fs::path parent = written.parent_path();
  if (!written.has_filename()) parent = written.parent_path().parent_path();  // a trailing separator
  if (!parent.empty() && fs::is_directory(parent, ignored)) return false;
  // Lexically, both sides normalised, so "Downloads2" is not in "Downloads".
  for (const fs::path& own : {paths.install_dir(), paths.downloads_dir()}) {
    if (own.empty()) continue;
    if (ks_sdk::paths::is_within(own.lexically_normal(), written)) return false;
  }
  return true;
}

}  // namespace ks_core::run
