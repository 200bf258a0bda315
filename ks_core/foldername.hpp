#pragma once
// The grammar of names every file system accepts, enforced on every system,
// and the folder name made from a project name: cleaned, never refused.

#include <cstddef>
#include <string>
#include <string_view>

namespace ks_core::foldername {

// Code points, not bytes: the folder name is cut at 80.
inline constexpr std::size_t MAX_LENGTH = 80;

// < > : " / \ | ? * and U+0000 to U+001F.
bool is_forbidden(char32_t c);
// The 22 device names (aux, prn, con, nul, com1-com9, lpt1-lpt9), compared
// after ASCII lower-casing.
bool is_reserved(std::string_view name);
// The White_Space property plus the information separators U+001C-U+001F.
bool is_white_space(char32_t c);

// The text as code points; a byte that is not part of valid UTF-8 becomes
// U+DC80+byte, which to_utf8 writes back as that byte.
std::u32string code_points(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
// The part before the last dot (the whole name without one), ASCII lower-cased.
std::string stem_lower(std::u32string_view name);

// The folder name for a project name, or `fallback` (unchanged) when nothing
// of the name survives cleaning.
std::string folder_name_for(std::string_view name, std::string_view fallback);

}  // namespace ks_core::foldername
