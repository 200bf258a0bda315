#pragma once
// Path rules for texts that name a place inside a root chosen by somebody else
// (a plugin's file in its manifest, an item's path in the destination).

#include <stdexcept>
#include <string>
#include <string_view>

namespace ks_sdk {

// A path that must stay inside a root did not. One type under two names.
class RelativePathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
using PathEscapeError = RelativePathError;

// Returns `value` when it is a harmless relative path; otherwise throws
// RelativePathError with a message that begins with `field`. A path is judged
// by the Windows and then the POSIX grammar whatever the host, so a record
// written on one system is safe on every other.
std::string ensure_relative(std::string_view value, std::string_view field);

}  // namespace ks_sdk
