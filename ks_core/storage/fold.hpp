#pragma once
// Unicode full case folding, the same rule in SQL (ks_fold) and in the
// application, and the LIKE pattern form of a folded search text.

#include <string>
#include <string_view>

struct sqlite3;

namespace ks_core::storage {

// Full case folding ("Straße" -> "strasse"); bytes that are not UTF-8 become
// U+FFFD first.
std::string fold(std::string_view utf8);

// The two roads fold() takes: ASCII text is folded byte by byte (A-Z only),
// everything else through ICU. fold_ascii is only right for ASCII input;
// fold_full is right for any input and is what fold() answers in the end.
std::string fold_ascii(std::string_view ascii);
std::string fold_full(std::string_view utf8);

// Registers the deterministic SQL functions
// - ks_fold(x): NULL for NULL, the fold of the text form of anything else;
// - ks_fold_contains(x, w...): NULL when any argument is NULL, else 1 when
//   the fold of x holds the fold of every w, 0 otherwise; what
//   `ks_fold(x) LIKE like_contains(fold(w)) ESCAPE '\'` answers for each w,
//   with x folded once;
// - ks_has_extension(x, e...): NULL for NULL, else 1 when x ends with "."
//   and one of the e (given in lower case; x's ASCII letters count in
//   either case), 0 otherwise; what
//   `LOWER(x) LIKE '%.' || like_escape(e) ESCAPE '\'` answers, at the cost
//   of a comparison per row.
// `ascii_road` false folds every text through ICU (for measuring the road).
void register_functions(sqlite3* db, bool ascii_road = true);

// The escape character of every pattern made here; use `LIKE ? ESCAPE '\'`.
inline constexpr char LIKE_ESCAPE = '\\';

// `text` with %, _ and the escape character escaped, so it matches literally.
std::string like_escape(std::string_view text);

// A bound LIKE pattern that finds `text` anywhere: "%" + escaped + "%".
std::string like_contains(std::string_view text);

}  // namespace ks_core::storage
