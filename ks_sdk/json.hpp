#pragma once
// The one reader of JSON that comes from outside (pipes, files, requests) and
// the one compact writer. Every call site goes through these so the rules on
// depth, byte-order marks, duplicate keys and non-finite numbers live here.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ks_sdk/json_members.hpp"

namespace ks_sdk {

// Key order is kept, so wire forms read as they were built; members are
// found by a keyed hash, so no object is searched member by member.
using Json = nlohmann::basic_json<json_members::HashedMembers>;

// What the reader does with a \u escape of one half of a UTF-16 surrogate pair
// that has no other half: Python's json module keeps it, UTF-8 cannot hold it.
enum class LoneSurrogates {
  refuse,
  // U+FFFD in its place.
  replace,
  // Its three-byte WTF-8 form (ED A0..BF xx), found by find_lone_surrogate and
  // written back as its \u escape by the writers below.
  keep,
};

struct JsonReadOptions {
  // Arrays and objects nested deeper than this are refused.
  std::size_t max_depth = 64;
  // A leading U+FEFF is refused unless this is set, in which case it is skipped.
  bool skip_bom = false;
  // A key that appears twice in one object is refused unless this is set, in
  // which case the last value wins.
  bool allow_duplicate_keys = false;
  LoneSurrogates lone_surrogates = LoneSurrogates::refuse;
  // An integer beyond 64 bits is refused unless this is set, in which case it
  // is kept exactly, as Python keeps it (see is_big_integer): for values that
  // go back where they came from, such as a request's id or a file rewritten.
  bool keep_big_integers = false;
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
// 64-bit integer or a double, NaN or Infinity, a lone surrogate unless the
// options say otherwise, or bytes after the value.
Json read_json(std::string_view text, const JsonReadOptions& options = {});

// Whether the value is an integer beyond 64 bits that the reader kept. The
// writers below write it back as the digits it came as, and every text form
// of it (pytext::repr, i18n) shows those digits (big_integer_digits). nlohmann
// holds it as a string: whoever takes a string as a text asks this first.
bool is_big_integer(const Json& value);
// Whether the value or anything in it is such an integer.
bool holds_big_integer(const Json& value);

// Where the first kept lone surrogate at or after `from` starts, or npos.
std::size_t find_lone_surrogate(std::string_view text, std::size_t from = 0);
// Whether any text or member name in the value holds a kept lone surrogate.
bool holds_lone_surrogate(const Json& value);

// Compact form; a kept lone surrogate goes out as its \u escape. Throws
// JsonError if a string holds other bytes that are not UTF-8.
std::string write_json(const Json& value);

// The text Python's json.dumps writes with its defaults: ", " between members,
// ": " after names, floats in repr form and, with `ensure_ascii`, everything
// outside ASCII as \uXXXX escapes (surrogate pairs above U+FFFF) and a kept
// lone surrogate as its own escape either way. Used where a
// peer or a stored column expects that exact text. Throws JsonError on bytes
// that are not UTF-8 and on non-finite numbers.
std::string write_json_python(const Json& value, bool ensure_ascii = true);
// One text as write_json_python writes it, quoted and escaped, appended to
// `out`: for a writer that puts a record's members together itself.
void append_json_python_string(std::string& out, std::string_view text, bool ensure_ascii = true);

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
