#pragma once
// The digits of an integer beyond 64 bits that the JSON reader kept (see
// is_big_integer): what every reader of such a value as text is to see.
// Kept out of json.hpp, which nearly everything includes.

#include <optional>
#include <string_view>

#include "ks_sdk/json.hpp"

namespace ks_sdk {

// Its digits, with its sign, as they came; none for any other value.
std::optional<std::string_view> big_integer_digits(const Json& value);

}  // namespace ks_sdk
