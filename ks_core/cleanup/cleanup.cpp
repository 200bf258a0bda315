#include "ks_core/cleanup/cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

#include "ks_core/logs.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::cleanup {

namespace {

constexpr std::string_view LOGGER = "ks_core.cleanup";

// The answers of absence: no entry, a component that is no folder, a bad
// handle, a loop of links.
bool is_quiet(int error) { return error == ENOENT || error == ENOTDIR || error == EBADF || error == ELOOP; }

// Whether `prefix`'s components lead `path`'s, and `path` has more.
bool strictly_below(const fs::path& path, const fs::path& prefix) {
  fs::path root = prefix;
  if (root.has_relative_path() && root.filename().empty()) root = root.parent_path();  // a trailing separator
  const auto [p, r] = std::mismatch(path.begin(), path.end(), root.begin(), root.end());
  if (r != root.end() || p == path.end()) return false;
  return !(p->empty() && std::next(p) == path.end());
}

// The candidate's folder (as joined, not yet resolved) and its last component.
struct Joined {
  fs::path folder;
  fs::path last;
};

std::optional<Joined> joined(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path candidate = root;
  const fs::path given(relative);
  if (given.is_absolute()) candidate = given.root_path();
  for (const auto& part : given.relative_path()) {
    if (part.empty() || part == ".") continue;
    candidate /= part;
  }
  fs::path last = candidate.filename();
  // A last ".." names the folder above, which would then look as if it were below.
  if (last.empty() || last == "..") return std::nullopt;
  return Joined{candidate.parent_path(), std::move(last)};
}

std::optional<fs::path> resolved(const fs::path& folder) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(folder, error);
  if (error) return std::nullopt;
  return out;
}

std::optional<fs::path> accepted(const fs::path& root, const std::optional<fs::path>& folder, const fs::path& last) {
  if (!folder) return std::nullopt;
  fs::path target = *folder / last;
  if (!strictly_below(target, root)) return std::nullopt;
  return target;
}

}  // namespace

std::optional<fs::path> inside(const fs::path& root, std::string_view relative) {
  const auto candidate = joined(root, relative);
  if (!candidate) return std::nullopt;
  return accepted(root, resolved(candidate->folder), candidate->last);
}

bool is_there(const fs::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return false;
  struct stat status {};
  if (::stat(text.c_str(), &status) == 0) return true;
  int error = errno;
  if (is_quiet(error)) {
    if (::lstat(text.c_str(), &status) == 0) return true;
    error = errno;
    if (is_quiet(error)) return false;
  }
  logs::logger(LOGGER)->warn("a recorded path cannot be examined, treating it as gone: {} ({})",
                             ks_sdk::pytext::repr(text), std::generic_category().message(error));
  return false;
}

namespace {

std::shared_ptr<spdlog::logger> log() { return logs::logger(LOGGER); }

// Refusals of a deletion by the system, as opposed to failures nobody expects.
bool is_refusal(int error) {
  return error == EACCES || error == EPERM || error == EBUSY || error == EISDIR || error == EROFS ||
         error == ETXTBSY || error == ENOTEMPTY || error == EEXIST;
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// A folder below the root opened through the root's handle; a link on the way
// may lead anywhere below the root and nowhere else. -errno on failure.
int open_beneath(int root_fd, const fs::path& relative) {
  if (relative.empty() || relative == ".") return ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno != ENOSYS) return -errno;
  // Without openat2 the folder, already resolved, is walked one component at a
  // time without following any link.
  int current = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  for (const auto& part : relative) {
    if (current < 0) break;
    const int next = ::openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(current);
    current = next < 0 ? -error : next;
  }
  return current;
}

// Folders opened once each while one removal runs; a few hundred at most stay open.
class Folders {
 public:
  Folders(int root_fd, fs::path root) : root_fd_(root_fd), root_(std::move(root)) {}
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;
  ~Folders() {
    for (const auto& [path, fd] : open_) close_fd(fd);
  }
  // The handle of a resolved folder below (or at) the root, or -errno.
  int get(const fs::path& folder) {
    if (const auto it = open_.find(folder.native()); it != open_.end()) return it->second;
    if (open_.size() >= 256) {
      for (const auto& [path, fd] : open_) close_fd(fd);
      open_.clear();
    }
    const int fd = open_beneath(root_fd_, folder.lexically_relative(root_));
    open_.emplace(folder.native(), fd);
    return fd;
  }

 private:
  int root_fd_;
  fs::path root_;
  std::unordered_map<std::string, int> open_;
};

// 1 removed, 0 not there, -1 refused or failed; every outcome is logged as its kind asks.
int unlink_through(Folders& folders, const fs::path& target) {
  const int folder = folders.get(target.parent_path());
  const std::string name = target.filename().string();
  if (folder < 0) {
    const int error = -folder;
    if (error == ENOENT || error == ENOTDIR) return 0;
    if (error == EXDEV || error == ELOOP) {
      // The folder was swapped for a link since it was resolved.
      log()->warn("refusing to delete a path outside the destination: {}", ks_sdk::pytext::repr(target.string()));
      return -1;
    }
    log()->warn("a recorded path cannot be examined, treating it as gone: {} ({})",
                ks_sdk::pytext::repr(target.string()), std::generic_category().message(error));
    return 0;
  }
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (!is_quiet(error))
      log()->warn("a recorded path cannot be examined, treating it as gone: {} ({})",
                  ks_sdk::pytext::repr(target.string()), std::generic_category().message(error));
    return 0;
  }
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return 1;
  const int error = errno;
  if (is_refusal(error)) log()->info("could not delete {}: {}", target.string(), std::generic_category().message(error));
  else log()->error("unexpected failure deleting {}: {}", target.string(), std::generic_category().message(error));
  return -1;
}

// Removes an empty folder below the root through the root's handle.
bool rmdir_through(Folders& folders, const fs::path& folder) {
  const int parent = folders.get(folder.parent_path());
  if (parent < 0) return false;
  return ::unlinkat(parent, folder.filename().c_str(), AT_REMOVEDIR) == 0;
}

std::size_t depth(const fs::path& path) { return static_cast<std::size_t>(std::distance(path.begin(), path.end())); }

void deepest_first(std::vector<fs::path>& folders) {
  std::stable_sort(folders.begin(), folders.end(),
                   [](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
}

void prune_what_it_left(Folders& folders, const fs::path& root, const std::set<fs::path>& stood_in) {
  std::set<fs::path> chain;
  for (fs::path folder : stood_in) {
    while (folder != root && strictly_below(folder, root) && chain.insert(folder).second) folder = folder.parent_path();
  }
  std::vector<fs::path> ordered(chain.begin(), chain.end());
  deepest_first(ordered);
  for (const auto& folder : ordered) rmdir_through(folders, folder);
}

// Every folder below `folder` that is no link, listed without following links.
void gather_folders(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code examined;
    const auto status = it->symlink_status(examined);
    if (examined || status.type() != fs::file_type::directory) continue;
    out.push_back(it->path());
    gather_folders(it->path(), out);
  }
}

void prune_empty_dirs(Folders& folders, const fs::path& root) {
  std::vector<fs::path> all;
  gather_folders(root, all);
  deepest_first(all);
  for (const auto& folder : all) rmdir_through(folders, folder);
}

}  // namespace

Removal remove_downloads(const fs::path& destination, const std::vector<std::string>& relative_paths,
                         bool remove_folder) {
  Removal out;
  fs::path root;
  {
    std::error_code error;
    const fs::path absolute = fs::absolute(destination, error);
    if (!error) root = fs::weakly_canonical(absolute, error);
    if (error) {
      log()->warn("destination cannot be resolved: {} ({})", destination.string(), error.message());
      return out;
    }
  }
  // Nothing below a destination that is not there can be deleted; refusals still count.
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  Folders folders(root_fd, root);
  std::unordered_map<std::string, std::optional<fs::path>> resolved_folders;  // each folder resolved once
  std::set<fs::path> stood_in;
  for (const auto& relative : relative_paths) {
    std::optional<fs::path> target;
    if (const auto candidate = joined(root, relative)) {
      auto [it, fresh] = resolved_folders.try_emplace(candidate->folder.native());
      if (fresh) it->second = resolved(candidate->folder);
      target = accepted(root, it->second, candidate->last);
    }
    if (!target) {
      log()->warn("refusing to delete a path outside the destination: {}", ks_sdk::pytext::repr(relative));
      ++out.files_kept;
      continue;
    }
    stood_in.insert(target->parent_path());
    if (root_fd < 0) continue;
    const int result = unlink_through(folders, *target);
    if (result > 0) ++out.files_removed;
    else if (result < 0) ++out.files_kept;
  }
  if (root_fd >= 0) {
    if (remove_folder) {
      prune_empty_dirs(folders, root);
      out.folder_removed = ::rmdir(root.c_str()) == 0;
    } else {
      prune_what_it_left(folders, root, stood_in);
    }
  }
  close_fd(root_fd);
  return out;
}

namespace detail {

int unlink_beneath(const fs::path& root, const fs::path& target) {
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return 0;
  int result = 0;
  {
    Folders folders(root_fd, root);
    result = unlink_through(folders, target);
  }
  ::close(root_fd);
  return result;
}

}  // namespace detail

}  // namespace ks_core::cleanup
