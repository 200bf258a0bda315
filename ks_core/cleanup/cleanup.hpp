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

// Whether an entry stands at `path` (followed, or the link itself, also a
// dangling one). Quiet no for the ordinary answers of absence; any other
// failure to look is logged as a warning and answers no.
bool is_there(const fs::path& path);

}  // namespace ks_core::cleanup
