#pragma once
// The catalogue folder: the envelope taken last, the state of that taking,
// and one folder per installed entry, grouped by plugin. Workers of other
// processes read their plugin's folder at any moment, so every file is
// replaced whole and every entry folder is swapped whole by renames through
// ".staging", which lies inside the folder and so on the same file system.
// Nothing is kept in memory but the root: every call reads the disk again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "ks_core/catalog/index.hpp"

namespace ks_core::catalog {

inline constexpr std::string_view INDEX_FILE = "index.json";
inline constexpr std::string_view STATE_FILE = "state.json";
inline constexpr std::string_view DOORS_FILE = "doors.json";
inline constexpr std::string_view ENTRY_FILE = "entry.json";
inline constexpr std::string_view STAGING = ".staging";

// The state of the last taking; all defaults is a fresh state.
struct State {
  std::int64_t number = 0;
  std::optional<std::string> etag;
  std::optional<std::string> checked_at;
  bool operator==(const State&) const = default;
};

// One finished entry folder.
struct Installed {
  std::string plugin;
  std::string entry;
  std::int64_t version = 0;
  std::string requires_;
  bool operator==(const Installed&) const = default;
};

using EntryKey = std::pair<std::string, std::string>;

class CatalogStore {
 public:
  // Renames `from` to `to`, replacing nothing but what rename(2) replaces.
  using Rename = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;

  // Touches nothing on disk. `rename` is the file system's own unless a test
  // needs one that fails.
  explicit CatalogStore(std::filesystem::path root, Rename rename = {});

  const std::filesystem::path& root() const { return root_; }
  // A missing, unreadable or malformed state file reads as a fresh state.
  State state() const;
  // The bytes last accepted; none when there are none.
  std::optional<std::string> accepted() const;
  // The envelope, every plugin's doors, then the state, in that order.
  void accept(std::string_view envelope, const Index& index, const std::optional<std::string>& etag,
              const std::optional<std::string>& checked_at);
  void write_state(const State& state);
  // Finished folders, by plugin then entry, names compared by character code.
  std::map<EntryKey, Installed> installed() const;
  // Every entry folder, finished or not.
  std::set<EntryKey> folders() const;
  std::filesystem::path entry_dir(std::string_view plugin, std::string_view entry) const;
  // A new, empty folder in ".staging" named `name`, a hyphen and 8 random
  // hexadecimal digits.
  std::filesystem::path staging(std::string_view name) const;
  // Writes "entry.json" into `assembled` under its own name and swaps it in
  // as the entry's folder; on failure the previous version, if any, is still
  // in place.
  void put(const Entry& entry, const std::filesystem::path& assembled) const;
  // The entry folder is gone on return; a failure raises and leaves it.
  void remove(std::string_view plugin, std::string_view entry) const;
  // Clears ".staging", first moving back an entry's previous version that an
  // interruption of put left there with no folder in its place (only under a
  // name put writes: a plugin id, an entry number, 8 hexadecimal digits).
  // Never fails.
  void settle() const;

 private:
  std::set<std::string> plugin_folders() const;
  // ".staging", made a real folder when missing or when anything else (a
  // link) stands at its name.
  std::filesystem::path staging_root() const;
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) const;

  std::filesystem::path root_;
  Rename rename_;
};

// Creates `path` holding `bytes`, never over an entry of that name (a link
// included) and with no other name beside it: for the recipe files of a
// staging folder, which no reader sees until it is renamed into place, and
// where any name beside a file could be one a recipe lists. Throws
// std::filesystem::filesystem_error (EEXIST when the name is taken).
void write_new(const std::filesystem::path& path, std::string_view bytes);

// The store's JSON text: two spaces a level, characters outside ASCII as
// themselves, no line break after the last bracket.
std::string dumps(const Json& value);

}  // namespace ks_core::catalog
