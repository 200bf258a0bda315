/*
 * Turns an open file and a request into a 200, 206, 304 or 416 answer. open_regular yields the
 * descriptor together with its fstat result, file_etag derives a tag from that result, and
 * file_response weighs the request's headers against both. Revalidation is settled first, then
 * If-Range decides whether Range counts, and only then is the range read. No file content is read
 * here: the body carries the shared descriptor with an offset and a length.
 */
#include "ks_core/api/http/file_response.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

namespace ks_core::api {
namespace {

// Writes a time as an HTTP date in UTC; 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". The names come
// from fixed tables indexed by tm_wday (Sunday is 0) and tm_mon (January is 0), so the locale has
// no say in them.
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
  // Text left over after "GMT" makes the whole date unreadable.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm takes the fields as UTC; mktime would shift them by the local zone.
  return ::timegm(&parts);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether an If-None-Match list names this entity tag (weak comparison).
bool etag_listed(std::string_view list, std::string_view etag) {
  const auto bare = [](std::string_view tag) {
    tag = trimmed(tag);
    // Dropping the prefix on both sides is what makes the comparison weak: W/"a" matches "a".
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

struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};

std::optional<std::uint64_t> parse_number(std::string_view digits) {
  // Nineteen digits stay below 2^64, so the sum cannot overflow; a longer number counts as
  // unreadable, even with leading zeros.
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
  std::string_view asked = header.substr(6);
  if (asked.find(',') != std::string_view::npos) return RangeVerdict::whole;
  const auto dash = asked.find('-');
  if (dash == std::string_view::npos) return RangeVerdict::whole;
  const auto first_text = asked.substr(0, dash);
  const auto last_text = asked.substr(dash + 1);
  // No first number means a count from the end: "bytes=-500" of 1000 bytes gives 500 to 999, and
  // of 200 bytes gives 0 to 199, since the count is capped at the size.
  if (first_text.empty()) {
    const auto suffix = parse_number(last_text);
    if (!suffix) return RangeVerdict::whole;
    if (*suffix == 0 || size == 0) return RangeVerdict::unsatisfiable;
    out = {size - std::min(*suffix, size), size - 1};
    return RangeVerdict::partial;
  }
  const auto first = parse_number(first_text);
  if (!first) return RangeVerdict::whole;
  // The end defaults to the last byte; the test for an empty file keeps size - 1 from wrapping
  // round to a huge number.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto written = parse_number(last_text);
    if (!written || *written < *first) return RangeVerdict::whole;
    // An end past the file is cut back: "bytes=900-5000" of 1000 bytes gives 900 to 999.
    last = std::min(*written, last);
  }
  // Positions count from 0, so a first position equal to the size is already past the end, and an
  // empty file satisfies no range.
  if (*first >= size) return RangeVerdict::unsatisfiable;
  out = {*first, last};
  return RangeVerdict::partial;
}

bool unchanged(const Request& request, const OpenFile& file, const std::string& etag, Revalidation revalidation) {
  const auto listed = request.header("if-none-match");
  switch (revalidation) {
    case Revalidation::none:
      return false;
    case Revalidation::exact:
      return validators_offered(listed).contains(etag);
    case Revalidation::lenient:
      // If-None-Match decides alone when present; If-Modified-Since is then not looked at, even if
      // no tag matched.
      if (listed) return etag_listed(*listed, etag);
      if (const auto since = request.header("if-modified-since")) {
        const auto when = parse_http_date(*since);
        // Whole seconds are compared because an HTTP date has no finer part; an unreadable date
        // counts as changed.
        return when && file.info.st_mtim.tv_sec <= *when;
      }
      return false;
  }
  return false;
}

void add_all(Response& response, const HeaderList& headers) {
  for (const auto& [name, value] : headers) response.set(name, value);
}

}  // namespace

std::optional<OpenFile> open_regular(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  OpenFile file;
  // From here on the deleter closes the descriptor, also when the test below returns early.
  file.fd = std::shared_ptr<int>(new int(fd), [](int* held) {
    ::close(*held);
    delete held;
  });
  // O_NONBLOCK only keeps a FIFO at that name from holding the open; the
  // answer reads a regular file, which the flag does not touch.
  if (::fstat(fd, &file.info) != 0 || !S_ISREG(file.info.st_mode)) return std::nullopt;
  return file;
}

// Modification time in nanoseconds and size, both in hex, inside the quotes that belong to the
// tag: 1 second and 255 bytes give "3b9aca00-ff".
std::string file_etag(const OpenFile& file) {
  const auto mtime_ns = static_cast<std::uint64_t>(file.info.st_mtim.tv_sec) * 1000000000ull +
                        static_cast<std::uint64_t>(file.info.st_mtim.tv_nsec);
  return fmt::format("\"{:x}-{:x}\"", mtime_ns, file.size());
}

std::set<std::string, std::less<>> validators_offered(std::optional<std::string_view> header) {
  std::set<std::string, std::less<>> offered;
  if (!header) return offered;
  std::string_view rest = *header;
  while (true) {
    const auto comma = rest.find(',');
    // Blanks as Python's str.strip sees them at the ends of a piece.
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) offered.emplace(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return offered;
}

Response file_response(const Request& request, const OpenFile& file, const std::string& etag,
                       const FileAnswer& how) {
  const std::uint64_t size = file.size();
  const std::string modified = http_date(file.info.st_mtim.tv_sec);

  Response response;
  response.head_only = request.method == "HEAD";
  response.set("ETag", etag);
  if (unchanged(request, file, etag, how.revalidation)) {
    add_all(response, how.headers);
    response.set("Last-Modified", modified);
    response.status = 304;
    response.body = std::string{};
    return response;
  }
  response.set("Last-Modified", modified);
  response.set("Content-Type", how.media_type);
  // Added after Last-Modified and Content-Type, so the caller's headers can replace those two, but
  // not Accept-Ranges, which is set next.
  add_all(response, how.headers);
  response.set("Accept-Ranges", "bytes");
  FileBody body{file.fd, 0, size};
  response.status = 200;

  const auto range = request.header("range");
  bool use_range = range.has_value();
  if (use_range) {
    if (const auto if_range = request.header("if-range")) {
      // A stale copy gets the whole file rather than a stretch of the new one.
      const auto when = parse_http_date(*if_range);
      // The tag must match as exact text, the date to the second. When neither does, Range is
      // dropped and the whole file goes out with 200.
      use_range = *if_range == etag || (when && *when == file.info.st_mtim.tv_sec);
    }
  }
  if (use_range) {
    ByteRange wanted{};
    switch (read_range(*range, size, wanted)) {
      case RangeVerdict::whole:
        break;
      case RangeVerdict::unsatisfiable: {
        Response refused = Response::text(416, "Range Not Satisfiable");
        add_all(refused, how.headers);
        refused.set("Content-Range", fmt::format("bytes */{}", size));
        return refused;
      }
      case RangeVerdict::partial:
        response.status = 206;
        response.set("Content-Range", fmt::format("bytes {}-{}/{}", wanted.first, wanted.last, size));
        body.offset = wanted.first;
        // Both ends are included, hence the + 1: bytes 200 to 299 are 100 bytes.
        body.length = wanted.last - wanted.first + 1;
        break;
    }
  }
  response.body = std::move(body);
  return response;
}

}  // namespace ks_core::api
