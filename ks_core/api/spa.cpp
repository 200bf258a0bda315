/*
 * Serves the files of a built web interface from one folder. A request is checked for its method,
 * its path is decoded and resolved to a real file inside the folder, and that file is opened and
 * answered whole, in part or as unchanged. A path that finds nothing and has no extension is
 * answered with the top index.html instead. The cache policy is put on last, by get_response. The
 * object holds only the resolved root, fixed at construction, and the containment checks rely on
 * it being canonical.
 */
#include "ks_core/api/spa.hpp"

#include <array>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ks_core/api/serving.hpp"

namespace ks_core::api {
namespace fs = std::filesystem;

namespace {

// Keys are lower case with their dot, as interface_media_type compares them. The array size must
// match the rows: a spare element would have an empty key, which a file without an extension would
// match, getting an empty type.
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

// The names come from fixed tables because HTTP dates are in English whatever the process locale.
// Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::time_t when) {
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", DAYS[parts.tm_wday], parts.tm_mday,
                     MONTHS[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  std::tm parts{};
  // strptime needs a terminated string, which a view does not promise.
  const std::string copy(text);
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  // The whole text has to match; a date in another form, or with anything after it, counts as no
  // date.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the server's time zone.
  return ::timegm(&parts);
}

// Whether an If-None-Match list names this entity tag (weak comparison).
bool etag_listed(std::string_view list, std::string_view etag) {
  // Strips blanks around a tag, then the weak mark, so W/"a-1" and "a-1" compare equal.
  const auto bare = [](std::string_view tag) {
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto tag = bare(list.substr(0, comma));
    if (tag == "*" || tag == bare(etag)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Both ends are inclusive, as in the header. After a partial verdict, first <= last < size holds.
struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};

// Takes plain digits only, no sign or blank. Nineteen digits reach at most 9999999999999999999,
// which fits in 64 bits, so the sum below cannot overflow.
std::optional<std::uint64_t> parse_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

enum class RangeVerdict { whole, partial, unsatisfiable };

// One "bytes=" range; anything else (several ranges, another unit, bad
// syntax) is answered with the whole file, as a server may.
RangeVerdict read_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  if (!header.starts_with("bytes=")) return RangeVerdict::whole;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return RangeVerdict::whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeVerdict::whole;
  const auto first_text = spec.substr(0, dash);
  const auto last_text = spec.substr(dash + 1);
  // Without a first number the range counts from the end: of 1000 bytes, "bytes=-200" gives 800 to
  // 999, and "bytes=-5000" is cut to the whole 0 to 999.
  if (first_text.empty()) {
    const auto suffix = parse_number(last_text);
    if (!suffix) return RangeVerdict::whole;
    if (*suffix == 0 || size == 0) return RangeVerdict::unsatisfiable;
    out = {size - std::min(*suffix, size), size - 1};
    return RangeVerdict::partial;
  }
  const auto first = parse_number(first_text);
  if (!first) return RangeVerdict::whole;
  // An open or too long range ends at the last byte: of 1000 bytes, "bytes=500-" gives 500 to 999
  // and "bytes=900-5000" gives 900 to 999. For an empty file 0 stands in, since size - 1 would
  // wrap; the test against size below then refuses any first byte.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto written = parse_number(last_text);
    if (!written || *written < *first) return RangeVerdict::whole;
    last = std::min(*written, last);
  }
  if (*first >= size) return RangeVerdict::unsatisfiable;
  out = {*first, last};
  return RangeVerdict::partial;
}

// The segments of a request path inside the folder, decoded; none when the
// path could name something outside it.
std::optional<std::vector<std::string>> inside_segments(std::string_view relative) {
  // Decoding comes before splitting, so an encoded slash or ".." is judged as what it stands for.
  const auto decoded = percent_decode(relative);
  if (!decoded) return std::nullopt;
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) return std::nullopt;
  std::vector<std::string> segments;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Empty and "." segments add nothing, so "/a//./b.js" gives "a" and "b.js". A ".." is refused
    // outright, even where the path would stay inside.
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    segments.emplace_back(segment);
  }
  return segments;
}

// Compares whole components, so "/srv/app2" is not within "/srv/app", as a text prefix would
// claim. It looks at names alone, so both paths must already have their links resolved.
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

// Looks at the last segment only, and a dot at its start or end does not count: "/app.js" has an
// extension, while "/.env", "/v1." and "/a.b/c" have none.
bool has_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  return dot != std::string_view::npos && dot != 0 && dot != last.size() - 1;
}

std::string interface_media_type(const fs::path& file) {
  std::string extension = file.extension().string();
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // This table is asked before the general one, so its types win for the interface's own files.
  for (const auto& [known, type] : INTERFACE_TYPES) {
    if (known == extension) return std::string(type);
  }
  return serving::media_type_of(file);
}

SpaFiles::SpaFiles(const fs::path& root) {
  std::error_code error;
  if (!fs::is_directory(root, error)) throw SpaDirectoryNotFound("SPA directory not found: " + root.string());
  // Later files are compared with this path after their own links are resolved, so a root kept
  // with a link in it would make them look outside.
  root_ = fs::canonical(root, error);
  if (error) throw SpaDirectoryNotFound("SPA directory not found: " + root.string());
}

Response SpaFiles::get_response(const Request& request) const {
  Response response = served(request);
  // Only a full answer gets a policy here; partial, unchanged, redirect and error answers leave
  // without one.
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
  // A route that exists only inside the interface, such as "/projects/7", loads the page when
  // opened directly. A missing "/app.js" stays 404, so a script request is not answered with HTML.
  if (response.status == 404 && !has_extension(request.path)) return lookup(request, "index.html");
  return response;
}

Response SpaFiles::lookup(const Request& request, std::string_view relative) const {
  const auto segments = inside_segments(relative);
  if (!segments) return not_found();
  fs::path candidate = root_;
  for (const auto& segment : *segments) candidate /= segment;

  std::error_code error;
  // canonical follows links and fails for a missing file, so the containment check below sees the
  // real target.
  fs::path resolved = fs::canonical(candidate, error);
  // A link that points out of the folder finds nothing, like a missing file.
  if (error || !is_within(resolved, root_)) return not_found();
  const auto status = fs::status(resolved, error);
  if (error) return not_found();
  if (fs::is_directory(status)) {
    // The index may itself be a link, so it is resolved and checked again.
    const fs::path index = fs::canonical(resolved / "index.html", error);
    if (error || !is_within(index, root_) || !fs::is_regular_file(index, error)) return not_found();
    // Without the closing slash a browser would resolve the page's relative links against the
    // parent folder. "/docs?x=1" is sent to "/docs/?x=1".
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
  // The path is already resolved, so a link in its last place means it was changed since the
  // check, and O_NOFOLLOW makes the open fail.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return not_found();
  // Closes the descriptor on each return below. The file body shares this owner, so the descriptor
  // stays open until the body is gone.
  auto owned = std::shared_ptr<int>(new int(fd), [](int* held) {
    ::close(*held);
    delete held;
  });
  struct stat info {};
  // Asks the open descriptor, not the path, so size, tag and bytes belong to the same file even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return not_found();
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto mtime_ns = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000ull +
                        static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  // A file changed at another nanosecond or to another size gets a new tag. One second and 255
  // bytes give "3b9aca00-ff".
  const std::string etag = fmt::format("\"{:x}-{:x}\"", mtime_ns, size);
  const std::string modified = http_date(info.st_mtim.tv_sec);

  Response response;
  response.head_only = request.method == "HEAD";
  response.set("ETag", etag);
  response.set("Last-Modified", modified);

  bool unchanged = false;
  // When a tag list is sent the date is not looked at, as the tag is the finer test. The date has
  // whole seconds, so only tv_sec is compared; an unreadable date counts as changed.
  if (const auto listed = request.header("if-none-match")) {
    unchanged = etag_listed(*listed, etag);
  } else if (const auto since = request.header("if-modified-since")) {
    const auto when = parse_http_date(*since);
    unchanged = when && info.st_mtim.tv_sec <= *when;
  }
  if (unchanged) {
    response.status = 304;
    response.body = std::string{};
    return response;
  }

  response.set("Content-Type", interface_media_type(file));
  response.set("Accept-Ranges", "bytes");
  FileBody body{owned, 0, size};
  response.status = 200;

  const auto range = request.header("range");
  bool use_range = range.has_value();
  if (use_range) {
    if (const auto if_range = request.header("if-range")) {
      // A stale copy gets the whole file rather than a stretch of the new one.
      const auto when = parse_http_date(*if_range);
      // The tag must match exactly, and the date must be equal, not merely later.
      use_range = *if_range == etag || (when && *when == info.st_mtim.tv_sec);
    }
  }
  if (use_range) {
    ByteRange wanted{};
    switch (read_range(*range, size, wanted)) {
      case RangeVerdict::whole:
        break;
      case RangeVerdict::unsatisfiable: {
        Response refused = Response::text(416, "Range Not Satisfiable");
        refused.set("Content-Range", fmt::format("bytes */{}", size));
        return refused;
      }
      case RangeVerdict::partial:
        response.status = 206;
        response.set("Content-Range", fmt::format("bytes {}-{}/{}", wanted.first, wanted.last, size));
        body.offset = wanted.first;
        // Both ends count, so 800 to 999 is 200 bytes.
        body.length = wanted.last - wanted.first + 1;
        break;
    }
  }
  response.body = std::move(body);
  return response;
}

}  // namespace ks_core::api
