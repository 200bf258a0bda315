#pragma once
// Replacing a small state file so that a reader never sees half of it: the
// new text goes beside the target and is then renamed over it.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ks_sdk {

struct ReplaceOptions {
  // Appended to the target's name for the file written beside it.
  std::string suffix = ".part";
  // State files hold answers, cookies and tokens: owner-only by default.
  mode_t mode = 0600;
  // Whether a missing folder of the target is created first.
  bool make_folder = true;
};

// Creates the target's folder when missing (unless told not to); never follows a link at the
// beside-name; the text reaches the disk before the rename, so a crash leaves
// the old file or the new one, never a torn one. Throws
// std::filesystem::filesystem_error when the text cannot be written or moved.
void replace_file(const std::filesystem::path& target, std::string_view text, const ReplaceOptions& options = {});

}  // namespace ks_sdk
