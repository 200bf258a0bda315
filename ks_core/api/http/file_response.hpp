#pragma once
// One way to answer a GET for a file on disk, shared by the interface's own
// files and a project's downloaded ones: the file is opened once, and the
// regular-file test, the validator and the bytes all come from that one
// descriptor, so a name swapped for a link or another file between a check
// and the read cannot change what is served. Byte ranges (206, 416,
// If-Range) and revalidation (304) are answered here.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ks_core/api/http/http.hpp"

namespace ks_core::api {

// An open regular file and what its descriptor said about it.
struct OpenFile {
  std::shared_ptr<int> fd;  // closed when the last holder (a streaming body) goes
  struct stat info {};

  std::uint64_t size() const { return static_cast<std::uint64_t>(info.st_size); }
};

// Opens `path` read-only without following a link at its last component.
// None when nothing can be opened there or what is there is not a regular
// file.
std::optional<OpenFile> open_regular(const std::filesystem::path& path);

// The validator of a file's current version, from its modification time
// and size: it changes whenever the file is written again.
std::string file_etag(const OpenFile& file);

// The tags an If-None-Match header offers: split at commas, trimmed, empty
// pieces dropped. Each is compared as exact text, quotes and "W/" included.
std::set<std::string, std::less<>> validators_offered(std::optional<std::string_view> header);

// How a conditional GET is weighed before the file is sent.
enum class Revalidation {
  // Never 304; the caller answers revalidation itself, or nobody does.
  none,
  // 304 when If-None-Match offers the tag exactly (validators_offered).
  exact,
  // 304 on a weak match or "*" in If-None-Match, or, without that header,
  // when If-Modified-Since is not older than the file.
  lenient,
};

struct FileAnswer {
  std::string media_type;
  // Sent on every answer about the file, the 304 included, in this order
  // after the ETag.
  HeaderList headers;
  Revalidation revalidation = Revalidation::exact;
};

// The answer for `file` under the tag `etag`: 304 when the request already
// holds this version (looked at before any Range), else 200 with the whole
// file, 206 with one asked range, 416 for a range past the end, or the whole
// file when If-Range names another version. A HEAD gets the GET's headers.
Response file_response(const Request& request, const OpenFile& file, const std::string& etag,
                       const FileAnswer& how);

}  // namespace ks_core::api
