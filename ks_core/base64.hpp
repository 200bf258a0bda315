#pragma once
// Standard base64 (RFC 4648 section 4, "+" and "/"), read strictly: whole
// groups of four, "=" only to complete the last group, nothing else at all,
// not even a line break. The one reader for the routes and the catalogue.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ks_core {

class Base64Error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The bytes; Base64Error saying what is wrong and where. The empty text is
// no bytes. The leftover low bits before "=" are not examined.
std::string decode_base64(std::string_view text);

// The bytes, or none for any text that breaks the rule.
std::optional<std::string> strict_base64(std::string_view text);

}  // namespace ks_core
