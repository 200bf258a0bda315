#pragma once
// Python's literal forms of values, for messages that quote a value the way a
// plugin author would see it in Python ('name', True, None, 1e-05).

#include <cstdint>
#include <string>
#include <string_view>

#include "ks_sdk/json.hpp"

namespace ks_sdk::pytext {

// repr() of a str given as UTF-8: single quotes unless the text holds a single
// quote and no double quote; escapes what Python escapes. Bytes that are not
// UTF-8 are shown as the \udcXX surrogates Python's decoder would make.
std::string repr(std::string_view utf8);

// repr() of a float: shortest round-trip digits, exponent form below 1e-4 and
// from 1e16 up, "inf", "-inf", "nan".
std::string repr(double value);

inline std::string repr(bool value) { return value ? "True" : "False"; }
inline std::string repr(std::int64_t value) { return std::to_string(value); }
inline std::string repr(int value) { return std::to_string(value); }
inline std::string repr(std::nullptr_t) { return "None"; }
inline std::string repr(const char* utf8) { return repr(std::string_view(utf8)); }
inline std::string repr(const std::string& utf8) { return repr(std::string_view(utf8)); }

// repr() of the Python value a JSON value stands for: None, True, 1, 2.5,
// 'text', [...], {...} (and b'...' for binary).
std::string repr(const Json& value);

// The Python type name of that value: NoneType, bool, int, float, str, list,
// dict, bytes.
std::string type_name(const Json& value);

// str.isprintable() for one code point, from the general categories of the
// Unicode tables (ICU's).
bool is_printable(char32_t code_point);

// str.isspace() for one code point.
bool is_space(char32_t code_point);
// True when the UTF-8 text is empty or holds only white space (str.strip() == "").
bool is_blank(std::string_view utf8);
// str.strip(): white space removed at both ends.
std::string strip(std::string_view utf8);

// Length of the well-formed UTF-8 sequence at `i` (1 to 4) with its code
// point in `code_point`, or 0 when the byte there begins none.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& code_point);

// Appends a code point's UTF-8 bytes; a surrogate's three bytes are written
// as they are (WTF-8), for the readers that keep a lone one.
void append_utf8(std::string& out, char32_t cp);
// Code points of a UTF-8 text; a byte that begins no character becomes the
// lone surrogate U+DC00+byte, as Python's surrogateescape reads it.
std::u32string to_utf32(std::string_view utf8);
// UTF-8 of code points; the surrogates U+DC80..U+DCFF go back to the bytes
// they stand for, so to_utf8(to_utf32(x)) == x for any bytes.
std::string to_utf8(std::u32string_view text);
// Code points of a UTF-8 text with one U+FFFD for each maximal ill-formed
// subpart, as Python's decoder with errors="replace" gives them.
std::u32string to_utf32_replacing(std::string_view utf8);
// The text with its ill-formed parts replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// True when every byte of the text is below 0x80.
bool is_ascii(std::string_view text);
// The text with A to Z lowered and every other byte as it stands: what lower()
// answers for ASCII, and the case rule of protocol names (schemes, hosts,
// header names) for any text.
std::string lower_ascii(std::string_view text);
// lower_ascii(text) == lowered, without making the lowered copy.
bool equals_lower_ascii(std::string_view lowered, std::string_view text);
// str.lower(): full Unicode lower-casing of a UTF-8 text.
std::string lower(std::string_view utf8);
// unicodedata.normalize("NFKC", text).
std::string nfkc(std::string_view utf8);

// Unicode general categories of one code point: Cf (format), and any of
// Mn, Mc and Me (the combining marks).
bool is_format(char32_t code_point);
bool is_mark(char32_t code_point);
// unicodedata.normalize("NFKD", c) of one code point.
std::u32string nfkd(char32_t code_point);

// Number of code points in a UTF-8 text, counted as to_utf32 does.
std::size_t length(std::string_view utf8);

// text[:limit]: the first `limit` code points of UTF-8 `text` (the whole text
// when shorter); a byte that begins no character counts as one.
std::string first_code_points(std::string_view text, std::size_t limit);

}  // namespace ks_sdk::pytext
