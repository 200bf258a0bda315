#pragma once
// The installed plugins as the core knows them without running any of their
// code: each folder under the plugins root whose manifest loaded, with its
// compatibility and the requirements it does not meet, and the folders whose
// manifest did not load. Read at construction and again only on `reload`.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_core/frozen.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/manifest.hpp"

namespace ks_core::plugins {

namespace fs = std::filesystem;

// Plugin ids that were given up, each with the id that took its place, in
// order. A given-up id's folder is not read while its successor's stands
// beside it, and project state folders follow the renames at start-up. The
// database migrations keep copies of their own, so that a step stays what it
// was when it first ran.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> SUCCESSORS = {{
    {"yt-dlp", "video-downloader"},
    {"gallery-dl", "gallery-downloader"},
}};

// No installed plugin has that id (never installed, removed, or broken).
// Callers catch exactly this type; nobody shows its text to a person.
class UnknownPlugin : public std::out_of_range {
 public:
  UnknownPlugin(std::string_view plugin_id, const fs::path& plugins_dir);
  const std::string& plugin_id() const noexcept { return plugin_id_; }

 private:
  std::string plugin_id_;
};

// One requirement of a manifest that is not met.
struct Unmet {
  ks_sdk::Predicate predicate;
  std::string detail;  // short English reason
  // {"kind", "detail", "label"}: the label as the manifest gives it, or null.
  ks_sdk::Json to_record() const;
  bool operator==(const Unmet&) const = default;
};

struct InstalledPlugin {
  ks_sdk::Manifest manifest;
  // In the order of the manifest's `requires`, evaluated when the registry
  // was read, without any project's settings.
  std::vector<Unmet> unmet;
  // The manifest's address masks, lower-cased, as code points.
  std::vector<std::u32string> masks;

  const std::string& id() const noexcept { return manifest.id; }
  bool compatible() const noexcept;
  bool usable() const noexcept { return compatible() && unmet.empty(); }
  // The folder "libs" inside the plugin's folder, there or not.
  fs::path libs_dir() const;
  // Whether any of the masks matches the source (see `claims`).
  bool claims(std::string_view source) const;
};

// A folder under the plugins root holding a manifest that did not load.
struct BrokenPlugin {
  fs::path directory;
  std::string error;  // begins with the plugin's location
  // {"directory", "error"}.
  ks_sdk::Json to_record() const;
  bool operator==(const BrokenPlugin&) const = default;
};

// True when any of the manifest's address masks matches, shell-style ("*",
// "?", "[set]", "[!set]"; "*" matches "/" too) with both sides lower-cased,
// either the source trimmed of white space or, when that parses as an
// address with a host, its host name.
bool claims(const ks_sdk::Manifest& manifest, std::string_view source);

// A plugin that claims an address, with what it made of the address when asked.
struct Candidate {
  std::shared_ptr<const InstalledPlugin> plugin;
  ks_sdk::Json verdict;
};

// The stored value of one setting (owner, key), or nothing when none is
// stored. The settings store provides it; the registry only reads through it.
using StoredValue = std::function<std::optional<ks_sdk::Json>(std::string_view owner, std::string_view key)>;

// What one read of the plugins root found. Immutable once built.
struct RegistrySnapshot {
  std::vector<InstalledPlugin> installed;
  std::vector<BrokenPlugin> broken;
};

class PluginRegistry {
 public:
  // Reads the plugins root now. `stored` answers "setting" requirements;
  // without it only declared defaults count.
  explicit PluginRegistry(fs::path plugins_dir, StoredValue stored = {});

  const fs::path& plugins_dir() const noexcept { return plugins_dir_; }

  // The installed plugins, usable or not, in folder-name order, as last
  // read. What is handed out stays valid and unchanged across a reload.
  std::shared_ptr<const std::vector<InstalledPlugin>> installed() const;
  // The folders whose manifest did not load, as last read, in the same order.
  std::shared_ptr<const std::vector<BrokenPlugin>> broken() const;
  // Both lists of one read.
  std::shared_ptr<const RegistrySnapshot> snapshot() const { return snapshot_; }

  // The installed plugin whose id equals `plugin_id` exactly (case counts).
  // Reads nothing from disk. Throws UnknownPlugin.
  std::shared_ptr<const InstalledPlugin> get(std::string_view plugin_id) const;

  // Every installed plugin, usable or not, that claims the source, in the
  // order of `installed`. Ranks nothing, starts nothing.
  std::vector<std::shared_ptr<const InstalledPlugin>> candidates_for(std::string_view source) const;

  // Reads the root again and replaces both lists in one step. Raises nothing:
  // a folder that fails becomes a broken plugin, a root that cannot be
  // listed gives two empty lists.
  void reload();

 private:
  fs::path plugins_dir_;
  StoredValue stored_;
  std::shared_ptr<const RegistrySnapshot> snapshot_;
};

// One read of a plugins root, as `reload` does it. "python_module"
// requirements are looked up as a worker of this executable finds modules,
// or as one laid out as `layout` says.
RegistrySnapshot read_plugins(const fs::path& plugins_dir, const StoredValue& stored = {},
                              const std::optional<frozen::ImportLayout>& layout = std::nullopt);

}  // namespace ks_core::plugins
