/*
 * Answers GET and HEAD requests from one folder of built web files and lets client-side routes
 * load the index page. A request path is decoded and split into segments, joined to the root,
 * resolved through its links and checked to still lie under the root before a file is opened. A
 * 404 for a path without an extension gets a second lookup for the index page. Cache headers are
 * added last, once the status is known. The canonical root set at construction is the only state,
 * and requests do not change it.
 */
#include "ks_core/api/host/spa.hpp"

#include <array>

#include "ks_core/api/http/file_response.hpp"
#include "ks_core/api/http/serving.hpp"

namespace ks_core::api {
namespace fs = std::filesystem;

namespace {

// Keys are lower case with their dot, as the lookup compares them with a lowered extension. Keep
// the array size equal to the number of rows: a spare slot would hold an empty key, which matches
// a file without an extension and gives it an empty type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> INTERFACE_TYPES = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "application/xml"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".mp4", "video/mp4"},
}};

// The segments of a request path inside the folder, decoded; none when the
// path could name something outside it.
std::optional<std::vector<std::string>> inside_segments(std::string_view relative) {
  // Decoding comes before the split, so "%2e%2e" is refused like ".." and "%2F" separates
  // segments. "/a//./b%20c" gives "a" and "b c"; "/" gives an empty list, which means the root
  // itself.
  const auto decoded = percent_decode(relative);
  if (!decoded) return std::nullopt;
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) return std::nullopt;
  std::vector<std::string> segments;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    segments.emplace_back(segment);
  }
  return segments;
}

// Compares whole path elements, not characters, so "/srv/web2" is not within "/srv/web". Both
// paths must already be canonical.
bool is_within(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

Response not_found() { return Response::text(404, "Not Found"); }

}  // namespace

// Looks at the last segment only: "/v1.2/users", "/.env" and "/name." have no extension, "/app.js"
// has one.
bool has_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  return dot != std::string_view::npos && dot != 0 && dot != last.size() - 1;
}

std::string interface_media_type(const fs::path& file) {
  std::string extension = file.extension().string();
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [known, type] : INTERFACE_TYPES) {
    if (known == extension) return std::string(type);
  }
  return serving::media_type_of(file);
}

SpaFiles::SpaFiles(const fs::path& root) {
  std::error_code error;
  if (!fs::is_directory(root, error)) throw SpaDirectoryNotFound("SPA directory not found: " + root.string());
  // The root is stored canonical because lookups compare it with canonical candidates; a link left
  // in it would make every file seem outside.
  root_ = fs::canonical(root, error);
  if (error) throw SpaDirectoryNotFound("SPA directory not found: " + root.string());
}

Response SpaFiles::get_response(const Request& request) const {
  Response response = served(request);
  if (response.status == 200) {
    const auto segments = inside_segments(request.path);
    const bool assets = segments && !segments->empty() && segments->front() == ASSETS_DIR;
    response.set("Cache-Control", std::string(assets ? IMMUTABLE_CACHE : REVALIDATE_CACHE));
  }
  return response;
}

Response SpaFiles::served(const Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    Response refused = Response::text(405, "Method Not Allowed");
    refused.set("Allow", "GET, HEAD");
    return refused;
  }
  Response response = lookup(request, request.path);
  // A missing "/app.js" stays a 404, so a script tag never receives HTML, while "/settings/users"
  // gets the index page.
  if (response.status == 404 && !has_extension(request.path)) return lookup(request, "index.html");
  return response;
}

Response SpaFiles::lookup(const Request& request, std::string_view relative) const {
  const auto segments = inside_segments(relative);
  if (!segments) return not_found();
  fs::path candidate = root_;
  for (const auto& segment : *segments) candidate /= segment;

  std::error_code error;
  // Resolving fails for a path that does not exist, so this also covers missing files.
  fs::path resolved = fs::canonical(candidate, error);
  // A link that points out of the folder finds nothing, like a missing file.
  if (error || !is_within(resolved, root_)) return not_found();
  const auto status = fs::status(resolved, error);
  if (error) return not_found();
  if (fs::is_directory(status)) {
    // The index may itself be a link, so it is resolved and checked again.
    const fs::path index = fs::canonical(resolved / "index.html", error);
    if (error || !is_within(index, root_) || !fs::is_regular_file(index, error)) return not_found();
    // Without the final slash a browser would resolve the page's relative links against the
    // parent: "/docs" with query "v=1" goes to "/docs/?v=1".
    if (!relative.empty() && relative.back() != '/' && relative != "index.html") {
      Response redirect = Response::empty(307);
      redirect.set("Location", std::string(request.path) + "/" + (request.has_query ? "?" + request.query : ""));
      return redirect;
    }
    return file_response(request, index);
  }
  if (!fs::is_regular_file(status)) return not_found();
  return file_response(request, resolved);
}

Response SpaFiles::file_response(const Request& request, const fs::path& file) const {
  const auto opened = open_regular(file);
  if (!opened) return not_found();
  // The tag comes from the opened file, not from a second look at the path. The `api::` is needed
  // because this method hides the free function of the same name.
  return api::file_response(request, *opened, file_etag(*opened),
                            {interface_media_type(file), {}, Revalidation::lenient});
}

}  // namespace ks_core::api
