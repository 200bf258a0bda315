#pragma once
// Replacing a small state file so that a reader never sees half of it: the
// new text goes beside the target and is then renamed over it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ks_sdk {

struct ReplaceOptions {
  // Appended to the target's name for the file written beside it.
  std::string suffix = ".part";
  // The staging file's own name in the target's folder, in place of the
  // target's name and `suffix` (a file name only, no folders).
  std::optional<std::string> staging_name;
  // State files hold answers, cookies and tokens: owner-only by default.
  mode_t mode = 0600;
  // Whether a missing folder of the target is created first.
  bool make_folder = true;
  // The file written beside the target must be new: one already at that name
  // (a link included) fails with EEXIST rather than being emptied.
  bool exclusive = false;
  // When the target exists, the file beside it takes the target's permission
  // bits, whatever `mode` and the umask say, before a byte is written: a file
  // that holds keys is never readable by others for a moment.
  bool keep_target_mode = false;
  // A copy of the target made first, when set and the target exists: created
  // new (never over an entry of that name) with the target's permission bits
  // before a byte is written and with its access and modification times.
  // Removed again when the replacement fails.
  std::optional<std::filesystem::path> backup;
};

// Creates the target's folder when missing (unless told not to); never follows a link at the
// beside-name; the text reaches the disk before the rename, so a crash leaves
// the old file or the new one, never a torn one. Throws
// std::filesystem::filesystem_error when the text cannot be written or moved,
// or the backup cannot be made; the target is then as it was and neither the
// beside-file nor the backup stays behind.
void replace_file(const std::filesystem::path& target, std::string_view text, const ReplaceOptions& options = {});

// The whole content of a small state file, or none when nothing stands at
// its path (its folder included). Throws std::system_error for any other
// failure to read, a folder in its place among them.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Renames `from` to `to` only when nothing stands at `to`; answers 0 or the errno
// (EEXIST when the name is taken). On a file system without RENAME_NOREPLACE a hard
// link, which is refused just the same when the name is taken, stands in.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `path` holding `text`, owner-only by default, only if no entry of that name
// exists: the text is written and synced beside it and then linked in, so the name
// never shows a partial file and never replaces one. Throws
// std::filesystem::filesystem_error (EEXIST when the name is taken).
void create_file_exclusively(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600);

// Creates `folder` and every missing ancestor with mode 0700; existing
// folders are left as they are.
void create_private_folders(const std::filesystem::path& folder);

}  // namespace ks_sdk
