/*
 * Checks the values a plugin hands in, keeps them in record objects and writes those out as JSON.
 * Constructors do the refusing, as RecordError; to_record then writes what was kept and leaves
 * absent optional members out. Times enter through utc, which picks a path by the kind of value:
 * numbers through from_epoch, date-times through zoned, texts through from_text and parse_iso.
 * Every accepted time ends in canonical, which holds the range check and the one output format.
 * The ISO reader signals refusal with a bare Unreadable, which from_text turns into a RecordError
 * quoting the text.
 */
#include "ks_sdk/records.hpp"

#include "ks_sdk/paths.hpp"
#include "ks_sdk/pytext.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace ks_sdk {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// The first and last second of the years 0001 to 9999, in epoch seconds.
constexpr std::int64_t FIRST_SECOND = -62135596800;
constexpr std::int64_t LAST_SECOND = 253402300799;
constexpr std::int64_t MICROS = 1'000'000;
constexpr std::int64_t DAY_SECONDS = 86'400;

// Joined straight onto the quoted value, hence the leading space. Texts and date-time values
// without an offset share this wording.
const std::string NO_ZONE_TAIL =
    " carries no time zone, so the instant it names is unknown; pass the source's own epoch time, "
    "or say assume_utc=True if it documents bare times as UTC";

// Takes the literal as already quoted for display. refuse_published_at_range goes through here
// too, so range refusals from outside read the same.
[[noreturn]] void out_of_range(std::string_view literal) {
  throw RecordError("published_at " + std::string(literal) + " lies outside the years 1 to 9999");
}

// Seconds since the epoch as canonical text; the instant must lie in range.
std::string canonical(std::int64_t seconds, std::string_view literal) {
  if (seconds < FIRST_SECOND || seconds > LAST_SECOND) out_of_range(literal);
  // Division truncates toward zero, so an instant before 1970 leaves a negative rest and is moved
  // back one day. For -1 the day count is 0 and the rest -1, which become day -1 and 86399:
  // 1969-12-31T23:59:59.
  std::int64_t day_count = seconds / DAY_SECONDS;
  std::int64_t rest = seconds % DAY_SECONDS;
  if (rest < 0) {
    rest += DAY_SECONDS;
    --day_count;
  }
  const year_month_day ymd{sys_days{days{day_count}}};
  // The text is 25 characters plus the terminator. That length relies on the range check above,
  // which keeps the year within four digits.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d+00:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buffer;
}

// Must pass before day_number is asked about a date from outside. The year bounds are tested by
// hand because ok() accepts years beyond 9999; ok() then settles month lengths and leap years.
bool real_day(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  return ymd.ok();
}

// Days since 1970-01-01, negative before it. The caller must have made sure that the date exists.
std::int64_t day_number(int year, int month, int day) {
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  return sys_days{ymd}.time_since_epoch().count();
}

// Epoch seconds of a wall-clock reading, before any zone is applied.
std::int64_t wall_seconds(const DateTimeValue& v) {
  return day_number(v.year, v.month, v.day) * DAY_SECONDS + v.hour * 3600 + v.minute * 60 + v.second;
}

// The reading moved to UTC by its offset; the fraction is dropped after the
// shift, so an offset carrying microseconds moves the second correctly.
std::string zoned(const DateTimeValue& v, std::int64_t offset_us, std::string_view literal) {
  // Subtracting the offset gives UTC: 1970-01-01T00:00 at +02:00 becomes -7200 seconds, or 22:00
  // the day before. Years up to 9999 in microseconds stay near 2.5e17, well within 64 bits.
  const std::int64_t micros = wall_seconds(v) * MICROS + v.microsecond - offset_us;
  std::int64_t seconds = micros / MICROS;
  // Rounds down instead of toward zero: -1 microsecond divides to second 0 but belongs to second
  // -1. The shifted instant can leave the year range even when the reading was inside it, which
  // canonical then refuses.
  if (micros % MICROS < 0) --seconds;
  return canonical(seconds, literal);
}

std::string from_epoch(const EpochValue& v) {
  // Whole numbers skip the floating-point path, so no precision is lost.
  if (const auto* whole = std::get_if<std::int64_t>(&v.seconds)) return canonical(*whole, v.literal);
  const double value = std::get<double>(v.seconds);
  if (!std::isfinite(value))
    throw RecordError("published_at " + v.literal + " is not a finite number of seconds");
  // Rounded to the microsecond, ties to even, before the fraction is dropped.
  double whole = 0;
  // modf cuts toward zero and gives the fraction the sign of the value: -1.5 splits into -1 and
  // -500000 microseconds.
  double fraction = std::modf(value, &whole) * 1e6;
  fraction = std::nearbyint(fraction);
  // Rounding can fill up a whole second: 1.9999999 gives 1000000 microseconds and so counts as 2.
  if (fraction >= 1e6) {
    whole += 1;
  } else if (fraction < 0) {
    // A negative remainder means that the instant lies before the truncated second, so -1.5 lands
    // on -2. A remainder that rounded to zero leaves the second alone: -1.0000001 stays -1.
    whole -= 1;
  }
  // Compared as doubles before the cast, because converting a double too large for 64 bits is
  // undefined. Both bounds are exact as doubles.
  if (whole < static_cast<double>(FIRST_SECOND) || whole > static_cast<double>(LAST_SECOND)) out_of_range(v.literal);
  return canonical(static_cast<std::int64_t>(whole), v.literal);
}

// ---- ISO 8601 as the plugin's language reads it ----------------------------

struct Unreadable {};

// ASCII digits only; digits of other scripts are not accepted, which keeps the subtraction of '0'
// in digits() within 0 to 9.
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits, with no sign or blank allowed. Callers ask for at most six, so the
// int cannot overflow.
int digits(const std::u32string& s, std::size_t pos, std::size_t count) {
  if (pos + count > s.size()) throw Unreadable{};
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(s[i])) throw Unreadable{};
    value = value * 10 + static_cast<int>(s[i] - '0');
  }
  return value;
}

// Where the date ends and the one separator character stands.
std::size_t separator_at(const std::u32string& s) {
  // parse_iso has already refused texts under seven characters, which makes s[4] and s[5] valid
  // here. The result may lie at or past the end, meaning that no time follows.
  const std::size_t n = s.size();
  if (n == 7) return 7;
  if (s[4] == '-') {
    // A dashed calendar date takes ten characters. A shorter text also gets 10; parse_date then
    // sees the clipped text and refuses it.
    if (s[5] != 'W') return 10;
    if (n > 8 && s[8] == '-') {
      if (n == 9) throw Unreadable{};
      // After a dashed week, a dash may start the weekday or be the separator itself. Two digits
      // after it mean an hour: "2024-W05-10" ends its date at 8, while "2024-W05-3T10" ends it at
      // 10.
      if (n > 10 && is_digit(s[10])) return 8;
      return 10;
    }
    return 8;
  }
  if (s[4] != 'W') return 8;
  std::size_t idx = 7;
  while (idx < n && is_digit(s[idx])) ++idx;
  // Compact week dates are seven characters, or eight with a weekday, so a digit run that stops
  // here marks the separator directly.
  if (idx < 9) return idx;
  // The separator is itself a digit here, and the parity of the run tells whether a weekday comes
  // before it, since time fields come in pairs. Three digits after the week (idx 10) are separator
  // and hour, so 7; four (idx 11) are weekday, separator and hour, so 8.
  return idx % 2 == 0 ? 7 : 8;
}

// Day number of the Monday that starts ISO week 1, the week holding the year's first Thursday. It
// may fall in the December before.
int iso_week1_monday(int year) {
  const std::int64_t jan1 = day_number(year, 1, 1);
  // 1970-01-01 was a Thursday: weekday 0 is Monday.
  const int weekday = static_cast<int>(((jan1 % 7) + 7 + 3) % 7);
  std::int64_t monday = jan1 - weekday;
  // A year opening on Friday to Sunday still belongs to the last week of the year before.
  // 2021-01-01 was a Friday (weekday 4), so stepping back gives 28 December and a week is added: 4
  // January.
  if (weekday > 3) monday += 7;
  return static_cast<int>(monday);
}

void parse_date(const std::u32string& d, int& year, int& month, int& day) {
  // These are the lengths separator_at can yield for a well-formed date, and they make d[4] valid
  // below.
  if (d.size() != 7 && d.size() != 8 && d.size() != 10) throw Unreadable{};
  year = digits(d, 0, 4);
  const bool dashed = d[4] == '-';
  std::size_t pos = 4 + (dashed ? 1 : 0);
  if (pos < d.size() && d[pos] == 'W') {
    ++pos;
    const int week = digits(d, pos, 2);
    pos += 2;
    // A week without a weekday means its Monday: "2024W05" is 2024-01-29.
    int weekday = 1;
    if (d.size() > pos) {
      // Dashes are used throughout or not at all, so the mark before the weekday must match the
      // one after the year.
      if ((d[pos] == '-') != dashed) throw Unreadable{};
      pos += dashed ? 1 : 0;
      weekday = digits(d, pos, 1);
      if (pos + 1 != d.size()) throw Unreadable{};
    }
    // Year 0000 reads as four digits but lies outside the range, so it is refused before any
    // calendar arithmetic.
    if (year < 1) throw Unreadable{};
    bool week_ok = week >= 1 && week <= 52;
    if (week == 53) {
      const std::int64_t jan1 = day_number(year, 1, 1);
      const int first = static_cast<int>(((jan1 % 7) + 7 + 4) % 7);  // 0 is Sunday
      const bool leap = std::chrono::year{year}.is_leap();
      // Week 53 exists only when the year starts on a Thursday, or on a Wednesday in a leap year.
      // 2020 is the second case, so 2020-W53 is accepted.
      week_ok = first == 4 || (first == 3 && leap);
    }
    if (!week_ok || weekday < 1 || weekday > 7) throw Unreadable{};
    // The calendar year can differ from the week's year, which is why all three outputs are
    // rewritten. 2020-W53-5 counts 364 + 4 days from 2019-12-30 and gives 2021-01-01.
    const std::int64_t ordinal = iso_week1_monday(year) + (week - 1) * 7 + (weekday - 1);
    const year_month_day ymd{sys_days{days{ordinal}}};
    year = static_cast<int>(ymd.year());
    month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  } else {
    month = digits(d, pos, 2);
    pos += 2;
    // Also stops a dashed year and month alone: "2024-05" has no second dash, so it is unreadable.
    if ((pos < d.size() && d[pos] == '-') != dashed) throw Unreadable{};
    pos += dashed ? 1 : 0;
    day = digits(d, pos, 2);
    if (pos + 2 != d.size()) throw Unreadable{};
  }
  // Catches days such as 30 February, and late week dates of 9999 that spill into the year 10000.
  if (!real_day(year, month, day)) throw Unreadable{};
}

// HH[:?MM[:?SS[{.,}ffffff...]]] into hour, minute, second, microsecond.
std::array<int, 4> parse_clock(const std::u32string& t) {
  // Serves both the time of day and the zone offset. It checks the shape only; the callers check
  // the ranges, which differ between the two.
  std::array<int, 4> parts{0, 0, 0, 0};
  std::size_t pos = 0;
  bool colons = false;
  for (int part = 0; part < 3; ++part) {
    if (t.size() - pos < 2) throw Unreadable{};
    parts[part] = digits(t, pos, 2);
    pos += 2;
    // The character after the hour settles the style for the rest: "12:3045" is refused for its
    // missing second colon, and "1230:45" because a colon stands where a digit must.
    if (part == 0) colons = pos < t.size() && t[pos] == ':';
    // The text may end after any pair, leaving later parts zero. Leftover text is looked at only
    // after the seconds, so a fraction cannot follow hours or minutes.
    if (pos >= t.size() || part >= 2) break;
    if (colons && t[pos] != ':') throw Unreadable{};
    pos += colons ? 1 : 0;
  }
  if (pos < t.size()) {
    if (t[pos] != '.' && t[pos] != ',') throw Unreadable{};
    ++pos;
    const std::size_t remaining = t.size() - pos;
    if (remaining == 0) throw Unreadable{};
    const std::size_t taken = remaining >= 6 ? 6 : remaining;
    int micro = digits(t, pos, taken);
    // Pads a short fraction to microseconds: ".5" reads as 5 and becomes 500000.
    for (std::size_t k = taken; k < 6; ++k) micro *= 10;
    // Digits past the sixth are dropped, not rounded, but must still be digits: ".1234567" gives
    // 123456.
    for (std::size_t k = pos + taken; k < t.size(); ++k)
      if (!is_digit(t[k])) throw Unreadable{};
    parts[3] = micro;
  }
  return parts;
}

// Turns UTF-8 into code points, so that positions in the ISO reader count characters. A separator
// of several bytes then fills one position.
std::u32string decode(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + length > text.size()) throw Unreadable{};
    char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += cp;
    i += length;
  }
  return out;
}

// The date-time an ISO 8601 text names, with its offset when it has a zone.
DateTimeValue parse_iso(std::string_view text) {
  const std::u32string s = decode(text);
  if (s.size() < 7) throw Unreadable{};
  const std::size_t sep = separator_at(s);
  // Only the separator may be outside ASCII.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != sep && s[i] > 0x7F) throw Unreadable{};
  DateTimeValue v;
  parse_date(s.substr(0, sep), v.year, v.month, v.day);
  // A date alone is midnight with no offset; whether that is acceptable is left to from_text.
  if (sep >= s.size()) return v;
  const std::u32string t = s.substr(sep + 1);
  if (t.size() < 2) throw Unreadable{};
  // Searched only after the separator, so the dashes of the date are out of the way and a sign can
  // only begin the zone.
  std::size_t zone = t.find(U'-');
  if (zone == std::u32string::npos) zone = t.find(U'+');
  if (zone == std::u32string::npos) zone = t.find(U'Z');
  const auto clock = parse_clock(zone == std::u32string::npos ? t : t.substr(0, zone));
  // Neither 24:00 nor a leap second such as 23:59:60 is accepted.
  if (clock[0] > 23 || clock[1] > 59 || clock[2] > 59) throw Unreadable{};
  v.hour = clock[0];
  v.minute = clock[1];
  v.second = clock[2];
  v.microsecond = clock[3];
  if (zone == std::u32string::npos) return v;
  if (t[zone] == 'Z') {
    if (zone + 1 != t.size()) throw Unreadable{};
    v.offset_microseconds = 0;
    return v;
  }
  const std::u32string z = t.substr(zone + 1);
  if (z.size() == 0 || z.size() == 1 || z.size() == 3) throw Unreadable{};
  const auto offset = parse_clock(z);
  if (offset[1] > 59 || offset[2] > 59) throw Unreadable{};
  const std::int64_t us =
      ((static_cast<std::int64_t>(offset[0]) * 60 + offset[1]) * 60 + offset[2]) * MICROS + offset[3];
  // The offset's hour has no check of its own; this bound on the total covers it, so 23:59 passes
  // and 24:00 does not.
  if (us >= 24 * 3600 * MICROS) throw Unreadable{};
  // The offset is local time minus UTC, positive for '+', which is the sign zoned expects.
  v.offset_microseconds = t[zone] == '-' ? -us : us;
  return v;
}

std::string from_text(const std::string& value, bool assume_utc) {
  // Quoted before trimming, so a refusal shows the text as it was given.
  const std::string literal = pytext::repr(value);
  const std::string trimmed = pytext::strip(value);
  const bool eight_digits =
      trimmed.size() == 8 && trimmed.find_first_not_of("0123456789") == std::string_view::npos;
  // Eight bare digits are a calendar day at midnight UTC and need no assume_utc, whereas
  // "2024-01-31" goes through the ISO reader and does. They are not taken for epoch seconds.
  if (eight_digits) {
    const int year = std::stoi(std::string(trimmed.substr(0, 4)));
    const int month = std::stoi(std::string(trimmed.substr(4, 2)));
    const int day = std::stoi(std::string(trimmed.substr(6, 2)));
    if (!real_day(year, month, day)) {
      throw RecordError("published_at " + literal + " looks like YYYYMMDD but is not a date",
                        std::make_exception_ptr(std::invalid_argument("day is out of range for month")));
    }
    return canonical(day_number(year, month, day) * DAY_SECONDS, literal);
  }
  DateTimeValue parsed;
  try {
    // Unreadable must not get past this point: callers of utc expect RecordError alone.
    parsed = parse_iso(trimmed);
  } catch (const Unreadable&) {
    throw RecordError("published_at " + literal + " is not a date this can read",
                      std::make_exception_ptr(std::invalid_argument("Invalid isoformat string: " + literal)));
  }
  if (!parsed.offset_microseconds) {
    if (!assume_utc) throw RecordError("published_at " + literal + NO_ZONE_TAIL);
    parsed.offset_microseconds = 0;
  }
  return zoned(parsed, *parsed.offset_microseconds, literal);
}

std::string literal_of(std::string_view text) { return pytext::repr(text); }

}  // namespace

void refuse_published_at_range(std::string_view literal) { out_of_range(literal); }

void refuse_published_at_type(std::string_view type_name) {
  throw RecordError("published_at needs a date, a date-time, a number or a text, not " + std::string(type_name));
}

std::string utc(const TimeValue& value, bool assume_utc) {
  if (std::holds_alternative<bool>(value)) throw RecordError("published_at needs a date, not a boolean");
  if (const auto* epoch = std::get_if<EpochValue>(&value)) return from_epoch(*epoch);
  if (const auto* moment = std::get_if<DateTimeValue>(&value)) {
    // Tested before zoned, whose day arithmetic needs a date that exists.
    if (!real_day(moment->year, moment->month, moment->day)) out_of_range(moment->literal);
    if (moment->offset_microseconds) return zoned(*moment, *moment->offset_microseconds, moment->literal);
    if (!assume_utc) throw RecordError("published_at " + moment->literal + NO_ZONE_TAIL);
    return zoned(*moment, 0, moment->literal);
  }
  if (const auto* date = std::get_if<DateValue>(&value)) {
    if (!real_day(date->year, date->month, date->day)) out_of_range("date");
    // A plain day stands for its midnight in UTC, whatever assume_utc says.
    return canonical(day_number(date->year, date->month, date->day) * DAY_SECONDS, "date");
  }
  return from_text(std::get<std::string>(value), assume_utc);
}

// Builds a std::string explicitly, so the variant holds text and the other overload does the work.
std::string utc(std::string_view text, bool assume_utc) { return utc(TimeValue{std::string(text)}, assume_utc); }

// ---------------------------------------------------------------------------

namespace {

// `value` must hold a path; the constructor calls this only for members that are present.
void checked_path(const std::optional<std::string>& value, const std::string& key, const char* name) {
  try {
    paths::ensure_relative(*value, name);
  } catch (const paths::RelativePathError&) {
    // Refused: asked again under the item's whole name, which the refusal
    // and its cause both carry, and which most items never need spelt out.
    try {
      paths::ensure_relative(*value, "item " + literal_of(key) + ": " + name);
    } catch (const paths::RelativePathError& error) {
      throw RecordError(error.what(), std::current_exception());
    }
  }
}

}  // namespace

Item::Item(ItemFields f) {
  if (pytext::is_blank(f.key)) throw RecordError("item key must not be empty \u2014 it is the identity dedup runs on");
  // Spelt out only for a refusal: most items have none.
  const auto prefix = [&f] { return "item " + literal_of(f.key) + ": "; };
  if (pytext::is_blank(f.url))
    throw RecordError(prefix() + "url is required even when the plugin downloaded it itself");
  if (f.path) checked_path(f.path, f.key, "path");
  if (f.relative_path) checked_path(f.relative_path, f.key, "relative_path");
  if (f.published_at) {
    try {
      // Bare times are refused here with no way to assume UTC. A caller who knows that they are
      // UTC calls utc first and passes its result, which reads back unchanged.
      published_at_ = utc(*f.published_at, false);
    } catch (const RecordError& error) {
      throw RecordError(prefix() + error.what(), std::current_exception());
    }
  }
  // Moving starts only after the last check, because `prefix` reads f.key whenever it is called.
  // The members not checked above are stored as given.
  key_ = std::move(f.key);
  url_ = std::move(f.url);
  path_ = std::move(f.path);
  relative_path_ = std::move(f.relative_path);
  transport_ = std::move(f.transport);
  name_hint_ = std::move(f.name_hint);
  size_hint_ = f.size_hint;
  mime_hint_ = std::move(f.mime_hint);
  parent_ = std::move(f.parent);
  position_ = f.position;
  source_ref_ = std::move(f.source_ref);
  source_page_ = std::move(f.source_page);
  description_ = std::move(f.description);
  meta_ = std::move(f.meta);
  outside_ = f.outside;
}

Json Item::to_record() const {
  // Absent members stay out: a null one layer down would read as a value.
  Json record = Json::object();
  record["kind"] = records::ITEM;
  record["key"] = key_;
  record["url"] = url_;
  if (path_) record["path"] = *path_;
  if (relative_path_) record["relative_path"] = *relative_path_;
  if (const auto* mapping = std::get_if<Json>(&transport_)) {
    // A payload that is not a JSON object is left out of the record without an error.
    if (mapping->is_object()) record["transport"] = *mapping;
  } else if (const auto* payload = std::get_if<std::shared_ptr<const Transport>>(&transport_)) {
    // The pointer may be null, which counts as no payload.
    if (*payload) {
      Json flat = (*payload)->to_transport();
      if (flat.is_object()) record["transport"] = std::move(flat);
    }
  }
  if (name_hint_) record["name_hint"] = *name_hint_;
  if (size_hint_) record["size_hint"] = *size_hint_;
  if (mime_hint_) record["mime_hint"] = *mime_hint_;
  if (parent_) record["parent"] = *parent_;
  if (position_) record["position"] = *position_;
  if (source_ref_) record["source_ref"] = *source_ref_;
  if (source_page_) record["source_page"] = *source_page_;
  if (description_) record["description"] = *description_;
  if (published_at_) record["published_at"] = *published_at_;
  if (meta_) record["meta"] = *meta_;
  // Written only when true, so a reader must take absence as false.
  if (outside_) record["outside"] = true;
  return record;
}

// Every member to_record writes beyond the four, absent.
bool Item::only_names() const {
  // Nothing is flattened here: a non-null payload counts as present whatever it would yield.
  // relative_path is left out of the test on purpose, and a member newly added to to_record needs
  // a term here as well.
  const bool no_transport = std::visit(
      [](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Json>) return !value.is_object();
        else if constexpr (std::is_same_v<T, std::shared_ptr<const Transport>>) return value == nullptr;
        else return true;
      },
      transport_);
  return no_transport && !path_ && !name_hint_ && !size_hint_ && !mime_hint_ && !parent_ && !position_ &&
         !source_ref_ && !source_page_ && !description_ && !published_at_ && !meta_ && !outside_;
}

bool Item::operator==(const Item& o) const {
  const bool same_transport = [&] {
    // Equal indexes guarantee that the std::get calls below find the same alternative and cannot
    // throw.
    if (transport_.index() != o.transport_.index()) return false;
    if (const auto* a = std::get_if<Json>(&transport_)) return *a == std::get<Json>(o.transport_);
    if (const auto* a = std::get_if<std::shared_ptr<const Transport>>(&transport_)) {
      const auto& b = std::get<std::shared_ptr<const Transport>>(o.transport_);
      // Two null pointers are equal, one null is not, and equals is never called through a null.
      if (!*a || !b) return *a == b;
      return *a == b || (*a)->equals(*b);
    }
    return true;
  }();
  return same_transport && key_ == o.key_ && url_ == o.url_ && path_ == o.path_ &&
         relative_path_ == o.relative_path_ && name_hint_ == o.name_hint_ && size_hint_ == o.size_hint_ &&
         mime_hint_ == o.mime_hint_ && parent_ == o.parent_ && position_ == o.position_ &&
         source_ref_ == o.source_ref_ && source_page_ == o.source_page_ && description_ == o.description_ &&
         published_at_ == o.published_at_ && meta_ == o.meta_ && outside_ == o.outside_;
}

Group::Group(std::string id, std::string name, std::optional<std::string> parent)
    : id_(std::move(id)), name_(std::move(name)), parent_(std::move(parent)) {
  // The parameters have been moved from by now, so the checks read the members.
  if (pytext::is_blank(id_)) throw RecordError("group id must not be empty");
  if (parent_ && *parent_ == id_) throw RecordError("group " + literal_of(id_) + " cannot be its own parent");
}

Json Group::to_record() const {
  Json record = Json::object();
  record["kind"] = records::GROUP;
  record["id"] = id_;
  record["name"] = name_;
  if (parent_) record["parent"] = *parent_;
  return record;
}

// ---------------------------------------------------------------------------

std::string_view to_text(Result result) { return RESULT_MEMBERS[static_cast<std::size_t>(result)].second; }
// The enumerator's number is the index into the table, so enum and table must keep the same order:
// ItemResult::cancelled is 2 and gives "cancelled".
std::string_view to_text(ItemResult result) { return ITEM_RESULT_MEMBERS[static_cast<std::size_t>(result)].second; }

ResultArg::ResultArg(std::string value) : text(value), literal(pytext::repr(value)) {}

// Leaves `text` absent, so read_result can match no member and quotes the literal in its refusal.
ResultArg ResultArg::not_text(std::string literal) {
  ResultArg arg;
  arg.literal = std::move(literal);
  return arg;
}

namespace {

// Matches by text and casts the position to the enum, so the table must follow the enum's order.
// The type a caller started from does not matter: Result::failed is accepted for a Resolution,
// Result::completed is not. The list of expected texts grows during the search and is complete
// when nothing matched.
template <typename Enum, std::size_t N>
Enum read_result(const ResultArg& given, const std::array<std::pair<std::string_view, std::string_view>, N>& members,
                 const char* kind, const char* enum_name) {
  std::string expected = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (given.text && *given.text == members[i].second) return static_cast<Enum>(i);
    if (i) expected += ", ";
    expected += pytext::repr(members[i].second);
  }
  expected += "]";
  throw RecordError(
      std::string("unknown ") + kind + " result " + given.literal + "; expected one of " + expected,
      std::make_exception_ptr(std::invalid_argument(given.literal + " is not a valid " + enum_name)));
}

}  // namespace

Json Checkpoint::to_record() const {
  Json record = Json::object();
  record["kind"] = records::CHECKPOINT;
  // Written even when false, unlike an item's `outside`.
  record["resumable"] = resumable_;
  return record;
}

Resolution::Resolution(std::string key, ResultArg result, std::optional<std::string> reason_key,
                       std::optional<Json> params)
    : key_(std::move(key)), reason_key_(std::move(reason_key)), params_(std::move(params)) {
  if (pytext::strip(key_).empty())
    throw RecordError("resolution key must not be empty \u2014 it names the item being ended");
  result_ = read_result<ItemResult>(result, ITEM_RESULT_MEMBERS, "resolution", "ItemResult");
  // Only a failure has to give a reason; filtered and cancelled items may leave it out. An empty
  // text counts as none.
  if (result_ == ItemResult::failed && (!reason_key_ || reason_key_->empty()))
    throw RecordError("resolution for " + literal_of(key_) + " is a failure and must name why (reason_key)");
}

Json Resolution::to_record() const {
  Json record = Json::object();
  record["kind"] = records::RESOLUTION;
  record["key"] = key_;
  record["result"] = to_text(result_);
  if (reason_key_) record["reason_key"] = *reason_key_;
  if (params_) record["params"] = *params_;
  return record;
}

Outcome::Outcome(ResultArg result, std::optional<std::string> error_key, std::optional<Json> params)
    : error_key_(std::move(error_key)), params_(std::move(params)) {
  // Read before the next check, which depends on the result. The error key is required only for a
  // failed run.
  result_ = read_result<Result>(result, RESULT_MEMBERS, "outcome", "Result");
  if (result_ == Result::failed && (!error_key_ || error_key_->empty()))
    throw RecordError("a failed outcome must name what went wrong (error_key)");
}

Json Outcome::to_record() const {
  Json record = Json::object();
  record["kind"] = records::OUTCOME;
  record["result"] = to_text(result_);
  if (error_key_) record["error_key"] = *error_key_;
  // Present params are written as given, even when they hold a JSON null.
  if (params_) record["params"] = *params_;
  return record;
}

}  // namespace ks_sdk
