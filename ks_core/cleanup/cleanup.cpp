#include "ks_core/cleanup/cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

#include "ks_core/logs.hpp"
#include "ks_sdk/paths.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/desk.hpp"
#include "ks_sdk/unique_fd.hpp"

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

void Spared::add(const fs::path& root, std::string_view relative, std::optional<std::int64_t> size) {
  const auto target = inside(root, relative);
  if (!target) return;
  struct stat status {};
  if (::lstat(target->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  if (size && *size != static_cast<std::int64_t>(status.st_size)) return;
  files_.emplace(status.st_dev, status.st_ino);
}

void Spared::allow(dev_t device, ino_t inode, std::optional<std::int64_t> born, std::string owner) {
  restricted_ = true;
  allowed_.insert_or_assign({device, inode}, Allowed{born, std::move(owner)});
}

bool Spared::allowed(int folder, const char* name, const ks_sdk::transfer::Looked& looked) const {
  if (!restricted_) return true;
  const auto it = allowed_.find({looked.info.st_dev, looked.info.st_ino});
  if (it == allowed_.end()) return false;
  const Allowed& allowed = it->second;
  if (allowed.born && looked.born) return *allowed.born == *looked.born;
  if (allowed.owner.empty() || !S_ISREG(looked.info.st_mode)) return false;
  const ks_sdk::UniqueFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  return fd.valid() && ::fstat(fd.get(), &opened) == 0 && opened.st_dev == looked.info.st_dev &&
         opened.st_ino == looked.info.st_ino && ks_sdk::transfer::carries_owner_name(fd.get(), allowed.owner);
}

void Spared::add_own_folder(const fs::path& folder) {
  fs::path clean = folder.lexically_normal();
  if (clean.has_relative_path() && clean.filename().empty()) clean = clean.parent_path();
  if (!clean.empty()) own_.push_back(std::move(clean));
}

bool Spared::in_own_folder(const fs::path& path) const {
  const fs::path clean = path.lexically_normal();
  for (const auto& own : own_)
    if (clean == own || strictly_below(clean, own)) return true;
  return false;
}

bool Spared::holds_own_folder(const fs::path& path) const {
  fs::path clean = path.lexically_normal();
  if (clean.has_relative_path() && clean.filename().empty()) clean = clean.parent_path();
  for (const auto& own : own_)
    if (own == clean || strictly_below(own, clean)) return true;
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

// A folder opened without following a link: its handle, or why not.
struct Opened {
  int fd = -1;
  int error = 0;
  bool link = false;  // a link stood where a folder was wanted
};

Opened open_child(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return {fd};
  const int error = errno;
  struct stat status {};
  const bool link = (error == ENOTDIR || error == ELOOP) &&
                    ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
  return {-1, error, link};
}

// Walks `parts` down from `start` one folder at a time, following no link.
Opened walk(int start, const std::vector<std::string>& parts, std::size_t count) {
  Opened current{::fcntl(start, F_DUPFD_CLOEXEC, 3)};
  if (current.fd < 0) return {-1, errno};
  for (std::size_t i = 0; i < count; ++i) {
    Opened next = open_child(current.fd, parts[i]);
    ::close(current.fd);
    current = next;
    if (current.fd < 0) break;
  }
  return current;
}

// The absence of a folder, as opposed to something in the way.
bool is_absence(const Opened& opened) { return !opened.link && (opened.error == ENOENT || opened.error == ENOTDIR); }

std::vector<std::string> parts_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.relative_path())
    if (!part.empty() && part != ".") out.push_back(part.string());
  return out;
}

std::string key_of(const std::vector<std::string>& parts, std::size_t count) {
  std::string key;
  for (std::size_t i = 0; i < count; ++i) key += (i ? "/" : "") + parts[i];
  return key;
}

// A recorded path as folders below the destination and a last name: an
// absolute path only when it lies below the destination, a relative one only
// when it neither climbs nor names the destination itself. None otherwise.
std::optional<std::vector<std::string>> recorded_parts(const fs::path& root, const std::string& stored) {
  if (stored.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  if (!stored.empty() && stored.front() == '/') {
    const fs::path target = fs::path(stored).lexically_normal();
    if (!strictly_below(target, root)) return std::nullopt;
    parts = parts_of(target.lexically_relative(root));
  } else {
    try {
      ks_sdk::paths::refuse_unsafe(stored);
    } catch (const ks_sdk::paths::PathEscapeError&) {
      return std::nullopt;
    }
    parts = parts_of(fs::path(stored));
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Folders below the destination, each opened once from its handle while one
// removal runs; a few hundred at most stay open.
class Folders {
 public:
  explicit Folders(int root_fd) : root_fd_(root_fd) {}
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;
  ~Folders() { clear(); }

  // The folder the first `count` parts name.
  const Opened& get(const std::vector<std::string>& parts, std::size_t count) {
    std::string key = key_of(parts, count);
    if (const auto it = open_.find(key); it != open_.end()) return it->second;
    if (open_.size() >= 256) clear();
    return open_.emplace(std::move(key), walk(root_fd_, parts, count)).first->second;
  }

 private:
  void clear() {
    for (const auto& [key, opened] : open_) close_fd(opened.fd);
    open_.clear();
  }

  int root_fd_;
  std::unordered_map<std::string, Opened> open_;
};

// What became of one recorded entry.
enum class Fate { gone_before, removed, kept };

// The parts of a recorded path whose folders pass through links, with those
// folders resolved: none unless they resolve to the destination or below it.
// `root` is reached without links, so it is its own resolved form.
std::optional<std::vector<std::string>> resolved_inside(const fs::path& root, const std::vector<std::string>& parts) {
  std::error_code error;
  const fs::path folder = fs::canonical(root / key_of(parts, parts.size() - 1), error);
  if (error || (folder != root && !strictly_below(folder, root))) return std::nullopt;
  std::vector<std::string> out = parts_of(folder.lexically_relative(root));
  out.push_back(parts.back());
  return out;
}

Fate unlink_through(Folders& folders, const fs::path& root, const std::vector<std::string>& parts,
                    const std::string& stored, const Spared& spared, bool resolved = false) {
  const Opened& folder = folders.get(parts, parts.size() - 1);
  const fs::path target = root / key_of(parts, parts.size());
  if (folder.fd < 0) {
    if (folder.link) {
      // A link to a folder inside is the person's own arrangement of the
      // destination; the resolved folders are walked again without links,
      // so one swapped in meanwhile stops the deletion all the same.
      if (!resolved)
        if (const auto inside = resolved_inside(root, parts))
          return unlink_through(folders, root, *inside, stored, spared, true);
      log()->warn("refusing to delete a path that passes through a link: {}", ks_sdk::pytext::repr(stored));
      return Fate::kept;
    }
    if (!is_absence(folder))
      log()->warn("a recorded path cannot be examined, treating it as gone: {} ({})",
                  ks_sdk::pytext::repr(target.string()), std::generic_category().message(folder.error));
    return Fate::gone_before;
  }
  const std::string& name = parts.back();
  ks_sdk::transfer::Looked looked;
  const struct stat& status = looked.info;
  if (!ks_sdk::transfer::look_at(folder.fd, name.c_str(), AT_SYMLINK_NOFOLLOW, looked)) {
    const int error = errno;
    if (!is_quiet(error))
      log()->warn("a recorded path cannot be examined, treating it as gone: {} ({})",
                  ks_sdk::pytext::repr(target.string()), std::generic_category().message(error));
    return Fate::gone_before;
  }
  if (spared.in_own_folder(target)) {
    log()->warn("refusing to delete a file of the core's own folders: {}", ks_sdk::pytext::repr(target.string()));
    return Fate::kept;
  }
  if (!spared.allowed(folder.fd, name.c_str(), looked)) {
    log()->info("keeping {}: it is not the file the record names", target.string());
    return Fate::kept;
  }
  if (spared.claimed(status.st_dev, status.st_ino)) {
    log()->info("keeping {}: another record names it as its file", target.string());
    return Fate::kept;
  }
  if (::unlinkat(folder.fd, name.c_str(), 0) == 0 || errno == ENOENT) return Fate::removed;
  const int error = errno;
  if (is_refusal(error)) log()->info("could not delete {}: {}", target.string(), std::generic_category().message(error));
  else log()->error("unexpected failure deleting {}: {}", target.string(), std::generic_category().message(error));
  return Fate::kept;
}

// Removes the empty folder the parts name, through its parent's handle;
// never one of the core's own, nor one below them.
void rmdir_through(Folders& folders, const fs::path& root, const std::vector<std::string>& parts,
                   const Spared& spared) {
  if (spared.in_own_folder(root / key_of(parts, parts.size()))) return;
  const Opened& parent = folders.get(parts, parts.size() - 1);
  if (parent.fd >= 0) ::unlinkat(parent.fd, parts.back().c_str(), AT_REMOVEDIR);
}

void deepest_first(std::vector<std::vector<std::string>>& folders) {
  std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

void prune_what_it_left(Folders& folders, const fs::path& root, const std::set<std::vector<std::string>>& stood_in,
                        const Spared& spared) {
  std::set<std::vector<std::string>> chain;
  for (auto folder : stood_in) {
    while (!folder.empty() && chain.insert(folder).second) folder.pop_back();
  }
  std::vector<std::vector<std::string>> ordered(chain.begin(), chain.end());
  deepest_first(ordered);
  for (const auto& folder : ordered) rmdir_through(folders, root, folder, spared);
}

// The names of the entries of the folder `fd` holds, each with whether it is
// a folder (not followed).
std::vector<std::pair<std::string, bool>> entries_of(int fd) {
  std::vector<std::pair<std::string, bool>> out;
  const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return out;
  DIR* folder = ::fdopendir(listed);
  if (folder == nullptr) {
    ::close(listed);
    return out;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      is_folder = ::fstatat(listed, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
    }
    out.emplace_back(name, is_folder);
  }
  ::closedir(folder);
  return out;
}

// Every folder below the one `fd` holds, listed through handles that follow
// no link; what cannot be opened or listed is passed over.
void gather_folders(int fd, std::vector<std::string>& at, std::vector<std::vector<std::string>>& out) {
  for (const auto& [name, is_folder] : entries_of(fd)) {
    if (!is_folder) continue;
    const Opened child = open_child(fd, name);
    if (child.fd < 0) continue;
    at.push_back(name);
    out.push_back(at);
    gather_folders(child.fd, at, out);
    at.pop_back();
    ::close(child.fd);
  }
}

void prune_empty_dirs(Folders& folders, int root_fd, const fs::path& root, const Spared& spared) {
  std::vector<std::vector<std::string>> all;
  std::vector<std::string> at;
  gather_folders(root_fd, at, all);
  deepest_first(all);
  for (const auto& folder : all) rmdir_through(folders, root, folder, spared);
}

// The destination and the folder holding it, both reached from "/" without
// following any link.
struct Destination {
  Opened self;
  int parent = -1;
  std::string name;
  ~Destination() {
    close_fd(self.fd);
    close_fd(parent);
  }
};

void open_destination(const fs::path& absolute, Destination& out) {
  const std::vector<std::string> parts = parts_of(absolute);
  const int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) {
    out.self = {-1, errno};
    return;
  }
  if (parts.empty()) {
    out.self = {top};
    return;
  }
  Opened parent = walk(top, parts, parts.size() - 1);
  ::close(top);
  if (parent.fd < 0) {
    out.self = parent;
    return;
  }
  out.parent = parent.fd;
  out.name = parts.back();
  out.self = open_child(parent.fd, out.name);
}

constexpr std::string_view SESSION_PREFIX = "cookies-";
constexpr std::string_view SESSION_SUFFIX = ".txt";
// The SDK names a session's file by 12 random bytes in hexadecimal.
constexpr std::size_t SESSION_DIGITS = 24;
constexpr std::time_t UNLOCKED_EMPTY_GRACE = 60;

bool is_session_name(std::string_view name) {
  if (name.size() != SESSION_PREFIX.size() + SESSION_DIGITS + SESSION_SUFFIX.size() ||
      !name.starts_with(SESSION_PREFIX) || !name.ends_with(SESSION_SUFFIX))
    return false;
  const std::string_view digits = name.substr(SESSION_PREFIX.size(), SESSION_DIGITS);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void sweep_sessions_in(int folder, const std::string& where) {
  for (const auto& [name, is_folder] : entries_of(folder)) {
    if (is_folder || !is_session_name(name)) continue;
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        (status.st_size > 0 || std::time(nullptr) - status.st_mtime > UNLOCKED_EMPTY_GRACE)) {
      if (::unlinkat(folder, name.c_str(), 0) == 0)
        log()->info("removed the cookie file a stopped worker left: {}/{}", where, name);
    }
    ::close(fd);
  }
}

}  // namespace

void sweep_session_files(const fs::path& plugins_folder) {
  const int top = ::open(plugins_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return;
  for (const auto& [name, is_folder] : entries_of(top)) {
    if (!is_folder) continue;
    const int plugin = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (plugin < 0) continue;
    sweep_sessions_in(plugin, (plugins_folder / name).string());
    ::close(plugin);
  }
  ::close(top);
}

Removal remove_downloads(const fs::path& destination, const std::vector<std::string>& relative_paths,
                         bool remove_folder, const Spared& spared) {
  Removal out;
  fs::path root;
  {
    std::error_code error;
    root = fs::absolute(destination, error);
    if (error) {
      log()->warn("destination cannot be resolved: {} ({})", destination.string(), error.message());
      return out;
    }
  }
  Destination opened;
  open_destination(root, opened);
  root = root.lexically_normal();
  if (root.has_relative_path() && root.filename().empty()) root = root.parent_path();
  const bool there = opened.self.fd >= 0;
  // A destination that is not there holds nothing to delete; one that cannot
  // be reached without following a link may be anybody's folder, so every
  // recorded entry stays and counts as kept.
  const bool barred = !there && !is_absence(opened.self);
  if (barred) {
    if (opened.self.link)
      log()->warn("refusing to delete anything: a link stands on the way to the destination {}", root.string());
    else
      log()->warn("destination cannot be opened: {} ({})", root.string(),
                  std::generic_category().message(opened.self.error));
  }
  Folders folders(opened.self.fd);
  std::set<std::vector<std::string>> stood_in;
  for (const auto& stored : relative_paths) {
    const auto parts = recorded_parts(root, stored);
    if (!parts) {
      log()->warn("refusing to delete a path outside the destination: {}", ks_sdk::pytext::repr(stored));
      ++out.files_kept;
      continue;
    }
    if (barred) ++out.files_kept;
    if (!there) continue;
    stood_in.emplace(parts->begin(), parts->end() - 1);
    switch (unlink_through(folders, root, *parts, stored, spared)) {
      case Fate::removed: ++out.files_removed; break;
      case Fate::kept: ++out.files_kept; break;
      case Fate::gone_before: break;
    }
  }
  if (there) {
    if (remove_folder) {
      prune_empty_dirs(folders, opened.self.fd, root, spared);
      out.folder_removed = opened.parent >= 0 && !spared.in_own_folder(root) && !spared.holds_own_folder(root) &&
                           ::unlinkat(opened.parent, opened.name.c_str(), AT_REMOVEDIR) == 0;
    } else {
      prune_what_it_left(folders, root, stood_in, spared);
    }
  }
  return out;
}

}  // namespace ks_core::cleanup
