#include "ks_sdk/transfer/desk.hpp"

#include "ks_sdk/paths.hpp"
#include "ks_sdk/transfer/naming.hpp"

#include <cerrno>

#include <dirent.h>

namespace ks_sdk::transfer {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_FOLDERS_KNOWN = 64;

// The names of partial files in `folder`, or none when it cannot be read
// through.
std::optional<std::unordered_set<std::string>> parts_in(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::unordered_set<std::string> parts;
  const std::string_view suffix = PART_SUFFIX;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() > suffix.size() && name.ends_with(suffix)) parts.emplace(name);
  }
  const bool whole = errno == 0;
  ::closedir(dir);
  if (!whole) return std::nullopt;
  return parts;
}

}  // namespace

FileDesk::FileDesk(fs::path root, std::size_t threads)
    : root_(std::move(root)),
      real_root_(paths::resolve_lenient(root_)),
      threads_(threads, "ks-files", std::chrono::milliseconds(1), 2, {}, std::chrono::milliseconds(4)) {}

FileDesk::~FileDesk() = default;

fs::path FileDesk::resolve(const std::string& relative) const {
  return paths::resolve_for_write_below(real_root_, relative);
}

fs::path FileDesk::resolve_folders(const std::string& relative) const {
  return paths::resolve_folders_for_write_below(real_root_, relative);
}

std::string FileDesk::announced(const fs::path& path) const {
  // A bare name straight below the root, read off the text.
  const std::string& native = path.native();
  const std::string& root = real_root_.native();
  if (native.size() > root.size() + 1 && native[root.size()] == '/' && native.starts_with(root)) {
    const std::string_view name = std::string_view(native).substr(root.size() + 1);
    if (name.find('/') == std::string_view::npos && name != "." && name != "..") return std::string(name);
  }
  if (path.is_absolute() && path != real_root_ && paths::is_within(real_root_, path)) {
    const fs::path relative = path.lexically_relative(real_root_);
    bool plain = !relative.empty();
    for (const auto& part : relative) plain = plain && part != ".." && part != "." && !part.empty();
    if (plain) return relative.generic_string();
  }
  return announced_path(path, root_);
}

bool FileDesk::claim(const fs::path& part, const std::string& key) {
  std::lock_guard hold(lock_);
  const auto [it, fresh] = held_.try_emplace(part.native(), key);
  return fresh || it->second == key;
}

void FileDesk::let_go(const fs::path& part, const std::string& key) {
  std::lock_guard hold(lock_);
  const auto it = held_.find(part.native());
  if (it != held_.end() && it->second == key) held_.erase(it);
}

bool FileDesk::held(const fs::path& part) const {
  std::lock_guard hold(lock_);
  return held_.contains(part.native());
}

void FileDesk::placed(const fs::path& file, const std::string& key) {
  std::string name = announced(file);
  std::lock_guard hold(lock_);
  placed_.insert_or_assign(std::move(name), key);
}

std::optional<std::string> FileDesk::placed_by(const std::string& name) const {
  std::lock_guard hold(lock_);
  const auto it = placed_.find(name);
  if (it == placed_.end()) return std::nullopt;
  return it->second;
}

void FileDesk::forget_placed(const fs::path& file) {
  std::string name = announced(file);
  std::lock_guard hold(lock_);
  placed_.erase(name);
}

bool FileDesk::listed(const Folder& folder, std::string_view name) {
  return !folder.parts.empty() && folder.parts.contains(std::string(name));
}

bool FileDesk::may_hold_part(const fs::path& part) {
  const std::string& native = part.native();
  const std::size_t slash = native.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string_view folder(native.data(), slash);
  const std::string_view name = std::string_view(native).substr(slash + 1);
  {
    std::lock_guard hold(lock_);
    if (held_.contains(native)) return true;
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
      if (folders_.size() >= MAX_FOLDERS_KNOWN) folders_.clear();
      folders_.emplace(std::string(folder), Folder{});
      return true;
    }
    if (it->second.read) return !it->second.readable || listed(it->second, name);
  }
  // Read without the lock: the other file thread goes on meanwhile. The
  // names it makes are held, so they need not be in the reading.
  auto parts = parts_in(std::string(folder));
  std::lock_guard hold(lock_);
  auto it = folders_.find(folder);
  if (it == folders_.end()) it = folders_.emplace(std::string(folder), Folder{}).first;
  Folder& known = it->second;
  if (!known.read) {
    known.read = true;
    known.readable = parts.has_value();
    if (parts) known.parts = std::move(*parts);
  }
  return !known.readable || listed(known, name) || held_.contains(native);
}

}  // namespace ks_sdk::transfer
