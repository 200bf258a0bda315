#pragma once
// The one taxonomy of files the product sorts, filters and draws icons by,
// decided from a file's name and never from a declared media type (servers
// answer application/octet-stream for everything).

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace ks_sdk {

enum class FileCategory { picture, video, audio, archive, pdf, spreadsheet, document, code, other };

// Member names and stored words in declaration order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> FILE_CATEGORY_MEMBERS = {{
    {"PICTURE", "picture"}, {"VIDEO", "video"}, {"AUDIO", "audio"},
    {"ARCHIVE", "archive"}, {"PDF", "pdf"}, {"SPREADSHEET", "spreadsheet"},
    {"DOCUMENT", "document"}, {"CODE", "code"}, {"OTHER", "other"},
}};

std::string_view to_text(FileCategory category);
std::optional<FileCategory> file_category_from_text(std::string_view word);

namespace categories_detail {
inline constexpr std::array<std::string_view, 14> PICTURE = {"avif", "bmp", "gif", "heic", "heif", "ico", "jfif",
                                                             "jpeg", "jpg", "png", "svg", "tif", "tiff", "webp"};
inline constexpr std::array<std::string_view, 13> VIDEO = {"3gp", "avi", "flv", "m2ts", "m4v", "mkv", "mov",
                                                           "mp4", "mpeg", "mpg", "ogv", "webm", "wmv"};
inline constexpr std::array<std::string_view, 10> AUDIO = {"aac", "flac", "m4a", "mp3", "oga",
                                                           "ogg", "opus", "wav", "weba", "wma"};
inline constexpr std::array<std::string_view, 9> ARCHIVE = {"7z", "bz2", "gz", "rar", "tar", "tgz", "xz", "zip", "zst"};
inline constexpr std::array<std::string_view, 1> PDF = {"pdf"};
inline constexpr std::array<std::string_view, 5> SPREADSHEET = {"csv", "ods", "tsv", "xls", "xlsx"};
inline constexpr std::array<std::string_view, 9> DOCUMENT = {"djvu", "doc", "docx", "epub", "md",
                                                             "mobi", "odt", "rtf", "txt"};
inline constexpr std::array<std::string_view, 12> CODE = {"css", "htm", "html", "js", "json", "mjs",
                                                          "py", "sh", "ts", "xml", "yaml", "yml"};
inline constexpr std::array<FileCategory, 1> PICTURES = {FileCategory::picture};
inline constexpr std::array<FileCategory, 1> VIDEOS = {FileCategory::video};
inline constexpr std::array<FileCategory, 1> AUDIOS = {FileCategory::audio};
inline constexpr std::array<FileCategory, 3> DOCUMENTS = {FileCategory::pdf, FileCategory::spreadsheet,
                                                          FileCategory::document};
inline constexpr std::array<FileCategory, 1> ARCHIVES = {FileCategory::archive};
}  // namespace categories_detail

struct CategoryExtensions {
  FileCategory category;
  std::span<const std::string_view> extensions;  // lower case, no dot
};

// Every listed extension by category; OTHER is whatever is not listed.
inline constexpr std::array<CategoryExtensions, 8> CATEGORIES = {{
    {FileCategory::picture, categories_detail::PICTURE},
    {FileCategory::video, categories_detail::VIDEO},
    {FileCategory::audio, categories_detail::AUDIO},
    {FileCategory::archive, categories_detail::ARCHIVE},
    {FileCategory::pdf, categories_detail::PDF},
    {FileCategory::spreadsheet, categories_detail::SPREADSHEET},
    {FileCategory::document, categories_detail::DOCUMENT},
    {FileCategory::code, categories_detail::CODE},
}};

struct CategoryGroup {
  std::string_view name;
  std::span<const FileCategory> categories;
};

// The reading groups a person filters by; CODE and OTHER belong to none.
inline constexpr std::array<CategoryGroup, 5> GROUPS = {{
    {"pictures", categories_detail::PICTURES},
    {"video", categories_detail::VIDEOS},
    {"audio", categories_detail::AUDIOS},
    {"documents", categories_detail::DOCUMENTS},
    {"archives", categories_detail::ARCHIVES},
}};

// A file name or relative path: "?" and "#" are ordinary characters here.
FileCategory category_of_name(std::string_view name);
// An address: cut at the first "?", then at the first "#", then as a name.
FileCategory category_of_address(std::string_view url);
// What a media type's family says (image, video, audio); OTHER means no answer.
FileCategory category_of_type(std::string_view kind);
// Whether the reading group covers the category; an unknown group covers nothing.
bool group_holds(std::string_view group, FileCategory category);

}  // namespace ks_sdk
