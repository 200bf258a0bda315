#pragma once
// The one taxonomy of files, decided from a file's name, never from the media
// type a server declared.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks_sdk::categories {

enum class FileCategory { PICTURE, VIDEO, AUDIO, ARCHIVE, PDF, SPREADSHEET, DOCUMENT, CODE, OTHER };

// The stored word of a category ("picture" ... "other").
std::string_view word(FileCategory category);
std::optional<FileCategory> from_word(std::string_view word);

// The eight categories with their extensions (lower case, no dot), in order.
const std::vector<std::pair<FileCategory, std::set<std::string, std::less<>>>>& CATEGORIES();
// The reading groups of a person's filter, in order.
const std::vector<std::pair<std::string, std::set<FileCategory>>>& GROUPS();

// A file name or relative path: "?" and "#" are ordinary characters.
FileCategory category_of_name(std::string_view name);
// An address: cut before the first "?", then before the first "#".
FileCategory category_of_address(std::string_view url);
// Only the families image, video and audio answer; everything else is OTHER.
FileCategory category_of_type(std::string_view kind);
bool group_holds(std::string_view group, FileCategory category);

}  // namespace ks_sdk::categories
