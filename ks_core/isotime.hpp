#pragma once
// Reading other programs' ISO 8601 times, and the one form the core writes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ks_core::isotime {

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// A UTC time, or nothing for text that does not read as a time in the years
// 1 to 9999 (also after conversion to UTC). "Z" or no zone means UTC.
// Never throws.
std::optional<UtcTime> parse_iso(std::string_view value) noexcept;

// "YYYY-MM-DDTHH:MM:SS+00:00"; with `micros`, "YYYY-MM-DDTHH:MM:SS.ffffff+00:00".
std::string format_utc(UtcTime time, bool micros = false);

// The microseconds form, with ".ffffff" left out when the fraction is zero
// (what Python's isoformat() writes).
std::string format_utc_exact(UtcTime time);

// The current time in the form above.
std::string now_utc(bool micros = false);

// "YYYY-MM-DDTHH:MM:SS.mmm+00:00": always three digits, cut, not rounded.
// Within one second it sorts after the form without a fraction.
std::string format_utc_millis(UtcTime time);
std::string now_utc_millis();

// "YYYY-MM-DDTHH:MM:SSZ", the form of the times in the core's own state
// files: twenty characters, the fraction of a second cut, never rounded.
std::string format_utc_z(UtcTime time);

// A moment on the system clock in that form.
std::string stamp(std::chrono::system_clock::time_point moment);

}  // namespace ks_core::isotime
