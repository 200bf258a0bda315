#include "ks_core/storage/fold.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <stdexcept>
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

void ks_fold(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const bool is_text = sqlite3_value_type(argv[0]) == SQLITE_TEXT;
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int length = sqlite3_value_bytes(argv[0]);
  const std::string_view view(text ? text : "", static_cast<std::size_t>(length));
  // Most names are ASCII: fold them byte by byte straight into the result,
  // or hand the value back as it is when nothing needs folding.
  if (ascii_only(view)) {
    const auto upper = view.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    if (is_text && upper == std::string_view::npos) {
      sqlite3_result_value(context, argv[0]);
      return;
    }
    auto* out = static_cast<char*>(sqlite3_malloc64(view.size() + 1));
    if (!out) {
      sqlite3_result_error_nomem(context);
      return;
    }
    for (std::size_t i = 0; i < view.size(); ++i) {
      const char c = view[i];
      out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    sqlite3_result_text(context, out, static_cast<int>(view.size()), sqlite3_free);
    return;
  }
  try {
    const std::string folded = fold(view);
    sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

}  // namespace

void register_functions(sqlite3* db) {
  const int rc = sqlite3_create_function_v2(db, "ks_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &ks_fold,
                                            nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw std::runtime_error(std::string("cannot register ks_fold: ") + sqlite3_errmsg(db));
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

std::string like_contains(std::string_view text) { return "%" + like_escape(text) + "%"; }

}  // namespace ks_core::storage
