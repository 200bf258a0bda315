#pragma once
// The credits of a plugin: the outside packages it carries, each with its
// name, version, licence and licence texts, read from the packages'
// ".dist-info" metadata folders in its libs folder, in the ZIP archives
// there, and in the fresher engine copies laid over them.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "ks_sdk/json.hpp"

namespace ks_core::plugins {

struct Notice {
  std::string name;
  std::string version;
  std::string licence;
  std::string text;
  // {"name", "version", "licence", "text"}.
  ks_sdk::Json to_record() const;
  bool operator==(const Notice&) const = default;
};

// An archive can claim anything in its headers; what is read of it is bounded
// by these, whatever sizes it declares.
inline constexpr std::size_t NOTICE_FILE_LIMIT = 1024 * 1024;   // METADATA, or one licence file
inline constexpr std::size_t NOTICES_LIMIT = 16 * 1024 * 1024;  // everything one call reads

// First the packages in each overlay archive; then, when `libs` is a folder,
// the metadata folders directly in it and those at the top level of each
// "*.zip" directly in it (archives in name order), leaving out a package the
// overlays already name (PEP 503 names compared); all sorted by name in
// lower case, stably. Raises nothing for bad content: an unreadable archive
// or package is skipped with a warning. Reads on the calling thread.
std::vector<Notice> notices_for(const std::filesystem::path& libs,
                                const std::vector<std::filesystem::path>& overlays = {});

}  // namespace ks_core::plugins
