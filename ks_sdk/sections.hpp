#pragma once
// Settings sections the SDK ships ready-made. A manifest asks for one with
// {"use": "sdk:<name>"} in a basket; the sections reader replaces the entry with
// the shipped section before validating, so a shipped section is checked like
// one an author wrote.

#include <stdexcept>
#include <string_view>

#include "ks_sdk/json.hpp"

namespace ks_sdk::sections {

inline constexpr std::string_view USE = "use";
inline constexpr std::string_view PREFIX = "sdk:";

// The values of the shipped field `on_existing`: what the transfer does with a
// file that already lies in the project's folder under the same name.
inline constexpr std::string_view RECOGNISE = "recognise";  // not downloaded again
inline constexpr std::string_view REFRESH = "refresh";      // downloaded again if it changed
inline constexpr std::string_view KEEP_BOTH = "both";       // both files are kept

// A ready-made entry names a section this SDK does not ship.
class UnknownSection : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Name -> section, in the manifest's own JSON shape. Never changes.
const Json& SHIPPED();

// The shipped section a ready-made entry's "use" value names ("sdk:transfer");
// UnknownSection for anything else.
const Json& shipped_section(std::string_view wanted);

// `entries` with every ready-made entry replaced by the section it names. An
// entry whose "use" is not a string passes through untouched; anything but an
// array comes back unchanged.
Json expanded(const Json& entries);

}  // namespace ks_sdk::sections
