#pragma once
// The one reader of JSON that comes from outside (pipes, files, requests) and
// the one compact writer. Every call site goes through these so the rules on
// depth, byte-order marks, duplicate keys and non-finite numbers live here.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ks_sdk {

// Key order is kept, so wire forms read as they were built.
using Json = nlohmann::ordered_json;

struct JsonReadOptions {
  // Arrays and objects nested deeper than this are refused.
  std::size_t max_depth = 64;
  // A leading U+FEFF is refused unless this is set, in which case it is skipped.
  bool skip_bom = false;
  // A key that appears twice in one object is refused unless this is set, in
  // which case the last value wins.
  bool allow_duplicate_keys = false;
};

class JsonError : public std::runtime_error {
 public:
  JsonError(const std::string& message, std::size_t byte_offset)
      : std::runtime_error(message), byte_offset_(byte_offset) {}
  // Where the reader stopped, counted in bytes from the start of the text.
  std::size_t byte_offset() const noexcept { return byte_offset_; }

 private:
  std::size_t byte_offset_;
};

// Reads one JSON value. Throws JsonError on malformed text, a byte-order mark,
// a nesting deeper than the limit, a duplicate key, a number too large for a
// 64-bit integer or a double, or bytes after the value.
Json read_json(std::string_view text, const JsonReadOptions& options = {});

// Compact form; throws JsonError if a string holds bytes that are not UTF-8.
std::string write_json(const Json& value);

// The text Python's json.dumps writes with its defaults: ", " between members,
// ": " after names, floats in repr form and, with `ensure_ascii`, everything
// outside ASCII as \uXXXX escapes (surrogate pairs above U+FFFF). Used where a
// peer or a stored column expects that exact text. Throws JsonError on bytes
// that are not UTF-8 and on non-finite numbers.
std::string write_json_python(const Json& value, bool ensure_ascii = true);

// The text of Python's json.dumps(value, indent=indent): each member and
// element on a line of its own, indented by `indent` spaces per level, ","
// ending every line but the last of its container, empty containers as "{}"
// and "[]", no line break after the last bracket. Same escapes and errors as
// above.
std::string write_json_python_indented(const Json& value, unsigned indent, bool ensure_ascii = true);

// Python's truth of the value a JSON value stands for: false for null, false,
// zero, the empty text, the empty array and the empty object.
bool truthy(const Json& value) noexcept;

}  // namespace ks_sdk
