#pragma once
// Python package versions as PEP 440 reads, writes and orders them: the
// versions of the engine packages a plugin ships and of the copies the core
// keeps for it.

#include <compare>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ks_core::packaging {

class Version {
 public:
  // The version the text writes (surrounding white space, a leading "v",
  // upper case and the alternative spellings allowed), or none for text that
  // is no PEP 440 version.
  static std::optional<Version> parse(std::string_view text);

  // The normal form: "1!2.0rc1.post3.dev4+ubuntu.1".
  std::string str() const;
  // The normal form without the local label.
  std::string public_version() const;
  // Epoch and release only: "1!2.0".
  std::string base_version() const;
  bool is_prerelease() const { return pre_.has_value() || dev_.has_value(); }
  bool is_postrelease() const { return post_.has_value(); }
  bool has_local() const { return !local_.empty(); }
  // The release numbers as decimal digits without leading zeros.
  const std::vector<std::string>& release() const { return release_; }

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

 private:
  static std::optional<Version> parse_lowered(std::string_view lowered, unsigned dangling);

  std::string epoch_ = "0";
  std::vector<std::string> release_;
  std::optional<std::pair<std::string, std::string>> pre_;  // "a", "b" or "rc", and a number
  std::optional<std::string> post_;
  std::optional<std::string> dev_;
  std::vector<std::string> local_;  // lower case, numbers without leading zeros
};

// The text is no PEP 440 version.
class InvalidVersion : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Version::parse, throwing InvalidVersion ("Invalid version: '<text>'").
Version parse_version(std::string_view text);

// True when `text` reads as a PEP 440 version.
inline bool is_version(std::string_view text) { return Version::parse(text).has_value(); }

// Two decimal numbers of any length, compared by value.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b);

}  // namespace ks_core::packaging
