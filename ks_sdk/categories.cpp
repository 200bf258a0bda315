/*
 * Sorts files by the extension at the end of a name and tells which categories a reading group
 * covers. A name or address is cut to its last path component, and the lowered extension is looked
 * up in an index built from CATEGORIES on first use; a miss gives other. Media types take a
 * separate route that reads only the family before the slash.
 */
#include "ks_sdk/categories.hpp"

#include "ks_sdk/pytext.hpp"

#include <string>
#include <unordered_map>

namespace ks_sdk {
namespace {

// Built once: each extension to its category, later pairs winning.
const std::unordered_map<std::string_view, FileCategory>& by_extension() {
  // The keys are views of the header's string literals, so they stay valid for the whole run.
  static const auto index = [] {
    std::unordered_map<std::string_view, FileCategory> map;
    for (const auto& entry : CATEGORIES)
      for (auto extension : entry.extensions) map[extension] = entry.category;
    return map;
  }();
  return index;
}

std::string_view tail(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto backslash = name.rfind('\\');
  if (backslash != std::string_view::npos) name.remove_prefix(backslash + 1);
  return name;
}

std::string extension(std::string_view tail_text) {
  const auto dot = tail_text.rfind('.');
  // A name with no dot, only a leading one or a trailing one has no extension: ".profile" ends as
  // other, while "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == tail_text.size()) return {};
  return pytext::lower(tail_text.substr(dot + 1));
}

}  // namespace

std::string_view to_text(FileCategory category) {
  // The enum value is the index, so the table must keep the enum's order.
  return FILE_CATEGORY_MEMBERS[static_cast<std::size_t>(category)].second;
}

std::optional<FileCategory> file_category_from_text(std::string_view word) {
  for (std::size_t i = 0; i < FILE_CATEGORY_MEMBERS.size(); ++i)
    if (FILE_CATEGORY_MEMBERS[i].second == word) return static_cast<FileCategory>(i);
  return std::nullopt;
}

FileCategory category_of_name(std::string_view name) {
  const std::string ext = extension(tail(name));
  if (ext.empty()) return FileCategory::other;
  const auto& index = by_extension();
  const auto found = index.find(ext);
  return found == index.end() ? FileCategory::other : found->second;
}

FileCategory category_of_address(std::string_view url) {
  // Without a "?" find returns npos, and substr keeps everything.
  url = url.substr(0, url.find('?'));
  url = url.substr(0, url.find('#'));
  return category_of_name(url);
}

FileCategory category_of_type(std::string_view kind) {
  const std::string family = pytext::lower(pytext::strip(kind.substr(0, kind.find('/'))));
  if (family == "image") return FileCategory::picture;
  if (family == "video") return FileCategory::video;
  if (family == "audio") return FileCategory::audio;
  return FileCategory::other;
}

bool group_holds(std::string_view group, FileCategory category) {
  for (const auto& entry : GROUPS)
    if (entry.name == group) {
      for (auto member : entry.categories)
        if (member == category) return true;
      return false;
    }
  return false;
}

}  // namespace ks_sdk
