#pragma once
// The few behaviours of Python's str that records and path checks must agree
// on with plugin code: what counts as white space (str.isspace, str.strip).

#include <string>
#include <string_view>

namespace ks_sdk::pystr {

// str.isspace() for one code point: the separators and the characters of the
// bidirectional classes WS, B and S, as Python 3.11 decides it.
bool is_space(char32_t code_point);

// Whether UTF-8 `text` is empty or white space only (blank in the Unicode
// sense). Bytes that are not UTF-8 count as not white space.
bool is_blank(std::string_view text);

// str.strip(): `text` without white space at either end.
std::string_view strip(std::string_view text);

}  // namespace ks_sdk::pystr
