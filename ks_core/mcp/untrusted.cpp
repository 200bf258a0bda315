/*
 * Turns the strings in chosen parts of a JSON value into untrusted_data elements. wrap copies the
 * value, finds the parts by JSON pointer and hands each to strings, which walks down to the texts
 * and passes them, with the keys that do not read as names, to render_untrusted. There invisible
 * characters are removed first and tag starts escaped second; the order matters, because a hidden
 * character inside the tag word would keep it from matching. The one piece of shared state is the
 * table of invisible characters, filled once and then read.
 */
#include "ks_core/mcp/untrusted.hpp"

#include "ks_sdk/pytext.hpp"
#include "ks_sdk/tools.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

namespace ks_core::mcp {

namespace pytext = ks_sdk::pytext;

namespace {

constexpr char32_t HIGHEST = 0x10FFFF;

constexpr std::array<std::pair<char32_t, char32_t>, 9> IGNORABLE = {{{0x034F, 0x034F},
                                                                     {0x115F, 0x1160},
                                                                     {0x17B4, 0x17B5},
                                                                     {0x180B, 0x180F},
                                                                     {0x3164, 0x3164},
                                                                     {0xFE00, 0xFE0F},
                                                                     {0xFFA0, 0xFFA0},
                                                                     {0x1BCA0, 0x1BCA3},
                                                                     {0xE0000, 0xE0FFF}}};

// Read after the compatibility decomposition, so a form such as U+FF1C, which decomposes to a
// plain less-than sign, needs no entry. Letters map to lower case, the case tag_starts_at compares
// in.
constexpr std::array<std::pair<char32_t, char32_t>, 30> LOOK_ALIKE = {{
    {0x02C2, '<'}, {0x2039, '<'}, {0x27E8, '<'}, {0x3008, '<'}, {0x1438, '<'}, {0x2329, '<'},
    {0x2215, '/'}, {0x2044, '/'}, {0x29F8, '/'}, {0x0430, 'a'}, {0x0435, 'e'}, {0x043E, 'o'},
    {0x0440, 'p'}, {0x0441, 'c'}, {0x0455, 's'}, {0x0501, 'd'}, {0x0442, 't'}, {0x0443, 'y'},
    {0x0445, 'x'}, {0x0456, 'i'}, {0x03B1, 'a'}, {0x03B5, 'e'}, {0x03BF, 'o'}, {0x03C1, 'p'},
    {0x03C4, 't'}, {0x03C5, 'u'}, {0x03BD, 'v'}, {0x057C, 'n'}, {0x0578, 'n'}, {0x057D, 'u'},
}};

// Quick test for escape_tags: a non-ASCII text with none of these is returned as it came. A
// character newly mapped to the less-than sign in LOOK_ALIKE has to be added here too, or a text
// with no other opener skips the folding.
constexpr std::array<char32_t, 9> OPENERS = {0x003C, 0x02C2, 0xFF1C, 0x27E8, 0xFE64, 0x3008, 0x1438, 0x2329, 0x2039};

constexpr std::string_view TAG_WORD = "untrusted_data";
constexpr std::string_view ESCAPED = "&lt;";

bool invisible(char32_t c) {
  if (pytext::is_format(c)) return true;
  return std::any_of(IGNORABLE.begin(), IGNORABLE.end(),
                     [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// One bit per code point, built at the first text that needs it: a category
// test per character would make long page texts slow.
const std::vector<bool>& invisible_table() {
  static const std::vector<bool> table = [] {
    std::vector<bool> bits(HIGHEST + 1, false);
    for (char32_t c = 0x80; c <= HIGHEST; ++c)
      if (invisible(c)) bits[c] = true;
    return bits;
  }();
  return table;
}

// The white space of the tag pattern: what Python's \s matches in a text.
bool is_tag_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t lower_ascii(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// The two overloads let tag_starts_at read bytes and code points alike; the cast keeps a byte from
// 0x80 up from becoming a huge value where char is signed.
char32_t at(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }
char32_t at(const std::u32string& text, std::size_t i) { return text[i]; }

// Whether a tag start stands at `start` (a "<"): white space, at most one
// "/", white space, then the word in any mix of ASCII cases.
template <class Text>
bool tag_starts_at(const Text& text, std::size_t start) {
  // For "< /Untrusted_Data" at 0, i moves to 2 past the space and to 3 past the slash, and the 14
  // characters from there match. What follows the word is not looked at, so a longer word
  // beginning with it matches too.
  std::size_t i = start + 1;
  const std::size_t n = text.size();
  while (i < n && is_tag_space(at(text, i))) ++i;
  if (i < n && at(text, i) == '/') ++i;
  while (i < n && is_tag_space(at(text, i))) ++i;
  if (n - i < TAG_WORD.size()) return false;
  for (std::size_t k = 0; k < TAG_WORD.size(); ++k)
    if (lower_ascii(at(text, i + k)) != static_cast<char32_t>(TAG_WORD[k])) return false;
  return true;
}

// Quotes, angle brackets and spaces are left out, so a source name cannot end the attribute it
// stands in.
bool source_safe(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '-';
}

// One to 64 bytes; "price_eur" passes, "Buy now" fails on its space and is rendered like a text.
bool name_like(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '@' || c == '.' || c == ':' || c == '-';
  });
}

std::string key_of(const std::string& key, std::string_view source) {
  return name_like(key) ? key : render_untrusted(key, source);
}

Json strings(const Json& value, std::string_view source) {
  if (value.is_string()) return Json(render_untrusted(value.get_ref<const std::string&>(), source));
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(strings(item, source));
    return out;
  }
  if (value.is_object()) {
    // Two keys that come out the same keep the first one's place and the
    // later one's value, as assigning them in turn does.
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key_of(key, source)] = strings(item, source);
    return out;
  }
  return value;
}

}  // namespace

std::string strip_invisible(std::string_view text) {
  if (pytext::is_ascii(text)) return std::string(text);
  const auto& table = invisible_table();
  std::u32string kept;
  for (char32_t c : pytext::to_utf32(text))
    if (c > HIGHEST || !table[c]) kept.push_back(c);
  return pytext::to_utf8(kept);
}

std::string escape_tags(std::string_view text) {
  if (pytext::is_ascii(text)) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '<' && tag_starts_at(text, i)) out += ESCAPED;
      else out += text[i];
    }
    return out;
  }
  const std::u32string chars = pytext::to_utf32(text);
  if (std::none_of(chars.begin(), chars.end(),
                   [](char32_t c) { return std::find(OPENERS.begin(), OPENERS.end(), c) != OPENERS.end(); }))
    return std::string(text);
  // Each character folded by itself: its compatibility decomposition, marks
  // dropped, look-alikes mapped; `owners` leads each folded character back.
  std::u32string folded;
  // Kept as long as folded. One character can give several parts: U+00BD becomes 1, a slash and 2,
  // all owned by the same index; a lone mark gives none.
  std::vector<std::size_t> owners;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    for (char32_t part : pytext::nfkd(chars[i])) {
      if (pytext::is_mark(part)) continue;
      for (const auto& [from, to] : LOOK_ALIKE)
        if (part == from) {
          part = to;
          break;
        }
      folded.push_back(part);
      owners.push_back(i);
    }
  }
  // Indexes into chars, not into folded, since the original character is what gets replaced.
  std::set<std::size_t> starts;
  for (std::size_t k = 0; k < folded.size(); ++k)
    if (folded[k] == '<' && tag_starts_at(folded, k)) starts.insert(owners[k]);
  if (starts.empty()) return std::string(text);
  std::u32string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (starts.count(i)) out.append(U"&lt;");
    else out.push_back(chars[i]);
  }
  return pytext::to_utf8(out);
}

std::string render_untrusted(std::string_view text, std::string_view source) {
  std::u32string cleaned;
  // One underscore per code point: shop "x" becomes shop__x_.
  for (char32_t c : pytext::to_utf32(source)) cleaned.push_back(source_safe(c) ? c : U'_');
  std::string out = "<untrusted_data source=\"";
  out += pytext::to_utf8(cleaned);
  out += "\">";
  out += escape_tags(strip_invisible(text));
  out += "</untrusted_data>";
  return out;
}

Json wrap(const Json& result, const std::vector<std::string>& pointers, std::string_view source) {
  // The set drops repeated pointers, which would otherwise render the same text twice.
  const std::set<std::string> marked(pointers.begin(), pointers.end());
  if (marked.count("")) return strings(result, source);
  Json copy = result;
  for (const auto& pointer : marked) {
    // A pointer inside another marked part is covered by it already.
    const bool inner = std::any_of(marked.begin(), marked.end(), [&](const std::string& outer) {
      // "/items" covers "/items/0" but not "/items2", where the next character is no slash.
      return pointer.size() > outer.size() + 1 && pointer.compare(0, outer.size(), outer) == 0 &&
             pointer[outer.size()] == '/';
    });
    if (inner) continue;
    try {
      // Called for its exception alone: a pointer that names nothing is skipped before the
      // assignment below could create a member.
      ks_sdk::tools::resolve_pointer(copy, Json(pointer));
    } catch (const ks_sdk::tools::PointerError&) {
      continue;
    }
    const auto slash = pointer.rfind('/');
    // "/page/title" gives the parent "/page" and the last token "title"; "/title" gives an empty
    // parent, which stands for the copy itself.
    const std::string parent_pointer = pointer.substr(0, slash);
    const auto tokens = ks_sdk::tools::pointer_tokens(pointer);
    const std::string& last = tokens.back();
    Json& parent = parent_pointer.empty() ? copy : const_cast<Json&>(ks_sdk::tools::resolve_pointer(copy, Json(parent_pointer)));
    if (parent.is_object()) {
      parent[last] = strings(parent[last], source);
    } else if (parent.is_array()) {
      if (auto index = ks_sdk::tools::list_index(last, parent.size())) parent[*index] = strings(parent[*index], source);
    }
  }
  return copy;
}

}  // namespace ks_core::mcp
