#pragma once
// Address patterns: one typed address standing for many ("photo[1-24].jpg",
// "{red,green}", back-references "[#1]"). Counts are exact at any size.

#include <boost/multiprecision/cpp_int.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ks_sdk::patterns {

using Count = boost::multiprecision::cpp_int;

inline constexpr long MAX_ADDRESSES = 100000;

// What is wrong with one address, in words fit for a person.
class PatternError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

std::vector<std::string> expand(std::string_view source, const Count& limit = MAX_ADDRESSES);
Count size(std::string_view source, const Count& limit = MAX_ADDRESSES);
std::string first(std::string_view source);

}  // namespace ks_sdk::patterns
