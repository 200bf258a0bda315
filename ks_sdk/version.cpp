#include "ks_sdk/version.hpp"

#include "ks_sdk/pytext.hpp"
#include "ks_sdk/semver.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace ks_sdk {
namespace {

bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

int number(std::string_view text) { return std::stoi(std::string(text)); }

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The calendar date of an ISO 8601 text in its extended (YYYY-MM-DD) or basic
// (YYYYMMDD) form, written back as YYYY-MM-DD; the reader's own errors as
// Python's date reader words them.
std::string canonical_date(std::string_view text) {
  std::string_view year, month, day;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    year = text.substr(0, 4), month = text.substr(5, 2), day = text.substr(8, 2);
  } else if (text.size() == 8) {
    year = text.substr(0, 4), month = text.substr(4, 2), day = text.substr(6, 2);
  }
  if (!digits(year) || !digits(month) || !digits(day))
    throw std::invalid_argument("Invalid isoformat string: " + pytext::repr(text));
  const int y = number(year), m = number(month), d = number(day);
  if (y < 1) throw std::invalid_argument("year " + std::to_string(y) + " is out of range");
  if (m < 1 || m > 12) throw std::invalid_argument("month must be in 1..12");
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int last = DAYS[m - 1] + (m == 2 && leap(y) ? 1 : 0);
  if (d < 1 || d > last) throw std::invalid_argument("day is out of range for month");
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", y, m, d);
  return out;
}

}  // namespace

void check_version(std::string_view version, std::string_view release_date) {
  if (!parse_semver(version))
    throw std::invalid_argument("__version__ must be SemVer (https://semver.org), got " + pytext::repr(version));
  if (canonical_date(release_date) != release_date)
    throw std::invalid_argument("__release_date__ must be canonical ISO YYYY-MM-DD, got " +
                                pytext::repr(release_date));
}

}  // namespace ks_sdk
