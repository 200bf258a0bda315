#include "ks_sdk/transfer/retry.hpp"

#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace ks_sdk::transfer {
namespace {

// The process's one generator, seeded unpredictably at first use.
double uniform(double low, double high) {
  static std::mutex lock;
  static std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::lock_guard guard(lock);
  if (!(high > low)) return low;
  return std::uniform_real_distribution<double>(low, high)(generator);
}

// Python's float() grammar for decimal text: sign, digits with single
// underscores between them, a point, an exponent; "inf" and "nan" words.
std::optional<double> python_float(const std::string& raw) {
  const std::string text = transfer_text::strip(raw);
  if (text.empty()) return std::nullopt;
  std::string clean;
  char previous = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      const bool between = previous >= '0' && previous <= '9' && i + 1 < text.size() &&
                           text[i + 1] >= '0' && text[i + 1] <= '9';
      if (!between) return std::nullopt;
    } else {
      const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' ||
                           c == '+' || c == '-';
      if (!allowed) {
        std::string lowered = transfer_text::lower(text);
        if (!lowered.empty() && (lowered[0] == '+' || lowered[0] == '-')) lowered.erase(0, 1);
        if (lowered == "inf" || lowered == "infinity") return text[0] == '-' ? -INFINITY : INFINITY;
        if (lowered == "nan") return NAN;
        return std::nullopt;
      }
      clean.push_back(c);
    }
    previous = c;
  }
  char* end = nullptr;
  const double value = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  bool digit = false;
  for (char c : clean) digit = digit || (c >= '0' && c <= '9');
  if (!digit) return std::nullopt;
  return value;
}

int month_of(std::string name) {
  static const char* MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  name = transfer_text::lower(name).substr(0, 3);
  for (int i = 0; i < 12; ++i)
    if (name == MONTHS[i]) return i + 1;
  return 0;
}

bool all_digits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int> zone_offset(std::string zone) {
  if (zone.empty()) return 0;
  if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5 && all_digits(zone.substr(1))) {
    const int hours = std::stoi(zone.substr(1, 2)), minutes = std::stoi(zone.substr(3, 2));
    const int offset = hours * 3600 + minutes * 60;
    return zone[0] == '-' ? -offset : offset;
  }
  zone = transfer_text::lower(zone);
  struct Named {
    const char* name;
    int hours;
  };
  static const Named NAMED[] = {{"ut", 0},   {"utc", 0},  {"gmt", 0},  {"z", 0},
                                {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
                                {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  for (const auto& named : NAMED)
    if (zone == named.name) return named.hours * 3600;
  return std::nullopt;
}

long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// An Internet message date (RFC 5322), also in the obsolete RFC 850 and
// asctime shapes HTTP still allows; seconds since the epoch.
std::optional<double> parse_http_date(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(word);
  if (words.empty()) return std::nullopt;
  // A leading weekday name carries nothing.
  if (!words.empty() && !all_digits(words[0]) && month_of(words[0]) == 0 &&
      words[0].find('-') == std::string::npos)
    words.erase(words.begin());
  if (words.size() >= 1 && words[0].find('-') != std::string::npos) {
    // RFC 850: 06-Nov-94
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= words[0].size(); ++i) {
      if (i == words[0].size() || words[0][i] == '-') {
        pieces.push_back(words[0].substr(start, i - start));
        start = i + 1;
      }
    }
    if (pieces.size() != 3) return std::nullopt;
    words.erase(words.begin());
    words.insert(words.begin(), pieces.begin(), pieces.end());
  }
  if (words.size() < 4) return std::nullopt;
  std::string day, month, year, clock, zone;
  if (month_of(words[0]) != 0 && all_digits(words[1])) {
    // asctime: Nov 6 08:49:37 1994
    month = words[0];
    day = words[1];
    clock = words[2];
    year = words[3];
    if (words.size() > 4) zone = words[4];
  } else {
    day = words[0];
    month = words[1];
    year = words[2];
    clock = words[3];
    if (words.size() > 4) zone = words[4];
  }
  if (!all_digits(day) || !all_digits(year) || month_of(month) == 0) return std::nullopt;
  int y = std::stoi(year.substr(0, std::min<std::size_t>(year.size(), 6)));
  if (year.size() <= 2) y += y > 68 ? 1900 : 2000;
  else if (year.size() == 3) y += 1900;
  const int d = std::stoi(day.substr(0, std::min<std::size_t>(day.size(), 3)));
  int hh = 0, mm = 0, ss = 0;
  {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= clock.size(); ++i) {
      if (i == clock.size() || clock[i] == ':') {
        parts.push_back(clock.substr(start, i - start));
        start = i + 1;
      }
    }
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    for (const auto& part : parts)
      if (!all_digits(part) || part.size() > 2) return std::nullopt;
    hh = std::stoi(parts[0]);
    mm = std::stoi(parts[1]);
    if (parts.size() == 3) ss = std::stoi(parts[2]);
  }
  const auto offset = zone_offset(zone);
  if (!offset) return std::nullopt;
  if (d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 61) return std::nullopt;
  const long long days = days_from_civil(y, static_cast<unsigned>(month_of(month)),
                                         static_cast<unsigned>(d));
  return static_cast<double>(days * 86400 + hh * 3600 + mm * 60 + ss - *offset);
}

std::string decimal(double value) { return pytext::repr(value); }

}  // namespace

double bounded_server_delay(double seconds) {
  if (std::isnan(seconds)) throw std::invalid_argument("a server's delay must be a number, got nan");
  return std::clamp(seconds, 0.0, MAX_SERVER_DELAY);
}

RetryPolicy::RetryPolicy(int attempts, double base_delay, double factor, double max_delay,
                         double jitter, std::optional<double> max_retry_after)
    : attempts_(attempts),
      base_delay_(base_delay),
      factor_(factor),
      max_delay_(max_delay),
      jitter_(jitter),
      max_retry_after_(max_retry_after) {
  if (attempts < 1) throw std::invalid_argument("attempts must be at least 1, got " + std::to_string(attempts));
  // NaN fails these tests too: a delay that is not a number cannot be slept.
  if (!(base_delay >= 0) || !(max_delay >= 0)) throw std::invalid_argument("delays must not be negative");
  if (max_retry_after && !(*max_retry_after >= 0))
    throw std::invalid_argument("the ceiling on a server's delay must not be negative, got " +
                                decimal(*max_retry_after));
  if (!(factor >= 1)) throw std::invalid_argument("factor must be at least 1, got " + decimal(factor));
  if (!(jitter >= 0 && jitter <= 1))
    throw std::invalid_argument("jitter must be a fraction of the delay, got " + decimal(jitter));
}

double RetryPolicy::delay_before(long long attempt, std::optional<double> retry_after,
                                 const Jitter& jitter) const {
  if (attempt < 2)
    throw std::invalid_argument("the first attempt is not delayed, got attempt=" +
                                std::to_string(attempt));
  if (retry_after) return bounded_server_delay(*retry_after);
  double base = max_delay_;
  if (base_delay_ == 0) {
    base = 0.0;
  } else {
    const double grown = base_delay_ * std::pow(factor_, static_cast<double>(attempt - 2));
    if (std::isfinite(grown)) base = std::min(max_delay_, grown);
  }
  if (jitter_ == 0) return base;
  const double spread = base * jitter_;
  const double picked = jitter ? jitter(base - spread, base + spread) : uniform(base - spread, base + spread);
  return std::isnan(picked) ? 0.0 : std::max(0.0, picked);
}

bool RetryPolicy::worth_waiting(std::optional<double> retry_after) const noexcept {
  if (!retry_after || !max_retry_after_) return true;
  return *retry_after <= *max_retry_after_;
}

bool is_transient_status(long long status) noexcept {
  if (status >= 500 && status < 600) return true;
  return std::find(TRANSIENT_STATUSES.begin(), TRANSIENT_STATUSES.end(), status) !=
         TRANSIENT_STATUSES.end();
}

std::optional<double> parse_retry_after(std::optional<std::string_view> value,
                                        std::optional<double> now) {
  try {
    if (!value) return std::nullopt;
    const std::string text = transfer_text::strip(*value);
    if (text.empty()) return std::nullopt;
    if (const auto number = python_float(text)) {
      if (!std::isfinite(*number)) return std::nullopt;
      return bounded_server_delay(*number);
    }
    const auto when = parse_http_date(text);
    if (!when) return std::nullopt;
    const double current =
        now ? *now
            : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return bounded_server_delay(*when - current);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace ks_sdk::transfer
