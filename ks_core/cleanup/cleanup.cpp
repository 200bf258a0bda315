#include "ks_core/cleanup/cleanup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "ks_core/logs.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::cleanup {

namespace {

constexpr std::string_view LOGGER = "ks_core.cleanup";

// The answers of absence: no entry, a component that is no folder, a bad
// handle, a loop of links.
bool is_quiet(int error) { return error == ENOENT || error == ENOTDIR || error == EBADF || error == ELOOP; }

// Whether `prefix`'s components lead `path`'s, and `path` is longer.
bool strictly_below(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto r = prefix.begin(); r != prefix.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  for (; p != path.end(); ++p)
    if (!p->empty()) return true;
  return false;
}

}  // namespace

std::optional<fs::path> inside(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path candidate = root;
  const fs::path given(relative);
  if (given.is_absolute()) candidate = given.root_path();
  for (const auto& part : given.relative_path()) {
    if (part.empty() || part == ".") continue;
    candidate /= part;
  }
  const fs::path last = candidate.filename();
  // A last ".." names the folder above, which would then look as if it were below.
  if (last.empty() || last == "..") return std::nullopt;
  std::error_code error;
  const fs::path parent = fs::weakly_canonical(candidate.parent_path(), error);
  if (error) return std::nullopt;
  fs::path target = parent / last;
  if (!strictly_below(target, root)) return std::nullopt;
  return target;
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

}  // namespace ks_core::cleanup
