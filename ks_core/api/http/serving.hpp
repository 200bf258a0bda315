#pragma once
// Headers under which a downloaded file (somebody else's bytes) is handed back
// to the browser from the core's own origin: typed by name only, shown inline
// only for viewable types, and sandboxed whatever happens.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks_core::api::serving {

inline constexpr std::string_view DEFAULT_TYPE = "application/octet-stream";

using Headers = std::vector<std::pair<std::string, std::string>>;

// The type to declare, from the file's name alone (never from a plugin's hint).
std::string media_type_of(const std::filesystem::path& path);
bool is_inline(std::string_view media_type);
std::string content_disposition(std::string_view name, bool inline_);
// X-Content-Type-Options, Content-Security-Policy, Content-Disposition and
// Accept-Ranges, in that order.
Headers serving_headers(const std::filesystem::path& path, std::string_view media_type = {});

// Rows of a mime.types file ("type ext ext ..."), added over the built-in rows.
// Exposed so a test can feed its own file; the process reads /etc/mime.types.
void load_system_types(const std::filesystem::path& file);

}  // namespace ks_core::api::serving
