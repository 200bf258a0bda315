#pragma once
// Wheel file names as PEP 427 writes them, and the compressed tag sets of
// PEP 425 they carry: what a package index's file name says of the file.

#include <compare>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ks_core/packaging/version.hpp"

namespace ks_core::packaging {

// One interpreter-ABI-platform triple, lower case.
struct Tag {
  std::string interpreter;
  std::string abi;
  std::string platform;
  auto operator<=>(const Tag&) const = default;
  bool operator==(const Tag&) const = default;
};

// The tag every pure-Python wheel for Python 3 carries.
inline const Tag PURE_TAG{"py3", "none", "any"};

// "py2.py3-none-any" stands for every combination of the values each of its
// three places lists; none for text without exactly three places.
std::optional<std::set<Tag>> parse_tag(std::string_view text);

struct WheelName {
  std::string name;  // normalised as PEP 503 compares names
  Version version;
  std::optional<std::string> build;  // begins with a digit
  std::set<Tag> tags;
};

// None for a name that is no wheel's: no exact ".whl" suffix, not five or
// six parts, a distribution part with other characters or "__", a version
// that is no PEP 440 version, a build tag that does not begin with a digit.
std::optional<WheelName> parse_wheel_filename(std::string_view filename);

}  // namespace ks_core::packaging
