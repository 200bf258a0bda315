#pragma once
// Where everything the core writes lives, resolved once at start-up, and the
// small rules around folders: the downloads folder in force and the stored
// form of paths of an installation that travels.

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ks_sdk/json.hpp"

namespace ks_core::paths {

namespace fs = std::filesystem;
using Environment = std::map<std::string, std::string>;

inline constexpr std::string_view PRODUCT_NAME = "Kestrin";
inline constexpr std::string_view PORTABLE_DOWNLOADS = "downloads";
inline constexpr std::string_view PORTABLE_ROOT_ENV = "KS_PORTABLE_ROOT";
inline constexpr std::string_view PROJECTS_DIR_ENV = "KS_PROJECTS_DIR";
inline constexpr std::string_view DOWNLOADS_DIR_ENV = "KS_DOWNLOADS_DIR";
inline constexpr std::string_view PLUGINS_DIR_ENV = "KS_PLUGINS_DIR";
inline constexpr std::string_view CATALOG_DIR = "catalog";
inline constexpr std::string_view CATALOG_SNAPSHOT_DIR = "catalog-snapshot";

// An id handed in as a folder name that could name something else (a
// separator, "..", an empty text).
class InvalidId : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// True for lower-case ASCII words of letters and digits joined by single hyphens.
bool is_plugin_id(std::string_view id);
// True for 16 lower-case hexadecimal characters.
bool is_project_id(std::string_view id);

struct ResolveOptions {
  std::optional<fs::path> projects_dir;
  std::optional<fs::path> downloads_dir;
  std::optional<fs::path> plugins_dir;
  std::optional<fs::path> portable_root;
  // Stands for the process environment; when absent a copy is taken at the call.
  std::optional<Environment> environ;
};

class CorePaths {
 public:
  CorePaths(fs::path install_dir, fs::path projects_dir, fs::path downloads_dir, fs::path plugins_dir,
            std::optional<fs::path> portable_root = std::nullopt, bool downloads_overridden = false);

  // Argument first, then environment, then the default, for every directory.
  static CorePaths resolve(const fs::path& install_dir, const ResolveOptions& options = {});

  const fs::path& install_dir() const { return install_dir_; }
  const fs::path& projects_dir() const { return projects_dir_; }
  const fs::path& downloads_dir() const { return downloads_dir_; }
  const fs::path& plugins_dir() const { return plugins_dir_; }
  const std::optional<fs::path>& portable_root() const { return portable_root_; }
  bool downloads_overridden() const { return downloads_overridden_; }

  // The folders that are the core's own, none of them a download's: the
  // install, projects and plugins directories.
  std::vector<fs::path> own_folders() const;
  // The own folder `path` is or lies in, both resolved; none when it is
  // in none of them (a folder holding one is not in it).
  std::optional<fs::path> own_folder_holding(const fs::path& path) const;

  fs::path plugin_data_dir() const;
  // Created if missing; throws InvalidId for anything but a plugin id.
  fs::path home_dir(std::string_view plugin_id) const;
  fs::path catalog_root() const;
  fs::path catalog_snapshot() const;
  // Not created; throws InvalidId for anything but a plugin id.
  fs::path catalog_dir(std::string_view plugin_id) const;
  // Not created; throws InvalidId for anything but a project id.
  fs::path project_dir(std::string_view project_id) const;

  bool operator==(const CorePaths&) const = default;

 private:
  fs::path install_dir_;
  fs::path projects_dir_;
  fs::path downloads_dir_;
  fs::path plugins_dir_;
  std::optional<fs::path> portable_root_;
  bool downloads_overridden_;
};

// --- the downloads folder in force -------------------------------------------

enum class ReadOnlyReason { environment, portable };
std::string_view to_string(ReadOnlyReason reason);

struct DownloadsRoot {
  fs::path in_force;
  std::optional<ReadOnlyReason> read_only;
  bool operator==(const DownloadsRoot&) const = default;
};

// Where the system says a person's downloads go; always answers.
fs::path system_downloads(const Environment& environ);
fs::path system_downloads();
// The downloads folder when nobody named one.
fs::path default_downloads(const std::optional<fs::path>& portable_root, const Environment& environ);
fs::path default_downloads(const std::optional<fs::path>& portable_root);
// Which folder is in force for the stored setting `downloads_dir`; touches no file.
DownloadsRoot downloads_root(const CorePaths& paths, const ks_sdk::Json& setting);

// The downloads folder named in the desktop's user-dirs.dirs, if any.
std::optional<fs::path> xdg_download_dir(const Environment& environ);
// A person's pick as a folder by its written form, or none.
std::optional<fs::path> picked_folder(const ks_sdk::Json& setting, const Environment& environ);

// --- stored form of paths ----------------------------------------------------

// Relative (forward slashes) to `root` when inside it, else the full resolved path.
std::string store_path(const fs::path& path, const std::optional<fs::path>& root);
fs::path load_path(std::string_view stored, const fs::path& root);
// Whether two paths name one folder by their written form alone.
bool same_folder(const fs::path& one, const fs::path& other);

// Written-form normalisation: one separator (a leading pair stays), no "."
// segments, "x/.." pairs dropped, no trailing separator. Touches no file.
std::string normalise_written(std::string_view path);

// The process environment as a map.
Environment process_environment();

// The home folder of `user`; for the empty name this account's: HOME when it
// is set and not empty, else the account's own. None when nobody can tell.
std::optional<std::string> home_of(std::string_view user, const Environment& env);
std::optional<std::string> home_of(std::string_view user);
// "~" and "~user" at the start of a path as Python's expanduser reads them,
// with the home of home_of; anything else, or a home nobody can tell, stays
// as written: ks_sdk::paths::expand_home, the SDK's and the core's one rule.
std::string expand_home(std::string_view text, const Environment& env);
std::string expand_home(std::string_view text);

// Whether a path cannot be made on its disk because one of its names, or the
// whole, is longer than the disk allows; the limits are those of the nearest
// folder of it that is there. Touches nothing.
bool name_too_long(const fs::path& path);

// A folder given on the command line or in the environment as every part of
// the core takes it: "~" expanded (HOME, or the account's home when HOME is
// unset or empty), made absolute, links followed as far as it exists.
fs::path take_folder(const fs::path& given, const Environment& env = process_environment());

}  // namespace ks_core::paths
