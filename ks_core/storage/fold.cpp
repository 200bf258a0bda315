#include "ks_core/storage/fold.hpp"

#include "ks_sdk/pytext.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <stdexcept>
#include <tuple>
#include <vector>

namespace ks_core::storage {

namespace {

// Full folding maps A-Z to a-z and leaves every other ASCII byte alone; no
// code point outside ASCII folds into it and none inside folds out of it.
bool ascii_only(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string fold(std::string_view utf8) {
  if (utf8.empty()) return {};
  if (ascii_only(utf8)) return fold_ascii(utf8);
  return fold_full(utf8);
}

std::string fold_ascii(std::string_view ascii) {
  std::string out(ascii);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string fold_full(std::string_view utf8) {
  if (utf8.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_length = 0;
  std::vector<UChar> wide(utf8.size() + 1);
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("cannot read text: ") + u_errorName(status));
  // Full folding can grow a text (ß -> ss, ŉ -> ʼn); three times is the bound.
  std::vector<UChar> folded(static_cast<std::size_t>(wide_length) * 3 + 1);
  status = U_ZERO_ERROR;
  const int32_t folded_length = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), wide.data(),
                                              wide_length, U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("cannot fold text: ") + u_errorName(status));
  std::string out(static_cast<std::size_t>(folded_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_length, folded.data(), folded_length, 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("cannot write text: ") + u_errorName(status));
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

namespace {

// Whether the functions of one connection take the ASCII road; the
// connection's user data points at one of these.
const bool ASCII_ROAD = true;
const bool FULL_ROAD = false;

bool ascii_road_of(sqlite3_context* context) { return *static_cast<const bool*>(sqlite3_user_data(context)); }

// The text form of a value, as SQLite gives it.
std::string_view text_of(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return {text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

// One look at every byte: whether a text is ASCII, and whether it holds an
// upper-case letter (the only bytes the ASCII road changes).
struct AsciiScan {
  bool ascii = true;
  bool upper = false;
};

AsciiScan scan_ascii(std::string_view text) {
  AsciiScan out;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x80) return {false, out.upper};
    out.upper |= static_cast<unsigned>(c - 'A') < 26u;
  }
  return out;
}

void lower_ascii(char* out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out[i] = static_cast<unsigned>(c - 'A') < 26u ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

// The ASCII road in one pass: `text` folded into `buffer`, or false at the
// first byte that is not ASCII (`buffer` then holds nothing of use).
bool fold_ascii_into(std::string& buffer, std::string_view text) {
  buffer.resize(text.size());
  char* out = buffer.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return false;
    out[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c - 'A' + 'a' : c);
  }
  return true;
}

void ks_fold(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const bool is_text = sqlite3_value_type(argv[0]) == SQLITE_TEXT;
  const std::string_view view = text_of(argv[0]);
  // Most names are ASCII: fold them byte by byte straight into the result,
  // or hand the value back as it is when nothing needs folding.
  if (const AsciiScan scan = scan_ascii(view); ascii_road_of(context) && scan.ascii) {
    if (is_text && !scan.upper) {
      sqlite3_result_value(context, argv[0]);
      return;
    }
    auto* out = static_cast<char*>(sqlite3_malloc64(view.size() + 1));
    if (!out) {
      sqlite3_result_error_nomem(context);
      return;
    }
    lower_ascii(out, view);
    sqlite3_result_text(context, out, static_cast<int>(view.size()), sqlite3_free);
    return;
  }
  try {
    const std::string folded = fold_full(view);
    sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

void free_word(void* word) { delete static_cast<std::string*>(word); }

// ks_fold_contains(x, w1, w2, ...): each word folded once per statement (kept
// as the argument's auxiliary data), the text once per row, then plain
// substring tests; no pattern is compiled or matched.
void ks_fold_contains(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc < 1) return sqlite3_result_error(context, "ks_fold_contains needs a text to look in", -1);
  for (int i = 0; i < argc; ++i)
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(context);
  const bool ascii_road = ascii_road_of(context);
  try {
    const std::string_view text = text_of(argv[0]);
    thread_local std::string buffer;
    if (!(ascii_road && fold_ascii_into(buffer, text))) buffer = fold_full(text);
    const std::string_view folded = buffer;
    std::string made;
    for (int i = 1; i < argc; ++i) {
      const auto* word = static_cast<const std::string*>(sqlite3_get_auxdata(context, i));
      if (!word) {
        const std::string_view given = text_of(argv[i]);
        made = ascii_road ? fold(given) : fold_full(given);
        // SQLite may drop the copy at once when the argument is no constant
        // of the statement; then the word is folded again on the next row.
        sqlite3_set_auxdata(context, i, new std::string(made), &free_word);
        word = &made;
      }
      if (folded.find(*word) == std::string_view::npos) return sqlite3_result_int(context, 0);
    }
    sqlite3_result_int(context, 1);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

// ks_has_extension(x, e1, e2, ...): whether x ends with "." and one of the
// lower-case e, x's ASCII letters in either case; what
// `LOWER(x) LIKE '%.' || e ESCAPE '\'` answers, without a pattern per row.
void ks_has_extension(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc < 1) return sqlite3_result_error(context, "ks_has_extension needs a text to look at", -1);
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  const std::string_view text = text_of(argv[0]);
  for (int i = 1; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
    const std::string_view extension = text_of(argv[i]);
    if (text.size() <= extension.size() || text[text.size() - extension.size() - 1] != '.') continue;
    if (ks_sdk::pytext::equals_lower_ascii(extension, text.substr(text.size() - extension.size())))
      return sqlite3_result_int(context, 1);
  }
  sqlite3_result_int(context, 0);
}

}  // namespace

void register_functions(sqlite3* db, bool ascii_road) {
  void* road = const_cast<bool*>(ascii_road ? &ASCII_ROAD : &FULL_ROAD);
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  for (const auto& [name, arguments, function] :
       {std::tuple{"ks_fold", 1, &ks_fold}, std::tuple{"ks_fold_contains", -1, &ks_fold_contains},
        std::tuple{"ks_has_extension", -1, &ks_has_extension}}) {
    const int rc = sqlite3_create_function_v2(db, name, arguments, flags, road, function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
      throw std::runtime_error(std::string("cannot register ") + name + ": " + sqlite3_errmsg(db));
  }
}

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == LIKE_ESCAPE) out.push_back(LIKE_ESCAPE);
    out.push_back(c);
  }
  return out;
}

std::string like_contains(std::string_view text) {
  // Appended, not "%" + ... + "%": GCC 12 at -O3 warns falsely about that.
  std::string out = "%";
  out += like_escape(text);
  out += '%';
  return out;
}

}  // namespace ks_core::storage
