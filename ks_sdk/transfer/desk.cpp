#include "ks_sdk/transfer/desk.hpp"

#include "ks_sdk/paths.hpp"
#include "ks_sdk/transfer/naming.hpp"

namespace ks_sdk::transfer {

namespace fs = std::filesystem;

FileDesk::FileDesk(fs::path root, std::size_t threads)
    : root_(std::move(root)),
      real_root_(paths::resolve_lenient(root_)),
      threads_(threads, "ks-files", std::chrono::microseconds(50), 40) {}

FileDesk::~FileDesk() = default;

fs::path FileDesk::resolve(const std::string& relative) const {
  return paths::resolve_for_write_below(real_root_, relative);
}

std::string FileDesk::announced(const fs::path& path) const {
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

}  // namespace ks_sdk::transfer
