#include "ks_sdk/categories.hpp"

#include <map>

namespace ks_sdk::categories {

namespace {

using ExtensionSet = std::set<std::string, std::less<>>;

const std::map<std::string, FileCategory, std::less<>>& by_extension() {
  static const auto index = [] {
    std::map<std::string, FileCategory, std::less<>> built;
    for (const auto& [category, extensions] : CATEGORIES())
      for (const auto& extension : extensions) built[extension] = category;
    return built;
  }();
  return index;
}

std::string_view tail(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto back = name.rfind('\\'); back != std::string_view::npos) name.remove_prefix(back + 1);
  return name;
}

// Lower-cases ASCII only: every extension of the table is ASCII, so a
// non-ASCII letter cannot make a match either way.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string extension(std::string_view tail_text) {
  const auto dot = tail_text.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == tail_text.size()) return {};
  return lower_ascii(tail_text.substr(dot + 1));
}

}  // namespace

std::string_view word(FileCategory category) {
  switch (category) {
    case FileCategory::PICTURE: return "picture";
    case FileCategory::VIDEO: return "video";
    case FileCategory::AUDIO: return "audio";
    case FileCategory::ARCHIVE: return "archive";
    case FileCategory::PDF: return "pdf";
    case FileCategory::SPREADSHEET: return "spreadsheet";
    case FileCategory::DOCUMENT: return "document";
    case FileCategory::CODE: return "code";
    case FileCategory::OTHER: break;
  }
  return "other";
}

std::optional<FileCategory> from_word(std::string_view text) {
  for (int i = 0; i <= static_cast<int>(FileCategory::OTHER); ++i) {
    const auto category = static_cast<FileCategory>(i);
    if (word(category) == text) return category;
  }
  return std::nullopt;
}

const std::vector<std::pair<FileCategory, ExtensionSet>>& CATEGORIES() {
  static const std::vector<std::pair<FileCategory, ExtensionSet>> table = {
      {FileCategory::PICTURE,
       {"avif", "bmp", "gif", "heic", "heif", "ico", "jfif", "jpeg", "jpg", "png", "svg", "tif", "tiff", "webp"}},
      {FileCategory::VIDEO,
       {"3gp", "avi", "flv", "m2ts", "m4v", "mkv", "mov", "mp4", "mpeg", "mpg", "ogv", "webm", "wmv"}},
      {FileCategory::AUDIO, {"aac", "flac", "m4a", "mp3", "oga", "ogg", "opus", "wav", "weba", "wma"}},
      {FileCategory::ARCHIVE, {"7z", "bz2", "gz", "rar", "tar", "tgz", "xz", "zip", "zst"}},
      {FileCategory::PDF, {"pdf"}},
      {FileCategory::SPREADSHEET, {"csv", "ods", "tsv", "xls", "xlsx"}},
      {FileCategory::DOCUMENT, {"djvu", "doc", "docx", "epub", "md", "mobi", "odt", "rtf", "txt"}},
      {FileCategory::CODE, {"css", "htm", "html", "js", "json", "mjs", "py", "sh", "ts", "xml", "yaml", "yml"}},
  };
  return table;
}

const std::vector<std::pair<std::string, std::set<FileCategory>>>& GROUPS() {
  static const std::vector<std::pair<std::string, std::set<FileCategory>>> groups = {
      {"pictures", {FileCategory::PICTURE}},
      {"video", {FileCategory::VIDEO}},
      {"audio", {FileCategory::AUDIO}},
      {"documents", {FileCategory::PDF, FileCategory::SPREADSHEET, FileCategory::DOCUMENT}},
      {"archives", {FileCategory::ARCHIVE}},
  };
  return groups;
}

FileCategory category_of_name(std::string_view name) {
  const std::string found = extension(tail(name));
  if (found.empty()) return FileCategory::OTHER;
  const auto& index = by_extension();
  const auto it = index.find(found);
  return it == index.end() ? FileCategory::OTHER : it->second;
}

FileCategory category_of_address(std::string_view url) {
  if (auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  if (auto h = url.find('#'); h != std::string_view::npos) url = url.substr(0, h);
  return category_of_name(url);
}

FileCategory category_of_type(std::string_view kind) {
  if (auto slash = kind.find('/'); slash != std::string_view::npos) kind = kind.substr(0, slash);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!kind.empty() && space(kind.front())) kind.remove_prefix(1);
  while (!kind.empty() && space(kind.back())) kind.remove_suffix(1);
  const std::string family = lower_ascii(kind);
  if (family == "image") return FileCategory::PICTURE;
  if (family == "video") return FileCategory::VIDEO;
  if (family == "audio") return FileCategory::AUDIO;
  return FileCategory::OTHER;
}

bool group_holds(std::string_view group, FileCategory category) {
  for (const auto& [name, members] : GROUPS())
    if (name == group) return members.count(category) > 0;
  return false;
}

}  // namespace ks_sdk::categories
