/*
 * Carries plugin folders from old names to new ones, both inside each project and out of the
 * install directory. Either function finds its sources, skips what is not a real folder, tests the
 * target and only then renames, through a call that refuses a taken name. A source that was moved
 * is gone on the next run, so repeating the work moves nothing twice.
 */
#include "ks_core/plugins/moves.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "ks_core/logs.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_sdk/files.hpp"

namespace ks_core::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view STATE_FOLDER = "plugins";

auto log() { return logs::logger("ks_core.plugins.moves"); }

// Looks at the name itself and follows no link, so a link to nowhere still counts as taken.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

bool folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

// The names directly in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> names_in(const fs::path& parent, bool folders_only) {
  // Names are gathered before anything moves, since it is unspecified what a directory iterator
  // sees of changes made under it. An error midway keeps the names found so far.
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    if (folders_only && !it->is_directory(kind_error)) continue;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int move_state_folders(const fs::path& projects_dir, const BeforeRename& before_rename) {
  int moved = 0;
  for (const auto& project : names_in(projects_dir, true)) {
    const fs::path state = projects_dir / project / STATE_FOLDER;
    for (const auto& [old_id, new_id] : SUCCESSORS) {
      const fs::path from = state / old_id;
      const fs::path to = state / new_id;
      if (!folder(from)) continue;
      if (present(to)) {
        log()->warn("project {} keeps plugin folders under both {} and {}; both are left as they are", project, old_id,
                    new_id);
        continue;
      }
      if (before_rename) before_rename(from, to);
      // Never over a name that appeared since it was looked at.
      if (ks_sdk::rename_no_replace(from, to) == 0)
        ++moved;
      else
        log()->warn("could not move {} to {}; trying again at the next start", from.string(), to.string());
    }
  }
  return moved;
}

int move_editor_folders(const paths::CorePaths& paths, const std::vector<EditorFolder>& table) {
  int moved = 0;
  for (const auto& [name, plugin_id] : table) {
    const fs::path source = paths.install_dir() / name;
    if (!folder(source)) continue;
    fs::path data;
    try {
      data = paths.home_dir(plugin_id);
    } catch (const std::exception&) {
      log()->warn("could not move {} into {}; trying again at the next start", source.string(), plugin_id);
      continue;
    }
    const fs::path target = data / name;
    // If the target turns up between this test and the rename, EEXIST falls through to the merge
    // below; any other failure leaves the source whole.
    if (!present(target)) {
      const int code = ks_sdk::rename_no_replace(source, target);
      if (code == 0) {
        ++moved;
        continue;
      }
      if (code != EEXIST) {
        log()->warn("could not move {} into {}; trying again at the next start", source.string(), data.string());
        continue;
      }
    }
    // The name is taken: what it does not hold yet moves in entry by entry.
    for (const auto& entry : names_in(source, false)) {
      const fs::path to = target / entry;
      // Sub-folders are not merged. With a and b in the source and b in the target, a moves, b
      // stays and the old folder remains.
      if (present(to)) continue;
      if (ks_sdk::rename_no_replace(source / entry, to) == 0)
        ++moved;
      else
        log()->warn("could not move {} into {}; trying again at the next start", (source / entry).string(),
                    target.string());
    }
    std::error_code error;
    // Removal takes only an empty folder, so an entry that arrives after the check makes it fail
    // and is not lost.
    if (fs::is_empty(source, error) && !error) fs::remove(source, error);
  }
  return moved;
}

}  // namespace ks_core::plugins
