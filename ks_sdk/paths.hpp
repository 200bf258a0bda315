#pragma once
// Rules that keep a path supplied by plugin code inside a folder: one check
// for naming and importing, a stricter one for creating files.

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ks_sdk::paths {

namespace fs = std::filesystem;

// Refused paths. The same type is known to Python as RelativePathError and
// PathEscapeError.
class PathEscapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
using RelativePathError = PathEscapeError;

// CON, PRN, AUX, NUL, CLOCK$, COM1-COM9, LPT1-LPT9.
const std::set<std::string, std::less<>>& windows_device_names();

// Returns `value` unchanged when it is a harmless relative path; refuses with
// messages that begin with `field`.
const std::string& ensure_relative(const std::string& value, std::string_view field);

// Resolves `candidate` inside `root` (the root itself allowed).
fs::path resolve_within(const fs::path& root, const std::string& candidate);
// The same for a root resolved already (by resolve_lenient): only the
// candidate's own components are looked at, each link among them followed.
fs::path resolve_within_below(const fs::path& root_resolved, const std::string& candidate);

// Where a file may be created for `candidate`: strictly below `root`, with
// every link resolved.
fs::path resolve_for_write(const fs::path& root, const std::string& candidate);
// The same for a root resolved already (by resolve_lenient): only the
// candidate's own components are looked at, each link among them followed
// and the result still held strictly below the root.
fs::path resolve_for_write_below(const fs::path& root_resolved, const std::string& candidate);
// The same with the last component taken as it is written, unlooked at:
// what resolve_for_write_below answers wherever no link stands at that name.
// A "." or an empty last component is resolved in full.
fs::path resolve_folders_for_write_below(const fs::path& root_resolved, const std::string& candidate);
// What resolve_for_write refuses from the text alone, before it asks the
// disk: an empty path, a NUL byte, an absolute path, a climb upwards.
// Throws PathEscapeError.
void refuse_unsafe(const std::string& candidate);

// Resolution that never fails on a missing component: existing links are
// followed (a loop is left as written), "." and ".." applied in order.
fs::path resolve_lenient(const fs::path& path);
// resolve_lenient of `root_resolved` / `relative`, for a root resolved
// already: only the components of `relative` are looked at.
fs::path resolve_lenient_below(const fs::path& root_resolved, const fs::path& relative);

// Whole-component containment; the root itself counts as inside.
bool is_within(const fs::path& root, const fs::path& target);

// resolve_lenient_below and resolve_within_below for many paths under one
// resolved root: each folder on the way is resolved once, so a path whose
// folders were seen already costs a look at its own last component only.
// Its answers hold while the folders' links stay as they are: it serves one
// batch of work and is then dropped.
class BelowResolver {
 public:
  explicit BelowResolver(fs::path root_resolved) : root_(std::move(root_resolved)) {}
  const fs::path& root() const { return root_; }
  fs::path resolve(const fs::path& relative);
  // As resolve_within_below(root(), candidate).
  fs::path within(const std::string& candidate);

 private:
  fs::path root_;
  std::unordered_map<std::string, fs::path> folders_;
};

// The home folder of `user`; for the empty name this account's: `home`
// (the value of HOME) when given and not empty, else the account's own.
// None when nobody can tell.
std::optional<std::string> home_of(std::string_view user, std::optional<std::string_view> home);
// "~" and "~user" at the start of a path as Python's expanduser reads them,
// with the home of home_of; anything else, or a home nobody can tell, stays
// as written. The one expansion of "~" for the core and the SDK alike.
std::string expand_home(std::string_view text, std::optional<std::string_view> home);
// The same with HOME as the process environment holds it now.
std::string expand_home(std::string_view text);

}  // namespace ks_sdk::paths
