#pragma once
// Replacing a small state file so that a reader never sees half of it: the
// new text goes beside the target (the target's name plus ".part") and is
// then renamed over it.

#include <filesystem>
#include <string_view>

namespace ks_sdk {

// Creates the target's folder when missing. Throws
// std::filesystem::filesystem_error when the text cannot be written or moved.
void replace_file(const std::filesystem::path& target, std::string_view text);

}  // namespace ks_sdk
