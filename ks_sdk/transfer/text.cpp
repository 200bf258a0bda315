#include "ks_sdk/transfer/text.hpp"

#include "ks_sdk/pytext.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace ks_sdk::transfer_text {
namespace {

// A UTF-8 character-type locale of its own, so lower-casing never depends on
// (or changes) the process locale.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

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
  // Only ASCII bytes and whole sequences are compared, so valid text stays
  // byte-for-byte what it was inside the trimmed ends.
  const std::u32string decoded = decode(utf8);
  std::size_t first = 0, last = decoded.size();
  while (first < last && is_space(decoded[first])) ++first;
  while (last > first && is_space(decoded[last - 1])) --last;
  if (first == 0 && last == decoded.size() && encode(decoded) == utf8) return std::string(utf8);
  return encode(std::u32string_view(decoded).substr(first, last - first));
}

std::u32string lower(std::u32string_view text) {
  std::u32string out(text);
  const locale_t loc = utf8_locale();
  for (char32_t& c : out) {
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    } else if (loc != static_cast<locale_t>(0)) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    }
  }
  return out;
}

std::string lower(std::string_view utf8) {
  bool ascii = true;
  for (unsigned char c : utf8) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return encode(lower(decode(utf8)));
}

std::size_t length(std::string_view utf8) { return decode(utf8).size(); }

}  // namespace ks_sdk::transfer_text
