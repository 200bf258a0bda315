#pragma once
// What a person typed into an address box, made into an address the same way
// wherever it enters the core, and the site an address is on.

#include <optional>
#include <string>
#include <string_view>

namespace ks_core::sources {

// "https://" + `source` when the text starts with a host name (labels, a
// letter or punycode top-level label, an optional port, then "/", "?", "#" or
// the end); anything else unchanged. Never trims; callers trim first.
std::string with_scheme(std::string_view source);

// The site key of an address: its host lower-cased, one leading "www."
// dropped, a trailing dot kept; none for an address with no host or a
// malformed one. Never fails.
std::optional<std::string> host_of(std::string_view source);

}  // namespace ks_core::sources
