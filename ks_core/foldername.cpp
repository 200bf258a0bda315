#include "ks_core/foldername.hpp"

#include <array>

#include "ks_sdk/pytext.hpp"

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

bool is_white_space(char32_t c) { return ks_sdk::pytext::is_space(c); }

std::u32string code_points(std::string_view utf8) { return ks_sdk::pytext::to_utf32(utf8); }

std::string to_utf8(std::u32string_view text) { return ks_sdk::pytext::to_utf8(text); }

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
