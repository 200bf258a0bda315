#pragma once
// The built single-page interface's files: a page fallback for the
// interface's own client-side addresses, and cache rules that keep a browser
// from holding an old page that names a script which is gone.

#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "ks_core/api/http/http.hpp"

namespace ks_core::api {

inline constexpr std::string_view ASSETS_DIR = "assets";
inline constexpr std::string_view IMMUTABLE_CACHE = "public, max-age=31536000, immutable";
inline constexpr std::string_view REVALIDATE_CACHE = "no-cache";

// The interface folder named at start is not a folder.
class SpaDirectoryNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the last segment of a path has an extension: a dot that is neither
// its first nor its last character.
bool has_extension(std::string_view path);

class SpaFiles {
 public:
  // Throws SpaDirectoryNotFound unless `root` is a folder (a link to one counts).
  explicit SpaFiles(const std::filesystem::path& root);

  // Answers GET and HEAD from the folder; nothing outside it is ever read.
  Response get_response(const Request& request) const;

 private:
  Response served(const Request& request) const;
  Response lookup(const Request& request, std::string_view relative) const;
  Response file_response(const Request& request, const std::filesystem::path& file) const;

  std::filesystem::path root_;
};

// The media type of an interface file, from its name.
std::string interface_media_type(const std::filesystem::path& file);

}  // namespace ks_core::api
