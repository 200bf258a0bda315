/*
 * Checks how ISO times are read from text and written back in UTC, mostly through tables of input
 * and expected output. Text that is no valid time must read as nothing instead of raising an
 * error. Times taken from the clock can't be compared with fixed text, so those are checked by
 * length, last letter or a round trip.
 */
#include <gtest/gtest.h>

#include "ks_core/isotime.hpp"

using ks_core::isotime::format_utc;
using ks_core::isotime::parse_iso;

namespace {

// Reads and writes back with microseconds, so one string shows the instant, the shift to UTC and a
// refusal alike.
std::string read(const std::string& text) {
  const auto time = parse_iso(text);
  return time ? format_utc(*time, true) : "nothing";
}

}  // namespace

TEST(IsoTime, Table) {
  // No offset means UTC, and an offset can move the date: 23:30 at -01:00 is 00:30 the next day.
  // Seven fraction digits are refused, not cut to six.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-03-04T10:15:02Z", "2025-03-04T10:15:02.000000+00:00"},
      {"2025-03-04T10:15:02+00:00", "2025-03-04T10:15:02.000000+00:00"},
      {"2025-03-04T10:15:02", "2025-03-04T10:15:02.000000+00:00"},
      {"2025-03-04T12:15:02+02:00", "2025-03-04T10:15:02.000000+00:00"},
      {"2025-03-04T05:15:02-05:00", "2025-03-04T10:15:02.000000+00:00"},
      {"2025-03-04T23:30:00-01:00", "2025-03-05T00:30:00.000000+00:00"},
      {"2025-03-04", "2025-03-04T00:00:00.000000+00:00"},
      {"2025-03-04 10:15:02", "2025-03-04T10:15:02.000000+00:00"},
      {"2025-03-04T10:15", "2025-03-04T10:15:00.000000+00:00"},
      {"2025-03-04T10:15:02.5Z", "2025-03-04T10:15:02.500000+00:00"},
      {"2025-03-04T10:15:02.123456+00:00", "2025-03-04T10:15:02.123456+00:00"},
      {"2024-02-29T00:00:00", "2024-02-29T00:00:00.000000+00:00"},
      {"", "nothing"},
      {"Z", "nothing"},
      {"2025-03-04T10:15:02z", "nothing"},
      {"2025-03-04T10:15:02Zx", "nothing"},
      {"2025-03-04T10:15:02+00:00Z", "nothing"},
      {"2025-02-30", "nothing"},
      {"2023-02-29", "nothing"},
      {"2025-03-04T25:00:00", "nothing"},
      {"2025-03-04T10:60:00", "nothing"},
      {"0000-01-01", "nothing"},
      {"04/03/2025", "nothing"},
      {"now", "nothing"},
      {" 2025-03-04", "nothing"},
      {"2025-03-04 ", "nothing"},
      {"2025-03-04T10:15:02.", "nothing"},
      {"2025-03-04T10:15:02.1234567", "nothing"},
      // Reads, but leaves the years 1 to 9999 once in UTC: no time, no error.
      {"9999-12-31T23:30:00-01:00", "nothing"},
      {"0001-01-01T00:30:00+01:00", "nothing"},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999+00:00"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
}

TEST(IsoTime, OwnFormReadsBack) {
  const auto now = ks_core::isotime::now_utc(true);
  ASSERT_TRUE(parse_iso(now));
  EXPECT_EQ(format_utc(*parse_iso(now), true), now);
  const auto seconds = ks_core::isotime::now_utc(false);
  EXPECT_EQ(format_utc(*parse_iso(seconds), false), seconds);
}

TEST(IsoTime, TheMillisecondFormCutsAndSortsAfterTheWholeSecond) {
  using ks_core::isotime::format_utc_millis;
  struct Case {
    const char* in;
    const char* out;
  };
  // Cut, not rounded: .999999 gives .999, where rounding would carry into the next second.
  for (const auto& c : std::vector<Case>{{"2026-03-04T05:06:07.999999+00:00", "2026-03-04T05:06:07.999+00:00"},
                                         {"2026-03-04T05:06:07+00:00", "2026-03-04T05:06:07.000+00:00"},
                                         {"0001-01-01T00:00:00.0015+00:00", "0001-01-01T00:00:00.001+00:00"}})
    EXPECT_EQ(format_utc_millis(*parse_iso(c.in)), c.out);
  const auto now = ks_core::isotime::now_utc_millis();
  // Date 10, the T, time 8, fraction 4 and offset 6 make 29.
  EXPECT_EQ(now.size(), 29u);
  // The texts first differ at '+' against '.', and '+' has the lower code.
  EXPECT_LT(std::string("2026-03-04T05:06:07+00:00"), std::string("2026-03-04T05:06:07.000+00:00"));
}

TEST(IsoTime, TheZFormCutsTheSecondAndConvertsToUtc) {
  using ks_core::isotime::format_utc_z;
  // The last row lies half a second before 1970. Cutting a negative count toward zero would give
  // 1970-01-01T00:00:00Z, so the cut has to go down to the earlier second.
  for (const auto& [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"2026-12-31T23:59:59.999999Z", "2026-12-31T23:59:59Z"},
           {"2026-03-04T10:00:00+02:00", "2026-03-04T08:00:00Z"},
           {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
           {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"}})
    EXPECT_EQ(format_utc_z(*parse_iso(in)), out) << in;
  const auto now = ks_core::isotime::stamp(std::chrono::system_clock::now());
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
}
