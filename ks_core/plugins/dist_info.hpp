#pragma once
// Installed Python packages as their ".dist-info" metadata folders describe
// them, in a libs folder or at the top level of a ZIP archive: the folders
// found, their members read within a bound, and their RFC 822 header files
// (METADATA, WHEEL) read.

#include <zip.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks_core::plugins {

inline constexpr std::string_view DIST_INFO = ".dist-info";

// A member read, and whether it was cut at a limit.
struct Read {
  std::string bytes;
  bool cut = false;
};

// The member names of one metadata folder, relative to it, '/'-separated,
// sorted by code point, and a way to read each.
class PackageSource {
 public:
  virtual ~PackageSource() = default;
  const std::string& folder_name() const { return folder_name_; }
  const std::vector<std::string>& members() const { return members_; }
  bool has(std::string_view member) const;
  // Up to `limit` bytes (cut set when more were there); none when it cannot be read.
  virtual std::optional<Read> read(const std::string& member, std::size_t limit) const = 0;

 protected:
  std::string folder_name_;
  std::vector<std::string> members_;
};

// What a metadata folder's own name says: "<name>-<version>.dist-info",
// the version empty when the name has no dash.
struct FolderName {
  std::string name;
  std::string version;
};
FolderName split_folder_name(std::string_view folder);

// A metadata folder on disk; throws std::filesystem::filesystem_error when
// it cannot be listed.
std::unique_ptr<PackageSource> folder_package(const std::filesystem::path& folder);

// The metadata folders at an archive's top level; throws std::runtime_error
// when the archive does not open.
std::vector<std::unique_ptr<PackageSource>> archive_packages(const std::filesystem::path& path);

// What a libs folder holds directly: its metadata folders and its "*.zip"
// archives, each by name in code-point order. Empty when it is no folder.
struct LibsListing {
  std::vector<std::string> packages;
  std::vector<std::string> archives;
};
LibsListing list_libs(const std::filesystem::path& libs);

// A member path that stays inside the archive: relative, no "..", no
// backslash, no NUL, no empty or "." segments beyond a final folder slash.
bool safe_member(std::string_view name);

// Up to `limit` bytes of member `index` of an opened archive, counted as they
// inflate, whatever its header declares (cut set when more were there);
// none when it does not read.
std::optional<Read> read_member(zip_t* archive, zip_uint64_t index, std::size_t limit);

// The header block of an RFC 822 message: names matched without regard to
// case, the first occurrence wins, continuation lines kept as "\n" plus the
// line as written; the body is not read.
class Headers {
 public:
  explicit Headers(std::string_view text);
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace ks_core::plugins
