#include "ks_core/api/routes/projects/browse.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "ks_core/paths.hpp"
#include "ks_core/storage/fold.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::api::browse {
namespace {

namespace fs = std::filesystem;

// A path holding NUL would be cut there by every system call, and another
// folder listed or made: it resolves to nothing.
bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// An answer is JSON, which holds only valid UTF-8: a name in another encoding
// could be neither shown nor sent back to be listed.
bool shown_as_text(const std::string& text) { return ks_sdk::pytext::to_valid_utf8(text) == text; }

std::optional<fs::path> resolved(const std::string& path) {
  if (holds_nul(path)) return std::nullopt;
  std::error_code ec;
  const std::string given = paths::expand_home(path);
  // The empty path is the working directory, as any other relative one is
  // relative to it; the library refuses to make it absolute.
  const fs::path absolute = given.empty() ? fs::current_path(ec) : fs::absolute(given, ec);
  if (ec) return std::nullopt;
  fs::path canonical = fs::canonical(absolute, ec);
  if (ec) return std::nullopt;
  return canonical;
}

std::string joined(const fs::path& folder, const std::string& name) {
  const std::string base = folder.string();
  return base.ends_with('/') ? base + name : base + "/" + name;
}

}  // namespace

std::vector<Entry> roots() { return {Entry{"/", "/"}}; }

Listing listing(const std::string& path) {
  const auto canonical = resolved(path);
  if (!canonical || !shown_as_text(canonical->string())) throw BrowseError("cannot open " + path);
  struct stat info {};
  if (::stat(canonical->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) throw BrowseError("not a directory: " + path);
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(canonical->c_str()), ::closedir);
  if (!folder) throw BrowseError("cannot read " + canonical->string());
  Listing out;
  out.path = canonical->string();
  errno = 0;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !shown_as_text(name)) continue;
    const std::string full = joined(*canonical, name);
    // Links are followed; what cannot be examined is left out.
    if (::stat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) out.entries.push_back({name, full});
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.entries.size());
  for (std::size_t i = 0; i < out.entries.size(); ++i) keys.emplace_back(storage::fold(out.entries[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> sorted;
  sorted.reserve(keys.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(out.entries[index]));
  out.entries = std::move(sorted);
  const fs::path parent = canonical->parent_path();
  if (parent != *canonical) out.parent = parent.string();
  return out;
}

std::string create(const std::string& path, const std::string& name) {
  const std::string trimmed = ks_sdk::pytext::strip(name);
  if (trimmed.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      holds_nul(name))
    throw BrowseError("not a folder name: " + ks_sdk::pytext::repr(name));
  const auto canonical = resolved(path);
  if (!canonical) throw BrowseError("cannot open " + path);
  const std::string made = joined(*canonical, trimmed);
  if (::mkdir(made.c_str(), 0777) != 0) throw BrowseError("cannot create " + made + ": " + std::strerror(errno));
  return made;
}

}  // namespace ks_core::api::browse
