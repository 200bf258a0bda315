#include "ks_sdk/pyregex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "ks_sdk/pytext.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <unicode/uchar.h>
#include <unicode/uversion.h>
#include <vector>

// The reader follows re's own parser (re/_parser.py of Python 3.11) step for
// step, so that what it takes, what it refuses and the words of a refusal are
// re's; only what it writes is PCRE2's.

namespace ks_sdk::pyregex {
namespace {

// _sre.MAXREPEAT: the bound re gives an open repeat and every width.
constexpr std::uint64_t MAXREPEAT = 4294967295u;
// The largest count PCRE2 takes in a repeat.
constexpr std::uint64_t PCRE2_REPEAT_MAX = 65535;

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return std::min(a + b, MAXREPEAT); }
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > MAXREPEAT / b ? MAXREPEAT : std::min(a * b, MAXREPEAT);
}

struct Width {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
};

// What the last piece of a sequence is, for the repeat that may follow it.
enum class Kind { at, repeat, item };

struct Piece {
  std::string text;
  Kind kind = Kind::item;
  Width width;
};

struct Range {
  char32_t lo;
  char32_t hi;
};

// str.isspace(): what \s means in a str pattern.
constexpr Range UNICODE_SPACE[] = {{0x09, 0x0D}, {0x1C, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},
                                   {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                                   {0x205F, 0x205F}, {0x3000, 0x3000}};
constexpr Range ASCII_SPACE[] = {{0x09, 0x0D}, {0x20, 0x20}};
constexpr Range ASCII_WORD[] = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
constexpr Range ASCII_DIGIT[] = {{'0', '9'}};

std::vector<Range> complement(std::span<const Range> ranges) {
  std::vector<Range> out;
  char32_t next = 0;
  for (const Range& r : ranges) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
  if (next <= 0x10FFFF) out.push_back({next, 0x10FFFF});
  return out;
}

std::string hex(char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\x{%x}", static_cast<unsigned>(c));
  return buffer;
}

// A range inside a PCRE2 class. Surrogates cannot stand in UTF-8 text, so
// they match nothing and are left out.
void append_range(std::string& out, char32_t lo, char32_t hi) {
  if (lo <= 0xDFFF && hi >= 0xD800) {
    if (lo < 0xD800) append_range(out, lo, 0xD7FF);
    if (hi > 0xDFFF) append_range(out, 0xE000, hi);
    return;
  }
  out += hex(lo);
  if (hi != lo) out += "-" + hex(hi);
}

void append_ranges(std::string& out, std::span<const Range> ranges) {
  for (const Range& r : ranges) append_range(out, r.lo, r.hi);
}

// The inside of a class for \d, \D, \s, \S, \w or \W.
std::string category_part(char32_t letter, bool ascii) {
  std::string out;
  switch (letter) {
    case 'd': if (ascii) append_ranges(out, ASCII_DIGIT); else out = "\\d"; break;
    case 'D': if (ascii) append_ranges(out, complement(ASCII_DIGIT)); else out = "\\D"; break;
    case 'w': if (ascii) append_ranges(out, ASCII_WORD); else out = "\\w"; break;
    case 'W': if (ascii) append_ranges(out, complement(ASCII_WORD)); else out = "\\W"; break;
    case 's': append_ranges(out, ascii ? std::span<const Range>(ASCII_SPACE) : std::span<const Range>(UNICODE_SPACE)); break;
    default: append_ranges(out, complement(ascii ? std::span<const Range>(ASCII_SPACE) : std::span<const Range>(UNICODE_SPACE))); break;
  }
  return out;
}

bool is_category(char32_t c) {
  return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W';
}
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_octal(char32_t c) { return c >= '0' && c <= '7'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_flag(char32_t c) { return std::u32string_view(U"iLmsxatu").find(c) != std::u32string_view::npos; }
bool is_type_flag(char32_t c) { return c == 'a' || c == 'u' || c == 'L'; }

// ESCAPES of re: the one-letter escapes that stand for a character.
std::optional<char32_t> plain_escape(char32_t c) {
  switch (c) {
    case 'a': return 0x07;
    case 'b': return 0x08;
    case 'f': return 0x0C;
    case 'n': return 0x0A;
    case 'r': return 0x0D;
    case 't': return 0x09;
    case 'v': return 0x0B;
    case '\\': return '\\';
    default: return std::nullopt;
  }
}

bool is_identifier(std::u32string_view name) {
  if (name.empty()) return false;
  if (name[0] != '_' && !u_hasBinaryProperty(static_cast<UChar32>(name[0]), UCHAR_XID_START)) return false;
  for (char32_t c : name.substr(1))
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_CONTINUE)) return false;
  return true;
}

struct Alias {
  std::string_view name;
  char32_t code;
};

// Every alias of Unicode's NameAliases.txt, upper case, sorted by name. ICU
// knows only the corrections; Python takes the rest too, and for a control
// character an alias is the only name it has.
constexpr Alias NAME_ALIASES[] = {
#include "name_aliases.inc"
};

// The Unicode version whose names re knows: that of Python 3.11's
// unicodedata. ICU's tables are of a later one; a character given a name
// only since is not named yet.
constexpr std::uint8_t NAMES_MAJOR = 14;
constexpr std::uint8_t NAMES_MINOR = 0;

bool named_in_time(char32_t c) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  return age[0] < NAMES_MAJOR || (age[0] == NAMES_MAJOR && age[1] <= NAMES_MINOR);
}

// Aliases NameAliases.txt has given since that version.
constexpr std::string_view LATER_ALIASES[] = {"ARABIC SMALL HIGH LIGATURE ALEF WITH YEH BARREE", "EM",
                                              "SUNDANESE LETTER ARCHAIC I"};

// The short names of the jamo a Hangul syllable is named by, leading,
// vowel and trailing, in the order of their code points.
constexpr std::string_view JAMO_L[] = {"G", "GG", "N", "D", "DD", "R", "M", "B", "BB", "S",
                                       "SS", "", "J", "JJ", "C", "K", "T", "P", "H"};
constexpr std::string_view JAMO_V[] = {"A",  "AE", "YA", "YAE", "EO", "E",  "YEO", "YE", "O",  "WA", "WAE",
                                       "OE", "YO", "U",  "WEO", "WE", "WI", "YU",  "EU", "YI", "I"};
constexpr std::string_view JAMO_T[] = {"",  "G",  "GG", "GS", "N", "NJ", "NH", "D",  "L", "LG", "LM", "LB", "LS", "LT",
                                       "LP", "LH", "M", "B",  "BS", "S", "SS", "NG", "J", "C",  "K",  "T",  "P",  "H"};
constexpr std::string_view HANGUL_PREFIX = "HANGUL SYLLABLE ";
constexpr std::string_view UNIFIED_PREFIX = "CJK UNIFIED IDEOGRAPH-";
// ICU names these; Python 3.11's unicodedata does not.
constexpr std::string_view TANGUT_PREFIX = "TANGUT IDEOGRAPH-";

// The longest short name of `names` that `text` begins with, as
// unicodedata's own reading takes it: its index and length.
std::pair<std::size_t, std::size_t> jamo(std::span<const std::string_view> names, std::string_view text) {
  std::pair<std::size_t, std::size_t> best{names.size(), 0};
  bool found = false;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if ((found && names[k].size() <= best.second) || !text.starts_with(names[k])) continue;
    best = {k, names[k].size()};
    found = true;
  }
  return best;
}

// unicodedata.lookup: names and their aliases, letter case not counting,
// but for the two families of names it reads itself, which are taken only
// as Unicode writes them: "HANGUL SYLLABLE " and the syllable's jamo, and
// "CJK UNIFIED IDEOGRAPH-" and four or five upper-case hexadecimal digits.
std::optional<char32_t> named_character(std::u32string_view name) {
  std::string text;
  for (char32_t c : name) {
    if (c == 0 || c > 0x7E) return std::nullopt;
    text += static_cast<char>(c);
  }
  if (text.starts_with(HANGUL_PREFIX)) {
    std::string_view rest = std::string_view(text).substr(HANGUL_PREFIX.size());
    const auto [l, l_length] = jamo(JAMO_L, rest);
    rest.remove_prefix(l_length);
    const auto [v, v_length] = jamo(JAMO_V, rest);
    rest.remove_prefix(v_length);
    const auto [t, t_length] = jamo(JAMO_T, rest);
    rest.remove_prefix(t_length);
    if (v == std::size(JAMO_V) || !rest.empty()) return std::nullopt;
    return static_cast<char32_t>(0xAC00 + (l * std::size(JAMO_V) + v) * std::size(JAMO_T) + t);
  }
  if (text.starts_with(UNIFIED_PREFIX)) {
    const std::string_view digits = std::string_view(text).substr(UNIFIED_PREFIX.size());
    if (digits.size() != 4 && digits.size() != 5) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char d) { return is_digit(d) || (d >= 'A' && d <= 'F'); }))
      return std::nullopt;
    const auto c = static_cast<char32_t>(std::stoul(std::string(digits), nullptr, 16));
    char own[64];
    UErrorCode status = U_ZERO_ERROR;
    u_charName(static_cast<UChar32>(c), U_UNICODE_CHAR_NAME, own, sizeof own, &status);
    if (U_FAILURE(status) || !std::string_view(own).starts_with(UNIFIED_PREFIX) || !named_in_time(c))
      return std::nullopt;
    return c;
  }
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  // Written otherwise, the two families are no names at all.
  if (text.starts_with(HANGUL_PREFIX) || text.starts_with(UNIFIED_PREFIX) || text.starts_with(TANGUT_PREFIX))
    return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const UChar32 c = u_charFromName(U_UNICODE_CHAR_NAME, text.c_str(), &status);
  if (U_SUCCESS(status) && c >= 0) {
    if (!named_in_time(static_cast<char32_t>(c))) return std::nullopt;
    return static_cast<char32_t>(c);
  }
  if (std::find(std::begin(LATER_ALIASES), std::end(LATER_ALIASES), text) != std::end(LATER_ALIASES))
    return std::nullopt;
  const auto found = std::lower_bound(std::begin(NAME_ALIASES), std::end(NAME_ALIASES), text,
                                      [](const Alias& alias, const std::string& key) { return alias.name < key; });
  if (found != std::end(NAME_ALIASES) && found->name == text) return found->code;
  return std::nullopt;
}

// Letters re's IGNORECASE takes as one in a str pattern where PCRE2's does
// not: the Turkish i's (sre lowers U+0130 to i and adds U+0131 to i's
// cases), and three pairs of sre's own table of extra cases that only full
// case folding relates. PCRE2 folds every other letter as sre does. (ASCII
// matching keeps all of these apart, and is written apart below.)
constexpr Range TURKISH_I[] = {{'I', 'I'}, {'i', 'i'}, {0x130, 0x131}};
constexpr Range IOTA_WITH_TONOS[] = {{0x390, 0x390}, {0x1FD3, 0x1FD3}};
constexpr Range UPSILON_WITH_TONOS[] = {{0x3B0, 0x3B0}, {0x1FE3, 0x1FE3}};
constexpr Range ST_LIGATURES[] = {{0xFB05, 0xFB06}};
constexpr std::span<const Range> EXTRA_FOLDS[] = {TURKISH_I, IOTA_WITH_TONOS, UPSILON_WITH_TONOS, ST_LIGATURES};

bool meets(std::span<const Range> ranges, char32_t lo, char32_t hi) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) { return lo <= r.hi && hi >= r.lo; });
}

// The letters of an extra fold that `c` belongs to; empty for none.
std::span<const Range> extra_fold(char32_t c) {
  for (std::span<const Range> fold : EXTRA_FOLDS)
    if (meets(fold, c, c)) return fold;
  return {};
}

// Under ASCII matching re folds A-Z with a-z and nothing else; PCRE2 under
// (?i) also folds k with the Kelvin sign, s with the long s and every
// letter beyond ASCII with its cases, so such a character is written to be
// matched as it is.
bool folds_beyond_ascii(char32_t c) { return c >= 0x80 || c == 'k' || c == 'K' || c == 's' || c == 'S'; }
char32_t swapped_ascii_case(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  return c;
}

std::string utf8(std::u32string_view text) { return pytext::to_utf8(text); }
std::string repr(std::u32string_view text) { return pytext::repr(utf8(text)); }

// One item of a class: a range of code points, or one of \d \D \s \S \w \W.
struct ClassItem {
  bool category = false;
  char32_t letter = 0;
  char32_t lo = 0;
  char32_t hi = 0;
};

class Reader {
 public:
  explicit Reader(std::u32string text) : s_(std::move(text)) {}

  std::string run() {
    Piece top = parse_sub(false, 0, 0);
    if (i_ < s_.size()) fail("unbalanced parenthesis", i_);
    if (ascii_ && unicode_) throw PatternError("ASCII and UNICODE flags are incompatible");
    for (const auto& [group, position] : condition_refs_)
      if (group >= groups_.size()) fail("invalid group reference " + std::to_string(group), position);
    return (flags_.empty() ? std::string() : "(?" + flags_ + ")") + top.text;
  }

 private:
  std::u32string s_;
  std::size_t i_ = 0;
  // Global flags: i, m and s as PCRE2 writes them; x, a and u as read.
  std::string flags_;
  bool verbose_ = false;
  // Whether IGNORECASE holds where the reader stands.
  bool caseless_ = false;
  bool ascii_ = false;
  bool unicode_ = false;
  // Widths of the groups by number, none while a group is open; 0 is no group.
  std::vector<std::optional<Width>> groups_{std::nullopt};
  std::map<std::u32string, std::size_t> names_;
  std::optional<std::size_t> lookbehind_groups_;
  std::map<std::size_t, std::size_t> condition_refs_;

  [[noreturn]] void fail(const std::string& message, std::size_t position) const {
    throw PatternError(message + " at position " + std::to_string(position));
  }

  bool at_end() const { return i_ >= s_.size(); }
  char32_t peek() const { return at_end() ? 0 : s_[i_]; }
  bool match(char32_t c) {
    if (at_end() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // One token: a character, or a backslash with the character after it.
  std::u32string token() {
    if (s_[i_] != '\\') return std::u32string(1, s_[i_++]);
    if (i_ + 1 >= s_.size()) throw PatternError("bad escape (end of pattern) at position " + std::to_string(i_));
    i_ += 2;
    return s_.substr(i_ - 2, 2);
  }
  std::u32string until(char32_t terminator, const std::string& what) {
    const std::size_t start = i_;
    std::u32string out;
    while (true) {
      if (at_end()) {
        if (out.empty()) fail("missing " + what, start);
        fail("missing " + utf8(std::u32string(1, terminator)) + ", unterminated name", start);
      }
      std::u32string t = token();
      if (t.size() == 1 && t[0] == terminator) break;
      out += t;
    }
    if (out.empty()) fail("missing " + what, start);
    return out;
  }
  // `count` hexadecimal digits at most.
  std::u32string hex_digits(std::size_t count) {
    std::u32string out;
    while (out.size() < count && !at_end() && is_hex(peek())) out += s_[i_++];
    return out;
  }
  bool ascii_in(int type) const { return type == 1 || (type == 0 && ascii_); }

  bool group_closed(std::size_t gid) const { return gid < groups_.size() && groups_[gid].has_value(); }
  void check_lookbehind_group(std::size_t gid, std::size_t position) const {
    if (!lookbehind_groups_) return;
    if (!group_closed(gid)) fail("cannot refer to an open group", position);
    if (gid >= *lookbehind_groups_) fail("cannot refer to group defined in the same lookbehind subpattern", position);
  }
  // A backreference. Under IGNORECASE re compares the text with the group's
  // one character at a time, lower case against lower case (ASCII's alone
  // under ASCII matching) and without its table of extra cases, where PCRE2
  // folds otherwise (s with the long s, theta with its symbol, but never i
  // with U+0130). Such a reference calls out: the first callout finds where
  // re's copy of the group would end, the characters up to there are taken,
  // and the second callout takes that end alone. The copy has as many
  // characters as the group, so the group's width bounds the run.
  Piece group_ref(std::size_t gid, int type) const {
    const Width width = *groups_[gid];
    if (!caseless_) return {"\\g{" + std::to_string(gid) + "}", Kind::item, width};
    std::string run;
    if (width.lo == width.hi && width.hi <= PCRE2_REPEAT_MAX) run = "{" + std::to_string(width.lo) + "}";
    else if (width.hi <= PCRE2_REPEAT_MAX) run = "{" + std::to_string(width.lo) + "," + std::to_string(width.hi) + "}?";
    else if (width.lo <= PCRE2_REPEAT_MAX) run = "{" + std::to_string(width.lo) + ",}?";
    else run = "*?";
    const char* how = ascii_in(type) ? "a" : "u";
    return {"(?>(?C{" + std::string(how) + std::to_string(gid) + "})(?s:.)" + run + "(?C{e}))", Kind::item, width};
  }

  static Piece literal(char32_t c) {
    if (c >= 0xD800 && c <= 0xDFFF) return {"(?!)", Kind::item, {1, 1}};
    const bool plain = is_digit(c) || is_ascii_letter(c);
    return {plain ? std::string(1, static_cast<char>(c)) : hex(c), Kind::item, {1, 1}};
  }
  // A character of the pattern itself, read under the flags where it stands.
  Piece literal(char32_t c, int type) const {
    if (!caseless_) return literal(c);
    if (ascii_in(type)) {
      if (!folds_beyond_ascii(c)) return literal(c);
      const Piece exact = literal(c);
      if (c >= 0x80) return {"(?-i:" + exact.text + ")", Kind::item, {1, 1}};
      return {"(?-i:[" + exact.text + literal(swapped_ascii_case(c)).text + "])", Kind::item, {1, 1}};
    }
    const std::span<const Range> fold = extra_fold(c);
    if (fold.empty()) return literal(c);
    std::string out = "[";
    append_ranges(out, fold);
    return {out + "]", Kind::item, {1, 1}};
  }

  // \x.., \u...., \U........ and \N{...}: the character, or a refusal.
  char32_t coded(const std::u32string& escape_start, std::size_t start) {
    const char32_t c = escape_start[1];
    if (c == 'N') {
      if (!match('{')) fail("missing {", i_);
      const std::u32string name = until('}', "character name");
      const auto found = named_character(name);
      if (!found) fail("undefined character name " + repr(name), start);
      return *found;
    }
    const std::size_t count = c == 'x' ? 2 : c == 'u' ? 4 : 8;
    const std::u32string digits = hex_digits(count);
    const std::u32string escape = escape_start + digits;
    if (digits.size() != count) fail("incomplete escape " + utf8(escape), start);
    const unsigned long value = std::stoul(utf8(digits), nullptr, 16);
    if (value > 0x10FFFF) fail("bad escape " + utf8(escape), start);
    return static_cast<char32_t>(value);
  }

  Piece escape(const std::u32string& t, std::size_t start, int type) {
    const char32_t c = t[1];
    const bool ascii = ascii_in(type);
    switch (c) {
      case 'A': return {"\\A", Kind::at, {}};
      case 'Z': return {"\\z", Kind::at, {}};
      case 'b':
      case 'B': {
        // sre's \B never matches in an empty text; PCRE2's does.
        if (!ascii) return {c == 'b' ? "\\b" : "(?!\\A\\z)\\B", Kind::at, {}};
        const std::string w = "[" + category_part('w', true) + "]";
        if (c == 'b') return {"(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))", Kind::at, {}};
        return {"(?!\\A\\z)(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))", Kind::at, {}};
      }
      default: break;
    }
    if (is_category(c)) {
      const std::string part = category_part(c, ascii);
      return {part.starts_with("\\") && part.size() == 2 ? part : "[" + part + "]", Kind::item, {1, 1}};
    }
    if (const auto plain = plain_escape(c)) return literal(*plain);
    if (c == 'x' || c == 'u' || c == 'U' || c == 'N') return literal(coded(t, start), type);
    if (c == '0') {
      char32_t value = 0;
      for (int k = 0; k < 2 && is_octal(peek()); ++k) value = value * 8 + (s_[i_++] - '0');
      return literal(value);
    }
    if (is_digit(c)) {
      std::u32string digits(1, c);
      if (is_digit(peek())) {
        digits += s_[i_++];
        if (is_octal(digits[0]) && is_octal(digits[1]) && is_octal(peek())) {
          digits += s_[i_++];
          const char32_t value = (digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0');
          if (value > 0377)
            fail("octal escape value \\" + utf8(digits) + " outside of range 0-0o377", start);
          return literal(value, type);
        }
      }
      const std::size_t gid = std::stoul(utf8(digits));
      if (gid < groups_.size()) {
        if (!group_closed(gid)) fail("cannot refer to an open group", start);
        check_lookbehind_group(gid, start);
        return group_ref(gid, type);
      }
      fail("invalid group reference " + std::to_string(gid), start + 1);
    }
    if (is_ascii_letter(c)) fail("bad escape " + utf8(t), start);
    return literal(c, type);
  }

  ClassItem class_escape(const std::u32string& t, std::size_t start) {
    const char32_t c = t[1];
    if (const auto plain = plain_escape(c)) return {false, 0, *plain, *plain};
    if (is_category(c)) return {true, c, 0, 0};
    if (c == 'x' || c == 'u' || c == 'U' || c == 'N') {
      const char32_t value = coded(t, start);
      return {false, 0, value, value};
    }
    if (is_octal(c)) {
      std::u32string digits(1, c);
      for (int k = 0; k < 2 && is_octal(peek()); ++k) digits += s_[i_++];
      char32_t value = 0;
      for (char32_t d : digits) value = value * 8 + (d - '0');
      if (value > 0377) fail("octal escape value \\" + utf8(digits) + " outside of range 0-0o377", start);
      return {false, 0, value, value};
    }
    if (is_digit(c) || is_ascii_letter(c)) fail("bad escape " + utf8(t), start);
    return {false, 0, c, c};
  }

  Piece character_class(std::size_t here, int type) {
    const bool negate = match('^');
    std::vector<ClassItem> set;
    while (true) {
      if (at_end()) fail("unterminated character set", here);
      const std::size_t start = i_;
      const std::u32string t = token();
      if (t == U"]" && !set.empty()) break;
      const ClassItem first = t[0] == '\\' ? class_escape(t, start) : ClassItem{false, 0, t[0], t[0]};
      if (!match('-')) {
        set.push_back(first);
        continue;
      }
      if (at_end()) fail("unterminated character set", here);
      const std::size_t second_start = i_;
      const std::u32string that = token();
      if (that == U"]") {
        set.push_back(first);
        set.push_back({false, 0, '-', '-'});
        break;
      }
      const ClassItem second = that[0] == '\\' ? class_escape(that, second_start) : ClassItem{false, 0, that[0], that[0]};
      if (first.category || second.category || second.lo < first.lo)
        fail("bad character range " + utf8(t) + "-" + utf8(that), start);
      set.push_back({false, 0, first.lo, second.lo});
    }
    const bool ascii = ascii_in(type);
    std::string body;
    std::vector<bool> folded(std::size(EXTRA_FOLDS), false);
    for (const ClassItem& item : set) {
      if (item.category) {
        body += category_part(item.letter, ascii);
        continue;
      }
      append_range(body, item.lo, item.hi);
      if (!caseless_) continue;
      if (ascii) {
        // re lowers both the class and the text's character, in ASCII only.
        for (const auto& [from, to] : {std::pair<char32_t, char32_t>{'A', 'a'}, {'a', 'A'}}) {
          const char32_t lo = std::max(item.lo, from), hi = std::min(item.hi, static_cast<char32_t>(from + 25));
          if (lo <= hi) append_range(body, lo - from + to, hi - from + to);
        }
        continue;
      }
      for (std::size_t k = 0; k < std::size(EXTRA_FOLDS); ++k)
        if (!folded[k] && meets(EXTRA_FOLDS[k], item.lo, item.hi)) {
          append_ranges(body, EXTRA_FOLDS[k]);
          folded[k] = true;
        }
    }
    // Only surrogates: a class that no character of a text is in.
    if (body.empty()) return {negate ? "[\\x{0}-\\x{10ffff}]" : "(?!)", Kind::item, {1, 1}};
    const std::string out = "[" + std::string(negate ? "^" : "") + body + "]";
    // Under ASCII matching the class holds its cases already, and PCRE2's
    // own folding would add more.
    if (caseless_ && ascii) return {"(?-i:" + out + ")", Kind::item, {1, 1}};
    return {out, Kind::item, {1, 1}};
  }

  void repeat(std::vector<Piece>& seq, char32_t c) {
    const std::size_t here = i_;
    std::uint64_t min = 0, max = MAXREPEAT;
    if (c == '?') {
      max = 1;
    } else if (c == '+') {
      min = 1;
    } else if (c == '{') {
      if (peek() == '}') {
        seq.push_back(literal('{'));
        return;
      }
      std::u32string lo, hi;
      while (is_digit(peek())) lo += s_[i_++];
      if (match(',')) {
        while (is_digit(peek())) hi += s_[i_++];
      } else {
        hi = lo;
      }
      if (!match('}')) {
        seq.push_back(literal('{'));
        i_ = here;
        return;
      }
      const auto number = [&](const std::u32string& digits) {
        if (digits.size() > 10 || std::stoull(utf8(digits)) >= MAXREPEAT)
          throw PatternError("the repetition number is too large");
        return static_cast<std::uint64_t>(std::stoull(utf8(digits)));
      };
      if (!lo.empty()) min = number(lo);
      if (!hi.empty()) {
        max = number(hi);
        if (max < min) fail("min repeat greater than max repeat", here);
      }
    }
    if (seq.empty() || seq.back().kind == Kind::at) fail("nothing to repeat", here - 1);
    if (seq.back().kind == Kind::repeat) fail("multiple repeat", here - 1);
    std::string quantifier;
    if (min == 0 && max == MAXREPEAT) quantifier = "*";
    else if (min == 1 && max == MAXREPEAT) quantifier = "+";
    else if (min == 0 && max == 1) quantifier = "?";
    else if (max == MAXREPEAT) quantifier = "{" + std::to_string(min) + ",}";
    else if (min == max) quantifier = "{" + std::to_string(min) + "}";
    else quantifier = "{" + std::to_string(min) + "," + std::to_string(max) + "}";
    if (match('?')) quantifier += "?";
    else if (match('+')) quantifier += "+";
    Piece& last = seq.back();
    last.text += quantifier;
    last.kind = Kind::repeat;
    last.width = {times(last.width.lo, min), times(last.width.hi, max)};
  }

  struct Scoped {
    std::string add;  // i, m, s
    std::string del;
    int type = 0;     // 0 as around it, 1 ASCII, 2 Unicode
    bool verbose_on = false;
    bool verbose_off = false;
  };

  // The flags after "(?" whose first letter is `c`; none for global flags.
  std::optional<Scoped> flags(char32_t c) {
    Scoped scoped;
    std::u32string added;
    const auto unknown = [&](const char* otherwise) {
      fail(u_isalpha(static_cast<UChar32>(c)) ? "unknown flag" : otherwise, i_ - 1);
    };
    if (c != '-') {
      while (true) {
        if (c == 'L') fail("bad inline flags: cannot use 'L' flag with a str pattern", i_);
        if (added.find(c) == std::u32string::npos) added += c;
        if (is_type_flag(c))
          for (char32_t other : added)
            if (is_type_flag(other) && other != c) fail("bad inline flags: flags 'a', 'u' and 'L' are incompatible", i_);
        if (at_end()) fail("missing -, : or )", i_);
        c = s_[i_++];
        if (c == ')' || c == '-' || c == ':') break;
        if (!is_flag(c)) unknown("missing -, : or )");
      }
    }
    if (c == ')') {
      for (char32_t f : added) {
        if (f == 't') throw PatternError("the template flag 't' is not supported");
        if (f == 'x') verbose_ = true;
        else if (f == 'a') ascii_ = true;
        else if (f == 'u') unicode_ = true;
        else if (flags_.find(static_cast<char>(f)) == std::string::npos) flags_ += static_cast<char>(f);
        if (f == 'i') caseless_ = true;
      }
      return std::nullopt;
    }
    if (added.find('t') != std::u32string::npos) fail("bad inline flags: cannot turn on global flag", i_ - 1);
    std::u32string removed;
    if (c == '-') {
      if (at_end()) fail("missing flag", i_);
      c = s_[i_++];
      if (!is_flag(c)) unknown("missing flag");
      while (true) {
        if (is_type_flag(c)) fail("bad inline flags: cannot turn off flags 'a', 'u' and 'L'", i_);
        removed += c;
        if (at_end()) fail("missing :", i_);
        c = s_[i_++];
        if (c == ':') break;
        if (!is_flag(c)) unknown("missing :");
      }
    }
    if (removed.find('t') != std::u32string::npos) fail("bad inline flags: cannot turn off global flag", i_ - 1);
    for (char32_t f : added)
      if (removed.find(f) != std::u32string::npos) fail("bad inline flags: flag turned on and off", i_ - 1);
    for (char32_t f : added) {
      if (f == 'x') scoped.verbose_on = true;
      else if (f == 'a') scoped.type = 1;
      else if (f == 'u') scoped.type = 2;
      else scoped.add += static_cast<char>(f);
    }
    for (char32_t f : removed) {
      if (f == 'x') scoped.verbose_off = true;
      else scoped.del += static_cast<char>(f);
    }
    return scoped;
  }

  std::size_t open_group(const std::optional<std::u32string>& name, std::size_t position) {
    const std::size_t gid = groups_.size();
    groups_.emplace_back(std::nullopt);
    if (name) {
      if (const auto found = names_.find(*name); found != names_.end())
        fail("redefinition of group name " + repr(*name) + " as group " + std::to_string(gid) + "; was group " +
                 std::to_string(found->second),
             position);
      names_[*name] = gid;
    }
    return gid;
  }

  std::size_t named_group(const std::u32string& name, std::size_t position) const {
    if (!is_identifier(name)) fail("bad character in group name " + repr(name), position);
    const auto found = names_.find(name);
    if (found == names_.end()) fail("unknown group name " + repr(name), position);
    return found->second;
  }

  // A group, or what stands in its place: a reference, a comment, flags.
  void group(std::vector<Piece>& seq, std::size_t start, bool& verbose, int nested, bool first, int type) {
    bool capture = true;
    bool atomic = false;
    std::optional<std::u32string> name;
    std::size_t name_at = 0;
    std::optional<Scoped> scoped;
    if (match('?')) {
      if (at_end()) fail("unexpected end of pattern", i_);
      const char32_t c = s_[i_++];
      if (c == 'P') {
        if (match('<')) {
          name_at = i_;
          name = until('>', "group name");
          if (!is_identifier(*name)) fail("bad character in group name " + repr(*name), name_at);
        } else if (match('=')) {
          const std::size_t at = i_;
          const std::size_t gid = named_group(until(')', "group name"), at);
          if (!group_closed(gid)) fail("cannot refer to an open group", at);
          check_lookbehind_group(gid, at);
          seq.push_back(group_ref(gid, type));
          return;
        } else {
          if (at_end()) fail("unexpected end of pattern", i_);
          fail("unknown extension ?P" + utf8(std::u32string(1, s_[i_])), start + 1);
        }
      } else if (c == ':') {
        capture = false;
      } else if (c == '#') {
        while (true) {
          if (at_end()) fail("missing ), unterminated comment", start);
          if (token() == U")") break;
        }
        return;
      } else if (c == '=' || c == '!' || c == '<') {
        char32_t kind = c;
        const bool behind = c == '<';
        std::optional<std::size_t> outer = lookbehind_groups_;
        if (behind) {
          if (at_end()) fail("unexpected end of pattern", i_);
          kind = s_[i_++];
          if (kind != '=' && kind != '!') fail("unknown extension ?<" + utf8(std::u32string(1, kind)), start + 1);
          if (!outer) lookbehind_groups_ = groups_.size();
        }
        const Piece p = parse_sub(verbose, nested + 1, type);
        if (behind && !outer) lookbehind_groups_.reset();
        if (!match(')')) fail("missing ), unterminated subpattern", start);
        if (behind && p.width.lo != p.width.hi) throw PatternError("look-behind requires fixed-width pattern");
        seq.push_back({"(?" + std::string(behind ? "<" : "") + static_cast<char>(kind) + p.text + ")", Kind::item, {}});
        return;
      } else if (c == '(') {
        const std::size_t at = i_;
        const std::u32string condition = until(')', "group name");
        std::size_t gid = 0;
        if (is_identifier(condition)) {
          gid = named_group(condition, at);
        } else {
          if (condition.size() > 9 || !std::all_of(condition.begin(), condition.end(), is_digit))
            fail("bad character in group name " + repr(condition), at);
          gid = std::stoul(utf8(condition));
          if (gid == 0) fail("bad group number", at);
          condition_refs_.try_emplace(gid, at);
        }
        check_lookbehind_group(gid, at);
        const Piece yes = parse(verbose, nested + 1, false, type);
        std::optional<Piece> no;
        if (match('|')) {
          no = parse(verbose, nested + 1, false, type);
          if (peek() == '|') fail("conditional backref with more than two branches", i_);
        }
        if (!match(')')) fail("missing ), unterminated subpattern", start);
        Width width{0, yes.width.hi};
        if (no) width = {std::min(yes.width.lo, no->width.lo), std::max(yes.width.hi, no->width.hi)};
        seq.push_back({"(?(" + std::to_string(gid) + ")" + yes.text + (no ? "|" + no->text : "") + ")", Kind::item,
                       width});
        return;
      } else if (c == '>') {
        capture = false;
        atomic = true;
      } else if (is_flag(c) || c == '-') {
        scoped = flags(c);
        if (!scoped) {
          if (!first || !seq.empty()) fail("global flags not at the start of the expression", start);
          verbose = verbose_;
          return;
        }
        capture = false;
      } else {
        fail("unknown extension ?" + utf8(std::u32string(1, c)), start + 1);
      }
    }
    const std::size_t gid = capture ? open_group(name, name_at) : 0;
    const bool sub_verbose = scoped ? (verbose || scoped->verbose_on) && !scoped->verbose_off : verbose;
    const int sub_type = scoped && scoped->type != 0 ? scoped->type : type;
    const bool outer_caseless = caseless_;
    if (scoped)
      caseless_ = (caseless_ || scoped->add.find('i') != std::string::npos) && scoped->del.find('i') == std::string::npos;
    const Piece p = parse_sub(sub_verbose, nested + 1, sub_type);
    caseless_ = outer_caseless;
    if (!match(')')) fail("missing ), unterminated subpattern", start);
    if (capture) groups_[gid] = p.width;
    std::string open = "(?:";
    if (capture) open = "(";
    else if (atomic) open = "(?>";
    else if (scoped && (!scoped->add.empty() || !scoped->del.empty()))
      open = "(?" + scoped->add + (scoped->del.empty() ? "" : "-" + scoped->del) + ":";
    seq.push_back({open + p.text + ")", Kind::item, p.width});
  }

  // A sequence, up to "|" or ")" or the end.
  Piece parse(bool verbose, int nested, bool first, int type) {
    std::vector<Piece> seq;
    while (!at_end()) {
      const char32_t c = peek();
      if (c == '|' || c == ')') break;
      const std::size_t start = i_;
      const std::u32string t = token();
      if (verbose) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
        if (c == '#') {
          while (!at_end() && token() != U"\n") {
          }
          continue;
        }
      }
      if (t.size() == 2) {
        seq.push_back(escape(t, start, type));
      } else if (std::u32string_view(U".\\[{()*+?^$|").find(c) == std::u32string_view::npos) {
        seq.push_back(literal(c, type));
      } else if (c == '[') {
        seq.push_back(character_class(start, type));
      } else if (c == '*' || c == '+' || c == '?' || c == '{') {
        repeat(seq, c);
      } else if (c == '.') {
        seq.push_back({".", Kind::item, {1, 1}});
      } else if (c == '(') {
        group(seq, start, verbose, nested, first, type);
      } else if (c == '^') {
        seq.push_back({"^", Kind::at, {}});
      } else {
        seq.push_back({"$", Kind::at, {}});
      }
    }
    Piece out{"", Kind::item, {}};
    for (const Piece& p : seq) {
      out.text += p.text;
      out.width = {add(out.width.lo, p.width.lo), add(out.width.hi, p.width.hi)};
    }
    return out;
  }

  // An alternation of sequences.
  Piece parse_sub(bool verbose, int nested, int type) {
    std::vector<Piece> items;
    while (true) {
      items.push_back(parse(verbose, nested + 1, nested == 0 && items.empty(), type));
      if (!match('|')) break;
      if (nested == 0) verbose = verbose_;
    }
    if (items.size() == 1) return items[0];
    Piece out{"", Kind::item, {MAXREPEAT - 1, 0}};
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k) out.text += "|";
      out.text += items[k].text;
      out.width = {std::min(out.width.lo, items[k].width.lo), std::max(out.width.hi, items[k].width.hi)};
    }
    return out;
  }
};

}  // namespace

std::string to_pcre2(std::string_view pattern) {
  std::u32string text;
  for (std::size_t i = 0; i < pattern.size();) {
    char32_t c = 0;
    const std::size_t length = pytext::utf8_sequence(pattern, i, c);
    if (length == 0) throw PatternError("the pattern is not UTF-8 text");
    text += c;
    i += length;
  }
  return Reader(std::move(text)).run();
}

bool calls_out(std::string_view translated) { return translated.find("(?C{") != std::string_view::npos; }

namespace {

// The lower case re compares a backreference in: ASCII's alone under ASCII
// matching, else the first character of the full lower case, which is ICU's
// simple lower case for every character.
char32_t lowered(char32_t c, bool ascii) {
  if (ascii) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// Where the copy of `group` that re takes at `at` of `subject` ends.
std::optional<std::size_t> copy_end(std::string_view subject, std::size_t at, std::string_view group, bool ascii) {
  for (std::size_t g = 0; g < group.size();) {
    char32_t want = 0, have = 0;
    const std::size_t g_length = pytext::utf8_sequence(group, g, want);
    const std::size_t s_length = at < subject.size() ? pytext::utf8_sequence(subject, at, have) : 0;
    if (g_length == 0 || s_length == 0 || lowered(want, ascii) != lowered(have, ascii)) return std::nullopt;
    g += g_length;
    at += s_length;
  }
  return at;
}

}  // namespace

int callout(pcre2_callout_block_8* block, void* data) {
  auto& state = *static_cast<CalloutState*>(data);
  const std::string_view what(reinterpret_cast<const char*>(block->callout_string), block->callout_string_length);
  const std::string_view subject(reinterpret_cast<const char*>(block->subject), block->subject_length);
  if (what == "e") return state.found && block->current_position == state.end ? 0 : 1;
  state.found = false;
  if (what.size() < 2 || (what[0] != 'u' && what[0] != 'a')) return 1;
  // Called from inside PCRE2: nothing here may throw.
  std::size_t group = 0;
  const auto [rest, error] = std::from_chars(what.data() + 1, what.data() + what.size(), group);
  if (error != std::errc() || rest != what.data() + what.size() || group >= block->capture_top) return 1;
  const PCRE2_SIZE from = block->offset_vector[2 * group], to = block->offset_vector[2 * group + 1];
  if (from == PCRE2_UNSET || to == PCRE2_UNSET || to < from) return 1;
  const auto end = copy_end(subject, block->current_position, subject.substr(from, to - from), what[0] == 'a');
  if (!end) return 1;
  state.end = *end;
  state.found = true;
  return 0;
}

}  // namespace ks_sdk::pyregex
