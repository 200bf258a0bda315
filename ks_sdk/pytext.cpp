/*
 * Converts between UTF-8 bytes and code points, classifies, strips and case-folds text, and prints
 * strings, doubles and Json values in the style of Python's repr. Most of the text functions walk
 * their input through one strict decoder, which rejects a malformed byte without moving past it,
 * so each caller decides what that byte becomes: a lone surrogate, an escape, a stop or one
 * counted unit. Replacement decoding has its own loop, because it must know how many bytes of a
 * broken sequence to swallow. Case mapping and normalization go to libunistring, whose malloc'd
 * results are copied into C++ strings and freed here. The Json printer recurses through containers
 * and hands scalars to the text and number printers. No function keeps state between calls.
 */
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/big_integer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>
#include <cstdlib>
#include <memory>
#include <unicase.h>
#include <unictype.h>
#include <uninorm.h>
#include <vector>

namespace ks_sdk::pytext {
namespace {

// Both ends are inclusive, so a single code point is written with first equal to last.
struct Range {
  char32_t first;
  char32_t last;
};

// Code points Python counts as not printable outside the plain control
// characters: separators other than the ASCII space, format characters,
// surrogates, private use and the non-characters.
constexpr std::array<Range, 22> NOT_PRINTABLE = {{
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F},
    {0x3000, 0x3000}, {0xD800, 0xDFFF}, {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE0FFF},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFF},
}};

// Decodes one UTF-8 sequence at `i`; on a malformed byte returns false and
// leaves `i` on it.
bool decode(std::string_view text, std::size_t& i, char32_t& out) {
  // Plain char may be signed, so bytes are widened through unsigned char before the range tests
  // below.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  int length = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    out = lead;
    ++i;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // Leads 0xC0 and 0xC1 are already excluded here, since they could only start overlong forms;
    // that is why the overlong test further down skips length 2.
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return false;
  }
  // A sequence cut off by the end of the text counts as malformed. The test must come before the
  // loop, which indexes up to i + length - 1.
  if (i + length > text.size()) return false;
  for (int k = 1; k < length; ++k) {
    const unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The lead and continuation tests still let some bad values through: E0 80 80 decodes to 0
  // (overlong), ED A0 80 to the surrogate U+D800, and F4 90 80 80 to 0x110000, past the last code
  // point.
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  // Both outputs are written only after every check has passed, so a failed call leaves the
  // caller's position and code point as they were.
  out = cp;
  i += length;
  return true;
}


void append_escape(std::string& out, char32_t cp) {
  char buffer[16];
  if (cp <= 0xFF)
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp));
  else if (cp <= 0xFFFF)
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
  else
    std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(cp));
  out += buffer;
}

}  // namespace

// Does not validate: a surrogate passed in is encoded as three bytes that the decoder above would
// refuse. Callers holding surrogates that stand for raw bytes must handle them first, as to_utf8
// does.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The first test covers the ASCII and C1 control characters; the rest is a linear scan of the
// table, so the order of its entries does not matter.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  for (const auto& range : NOT_PRINTABLE)
    if (cp >= range.first && cp <= range.last) return false;
  return true;
}

// Accepts the same code points as pystr::is_space. The two must change together, or stripping will
// differ between the namespaces. U+200B lies just past the last range and is not white space.
bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Byte ranges of the text that are white space at its start and end.
std::pair<std::size_t, std::size_t> strip_bounds(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    char32_t cp = 0;
    // A malformed byte ends the scan just as a visible character does, so it is never stripped.
    if (!decode(text, next, cp) || !is_space(cp)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Stepping back over continuation bytes may land on a lead that does not own all of them. For
    // a space followed by a stray 0x80, decoding from the space ends one byte short of `end`, so
    // the comparison with `end` stops the strip and keeps both bytes.
    std::size_t next = start;
    char32_t cp = 0;
    if (!decode(text, next, cp) || next != end || !is_space(cp)) break;
    end = start;
  }
  return {begin, end};
}

}  // namespace

// Lossless for any input: a byte that cannot be decoded becomes 0xDC00 plus its value, and to_utf8
// turns it back. Byte 0xFF becomes U+DCFF. There is no clash with real text, because the decoder
// refuses encoded surrogates.
std::u32string to_utf32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    if (decode(text, i, cp)) {
      out += cp;
    } else {
      out += static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(text[i]));
      ++i;
    }
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    // The range starts at 0xDC80 because only bytes of 0x80 and above can fail to decode.
    if (cp >= 0xDC80 && cp <= 0xDCFF)
      out += static_cast<char>(cp - 0xDC00);
    else
      append_utf8(out, cp);
  }
  return out;
}

// Returns the byte length of the sequence at `i`, or 0 when it is malformed, in which case
// `code_point` is left unset. `i` must be inside the text, since the lead byte is read without a
// bounds check.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& code_point) {
  std::size_t next = i;
  if (!decode(text, next, code_point)) return 0;
  return next - i;
}

std::u32string to_utf32_replacing(std::string_view text) {
  // Malformed input becomes one U+FFFD per maximal ill-formed subpart, as
  // Python's decoder with errors="replace" does.
  std::u32string out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    int length = 0;
    char32_t cp = 0;
    // Some leads narrow the range allowed for the second byte. This rules out overlong forms (E0,
    // F0), surrogates (ED) and values past U+10FFFF (F4) at the earliest byte, so no check of the
    // finished value is needed.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < static_cast<std::size_t>(length) && i + k < text.size(); ++k) {
      const unsigned char c = byte(i + k);
      const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      // The offending byte is not consumed; it is read again as a possible lead. E2 82 41 gives
      // one U+FFFD for the first two bytes and then "A", while ED A0 80 gives three, because A0 is
      // already refused after ED.
      if (c < lo || c > hi) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (k == static_cast<std::size_t>(length)) {
      out.push_back(cp);
    } else {
      out.push_back(0xFFFD);
    }
    // `k` is at least 1, so the loop moves forward even when the second byte is bad or absent.
    i += k;
  }
  return out;
}

// The replacing decoder never yields surrogates, so the raw-byte branch of to_utf8 is not taken
// and the result is well-formed.
std::string to_valid_utf8(std::string_view text) { return to_utf8(to_utf32_replacing(text)); }

namespace {

// Takes ownership of a malloc'd libunistring buffer. The owner is set up before the copy, so the
// buffer is freed even if building the string throws.
std::string from_unistring(uint8_t* result, std::size_t length) {
  std::unique_ptr<uint8_t, decltype(&std::free)> owned(result, &std::free);
  if (result == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(result), length);
}

}  // namespace

bool is_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `lowered` must already be in lower case, since only `text` is folded: "A" as `lowered` does not
// even match "A". Compares in place without building a string.
bool equals_lower_ascii(std::string_view lowered, std::string_view text) {
  if (lowered.size() != text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (lowered[i] != (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c)) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  // Host names and header names are ASCII, and lowered for every file: they
  // need no case mapping tables, and the answer is the same.
  if (is_ascii(text)) return lower_ascii(text);
  std::size_t length = 0;
  // The null language and normalization arguments ask for language-neutral mapping and leave the
  // composition of the text alone.
  uint8_t* result = u8_tolower(reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr, nullptr,
                               nullptr, &length);
  // Text that is not UTF-8 has no Unicode lower case: ASCII letters only.
  if (result == nullptr) {
    std::string out(text);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return from_unistring(result, length);
}

// Falls back to the input unchanged when libunistring reports failure, for example on malformed
// UTF-8.
std::string nfkc(std::string_view text) {
  std::size_t length = 0;
  uint8_t* result =
      u8_normalize(UNINORM_NFKC, reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr, &length);
  if (result == nullptr) return std::string(text);
  return from_unistring(result, length);
}

bool is_format(char32_t code_point) { return uc_is_general_category(code_point, UC_CATEGORY_Cf); }

// UC_CATEGORY_M is the union of the nonspacing, spacing and enclosing marks.
bool is_mark(char32_t code_point) { return uc_is_general_category(code_point, UC_CATEGORY_M); }

// One code point can expand to several, hence the string result: the ligature U+FB01 becomes "fi".
// On failure the code point comes back alone.
std::u32string nfkd(char32_t code_point) {
  const auto unit = static_cast<uint32_t>(code_point);
  std::size_t length = 0;
  uint32_t* result = u32_normalize(UNINORM_NFKD, &unit, 1, nullptr, &length);
  if (result == nullptr) return std::u32string(1, code_point);
  std::unique_ptr<uint32_t, decltype(&std::free)> owned(result, &std::free);
  return std::u32string(reinterpret_cast<const char32_t*>(result), length);
}

// Counts code points, not bytes, with each undecodable byte counting as one.
std::size_t length(std::string_view text) { return to_utf32(text).size(); }

std::string first_code_points(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t kept = 0; kept < limit && end < text.size(); ++kept) {
    char32_t ignored = 0;
    // utf8_sequence gives 0 for a malformed byte; the floor of 1 steps over it and counts it as
    // one unit, in agreement with length(). The cut therefore never splits a valid sequence.
    end += std::max<std::size_t>(1, utf8_sequence(text, end, ignored));
  }
  return std::string(text.substr(0, end));
}

// Empty text gives equal bounds and so counts as blank.
bool is_blank(std::string_view text) {
  const auto [begin, end] = strip_bounds(text);
  return begin == end;
}

std::string strip(std::string_view text) {
  const auto [begin, end] = strip_bounds(text);
  return std::string(text.substr(begin, end - begin));
}

std::string repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid escaping: it's prints as "it's", but text holding
  // both kinds stays in single quotes with the inner single quotes escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    if (!decode(text, i, cp)) {
      // Python's surrogateescape: one lone surrogate per undecodable byte.
      append_escape(out, 0xDC00 + static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (!is_printable(cp)) {
      append_escape(out, cp);
    } else {
      append_utf8(out, cp);
    }
  }
  out += quote;
  return out;
}

std::string repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then laid out as Python's
  // float_repr_style 'short' does.
  char buffer[64];
  // The shortest round-trip form needs at most 17 digits plus sign, point and exponent, so 64
  // bytes always suffice and the error code can be ignored.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string sci(buffer, end);
  const auto e_pos = sci.find('e');
  std::string mantissa = sci.substr(0, e_pos);
  const int exponent = std::stoi(sci.substr(e_pos + 1));
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  // From here the number is a bare digit string whose first digit has weight 10^exponent: 123.5
  // arrives as 1.235e+02 and leaves "1235" with exponent 2.
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  std::string out = negative ? "-" : "";
  // Exponents from -4 to 15 are written positionally: 0.0001 stays as it is, while 0.00001 becomes
  // 1e-05 and 1e16 becomes 1e+16.
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char exp_buffer[16];
    std::snprintf(exp_buffer, sizeof exp_buffer, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buffer;
  } else if (exponent < 0) {
    // For 0.0015 the digits are "15" and the exponent -3, so two zeros go between the point and
    // the digits.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    // Number of digits before the point. With exponent 2 it is 3: "1235" splits into 123.5, and
    // "1" is padded to 100 and given ".0" so that it still reads as a float.
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return out;
}

}  // namespace ks_sdk::pytext

namespace ks_sdk::pytext {

// Recurses once per nesting level, so stack use grows with the depth of the value.
std::string repr(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return repr(value.get<bool>());
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    // Read as unsigned, because values above 2^63 - 1 would not fit the signed branch.
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return repr(value.get<double>());
    case Json::value_t::string:
      // Some strings carry the digits of a big integer. They must be tested for first, so that
      // they print bare like a number rather than in quotes.
      if (const auto digits = big_integer_digits(value)) return std::string(*digits);
      return repr(std::string_view(value.get_ref<const std::string&>()));
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        out += repr(element);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ", ";
        first = false;
        // The explicit string_view selects the text overload for the key, giving it the same
        // quoting and escaping as a string value.
        out += repr(std::string_view(key)) + ": " + repr(element);
      }
      return out + "}";
    }
    case Json::value_t::binary: {
      static constexpr char HEX[] = "0123456789abcdef";
      std::string out = "b'";
      for (auto byte : value.get_binary()) {
        if (byte == '\\' || byte == '\'') {
          out += '\\';
          out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7f) {
          out += static_cast<char>(byte);
        } else {
          out += "\\x";
          out += HEX[byte >> 4];
          out += HEX[byte & 15];
        }
      }
      return out + "'";
    }
    default:
      return "None";
  }
}

// Null and any kind without its own case fall to the default; both integer kinds share one name,
// as Python has a single int type.
std::string type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::binary: return "bytes";
    default: return "NoneType";
  }
}

}  // namespace ks_sdk::pytext
