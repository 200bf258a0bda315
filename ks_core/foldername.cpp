#include "ks_core/foldername.hpp"

#include <array>

namespace ks_core::foldername {

bool is_forbidden(char32_t c) {
  switch (c) {
    case U'<': case U'>': case U':': case U'"': case U'/': case U'\\': case U'|': case U'?': case U'*':
      return true;
    default:
      return c <= 0x1F;
  }
}

bool is_reserved(std::string_view name) {
  static constexpr std::array<std::string_view, 4> THREE = {"aux", "prn", "con", "nul"};
  for (auto word : THREE)
    if (name == word) return true;
  return name.size() == 4 && (name.substr(0, 3) == "com" || name.substr(0, 3) == "lpt") && name[3] >= '1' &&
         name[3] <= '9';
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (ok && len > 1) {
      static constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= MIN[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(0xDC00 + c);
      ++i;
    }
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out.push_back(static_cast<char>(cp - 0xDC00));
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string stem_lower(std::u32string_view name) {
  const auto dot = name.rfind(U'.');
  const auto stem = dot == std::u32string_view::npos ? name : name.substr(0, dot);
  std::string out;
  out.reserve(stem.size());
  for (char32_t c : stem) {
    // Every reserved name is ASCII, so any other code point only has to stay
    // a non-match.
    if (c >= U'A' && c <= U'Z') out.push_back(static_cast<char>(c - U'A' + U'a'));
    else if (c < 0x80) out.push_back(static_cast<char>(c));
    else out.push_back('\x80');
  }
  return out;
}

namespace {

void trim_trailing_dots_and_blanks(std::u32string& text) {
  while (!text.empty() && (text.back() == U'.' || text.back() == U' ')) text.pop_back();
}

}  // namespace

std::string folder_name_for(std::string_view name, std::string_view fallback) {
  std::u32string cleaned;
  bool in_space = false;
  for (char32_t c : code_points(name)) {
    if (is_forbidden(c)) c = U' ';
    if (is_white_space(c)) {
      if (!in_space) cleaned.push_back(U' ');
      in_space = true;
    } else {
      cleaned.push_back(c);
      in_space = false;
    }
  }
  // Trimming white space: only single blanks are left after collapsing.
  const auto first = cleaned.find_first_not_of(U' ');
  cleaned = first == std::u32string::npos ? std::u32string() : cleaned.substr(first);
  trim_trailing_dots_and_blanks(cleaned);
  if (cleaned.size() > MAX_LENGTH) cleaned.resize(MAX_LENGTH);
  trim_trailing_dots_and_blanks(cleaned);
  if (cleaned.empty()) return std::string(fallback);
  std::string out = to_utf8(cleaned);
  if (is_reserved(stem_lower(cleaned))) out.push_back('_');
  return out;
}

}  // namespace ks_core::foldername
