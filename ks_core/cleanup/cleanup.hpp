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
// folders the recorded entries stood in, up to the destination. A recorded
// path counts when it is relative without climbing, or absolute below the
// destination. Everything is reached through handles opened from "/" that
// follow no link: a link on the way to the destination deletes nothing and
// keeps every recorded entry; a link on the way to one entry is followed only
// to a folder inside the destination. Never fails.
Removal remove_downloads(const fs::path& destination, const std::vector<std::string>& relative_paths,
                         bool remove_folder = false);

// Whether an entry stands at `path` (followed, or the link itself, also a
// dangling one). Quiet no for the ordinary answers of absence; any other
// failure to look is logged as a warning and answers no.
bool is_there(const fs::path& path);

// Removes the cookie files ("cookies-*.txt") that workers killed inside a
// session left in the plugin folders of one project (`plugins_folder` holds
// one folder per plugin): each is the key to an account. A live session
// holds its file locked, so only a file nobody holds goes; an empty one may be
// a session about to lock it, and goes only once it is a minute old. Follows
// no link; never fails.
void sweep_session_files(const fs::path& plugins_folder);

}  // namespace ks_core::cleanup
