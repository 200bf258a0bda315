/*
 * Works out a file's media type from its name and builds the headers it is served under.
 * media_type_of peels off a compression suffix and looks up the remaining extension in one
 * process-wide table, filled on first use from the built-in rows and /etc/mime.types.
 * serving_headers takes that type, or one the caller gives, to choose between inline and
 * attachment, and content_disposition writes the name in a plain and a percent-encoded form.
 * Threads share the table under its own mutex, which users take again after table() returns.
 */
#include "ks_core/api/http/serving.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace ks_core::api::serving {
namespace {

// Keys carry their leading dot, as in ".png". The mutex guards both other fields and is not
// recursive, so code that holds it must not call table(), which locks it too.
struct Table {
  std::mutex mutex;
  bool system_loaded = false;
  std::map<std::string, std::string, std::less<>> types;
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 25> BUILT_IN = {{
    {".jpg", "image/jpeg"},       {".jpe", "image/jpeg"},         {".jpeg", "image/jpeg"},
    {".png", "image/png"},        {".gif", "image/gif"},          {".webp", "image/webp"},
    {".avif", "image/avif"},      {".svg", "image/svg+xml"},      {".mp4", "video/mp4"},
    {".webm", "video/webm"},      {".mov", "video/quicktime"},    {".mp3", "audio/mpeg"},
    {".wav", "audio/x-wav"},      {".pdf", "application/pdf"},    {".txt", "text/plain"},
    {".srt", "text/plain"},       {".html", "text/html"},         {".htm", "text/html"},
    {".md", "text/markdown"},     {".csv", "text/csv"},           {".json", "application/json"},
    {".zip", "application/zip"},  {".tar", "application/x-tar"},  {".bin", "application/octet-stream"},
    {".exe", "application/octet-stream"},
}};

// Each short form becomes a two-part ending that the compression step can then peel: "a.tgz" turns
// into "a.tar.gz" and ends up looked up as ".tar".
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> SHORT_FORMS = {{
    {".svgz", ".svg.gz"}, {".tgz", ".tar.gz"}, {".taz", ".tar.gz"},
    {".tz", ".tar.gz"},   {".tbz2", ".tar.bz2"}, {".txz", ".tar.xz"},
}};

// Compared with their case intact, unlike the short forms.
constexpr std::array<std::string_view, 5> COMPRESSIONS = {".gz", ".Z", ".bz2", ".xz", ".br"};

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which the
  // bytes of a non-ASCII name are where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The caller holds the table's mutex. A line "text/html html htm" sets ".html" and ".htm",
// replacing earlier rows; a type without extensions adds nothing, and neither does a file that
// cannot be opened.
void read_mime_types(Table& table, const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type, extension;
    if (!(words >> type)) continue;
    while (words >> extension) table.types["." + extension] = type;
  }
}

Table& table() {
  static Table instance;
  std::lock_guard lock(instance.mutex);
  if (instance.types.empty()) {
    for (const auto& [extension, type] : BUILT_IN) instance.types.emplace(extension, type);
  }
  // Passed once per process, so rows that load_system_types adds later are not undone by the next
  // call.
  if (!instance.system_loaded) {
    instance.system_loaded = true;
    read_mime_types(instance, "/etc/mime.types");
    // The rows this module promises hold whatever the system file says.
    for (const auto& [extension, type] : BUILT_IN) instance.types[std::string(extension)] = type;
  }
  return instance;
}

// Splits a name into (base, extension) as a leading-dot-aware splitext does.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  // Leading dots belong to the base: ".bashrc" has no extension, while "a.tar.gz" splits into
  // "a.tar" and ".gz".
  std::size_t start = 0;
  while (start < name.size() && name[start] == '.') ++start;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot < start) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

void percent_encode(std::string& out, unsigned char byte) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  out += '%';
  out += HEX[byte >> 4];
  out += HEX[byte & 0x0F];
}

// Length of the UTF-8 sequence at `i`, or 0 for a byte that begins none.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // 0xC0 and 0xC1 could begin only overlong forms, so two-byte leads start at 0xC2. A lead above
  // 0xF4 falls into the three-byte case here, which is why the next line has to turn it away.
  const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  return length;
}

}  // namespace

void load_system_types(const std::filesystem::path& file) {
  // table() comes first, so the system file is already in and the rows read here win, even over
  // built-in ones.
  auto& t = table();
  std::lock_guard lock(t.mutex);
  read_mime_types(t, file);
}

std::string media_type_of(const std::filesystem::path& path) {
  auto [base, extension] = split_extension(path.filename().string());
  for (const auto& [short_form, long_form] : SHORT_FORMS) {
    if (lower(extension) == short_form) {
      std::tie(base, extension) = split_extension(base + std::string(long_form));
      break;
    }
  }
  if (std::find(COMPRESSIONS.begin(), COMPRESSIONS.end(), extension) != COMPRESSIONS.end())
    std::tie(base, extension) = split_extension(base);
  if (extension.empty()) return std::string(DEFAULT_TYPE);
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto found = t.types.find(extension);
  // The exact spelling goes first because a types file may tell ".C" from ".c"; only then does
  // "PHOTO.JPG" fall back to ".jpg".
  if (found == t.types.end()) found = t.types.find(lower(extension));
  if (found == t.types.end() || found->second.empty()) return std::string(DEFAULT_TYPE);
  return found->second;
}

bool is_inline(std::string_view type) {
  // Has to come before the "image/" prefix test, which would let SVG, a format that can carry
  // script, through as inline.
  if (type == "image/svg+xml") return false;
  if (type == "application/pdf" || type == "text/plain") return true;
  return type.starts_with("image/") || type.starts_with("video/") || type.starts_with("audio/");
}

// Builds both forms of the name in one pass. "é.txt" gives filename="?.txt" and
// filename*=UTF-8''%C3%A9.txt. Line breaks become "?" in the first and %0D or %0A in the second,
// so a name cannot start a new header line.
std::string content_disposition(std::string_view name, bool inline_) {
  std::string fallback, encoded;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x80) {
      const bool control = (byte < 0x20 && byte != '\t') || byte == 0x7F;
      // A quote or a backslash would end or escape the quoted string early;
      // the full name travels in filename* anyway.
      fallback += control ? '?' : byte == '"' || byte == '\\' ? '_' : static_cast<char>(byte);
      const bool plain = std::isalnum(byte) || byte == '_' || byte == '.' || byte == '-' || byte == '~';
      if (plain)
        encoded += static_cast<char>(byte);
      else
        percent_encode(encoded, byte);
      ++i;
      continue;
    }
    // One "?" per character; a byte that begins no character counts as one.
    const std::size_t length = std::max<std::size_t>(1, sequence_length(name, i));
    fallback += '?';
    for (std::size_t k = 0; k < length; ++k) percent_encode(encoded, static_cast<unsigned char>(name[i + k]));
    i += length;
  }
  return std::string(inline_ ? "inline" : "attachment") + "; filename=\"" + fallback + "\"; filename*=UTF-8''" +
         encoded;
}

Headers serving_headers(const std::filesystem::path& path, std::string_view media_type) {
  // The type decides the disposition only; it is not among the returned headers.
  const std::string type = media_type.empty() ? media_type_of(path) : std::string(media_type);
  return {
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "sandbox; default-src 'none'"},
      {"Content-Disposition", content_disposition(path.filename().string(), is_inline(type))},
      {"Accept-Ranges", "bytes"},
  };
}

}  // namespace ks_core::api::serving
