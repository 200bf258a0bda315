#pragma once
// The one place that deletes what a person downloaded: only paths a project's
// registry recorded, only inside the project's destination, and folders only
// when empty. Nothing here raises.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>
#include <string>

namespace ks_core::cleanup {

namespace fs = std::filesystem;

struct Removal {
  // Recorded entries this call deleted (also one that vanished meanwhile).
  int files_removed = 0;
  // Recorded paths refused as outside the destination, and entries that would not go.
  int files_kept = 0;
  bool folder_removed = false;
  bool operator==(const Removal&) const = default;
};

// The absolute path `relative` names below `root` (which the caller resolved):
// its folders resolved, its last component as recorded, never followed. None
// for an empty text, for the root itself, for anything outside the root and
// when resolving fails.
std::optional<fs::path> inside(const fs::path& root, std::string_view relative);

// Deletes the recorded entries below the destination and then the folders
// that are left empty: with `remove_folder` (the project made its destination)
// every empty folder below it and the destination itself, else only the
// folders the recorded entries stood in, up to the destination. Every removal
// goes through a handle of the destination, so a folder swapped for a link
// meanwhile cannot lead it elsewhere. Never fails.
Removal remove_downloads(const fs::path& destination, const std::vector<std::string>& relative_paths,
                         bool remove_folder = false);

// Whether an entry stands at `path` (followed, or the link itself, also a
// dangling one). Quiet no for the ordinary answers of absence; any other
// failure to look is logged as a warning and answers no.
bool is_there(const fs::path& path);

namespace detail {
// The deletion step on its own, for tests of a folder swapped after the check:
// removes the entry `target` (whose folder was resolved below `root`) through
// a handle of `root`, never leaving it. Answers 1 removed, 0 not there,
// -1 refused or failed.
int unlink_beneath(const fs::path& root, const fs::path& target);
}  // namespace detail

}  // namespace ks_core::cleanup
