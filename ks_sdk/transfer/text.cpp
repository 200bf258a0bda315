#include "ks_sdk/transfer/text.hpp"

#include "ks_sdk/pytext.hpp"

namespace ks_sdk::transfer_text {

std::u32string decode(std::string_view text) { return pytext::to_utf32_replacing(text); }

void append(std::string& out, char32_t cp) { out += pytext::to_utf8(std::u32string_view(&cp, 1)); }

std::string encode(std::u32string_view text) { return pytext::to_utf8(text); }

bool is_space(char32_t c) { return pytext::is_space(c); }

std::u32string strip(std::u32string_view text) {
  std::size_t first = 0, last = text.size();
  while (first < last && is_space(text[first])) ++first;
  while (last > first && is_space(text[last - 1])) --last;
  return std::u32string(text.substr(first, last - first));
}

std::string strip(std::string_view utf8) {
  // ASCII has nothing to replace, so it strips as it stands.
  if (pytext::is_ascii(utf8)) return pytext::strip(utf8);
  // Only ASCII bytes and whole sequences are compared, so valid text stays
  // byte-for-byte what it was inside the trimmed ends.
  const std::u32string decoded = decode(utf8);
  std::size_t first = 0, last = decoded.size();
  while (first < last && is_space(decoded[first])) ++first;
  while (last > first && is_space(decoded[last - 1])) --last;
  if (first == 0 && last == decoded.size() && encode(decoded) == utf8) return std::string(utf8);
  return encode(std::u32string_view(decoded).substr(first, last - first));
}

// Python's str.lower(): full Unicode case mapping, through the shared rule.
std::u32string lower(std::u32string_view text) { return pytext::to_utf32(pytext::lower(pytext::to_utf8(text))); }

std::string lower(std::string_view utf8) { return pytext::lower(utf8); }

std::size_t length(std::string_view utf8) { return decode(utf8).size(); }

}  // namespace ks_sdk::transfer_text
