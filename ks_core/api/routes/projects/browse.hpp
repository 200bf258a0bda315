#pragma once
// The folder picker's own module: the starting places, the sub-folders of a
// folder, and making one new folder. Only folders are listed; the contents of
// a file are never read, and an entry that cannot be examined is left out
// rather than failing the listing. Blocking: callers run it off the loop.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ks_core::api::browse {

// A path that cannot be listed or a folder that cannot be made; the text is
// the reason, passed on unchanged.
class BrowseError : public std::runtime_error {
 public:
  explicit BrowseError(const std::string& text) : std::runtime_error(text), text_(text) {}
  // Whole, also when a path sent holds NUL (what() stops there).
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

struct Entry {
  std::string name;
  std::string path;
  bool operator==(const Entry&) const = default;
};

struct Listing {
  std::string path;                   // canonical
  std::optional<std::string> parent;  // none at a root
  std::vector<Entry> entries;         // sorted by folded name, stably
};

std::vector<Entry> roots();

// "~" and "~user" expanded, made absolute against the working directory,
// every link followed; every component must exist.
Listing listing(const std::string& path);

// Makes exactly one folder `name` (trimmed) in the folder `path` resolves to
// and answers its path. The name is judged before the path is looked at.
std::string create(const std::string& path, const std::string& name);

}  // namespace ks_core::api::browse
