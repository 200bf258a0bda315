/*
 * Finds a message by key and locale, fills its placeholders from JSON parameters, and writes
 * values the way Python prints them. Lookup goes through the caller's tables and a built-in common
 * set, from the exact locale down to English. Filling and listing placeholders share one scanner
 * over a pattern compiled once, with match data of its own for each scan. A key without a message
 * still yields readable text made of the key and its parameters.
 */
#include "ks_sdk/i18n.hpp"

// Must come before pcre2.h, where it maps the plain pcre2 names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>

#include "ks_sdk/big_integer.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_sdk::i18n {
namespace {

// The included file supplies the initializer itself, so it must hold an expression that makes a
// constant string view.
constexpr std::string_view COMMON_TEXT =
#include "ks_sdk/i18n.common.inc"
    ;

// PLACEHOLDER compiled once. UCP makes \w the Unicode word class, as Python's
// str patterns have it.
class Placeholder {
 public:
  Placeholder() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(PLACEHOLDER.data()), PLACEHOLDER.size(),
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    // A throw here leaves the static in placeholder() unbuilt, so the next use tries again.
    if (code_ == nullptr) throw std::logic_error("placeholder pattern does not compile");
  }
  ~Placeholder() { pcre2_code_free(code_); }
  // The object owns the compiled code; a copy would free it a second time.
  Placeholder(const Placeholder&) = delete;
  Placeholder& operator=(const Placeholder&) = delete;

  const pcre2_code* code() const { return code_; }

 private:
  pcre2_code* code_ = nullptr;
};

const Placeholder& placeholder() {
  // Built on first use, with concurrent callers waiting. Matching only reads the compiled code, so
  // threads can share it.
  static const Placeholder instance;
  return instance;
}

struct MatchData {
  // Sized from the pattern's own groups, so there is room for the name's bounds that scan reads.
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (data == nullptr) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

// Calls `on_match(start, end, name)` for each placeholder, left to right. Text
// that is not UTF-8 has no placeholders.
template <class OnMatch>
void scan(std::string_view text, OnMatch&& on_match) {
  // Spares text without a brace the match data and the search.
  if (text.find('{') == std::string_view::npos) return;
  const pcre2_code* code = placeholder().code();
  MatchData match(code);
  PCRE2_SIZE offset = 0;
  while (offset <= text.size()) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset,
                               0, match.data, nullptr);
    // Covers both no further match and an error such as invalid UTF-8, so such text passes through
    // fill unchanged.
    if (rc < 0) return;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
    // Entries 0 and 1 bound the whole match, 2 and 3 its first group, the name. The name is a view
    // into `text` and lives no longer than that.
    on_match(ovector[0], ovector[1], text.substr(ovector[2], ovector[3] - ovector[2]));
    // The next search starts where this match ended, so matches don't overlap. PLACEHOLDER must
    // never match empty text, or the offset would stay put.
    offset = ovector[1];
  }
}

const Json* param(const Json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  const auto found = params.find(name);
  // A null pointer means the parameter wasn't given. One given as JSON null yields a valid pointer
  // and prints as "None".
  return found == params.end() ? nullptr : &*found;
}

// Recurses into arrays and objects, so [1, true, [null]] becomes "[1, True, [None]]". Strings
// inside go through repr.
void append_literal(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "None";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += pytext::repr(value.get<double>());
      return;
    case Json::value_t::string:
      // Some string values stand for integers too big for the JSON number types; their digits are
      // written without quotes.
      if (const auto digits = big_integer_digits(value)) out += *digits;
      else out += pytext::repr(value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_literal(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += pytext::repr(key);
        out += ": ";
        append_literal(out, item);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary: {
      // An integer too wide for 64 bits, as its decimal digits.
      const auto& digits = value.get_binary();
      out.append(digits.begin(), digits.end());
      return;
    }
    case Json::value_t::discarded:
      out += "None";
      return;
  }
}

const Table* usable(const Tables& tables, std::string_view locale) {
  const Table* table = tables.find(locale);
  // An empty table counts as missing, so callers have a single case to test.
  return (table == nullptr || table->empty()) ? nullptr : table;
}

std::string tables_refusal(std::string_view locale) {
  return "[" + pytext::repr(locale) + "] must map keys to strings";
}

}  // namespace

// All or nothing: one bad entry throws and the tables read so far are dropped. A null value means
// no tables and isn't an error.
Tables read_tables(const Json& value) {
  Tables tables;
  if (value.is_null()) return tables;
  if (!value.is_object()) throw TablesError("must be an object keyed by locale");
  for (const auto& [locale, raw] : value.items()) {
    if (!raw.is_object()) throw TablesError(tables_refusal(locale));
    Table table;
    for (const auto& [key, text] : raw.items()) {
      if (!text.is_string()) throw TablesError(tables_refusal(locale));
      table.set(key, text.get<std::string>());
    }
    tables.set(locale, std::move(table));
  }
  return tables;
}

const Tables& COMMON() {
  // Read on first use and then kept, so pointers that resolve takes from it stay valid while the
  // program runs.
  static const Tables tables = read_tables(read_json(COMMON_TEXT));
  return tables;
}

const std::string* resolve(const Tables& tables, std::string_view key, std::string_view locale) {
  // "pt-BR" gives the base "pt". A locale without a hyphen is its own base, and the repeated
  // lookup changes nothing.
  const std::string_view base = locale.substr(0, locale.find('-'));
  const std::array<std::string_view, 3> candidates = {locale, base, "en"};
  const Tables& common = COMMON();
  // The locale is the outer loop: for "pt-BR" the order is the caller's "pt-BR", the common
  // "pt-BR", the caller's "pt", the common "pt", then "en" in both. A common text in a closer
  // locale thus wins over the caller's text in a more distant one. The result points into a table,
  // so `tables` must outlive its use.
  for (const std::string_view candidate : candidates) {
    for (const Tables* source : {&tables, &common}) {
      if (const Table* table = usable(*source, candidate))
        if (const std::string* found = table->find(key)) return found;
    }
  }
  return nullptr;
}

std::string fill(std::string_view template_text, const Json& params) {
  std::string out;
  out.reserve(template_text.size());
  std::size_t done = 0;
  scan(template_text, [&](std::size_t start, std::size_t end, std::string_view name) {
    const Json* value = param(params, name);
    // `done` stays where it is, so an unknown placeholder is copied as written along with the text
    // around it.
    if (value == nullptr) return;
    // If "Hi {name}!" has a match from 3 to 9 and the value is "Ada", this adds "Hi ", then "Ada",
    // and the "!" follows after the scan. Inserted values aren't scanned, so braces in them stay
    // plain text.
    out.append(template_text.substr(done, start - done));
    out += str_form(*value);
    done = end;
  });
  out.append(template_text.substr(done));
  return out;
}

std::string text(const Tables& tables, std::string_view key, const Json& params,
                 std::string_view locale) {
  if (const std::string* found = resolve(tables, key, locale)) return fill(*found, params);
  // Without a message the key itself is the answer, followed by the parameters in literal form if
  // there are any.
  if (params.is_null() || params.empty()) return std::string(key);
  return std::string(key) + " " + literal(params);
}

std::string literal(const Json& value) {
  std::string out;
  append_literal(out, value);
  return out;
}

std::string str_form(const Json& value) {
  // Only an outermost string comes out bare. Strings inside a list or object are written by
  // literal, through repr.
  if (value.is_string() && !is_big_integer(value)) return value.get<std::string>();
  return literal(value);
}

std::vector<std::string> placeholders(std::string_view text) {
  std::vector<std::string> names;
  // Names are copied out of the text, in order, and a name used twice is listed twice.
  scan(text, [&](std::size_t, std::size_t, std::string_view name) { names.emplace_back(name); });
  return names;
}

}  // namespace ks_sdk::i18n
