#pragma once
// A file name a person typed to rename a downloaded file: refused with a
// reason, never changed beyond trimming white space at both ends.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ks_core::filename {

inline constexpr std::size_t MAX_LENGTH = 120;

class BadFileName : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The trimmed name, or BadFileName with the first rule it breaks.
std::string check_file_name(std::string_view name);

}  // namespace ks_core::filename
