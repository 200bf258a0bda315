/*
 * Turns ISO 8601 text into UTC microseconds and writes such times back in a few fixed shapes.
 * Reading goes once from left to right, then takes off the zone offset and checks the range of the
 * result. Writing splits a time by floor into a calendar day and the time within it. The calls
 * that start from the system clock floor its value first and hand it to the same writers. Only the
 * last millisecond's text is kept between calls, one per thread, so no lock is needed.
 */
#include "ks_core/isotime.hpp"

#include <fmt/format.h>

namespace ks_core::isotime {

namespace {

using namespace std::chrono;

// A cursor over text it does not own. A failed take or digits leaves the position as it was, so
// the caller may try another character at the same place.
struct Reader {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at == text.size(); }
  bool take(char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  // Exactly `count` ASCII digits.
  bool digits(int count, int& out) {
    // The position never passes the end, so this subtraction cannot wrap.
    if (text.size() - at < static_cast<std::size_t>(count)) return false;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    at += count;
    out = value;
    return true;
  }
};

constexpr long long MIN_SECONDS = -62135596800LL;   // 0001-01-01T00:00:00
constexpr long long MAX_SECONDS = 253402300799LL;   // 9999-12-31T23:59:59

}  // namespace

std::optional<UtcTime> parse_iso(std::string_view value) noexcept {
  // Declared out here because `value`, and the reader after it, view its buffer until the parse
  // ends.
  std::string replaced;
  if (!value.empty() && value.back() == 'Z') {
    replaced.assign(value.substr(0, value.size() - 1));
    replaced += "+00:00";
    value = replaced;
  }
  Reader r{value};
  int year = 0, month = 0, day = 0;
  if (!r.digits(4, year) || !r.take('-') || !r.digits(2, month) || !r.take('-') || !r.digits(2, day))
    return std::nullopt;
  // chrono counts year 0 as valid, so ok() below would let "0000" through.
  if (year < 1) return std::nullopt;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  int hour = 0, minute = 0, second = 0, micro = 0;
  long long offset_seconds = 0;
  if (!r.done()) {
    if (!r.take('T') && !r.take(' ')) return std::nullopt;
    if (!r.digits(2, hour) || !r.take(':') || !r.digits(2, minute)) return std::nullopt;
    // Seconds may be left out, as in "10:30"; a fraction is read only after seconds.
    if (r.take(':')) {
      if (!r.digits(2, second)) return std::nullopt;
      if (r.take('.')) {
        int count = 0;
        while (!r.done() && r.text[r.at] >= '0' && r.text[r.at] <= '9') {
          // A seventh digit refuses the whole text; nothing is cut or rounded.
          if (++count > 6) return std::nullopt;
          micro = micro * 10 + (r.text[r.at] - '0');
          ++r.at;
        }
        if (count == 0) return std::nullopt;
        // Scales to microseconds: ".25" reads as 25 with two digits, and four more tens make it
        // 250000.
        for (int i = count; i < 6; ++i) micro *= 10;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (!r.done()) {
      const char sign = r.text[r.at];
      if (sign != '+' && sign != '-') return std::nullopt;
      ++r.at;
      int off_hour = 0, off_minute = 0;
      if (!r.digits(2, off_hour) || !r.take(':') || !r.digits(2, off_minute)) return std::nullopt;
      if (off_hour > 23 || off_minute > 59 || !r.done()) return std::nullopt;
      offset_seconds = (off_hour * 3600LL + off_minute * 60LL) * (sign == '+' ? 1 : -1);
    }
  }
  const long long local_seconds =
      sys_days(date).time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL + second;
  // Local time is ahead of UTC for a plus sign: 12:00+02:00 is 12:00 less 7200 seconds, 10:00 UTC.
  const long long utc_seconds = local_seconds - offset_seconds;
  // Checked after the offset: 0001-01-01T00:00:00+01:00 has a valid date but falls an hour before
  // the first second allowed.
  if (utc_seconds < MIN_SECONDS || utc_seconds > MAX_SECONDS) return std::nullopt;
  return UtcTime(microseconds(utc_seconds * 1000000LL + micro));
}

std::string format_utc(UtcTime time, bool micros) {
  // Floor, not a cast toward zero: one microsecond before 1970 belongs to 1969-12-31 and leaves
  // 86399999999 within the day, never a negative remainder.
  const auto days = floor<std::chrono::days>(time);
  const year_month_day date{days};
  const auto in_day = time - days;
  const auto total = in_day.count();
  const long long seconds = total / 1000000;
  const long long fraction = total % 1000000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                seconds / 3600, (seconds / 60) % 60, seconds % 60);
  if (micros) out += fmt::format(".{:06}", fraction);
  out += "+00:00";
  return out;
}

std::string format_utc_exact(UtcTime time) {
  return format_utc(time, (time - floor<std::chrono::seconds>(time)).count() != 0);
}

std::string now_utc(bool micros) {
  return format_utc(floor<microseconds>(system_clock::now()), micros);
}

std::string format_utc_millis(UtcTime time) {
  const auto days = floor<std::chrono::days>(time);
  const year_month_day date{days};
  const long long total = (time - days).count();
  const long long seconds = total / 1000000;
  // Cut, so 999999 microseconds give 999 and never carry into the next second.
  const long long millis = (total % 1000000) / 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), seconds / 3600,
                     (seconds / 60) % 60, seconds % 60, millis);
}

std::string format_utc_z(UtcTime time) {
  const auto days = floor<std::chrono::days>(time);
  const year_month_day date{days};
  const long long seconds = (time - days).count() / 1000000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), seconds / 3600,
                     (seconds / 60) % 60, seconds % 60);
}

std::string stamp(system_clock::time_point moment) { return format_utc_z(floor<microseconds>(moment)); }

std::string now_utc_millis() {
  // Rows landed in a batch are stamped many to a millisecond: each
  // millisecond's text is written once a thread.
  thread_local sys_time<milliseconds> last{};
  thread_local std::string text;
  const auto now = floor<milliseconds>(system_clock::now());
  // The empty text marks a thread's first call. Comparing for any difference, not for later, also
  // rewrites the text when the clock is set back.
  if (text.empty() || now != last) {
    text = format_utc_millis(now);
    last = now;
  }
  return text;
}

}  // namespace ks_core::isotime
