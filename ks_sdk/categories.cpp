#include "ks_sdk/categories.hpp"

#include "ks_sdk/pystr.hpp"

#include <string>
#include <unordered_map>

namespace ks_sdk {
namespace {

// Built once: each extension to its category, later pairs winning.
const std::unordered_map<std::string_view, FileCategory>& by_extension() {
  static const auto index = [] {
    std::unordered_map<std::string_view, FileCategory> map;
    for (const auto& entry : CATEGORIES)
      for (auto extension : entry.extensions) map[extension] = entry.category;
    return map;
  }();
  return index;
}

// The Unicode default lower-case mapping, as far as it can yield a listed
// (ASCII) extension: A-Z, and the Kelvin sign, whose lower case is "k". Any
// other character outside ASCII lowers to something outside ASCII, which no
// table entry holds, so it is kept as it is and simply matches nothing.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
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
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == tail_text.size()) return {};
  return lower(tail_text.substr(dot + 1));
}

}  // namespace

std::string_view to_text(FileCategory category) {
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
  url = url.substr(0, url.find('?'));
  url = url.substr(0, url.find('#'));
  return category_of_name(url);
}

FileCategory category_of_type(std::string_view kind) {
  const std::string family = lower(pystr::strip(kind.substr(0, kind.find('/'))));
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
