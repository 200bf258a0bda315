#pragma once
// Text that came from somebody else's page, rendered so that an AI model sees
// where it starts and ends: one <untrusted_data source="..."> element per
// string, with invisible characters removed and every would-be start of the
// element's own tags escaped, look-alike spellings included. It lowers the
// chance that a model obeys a planted instruction; it cannot prevent it.

#include "ks_sdk/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace ks_core::mcp {

using ks_sdk::Json;

// A copy of `result` with every string at or under each pointer rendered
// (and the keys under them too, unless they read as names). Pointers that
// name nothing are skipped; `result` itself is never changed.
Json wrap(const Json& result, const std::vector<std::string>& pointers, std::string_view source);

// `text` as one element naming `source` (its unsafe characters as "_").
std::string render_untrusted(std::string_view text, std::string_view source);

// The text without its invisible characters (format characters and the
// fillers and selectors that show nothing).
std::string strip_invisible(std::string_view text);

// Every character that would start an <untrusted_data> or </untrusted_data>
// tag, however spelled, replaced whole by "&lt;"; nothing else changes.
std::string escape_tags(std::string_view text);

}  // namespace ks_core::mcp
