#pragma once
// The one place that deletes what a person downloaded: only paths a project's
// registry recorded, only inside the project's destination, and folders only
// when empty. Nothing here raises.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>
#include <string>

namespace ks_sdk::transfer {
struct Looked;
}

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

// What a removal of one project's files never takes, though the project
// recorded it: a file another record names (an item of the project that
// stays, a done file or a recorded partial of another project sharing the
// folder), known by the file itself, and anything at or below the core's own
// folders, which belong to no download.
class Spared {
 public:
  // The file `relative` names below `root` (resolved by the caller), when a
  // record holds it: a done file with the size it landed at, or a partial
  // (no size). A record whose file is not there, or holds another size,
  // claims nothing: the file at that name is not the one it recorded.
  // Blocking: it looks at the file.
  void add(const fs::path& root, std::string_view relative, std::optional<std::int64_t> size);
  // A folder of the core's own (resolved).
  void add_own_folder(const fs::path& folder);

  bool claimed(dev_t device, ino_t inode) const { return files_.contains({device, inode}); }
  // From the first call on, only a file of an identity given here may go:
  // its device and inode, and its birth time, which must be known and the
  // same (a freed inode number is the next new file's); where no birth time
  // tells the file, the owner name `owner` it must carry (none: no file of
  // that device and inode may go).
  void allow(dev_t device, ino_t inode, std::optional<std::int64_t> born, std::string owner = {});
  bool restricted() const { return restricted_; }
  // Whether the file `name` of `folder`, looked at as `looked`, may go.
  bool allowed(int folder, const char* name, const ks_sdk::transfer::Looked& looked) const;
  // Whether `path` (absolute, its folders resolved) is or lies below one of
  // the core's own folders.
  bool in_own_folder(const fs::path& path) const;
  // Whether one of the core's own folders is or lies below `path`.
  bool holds_own_folder(const fs::path& path) const;

 private:
  std::set<std::pair<dev_t, ino_t>> files_;
  struct Allowed {
    std::optional<std::int64_t> born;
    std::string owner;
  };
  std::map<std::pair<dev_t, ino_t>, Allowed> allowed_;
  bool restricted_ = false;
  std::vector<fs::path> own_;
};

// Deletes the recorded entries below the destination and then the folders
// that are left empty: with `remove_folder` (the project made its destination)
// every empty folder below it and the destination itself, else only the
// folders the recorded entries stood in, up to the destination. A recorded
// path counts when it is relative without climbing, or absolute below the
// destination. Everything is reached through handles opened from "/" that
// follow no link: a link on the way to the destination deletes nothing and
// keeps every recorded entry; a link on the way to one entry is followed only
// to a folder inside the destination. What `spared` holds stays and counts
// as kept, and no folder of the core's own is pruned. Never fails.
Removal remove_downloads(const fs::path& destination, const std::vector<std::string>& relative_paths,
                         bool remove_folder = false, const Spared& spared = {});

// Whether an entry stands at `path` (followed, or the link itself, also a
// dangling one). Quiet no for the ordinary answers of absence; any other
// failure to look is logged as a warning and answers no.
bool is_there(const fs::path& path);

// Removes the cookie files the SDK's sessions write ("cookies-" and 24
// lower-case hexadecimal digits, ".txt") that workers killed inside a
// session left in the plugin folders of one project (`plugins_folder` holds
// one folder per plugin): each is the key to an account. A live session
// holds its file locked, so only a file nobody holds goes; an empty one may be
// a session about to lock it, and goes only once it is a minute old. A file
// of any other name is the plugin's own (a saved login, say) and stays.
// Follows no link; never fails.
void sweep_session_files(const fs::path& plugins_folder);

}  // namespace ks_core::cleanup
