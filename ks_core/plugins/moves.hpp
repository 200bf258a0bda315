#pragma once
// Start-up moves of folders an older installation left under old names. Each
// runs before the plugin registry is built; none ever replaces a name that is
// taken, and a move that fails is logged and tried again at the next start.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ks_core/paths.hpp"

namespace ks_core::plugins {

// Renames <projects_dir>/<project>/plugins/<old id> to <new id> for each
// given-up id and its successor. A project holding both is left alone with a
// warning. Raises nothing; gives the number of folders renamed.
// `before_rename` (tests) is called just before each rename is tried.
using BeforeRename = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
int move_state_folders(const std::filesystem::path& projects_dir, const BeforeRename& before_rename = {});

// One old top-level folder of the install directory and the plugin whose
// data folder now holds it.
struct EditorFolder {
  std::string folder;
  std::string plugin_id;
};

// The folders to carry forward. No older installation of this build had any,
// so the table is empty.
inline const std::vector<EditorFolder> EDITOR_FOLDERS{};

// Moves each <install_dir>/<folder> into the plugin's data folder as
// <data>/<folder>: whole when that name is free, else entry by entry, never
// over a name already taken; an emptied old folder is removed. Raises
// nothing; gives the number of folders and entries moved.
int move_editor_folders(const paths::CorePaths& paths, const std::vector<EditorFolder>& table = EDITOR_FOLDERS);

}  // namespace ks_core::plugins
