#include "ks_sdk/paths.hpp"

#include "ks_sdk/pystr.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_sdk {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Absolute, rooted or on a drive by either grammar: a leading separator of
// either kind (which also covers UNC shares) or a drive letter with a colon.
bool anchored(std::string_view value) {
  if (value.front() == '/' || value.front() == '\\') return true;
  return value.size() >= 2 && value[1] == ':' && is_ascii_letter(value[0]);
}

bool climbs(std::string_view value) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = value.size();
    if (value.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string ensure_relative(std::string_view value, std::string_view field) {
  const std::string label(field);
  if (pystr::is_blank(value)) throw RelativePathError(label + " must not be empty");
  if (value.find('\0') != std::string_view::npos) throw RelativePathError(label + " contains a NUL byte");
  if (anchored(value)) throw RelativePathError(label + " must be relative, got " + pytext::repr(value));
  if (climbs(value)) throw RelativePathError(label + " must not traverse upwards, got " + pytext::repr(value));
  return std::string(value);
}

}  // namespace ks_sdk
