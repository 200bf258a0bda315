#include "ks_sdk/transfer/census.hpp"

#include "ks_sdk/unique_fd.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace ks_sdk::transfer {

namespace {

constexpr std::string_view SUFFIX = ".part";

constexpr std::uint32_t NOTICES =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A folder is read whole once the looks taken in it have cost about what
// the reading costs: a missed look searches a block of the folder, the
// reading takes a fraction of a microsecond per name, and a folder's size
// is about 24 bytes a name. The question is put again at every doubling of
// the looks, so a folder that keeps growing is not read again and again.
constexpr std::uint64_t FIRST_LOOKS = 32;
bool pays(std::uint64_t looks, off_t size) { return static_cast<off_t>(looks * 64 * 24) >= size; }

// Folders asked about at once, and watched at once: a run landing in more
// looks at the rest, as before.
constexpr std::size_t MAX_FOLDERS = 4096;
constexpr std::size_t MAX_WATCHED = 256;

// File systems where every change to a folder goes through this machine's
// kernel, and names are told apart byte for byte unless a folder folds case.
bool every_change_seen(decltype(statfs::f_type) type) {
  switch (static_cast<unsigned long>(type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

bool folds_case(int folder) {
  int flags = 0;
  // A file system that keeps no such flags folds no case either.
  if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (flags & FS_CASEFOLD_FL) != 0;
}

// Whether every change to the folder open at `folder` comes with a notice
// here, and its names compare byte for byte.
bool kept_by_notices(int folder) {
  struct statfs kind {};
  return ::fstatfs(folder, &kind) == 0 && every_change_seen(kind.f_type) && !folds_case(folder);
}

bool looked_at(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

PartialNames::~PartialNames() {
  if (notices_ >= 0) ::close(notices_);
}

bool PartialNames::stands(const std::string& text) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash == 0 || !text.ends_with(SUFFIX)) return looked_at(text);
  const std::string_view path = std::string_view(text).substr(0, slash);
  const std::string_view name = std::string_view(text).substr(slash + 1);
  std::lock_guard hold(lock_);
  auto found = folders_.find(path);
  if (found == folders_.end()) {
    if (folders_.size() >= MAX_FOLDERS) return looked_at(text);
    found = folders_.emplace(std::string(path), Folder{}).first;
  }
  Folder& folder = found->second;
  if (folder.watch >= 0) {
    read_notices();
    if (folder.watch >= 0 && still_there(found->first, folder)) return folder.parts.contains(name);
    if (folder.watch >= 0) unwatch(folder, false);
  }
  if (folder.never) return looked_at(text);
  ++folder.looks;
  if (folder.looks >= FIRST_LOOKS && std::has_single_bit(folder.looks) && watch(found->first, folder))
    return folder.parts.contains(name);
  return looked_at(text);
}

bool PartialNames::watchable(const std::filesystem::path& folder) {
  const UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return opened.valid() && kept_by_notices(opened.get());
}

bool PartialNames::watches(const std::filesystem::path& folder) {
  std::lock_guard hold(lock_);
  const auto found = folders_.find(std::string_view(folder.native()));
  if (found == folders_.end() || found->second.watch < 0) return false;
  read_notices();
  return found->second.watch >= 0 && still_there(found->first, found->second);
}

bool PartialNames::watch(const std::string& path, Folder& folder) {
  if (by_watch_.size() >= MAX_WATCHED) return false;
  // A folder not made yet is asked about again later.
  UniqueFd opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) return false;
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0 || !kept_by_notices(opened.get())) {
    folder.never = true;
    return false;
  }
  if (!pays(folder.looks, info.st_size)) return false;
  if (notices_ == -1) {
    notices_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notices_ < 0) notices_ = -2;
  }
  if (notices_ < 0) {
    folder.never = true;
    return false;
  }
  // The watch goes on the folder open here, through its descriptor: the
  // notices and the names read below are then of one folder, whatever its
  // path meanwhile. One folder reached by two paths is watched under the
  // first.
  const std::string through = "/proc/self/fd/" + std::to_string(opened.get());
  const int watch = ::inotify_add_watch(notices_, through.c_str(), NOTICES);
  if (watch < 0 || by_watch_.contains(watch)) {
    folder.never = true;
    return false;
  }
  DIR* listing = ::fdopendir(opened.get());
  if (listing == nullptr) {
    ::inotify_rm_watch(notices_, watch);
    folder.never = true;
    return false;
  }
  opened.release();
  // Read after the watch stands: a name made or removed meanwhile has its
  // notice read after the reading, and the last word on each name is its
  // last notice.
  folder.parts.clear();
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name.ends_with(SUFFIX)) folder.parts.emplace(name);
  }
  const bool read_whole = errno == 0;
  ::closedir(listing);
  if (!read_whole) {
    ::inotify_rm_watch(notices_, watch);
    folder.parts.clear();
    folder.looks = 0;
    return false;
  }
  folder.watch = watch;
  folder.device = info.st_dev;
  folder.inode = info.st_ino;
  by_watch_.emplace(watch, &folder);
  read_notices();
  return folder.watch >= 0;
}

void PartialNames::unwatch(Folder& folder, bool gone) {
  if (!gone) ::inotify_rm_watch(notices_, folder.watch);
  by_watch_.erase(folder.watch);
  folder.watch = -1;
  folder.parts = {};
  folder.looks = 0;
}

void PartialNames::read_notices() {
  alignas(struct inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(notices_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Nothing more queued (EAGAIN), or nothing to read from.
    if (got <= 0) return;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event notice;
      std::memcpy(&notice, buffer + at, sizeof notice);
      const char* named = buffer + at + sizeof notice;
      at += sizeof notice + notice.len;
      if (notice.mask & IN_Q_OVERFLOW) {
        // Notices were lost: no folder's names can be vouched for.
        while (!by_watch_.empty()) unwatch(*by_watch_.begin()->second, false);
        continue;
      }
      const auto found = by_watch_.find(notice.wd);
      if (found == by_watch_.end()) continue;
      Folder& folder = *found->second;
      if (notice.mask & IN_IGNORED) {
        unwatch(folder, true);
        continue;
      }
      if (notice.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        unwatch(folder, false);
        continue;
      }
      const std::string_view name(named, ::strnlen(named, notice.len));
      if (!name.ends_with(SUFFIX)) continue;
      if (notice.mask & (IN_CREATE | IN_MOVED_TO)) {
        folder.parts.emplace(name);
      } else if (notice.mask & (IN_DELETE | IN_MOVED_FROM)) {
        if (const auto standing = folder.parts.find(name); standing != folder.parts.end()) folder.parts.erase(standing);
      }
    }
  }
}

bool PartialNames::still_there(const std::string& path, const Folder& folder) const {
  struct stat now {};
  return ::stat(path.c_str(), &now) == 0 && now.st_dev == folder.device && now.st_ino == folder.inode;
}

}  // namespace ks_sdk::transfer
