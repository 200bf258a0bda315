#pragma once
// Text helpers the transfer's name and host rules share: code points of
// UTF-8 text, the white space those rules trim, and lower-casing.

#include <string>
#include <string_view>

namespace ks_sdk::transfer_text {

// Decodes UTF-8; every byte that does not start a valid sequence becomes U+FFFD.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);
void append(std::string& out, char32_t code_point);

// General category Zs or bidirectional class WS, B or S: what Python's
// str.isspace() and str.strip() treat as white space.
bool is_space(char32_t code_point);
std::u32string strip(std::u32string_view text);
std::string strip(std::string_view utf8);

// Python's str.lower(): full Unicode lower-casing.
std::u32string lower(std::u32string_view text);
std::string lower(std::string_view utf8);

// Count of code points.
std::size_t length(std::string_view utf8);

}  // namespace ks_sdk::transfer_text
