/*
 * Turns path text from callers into absolute, link-free paths and refuses those that leave a root.
 * The text checks (blank, NUL, absolute, "..") run first and need no disk; resolve_from then walks
 * the components one at a time, following links, and the outcome is compared with the root
 * component by component. Resolving for reading accepts the root itself, resolving for writing
 * demands a place strictly below it. Functions that take `root_resolved` compare against it as
 * given, so it must have been through resolve_lenient. The "~" expansion at the end stands apart
 * and draws on HOME or the account database.
 */
#include "ks_sdk/paths.hpp"

#include "ks_sdk/pytext.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ks_sdk::paths {
namespace {

// Linux's own limit on links followed in one lookup.
constexpr int MAX_LINKS = 40;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Under either the Windows or the POSIX grammar: a separator first or a drive.
bool looks_absolute(std::string_view text) {
  if (!text.empty() && (text[0] == '/' || text[0] == '\\')) return true;
  // Any first character before the colon counts as a drive, so "a:b" is refused just as "C:\x" is.
  return text.size() >= 2 && text[1] == ':';
}

// Splits at both separators, so "a\..\b" is caught although a backslash is an ordinary character
// on this host. Only a whole ".." component counts: "a..b" passes.
bool climbs(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  // The leading "/" is dropped and a trailing one leaves an empty last entry: "/a/b/" gives "a",
  // "b", "".
  for (const auto& part : path.relative_path()) out.push_back(part.string());
  return out;
}

}  // namespace

const std::set<std::string, std::less<>>& windows_device_names() {
  // Built once, on first use. Lookups are exact, so "con" is not found unless the caller
  // upper-cases it.
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> set{"CON", "PRN", "AUX", "NUL", "CLOCK$"};
    for (char digit = '1'; digit <= '9'; ++digit) {
      set.insert(std::string("COM") + digit);
      set.insert(std::string("LPT") + digit);
    }
    return set;
  }();
  return names;
}

namespace {

// Walks `todo` from `result`, which is taken as resolved already.
fs::path resolve_from(fs::path result, std::deque<std::string> todo) {
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // Links before this point are already replaced, so the parent is that of the link's target,
      // as the kernel sees it. The parent of "/" is "/", so the walk cannot rise above it.
      result = result.parent_path();
      continue;
    }
    fs::path next = result / name;
    struct stat status{};
    // A missing component is kept as written, which lets paths not yet created resolve. The link
    // count covers the whole walk: a link to itself is followed 40 times, then kept as a plain
    // name, and the loop ends.
    if (::lstat(next.c_str(), &status) != 0 || !S_ISLNK(status.st_mode) || links >= MAX_LINKS) {
      result = std::move(next);
      continue;
    }
    ++links;
    std::error_code error;
    // The link may vanish or change after lstat; the error code keeps that from throwing, and the
    // name stays as written.
    const fs::path target = fs::read_symlink(next, error);
    if (error) {
      result = std::move(next);
      continue;
    }
    // A relative target continues from `result`, which is still the folder holding the link.
    if (target.is_absolute()) result = "/";
    const auto parts = components(target);
    // The target goes ahead of what is left: with "d" still to do, a link to "b/c" makes the queue
    // "b", "c", "d", so links inside the target are followed too.
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return result;
}

std::deque<std::string> steps_of(const fs::path& path) {
  std::deque<std::string> todo;
  for (auto& part : components(path)) todo.push_back(std::move(part));
  return todo;
}

fs::path contained(const fs::path& root_resolved, const fs::path& target, const std::string& candidate) {
  // Needs its own test, because is_within counts the root as inside.
  if (target == root_resolved) throw PathEscapeError("path resolves to the project root itself");
  if (!is_within(root_resolved, target))
    throw PathEscapeError("path escapes the project root: " + pytext::repr(candidate) + " -> " + target.string());
  return target;
}

}  // namespace

void refuse_unsafe(const std::string& candidate) {
  // The first failing check picks the message: "/../x" is reported as not relative, not as a
  // climb.
  if (pytext::is_blank(candidate)) throw PathEscapeError("empty path");
  if (has_nul(candidate)) throw PathEscapeError("path contains a NUL byte");
  if (looks_absolute(candidate)) throw PathEscapeError("path must be relative: " + pytext::repr(candidate));
  if (climbs(candidate)) throw PathEscapeError("path may not traverse upwards: " + pytext::repr(candidate));
}

fs::path resolve_lenient(const fs::path& path) {
  const fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
  return resolve_from("/", steps_of(absolute));
}

fs::path resolve_lenient_below(const fs::path& root_resolved, const fs::path& relative) {
  // An absolute path replaces the root, as fs::path's "/" operator does, so the answer may lie
  // outside it; callers that need containment check afterwards.
  if (relative.is_absolute()) return resolve_lenient(relative);
  return resolve_from(root_resolved, steps_of(relative));
}

bool is_within(const fs::path& root, const fs::path& target) {
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    // A root written with a trailing separator ends in an empty component, which must not be
    // matched against the target.
    if (r->empty()) continue;
    if (t == target.end() || *t != *r) return false;
    ++t;
  }
  return true;
}

// Hands back the caller's own string by reference, so `value` must outlive any use of the result.
const std::string& ensure_relative(const std::string& value, std::string_view field) {
  const std::string name(field);
  if (pytext::is_blank(value)) throw RelativePathError(name + " must not be empty");
  if (has_nul(value)) throw RelativePathError(name + " contains a NUL byte");
  if (looks_absolute(value)) throw RelativePathError(name + " must be relative, got " + pytext::repr(value));
  if (climbs(value)) throw RelativePathError(name + " must not traverse upwards, got " + pytext::repr(value));
  return value;
}

fs::path resolve_within_below(const fs::path& root_resolved, const std::string& candidate) {
  return BelowResolver(root_resolved).within(candidate);
}

fs::path BelowResolver::resolve(const fs::path& relative) {
  if (relative.is_absolute()) return resolve_lenient(relative);
  const fs::path leaf = relative.filename();
  // A path such as "a/" has no last name to set apart, so it is walked whole and not cached.
  if (leaf.empty()) return resolve_from(root_, steps_of(relative));
  const fs::path folder = relative.parent_path();
  // Keyed by the folder as written: "a/x" and "a/y" share one entry, while "a/./x" makes another
  // for the same place.
  auto found = folders_.find(folder.native());
  if (found == folders_.end())
    found = folders_.emplace(folder.native(), folder.empty() ? root_ : resolve_from(root_, steps_of(folder))).first;
  // The last component is looked up anew on each call, with a link count of its own.
  return resolve_from(found->second, std::deque<std::string>{leaf.string()});
}

fs::path BelowResolver::within(const std::string& candidate) {
  ensure_relative(candidate, "path");
  const fs::path target = resolve(candidate);
  if (!is_within(root_, target))
    throw RelativePathError("path escapes " + root_.string() + ": " + pytext::repr(candidate) + " -> " +
                            target.string());
  return target;
}

fs::path resolve_within(const fs::path& root, const std::string& candidate) {
  // Checked here as well, so that refused text never causes the root to be looked up on disk.
  ensure_relative(candidate, "path");
  return resolve_within_below(resolve_lenient(root), candidate);
}

fs::path resolve_for_write(const fs::path& root, const std::string& candidate) {
  refuse_unsafe(candidate);
  // Device names only swallow bytes on Windows; on this host they are files.
  const fs::path root_resolved = resolve_lenient(root);
  // Both sides are resolved before comparing; otherwise a root reached through a link would not
  // match its own contents.
  return contained(root_resolved, resolve_lenient_below(root_resolved, candidate), candidate);
}

fs::path resolve_for_write_below(const fs::path& root_resolved, const std::string& candidate) {
  refuse_unsafe(candidate);
  // steps_of drops a leading "/", so the refusal of absolute paths above has to come first.
  return contained(root_resolved, resolve_from(root_resolved, steps_of(fs::path(candidate))), candidate);
}

fs::path resolve_folders_for_write_below(const fs::path& root_resolved, const std::string& candidate) {
  refuse_unsafe(candidate);
  // A bare name, most files' own, has no folder to resolve and stays below
  // the root as it is.
  if (candidate.find('/') == std::string::npos && candidate != ".") return root_resolved / candidate;
  std::deque<std::string> steps = steps_of(fs::path(candidate));
  if (steps.empty() || steps.back().empty() || steps.back() == ".")
    return contained(root_resolved, resolve_from(root_resolved, std::move(steps)), candidate);
  const std::string leaf = std::move(steps.back());
  steps.pop_back();
  // The name is joined before the check, so the full path is judged. With root "/r/p" and a link
  // "up" in it to "..", "up/q" becomes "/r/q" and is refused.
  return contained(root_resolved, resolve_from(root_resolved, std::move(steps)) / leaf, candidate);
}

std::optional<std::string> home_of(std::string_view user, std::optional<std::string_view> home) {
  if (user.empty() && home && !home->empty()) return std::string(*home);
  struct passwd entry{};
  struct passwd* found = nullptr;
  // The strings in `entry` point into this buffer, so the folder is copied out before returning.
  // An entry too large for it yields none.
  std::vector<char> buffer(16384);
  const std::string name(user);
  const int code = user.empty() ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)
                                : getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // A lookup that finds no such account can return 0 with `found` left null, so both are tested.
  if (code != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

std::string expand_home(std::string_view text, std::optional<std::string_view> home_variable) {
  if (!text.starts_with('~')) return std::string(text);
  const std::size_t slash = text.find('/');
  // In "~bob/x" the slash is at 4, so 3 characters are taken: "bob". In "~/x" none are, and the
  // empty name means this account.
  const std::string_view user = text.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  auto home = home_of(user, home_variable);
  if (!home) return std::string(text);
  // As Python does: the home without its trailing separators, then the rest.
  while (!home->empty() && home->back() == '/') home->pop_back();
  std::string out = *home + std::string(slash == std::string_view::npos ? std::string_view() : text.substr(slash));
  // A home of "/" was stripped to nothing: "~/x" still gives "/x", but a bare "~" would come out
  // empty.
  return out.empty() ? std::string("/") : out;
}

std::string expand_home(std::string_view text) {
  if (!text.starts_with('~')) return std::string(text);
  const char* home = std::getenv("HOME");
  // An unset HOME and an empty one end alike, with the account's own folder.
  return expand_home(text, home ? std::optional<std::string_view>(home) : std::nullopt);
}

}  // namespace ks_sdk::paths
