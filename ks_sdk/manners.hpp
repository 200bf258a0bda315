#pragma once
// The application's manners towards sites: the one browser identity it
// presents, and how long a refusing server asked to be left alone.

#include <optional>
#include <string_view>

#include "ks_sdk/json.hpp"
#include "ks_sdk/transfer/retry.hpp"

namespace ks_sdk::manners {

inline constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/137.0.0.0 "
    "Safari/537.36";
using transfer::DEFAULT_RATE_LIMIT_PAUSE;
using transfer::RATE_LIMITED;

// Seconds the server asked the client to wait, from "retry-after", then
// "ratelimit-reset", then "x-ratelimit-reset" (lower-case names of a header
// object); never below 0 and never above the transfer's ceiling on
// server-named delays. `now` is seconds since the epoch. Never throws.
std::optional<double> server_pause(const Json& headers, std::optional<double> now = std::nullopt);

// float() of a trimmed text when it is a finite number; nothing otherwise.
std::optional<double> finite_number(std::string_view text);

}  // namespace ks_sdk::manners
