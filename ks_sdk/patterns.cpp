/*
 * Expands an address pattern with ranges "[a-b]", "[a-b:n]" and lists "{w,w}" into the addresses
 * it stands for. parse cuts the text into literal chunks and spans; expand steps through the
 * combinations of span values, and assemble weaves each one back between the chunks, filling in
 * "[#n]" references last. Brackets that do not form a span stay in the address as written, while
 * well-formed ranges that make no sense throw PatternError. The work is done in UTF-32, so an
 * index is a whole code point, and results go back to UTF-8. The number of combinations is checked
 * against the limit before the list is built.
 */
#include "ks_sdk/patterns.hpp"

#include "ks_sdk/pytext.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace ks_sdk::patterns {
namespace {

// The zero of every run of ten Unicode decimal digits (Nd).
constexpr char32_t DIGIT_ZEROS[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,  0x0CE6,
    0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,
    0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,
    0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0,
    0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
    0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

std::optional<int> digit_value(char32_t c) {
  // Digits of any listed script are accepted: U+0663 lies in the run from U+0660 and gives 3.
  // Generated numbers are nevertheless written in ASCII digits.
  for (char32_t zero : DIGIT_ZEROS)
    if (c >= zero && c < zero + 10) return static_cast<int>(c - zero);
  return std::nullopt;
}

bool is_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Quotes, colons and brackets end a word, so JSON-like text such as {"a":1} is not taken for a
// list.
bool is_word_char(char32_t c) {
  switch (c) {
    case '{': case '}': case '[': case ']': case '"': case '\'': case ':': case ',':
      return false;
    default:
      return !pytext::is_space(c);
  }
}

// One varying part of the pattern. Ranges use `low`, `high` (inclusive) and `step`; word lists use
// only `list`. `width` matters to numeric ranges alone.
struct Span {
  enum Kind { numeric, letters, words } kind;
  std::u32string text;  // as written, for messages
  Count low, high, step;
  std::size_t width = 0;  // characters of the low end as written
  std::vector<std::u32string> list;

  Count count() const {
    if (kind == words) return list.size();
    // Division rounds down, so a step that misses the high end stops short of it: [1-9:3] gives 8
    // / 3 + 1 = 3 values, 1, 4 and 7. Relies on parse having refused a zero step and a high end
    // below the low one.
    return (high - low) / step + 1;
  }
  // `index` must be below count().
  std::u32string value(const Count& index) const {
    if (kind == words) return list[static_cast<std::size_t>(index)];
    const Count v = low + index * step;
    if (kind == letters) return std::u32string(1, static_cast<char32_t>(static_cast<unsigned long>(v)));
    std::string digits = v.str();
    // Pads to the low end's width only: [08-10] gives 08, 09, 10, while [8-10] gives 8, 9, 10.
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return std::u32string(digits.begin(), digits.end());
  }
};

// `chunks` always ends up one longer than `spans`, with chunks[k] standing just before spans[k].
// "a[1-2]b" has the chunks "a" and "b".
struct Parsed {
  std::vector<std::u32string> chunks;
  std::vector<Span> spans;
};

// Reads one or more digits at `i`; advances `i` past them.
std::optional<Count> read_number(const std::u32string& s, std::size_t& i, std::size_t* width = nullptr) {
  Count value = 0;
  const std::size_t start = i;
  while (i < s.size()) {
    const auto d = digit_value(s[i]);
    if (!d) break;
    value = value * 10 + *d;
    ++i;
  }
  // No digit at all is a failure, which keeps an empty number from reading as 0.
  if (i == start) return std::nullopt;
  if (width) *width = i - start;
  return value;
}

// A range "[a-b]" or "[a-b:n]" beginning at `i` (s[i] == '['); returns the end.
std::optional<std::size_t> try_range(const std::u32string& s, std::size_t i, Span& span) {
  std::size_t j = i + 1;
  if (j < s.size() && is_letter(s[j])) {
    // Both ends must be single letters, so "[ab-c]" and "[a-5]" are not ranges.
    if (j + 2 >= s.size() || s[j + 1] != '-' || !is_letter(s[j + 2])) return std::nullopt;
    span.kind = Span::letters;
    span.low = static_cast<unsigned long>(s[j]);
    span.high = static_cast<unsigned long>(s[j + 2]);
    j += 3;
  } else {
    // The width counts leading zeros, which the value itself loses.
    auto low = read_number(s, j, &span.width);
    if (!low || j >= s.size() || s[j] != '-') return std::nullopt;
    ++j;
    auto high = read_number(s, j);
    if (!high) return std::nullopt;
    span.kind = Span::numeric;
    span.low = *low;
    span.high = *high;
  }
  span.step = 1;
  if (j < s.size() && s[j] == ':') {
    ++j;
    auto step = read_number(s, j);
    if (!step) return std::nullopt;
    span.step = *step;
  }
  // On a refusal `span` may be half filled; the caller must then discard it.
  if (j >= s.size() || s[j] != ']') return std::nullopt;
  span.text = s.substr(i, j + 1 - i);
  return j + 1;
}

// A list "{w,w...}" beginning at `i` (s[i] == '{'); returns the end.
std::optional<std::size_t> try_list(const std::u32string& s, std::size_t i, Span& span) {
  std::size_t j = i + 1;
  std::vector<std::u32string> words;
  while (true) {
    const std::size_t start = j;
    while (j < s.size() && is_word_char(s[j])) ++j;
    // An empty word, as in "{a,,b}", means this is no list.
    if (j == start) return std::nullopt;
    words.push_back(s.substr(start, j - start));
    // The brace must directly follow the last word: "{a, b}" is a list, "{a, b }" is not.
    if (j < s.size() && s[j] == '}') break;
    // Blanks may stand only around a comma.
    while (j < s.size() && pytext::is_space(s[j])) ++j;
    if (j >= s.size() || s[j] != ',') return std::nullopt;
    ++j;
    while (j < s.size() && pytext::is_space(s[j])) ++j;
  }
  // A single word such as "{id}" stays literal text.
  if (words.size() < 2) return std::nullopt;
  span.kind = Span::words;
  span.list = std::move(words);
  span.text = s.substr(i, j + 1 - i);
  return j + 1;
}

std::string message_span(const Span& span) { return pytext::to_utf8(span.text); }

Parsed parse(std::string_view source) {
  if (pytext::is_blank(source)) throw PatternError("the address is empty");
  const std::u32string s = pytext::to_utf32(source);
  Parsed parsed;
  std::size_t chunk_start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '[' && s[i] != '{') continue;
    Span span;
    const auto end = s[i] == '[' ? try_range(s, i, span) : try_list(s, i, span);
    // Only this one bracket is taken as literal; the scan resumes at the next character, so
    // "[x[1-2]" still finds the range inside.
    if (!end) continue;
    // A word list never sets its numbers, so only ranges are tested. "[5-1]" throws here instead
    // of passing as literal text.
    if (span.kind != Span::words) {
      if (span.step == 0) throw PatternError("the step in " + message_span(span) + " would never advance");
      if (span.high < span.low) throw PatternError(message_span(span) + " counts backwards");
    }
    // Stored even when empty, as between two adjoining spans, to keep chunks and spans in step.
    parsed.chunks.push_back(s.substr(chunk_start, i - chunk_start));
    parsed.spans.push_back(std::move(span));
    chunk_start = *end;
    // The loop's own ++i then lands on the first character after the span.
    i = *end - 1;
  }
  parsed.chunks.push_back(s.substr(chunk_start));
  return parsed;
}

Count product(const Parsed& parsed) {
  // Starting at 1 makes an address without spans count as one.
  Count total = 1;
  for (const auto& span : parsed.spans) total *= span.count();
  return total;
}

void refuse_if_too_many(const Count& total, const Count& limit) {
  // A total equal to the limit is allowed.
  if (total > limit)
    throw PatternError("this pattern stands for " + total.str() + " addresses, and the limit is " + limit.str());
}

// Replaces each "[#n]" naming an existing level, in one pass from the left.
std::u32string dereference(const std::u32string& text, const std::vector<std::u32string>& values) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '[' && i + 1 < text.size() && text[i + 1] == '#') {
      std::size_t j = i + 2;
      Count level = 0;
      const std::size_t start = j;
      while (j < text.size()) {
        const auto d = digit_value(text[j]);
        if (!d) break;
        level = level * 10 + *d;
        ++j;
      }
      // Levels count from 1, left to right. "[#]", "[#0]" and a level beyond the last span fail
      // this test and are copied as written. Comparing before the cast below keeps the index
      // within `values`.
      if (j > start && j < text.size() && text[j] == ']' && level >= 1 && level <= values.size()) {
        out += values[static_cast<std::size_t>(level) - 1];
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string assemble(const Parsed& parsed, const std::vector<std::u32string>& values) {
  // Expects one value per span, in span order.
  std::u32string joined = parsed.chunks[0];
  for (std::size_t k = 0; k < values.size(); ++k) {
    joined += values[k];
    joined += parsed.chunks[k + 1];
  }
  // References reach this point because "#" is neither a letter nor a digit, so parse left them in
  // the chunks. "[1-2]/x[#1]" gives "1/x1" and "2/x2".
  if (joined.find(U"[#") != std::u32string::npos) joined = dereference(joined, values);
  return pytext::to_utf8(joined);
}

}  // namespace

std::vector<std::string> expand(std::string_view source, const Count& limit) {
  const Parsed parsed = parse(source);
  // Without spans the source comes back byte for byte, "[#1]" included.
  if (parsed.spans.empty()) return {std::string(source)};
  const Count total = product(parsed);
  // Must precede the reserve, whose size is the full total.
  refuse_if_too_many(total, limit);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(total));
  // `index` works like an odometer with one wheel per span; `values` holds the matching texts, so
  // that only wheels that moved are rendered again.
  std::vector<Count> counts, index(parsed.spans.size(), 0);
  for (const auto& span : parsed.spans) counts.push_back(span.count());
  std::vector<std::u32string> values;
  for (const auto& span : parsed.spans) values.push_back(span.value(0));
  while (true) {
    out.push_back(assemble(parsed, values));
    // The rightmost span varies fastest.
    std::size_t k = parsed.spans.size();
    // Advances the last wheel and carries leftwards while one overflows: "{a,b}[1-2]" yields a1,
    // a2, b1, b2. A carry out of the leftmost wheel means every combination has been made.
    while (k > 0) {
      --k;
      index[k] += 1;
      if (index[k] < counts[k]) {
        values[k] = parsed.spans[k].value(index[k]);
        break;
      }
      index[k] = 0;
      values[k] = parsed.spans[k].value(0);
      if (k == 0) return out;
    }
  }
}

Count size(std::string_view source, const Count& limit) {
  // Parses like expand, so a malformed range is reported here too, but no address is built.
  const Parsed parsed = parse(source);
  const Count total = product(parsed);
  refuse_if_too_many(total, limit);
  return total;
}

// Takes no limit: it renders one value per span, however many addresses the pattern stands for.
std::string first(std::string_view source) {
  const Parsed parsed = parse(source);
  if (parsed.spans.empty()) return std::string(source);
  std::vector<std::u32string> values;
  for (const auto& span : parsed.spans) values.push_back(span.value(0));
  return assemble(parsed, values);
}

}  // namespace ks_sdk::patterns
