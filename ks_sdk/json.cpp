/*
 * Turns JSON text into nlohmann values and writes such values back as compact, Python-style or
 * indented text. Reading goes through read_json, which deals with a byte-order mark and hands the
 * rest to Reader, a single forward pass over one position. Two things a JSON string cannot
 * normally hold travel inside string values as bytes that are not UTF-8: integers beyond 64 bits
 * behind a mark, and lone surrogates in three-byte form. The query functions recognise both, and
 * write_string, which the writers share, turns them back into digits and escapes, so the reader,
 * the queries and that function have to agree on these forms.
 */
#include "ks_sdk/json.hpp"
#include "ks_sdk/big_integer.hpp"
#include "ks_sdk/json_line.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "ks_sdk/pytext.hpp"

namespace ks_sdk {
namespace {

// The UTF-8 bytes of U+FEFF. read_json compares them with the start of the text only; inside a
// string the same character is ordinary text.
constexpr std::string_view BOM = "\xEF\xBB\xBF";
// A kept integer beyond 64 bits is a text of its digits behind two bytes
// that UTF-8 never holds: no text the reader makes can look like one, and
// nlohmann's writer refuses it, so the writers here see it, as they see a
// kept lone surrogate.
constexpr std::string_view BIG_INTEGER_MARK = "\xFF\xFF";

// A recursive-descent reader driven by an explicit stack, so no depth limit a
// caller picks can exhaust the thread's stack. It builds nlohmann values
// directly and keeps the rules nlohmann's lexer cannot: lone surrogates
// refused, replaced or kept, integers beyond 64 bits and non-finite numbers
// always refused.
class Reader {
 public:
  // `base` is the number of bytes cut off before `text`; fail adds it so that offsets count from
  // the start of the caller's text. The options are held by reference and the text as a view, so
  // both must outlive the reader.
  Reader(std::string_view text, std::size_t base, const JsonReadOptions& options)
      : text_(text), base_(base), options_(options) {}

  // Each turn of the outer loop reads one value and stores it. A container that is not empty goes
  // on the stack and the loop turns again for its first element; otherwise the inner loop consumes
  // closings until a comma asks for another value or the stack is empty. For [1,[2]] the stack
  // grows to two entries, and the two closing brackets empty it in one run of the inner loop.
  Json read() {
    Json root;
    std::vector<Open> stack;
    std::string key;
    for (;;) {
      // One value, then as many closings and separators as follow it.
      skip_space();
      // value() runs before place is entered, so syntax errors in the value are reported before a
      // duplicate key is.
      Json* slot = place(root, stack, key, value());
      if (slot->is_structured()) {
        // The stack holds the containers already open, so with a limit of 64 the 64th level is
        // accepted and the 65th refused. The test comes before the look for a closing bracket, so
        // an empty container counts as a level too.
        if (stack.size() >= options_.max_depth) fail("nesting too deep");
        stack.emplace_back(slot);
        skip_space();
        const char close = slot->is_object() ? '}' : ']';
        // Only here, straight after the opening bracket, may a container close without a value
        // before it. After a comma the reader insists on a value or a member name, which is what
        // refuses [1,] and {"a":1,}.
        if (peek() == close) {
          ++pos_;
          stack.pop_back();
        } else {
          if (slot->is_object()) member_key(key);
          continue;
        }
      }
      // Stays false when the stack runs empty, whether the root was a plain value or its last
      // bracket has just closed; that ends the outer loop.
      bool more = false;
      while (!stack.empty()) {
        skip_space();
        const char c = next("unexpected end of text");
        Json* top = stack.back().value;
        if (c == ',') {
          if (top->is_object()) member_key(key);
          more = true;
          break;
        }
        // The bracket has to match the innermost open container, so [1} fails here, at the
        // position of the wrong character.
        if (c != (top->is_object() ? '}' : ']'))
          fail(top->is_object() ? "expected ',' or '}'" : "expected ',' or ']'", pos_ - 1);
        stack.pop_back();
      }
      if (!more) break;
    }
    skip_space();
    // Whitespace may follow the root value, but a second value or a stray bracket may not.
    if (pos_ != text_.size()) fail("bytes after the value");
    return root;
  }

 private:
  // An array or object still open, innermost last.
  struct Open {
    // The pointer leads into the tree being built. It stays valid because only the innermost open
    // container gains elements: a parent's storage can move only after this entry has been popped.
    explicit Open(Json* open) : value(open) {}
    Json* value;
  };

  [[noreturn]] void fail(const std::string& message, std::size_t at) const {
    throw JsonError(message, base_ + at);
  }
  [[noreturn]] void fail(const std::string& message) const { fail(message, pos_); }

  // Gives a zero byte at the end of the text, and a real zero byte looks the same. Callers compare
  // the result with characters that are not zero, except value(), which checks the position to
  // tell the two apart.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  char next(const char* at_end) {
    if (pos_ >= text_.size()) fail(at_end);
    return text_[pos_++];
  }
  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  // Places a value where the stack says: the root, an array's end, or an
  // object under the key just read. Gives where it now lives.
  Json* place(Json& root, std::vector<Open>& stack, std::string& key, Json value) {
    // The stack is empty only for the first value, since read() stops once the root is complete.
    if (stack.empty()) {
      root = std::move(value);
      return &root;
    }
    Open& top = stack.back();
    if (top.value->is_array()) {
      auto& array = top.value->get_ref<Json::array_t&>();
      // Growing the array may move its earlier elements, so the address is taken after the push.
      // None of those elements is still open, so no pointer on the stack is affected.
      array.push_back(std::move(value));
      return &array.back();
    }
    // The key may be moved from here; member_key clears the string before it is used again. A
    // duplicate is reported where its name starts, not where its value ends.
    const auto [member, added] = top.value->get_ref<Json::object_t&>().try_emplace(std::move(key));
    if (!added && !options_.allow_duplicate_keys) fail("duplicate key: " + member->first, key_at_);
    // The earlier member keeps its place and takes the later value.
    member->second = std::move(value);
    // A repeated key has its old value replaced whole, not merged: with duplicates allowed,
    // {"a":{"x":1},"a":{"y":2}} gives {"a":{"y":2}}.
    return &member->second;
  }

  void member_key(std::string& key) {
    skip_space();
    // Remembers the opening quote for the duplicate-key error, which place raises only after the
    // value's first part has been read.
    key_at_ = pos_;
    if (peek() != '"') fail("expected a member name");
    ++pos_;
    key.clear();
    string_body(key);
    skip_space();
    if (next("unexpected end of text") != ':') fail("expected ':'", pos_ - 1);
  }

  Json value() {
    const char c = peek();
    switch (c) {
      // Containers are returned empty and read() fills them in place, so nesting does not deepen
      // the call stack.
      case '{': ++pos_; return Json::object();
      case '[': ++pos_; return Json::array();
      case '"': {
        ++pos_;
        std::string text;
        string_body(text);
        return Json(std::move(text));
      }
      case 't': literal("true"); return Json(true);
      case 'f': literal("false"); return Json(false);
      case 'n': literal("null"); return Json(nullptr);
      case '\0':
        if (pos_ >= text_.size()) fail("unexpected end of text");
        [[fallthrough]];
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("unexpected character");
    }
  }

  void literal(std::string_view word) {
    // Compares just the length of the word. In "truex" the word is accepted and the x is refused
    // by whatever read() expects next.
    if (text_.substr(pos_, word.size()) != word) fail("invalid literal");
    pos_ += word.size();
  }

  Json number() {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: for 01 the number ends after the 0, and the 1 is then refused
    // as an unexpected following character.
    if (peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      fail("invalid number", start);
    }
    // Turns false at a fraction or an exponent, so 1.0 and 1e2 become doubles even though their
    // values are whole.
    bool integral = true;
    if (peek() == '.') {
      ++pos_;
      integral = false;
      if (digits() == 0) fail("invalid number", start);
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      integral = false;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digits() == 0) fail("invalid number", start);
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    const std::string_view literal(first, pos_ - start);
    if (integral) {
      // The grammar has been checked by now, so from_chars can fail only on range. The kept text
      // includes a minus sign. 18446744073709551615 still fits as unsigned; one more comes here.
      const auto beyond = [&] {
        if (!options_.keep_big_integers) fail("integer out of range: " + std::string(literal), start);
        return Json(std::string(BIG_INTEGER_MARK).append(literal));
      };
      if (*first == '-') {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec != std::errc()) return beyond();
        return Json(value);
      }
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec != std::errc()) return beyond();
      // Unsigned whenever it is not negative, as nlohmann's own parser makes it.
      return Json(value);
    }
    double value = 0;
    const auto result = std::from_chars(first, last, value);
    // 1e400 is well formed but fits no finite double, so it is refused rather than turned into
    // infinity. keep_big_integers has no effect on this branch.
    if (result.ec != std::errc() || !std::isfinite(value)) fail("number out of range: " + std::string(literal), start);
    return Json(value);
  }

  unsigned hex4() {
    // The subtraction cannot wrap, because the position never passes the end of the text.
    if (text_.size() - pos_ < 4) fail("invalid escape");
    unsigned code = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      code <<= 4;
      if (c >= '0' && c <= '9') code |= c - '0';
      else if (c >= 'a' && c <= 'f') code |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') code |= c - 'A' + 10;
      else fail("invalid escape", pos_ - 1);
    }
    return code;
  }


  void lone_surrogate(std::string& out, unsigned code, std::size_t at) {
    switch (options_.lone_surrogates) {
      case LoneSurrogates::refuse: {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "lone surrogate \\u%04x", code);
        fail(buffer, at);
      }
      case LoneSurrogates::replace: pytext::append_utf8(out, 0xFFFD); return;
      // WTF-8: the surrogate's own three-byte form, which no UTF-8 text holds.
      case LoneSurrogates::keep: pytext::append_utf8(out, code); return;
    }
  }

  void escape(std::string& out) {
    // The backslash has already been consumed, so this is its position, which the errors report.
    const std::size_t at = pos_ - 1;
    switch (next("unterminated string")) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: fail("invalid escape", at);
    }
    const unsigned code = hex4();
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high half takes the low half that follows at once, as Python does.
      if (text_.substr(pos_, 2) == "\\u") {
        const std::size_t saved = pos_;
        pos_ += 2;
        const unsigned low = hex4();
        if (low >= 0xDC00 && low <= 0xDFFF) {
          pytext::append_utf8(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
          return;
        }
        pos_ = saved;
      }
      lone_surrogate(out, code, at);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      lone_surrogate(out, code, at);
    } else {
      pytext::append_utf8(out, code);
    }
  }

  // The text after an opening quote, up to and past its closing quote.
  void string_body(std::string& out) {
    for (;;) {
      // Runs of plain ASCII, the bulk of any text, go in with one copy.
      const std::size_t run = pos_;
      while (pos_ < text_.size()) {
        // Read as unsigned, since a plain char may be signed and bytes from 0x80 up would then
        // compare as below 0x20.
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++pos_;
      }
      out.append(text_.data() + run, pos_ - run);
      if (pos_ >= text_.size()) fail("unterminated string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c == '\\') {
        ++pos_;
        escape(out);
      } else if (c < 0x20) {
        fail("control character in string");
      } else {
        utf8_sequence(out);
      }
    }
  }

  void utf8_sequence(std::string& out) {
    const std::size_t at = pos_;
    const auto lead = static_cast<unsigned char>(text_[pos_]);
    // Zero marks a byte that can start no sequence: a stray continuation byte, C0 and C1, which
    // could only begin overlong forms, and F5 upwards.
    const int length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || text_.size() - pos_ < static_cast<std::size_t>(length)) fail("invalid UTF-8", at);
    const auto second = static_cast<unsigned char>(text_[pos_ + 1]);
    // The second byte's range excludes overlong forms, encoded surrogates and
    // code points beyond U+10FFFF.
    unsigned low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    else if (lead == 0xED) high = 0x9F;
    else if (lead == 0xF0) low = 0x90;
    else if (lead == 0xF4) high = 0x8F;
    if (second < low || second > high) fail("invalid UTF-8", at);
    for (int k = 2; k < length; ++k)
      if ((static_cast<unsigned char>(text_[pos_ + k]) & 0xC0) != 0x80) fail("invalid UTF-8", at);
    out.append(text_.data() + pos_, length);
    pos_ += length;
  }

  std::string_view text_;
  std::size_t base_;
  const JsonReadOptions& options_;
  std::size_t pos_ = 0;
  std::size_t key_at_ = 0;
};

// The WTF-8 form of a surrogate: ED A0..BF 80..BF.
bool surrogate_at(std::string_view text, std::size_t i) {
  // The second byte decides: ED followed by 80..9F is an ordinary character in U+D000..U+D7FF, and
  // only A0..BF makes a surrogate.
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xED &&
         static_cast<unsigned char>(text[i + 1]) >= 0xA0 && static_cast<unsigned char>(text[i + 1]) <= 0xBF &&
         (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80;
}

}  // namespace

Json read_json(std::string_view text, const JsonReadOptions& options) {
  std::size_t skipped = 0;
  if (text.starts_with(BOM)) {
    if (!options.skip_bom) throw JsonError("unexpected byte-order mark", 0);
    text.remove_prefix(BOM.size());
    skipped = BOM.size();
  }
  // The reader lives only for this expression, so a defaulted options object, a temporary of the
  // call, is still there while it runs.
  return Reader(text, skipped, options).read();
}

std::size_t find_lone_surrogate(std::string_view text, std::size_t from) {
  // ED also starts ordinary characters, so a hit that is no surrogate moves the search on by one
  // byte.
  for (std::size_t i = text.find('\xED', from); i != std::string_view::npos; i = text.find('\xED', i + 1))
    if (surrogate_at(text, i)) return i;
  return std::string_view::npos;
}

bool is_big_integer(const Json& value) {
  return value.is_string() && value.get_ref<const std::string&>().starts_with(BIG_INTEGER_MARK);
}

std::optional<std::string_view> big_integer_digits(const Json& value) {
  // The result is a view into the value's own string, sign included; it must not be used after the
  // value changes or goes away.
  if (!is_big_integer(value)) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>()).substr(BIG_INTEGER_MARK.size());
}

bool holds_big_integer(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return is_big_integer(value);
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& element : value)
        if (holds_big_integer(element)) return true;
      return false;
    default: return false;
  }
}

// Member names are checked as well as values, since a name is read by the same string code and can
// keep a surrogate too.
bool holds_lone_surrogate(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return find_lone_surrogate(value.get_ref<const std::string&>()) != std::string_view::npos;
    case Json::value_t::array:
      for (const auto& element : value)
        if (holds_lone_surrogate(element)) return true;
      return false;
    case Json::value_t::object:
      for (const auto& [key, element] : value.items())
        if (find_lone_surrogate(key) != std::string_view::npos || holds_lone_surrogate(element)) return true;
      return false;
    default: return false;
  }
}

namespace {

void put_escape(std::string& out, unsigned code) {
  // Six characters and the terminator fit. The code must not exceed four hex digits, so callers
  // split anything above U+FFFF into two halves first.
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", code);
  out += buffer;
}

void write_string(std::string& out, std::string_view text, bool ensure_ascii) {
  if (text.starts_with(BIG_INTEGER_MARK)) {
    // The second argument is a start position, not a count: everything after the mark is appended,
    // without quotes, so the result reads as a number.
    out.append(text, BIG_INTEGER_MARK.size());
    return;
  }
  out += '"';
  out.reserve(out.size() + text.size() + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain printable ASCII, the bulk of any frame, go out in one copy.
    // DEL is ASCII but not printable: Python escapes it when asked for ASCII.
    const unsigned plain_end = ensure_ascii ? 0x7F : 0x80;
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= plain_end || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(text, i, run - i);
      i = run;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    // Only characters that need escaping get this far. DEL is among them just when ASCII is asked
    // for; otherwise it went out with the plain run.
    if (lead < 0x80) {
      switch (lead) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (lead < 0x20 || lead == 0x7F) put_escape(out, lead);
          else out += static_cast<char>(lead);
      }
      ++i;
      continue;
    }
    // Has to come before the general decoding below, which refuses surrogates. The escape is
    // written even without ensure_ascii. ED A0 80 gives 0xD000 | (0x20 << 6) | 0 = 0xD800.
    if (surrogate_at(text, i)) {
      put_escape(out, 0xD000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                          (static_cast<unsigned char>(text[i + 2]) & 0x3F));
      i += 3;
      continue;
    }
    int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // The offset in this error counts bytes within this one string, not within the whole output.
    if (length == 0 || i + length > text.size()) throw JsonError("string is not valid UTF-8", i);
    // The mask keeps the lead byte's payload bits. For E2 82 AC it leaves 2, and the loop goes on
    // to 0x82 and then 0x20AC.
    char32_t cp = lead & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) throw JsonError("string is not valid UTF-8", i);
      cp = (cp << 6) | (c & 0x3F);
    }
    // An overlong form spells a code point in more bytes than it needs: C0 80 decodes to 0 in two
    // bytes, below the 0x80 where two-byte forms begin.
    const bool overlong = (length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw JsonError("string is not valid UTF-8", i);
    if (!ensure_ascii) {
      out.append(text, i, length);
    } else if (cp < 0x10000) {
      put_escape(out, cp);
    } else {
      // The reverse of the pairing in the reader: U+1F600 leaves 0xF600, whose upper bits give
      // D83D and whose lower ten give DE00.
      const char32_t v = cp - 0x10000;
      put_escape(out, 0xD800 + (v >> 10));
      put_escape(out, 0xDC00 + (v & 0x3FF));
    }
    i += length;
  }
  out += '"';
}

// nlohmann's compact form, walked by hand only when a text holds what its
// dump refuses; numbers and literals still go through its dump.
void write_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>(), false); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_compact(out, element);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ',';
        first = false;
        // Names take the same path as texts, because a kept surrogate in a name makes nlohmann's
        // dump fail just as well.
        write_string(out, key, false);
        out += ':';
        write_compact(out, element);
      }
      out += '}';
      break;
    }
    // Going through dump keeps these values identical to the usual path of write_json, including a
    // non-finite double written as null.
    default: out += value.dump();
  }
}

// `indent` below zero is the one-line form; otherwise Python's indented form,
// whose item separator loses its space because the new line stands for it.
// Python's repr of a byte string: the text form of raw bytes in a line.
std::string bytes_literal(const Json::binary_t& bytes) {
  std::string out = "b'";
  for (const std::uint8_t byte : bytes) {
    switch (byte) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // Everything outside printable ASCII becomes two hex digits, so a zero byte is written as
        // \x00 and the result is plain ASCII.
        if (byte < 0x20 || byte >= 0x7F) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
          out += buffer;
        } else {
          out += static_cast<char>(byte);
        }
    }
  }
  return out + "'";
}

// With `line`, the journal's line form: non-finite numbers as Python's bare
// words and a value with no JSON form as a string of its text form.
void write_python(std::string& out, const Json& value, bool ensure_ascii, int indent, int depth, bool line = false) {
  const auto open_line = [&](int level) {
    // A negative indent makes this do nothing, while zero still breaks the line and adds no
    // blanks.
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * level, ' ');
  };
  const char* separator = indent < 0 ? ", " : ",";
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) {
        if (!line) throw JsonError("number is not finite", 0);
        out += std::isnan(number) ? "NaN" : number > 0 ? "Infinity" : "-Infinity";
        break;
      }
      out += pytext::repr(number);
      break;
    }
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>(), ensure_ascii); break;
    case Json::value_t::array: {
      // Handled apart because the general path would break the line between the two brackets.
      if (value.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += separator;
        first = false;
        open_line(depth + 1);
        write_python(out, element, ensure_ascii, indent, depth + 1, line);
      }
      open_line(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += separator;
        first = false;
        open_line(depth + 1);
        write_string(out, key, ensure_ascii);
        out += ": ";
        write_python(out, element, ensure_ascii, indent, depth + 1, line);
      }
      open_line(depth);
      out += '}';
      break;
    }
    default:
      // Reached by binary values and by discarded ones; only a binary value in line form has a
      // text to fall back on.
      if (!line || !value.is_binary()) throw JsonError("value has no JSON form", 0);
      // The text form is escaped again as a JSON string, so its backslashes double: a single zero
      // byte ends up as "b'\\x00'".
      write_string(out, bytes_literal(value.get_binary()), ensure_ascii);
  }
}

}  // namespace

bool truthy(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    // NaN differs from zero and so counts as true, while negative zero equals zero and counts as
    // false, as in Python.
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    // nlohmann's empty() is false for every text, so look at the text itself.
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary: return !value.get_binary().empty();
    // Arrays and objects. A kept big integer was handled as a string above and is true, which
    // fits, since an integer beyond 64 bits cannot be zero.
    default: return !value.empty();
  }
}

std::string write_json(const Json& value) {
  try {
    // The fast path. dump throws a type_error on bytes that are not UTF-8, which includes the
    // integer mark and kept surrogates; its partial text is lost and write_compact starts afresh,
    // throwing JsonError if it meets bytes it cannot write either.
    return value.dump();
  } catch (const nlohmann::json::type_error&) {
    std::string out;
    write_compact(out, value);
    return out;
  }
}

void append_json_python_string(std::string& out, std::string_view text, bool ensure_ascii) {
  // A marked integer passed as `text` comes out as bare digits here too, without quotes.
  write_string(out, text, ensure_ascii);
}

std::string write_json_python(const Json& value, bool ensure_ascii) {
  std::string out;
  write_python(out, value, ensure_ascii, -1, 0);
  return out;
}

// Accepts non-finite numbers and binary values, which write_json_python refuses. A line holding
// NaN or Infinity cannot be read back with read_json, which takes neither word.
std::string write_json_line(const Json& value) {
  std::string out;
  // UTF-8 cannot carry a lone surrogate, so such a line is ASCII throughout.
  write_python(out, value, holds_lone_surrogate(value), -1, 0, true);
  return out;
}

std::string write_json_python_indented(const Json& value, unsigned indent, bool ensure_ascii) {
  std::string out;
  write_python(out, value, ensure_ascii, static_cast<int>(indent), 0);
  return out;
}

}  // namespace ks_sdk
