/*
 * Pins down how timestamps are read from text, written back to text and placed in calendar months.
 * Tables of cases pair a text with a count of nanoseconds since 1970 in UTC, or with the exact
 * error message expected. The reading tests go from text to count and the writing test from count
 * to text, with times before 1970 in both directions. The calendar checks work in milliseconds
 * instead.
 */
#include "quarvelline/base/time_text.h"

#include <optional>

#include <gtest/gtest.h>

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

Instant at_ns(std::int64_t ns) { return Instant(nanoseconds(ns)); }

TEST(TimeTextTest, ReadsRfc3339Forms) {
  struct Case { std::string_view text; std::int64_t want_ns; };
  // The LL suffix makes the product 64-bit; it would overflow a 32-bit int.
  constexpr std::int64_t k2024 = 1'704'067'200LL * 1'000'000'000;  // 2024-01-01T00:00:00Z
  // An offset is subtracted to reach UTC: 01:30 at +01:30 is midnight, and 23:30 at -00:30 is
  // midnight of the next day. A tenth fraction digit is dropped, not rounded. The leap second
  // 23:59:60 reads as the first second of 2017.
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", k2024},
      {"2024-01-01t00:00:00z", k2024},
      {"2024-01-01 00:00:00Z", k2024},
      {"2024-01-01T00:00:00UTC", k2024},
      {"2024-01-01T00:00:00utc", k2024},
      {"2024-01-01 00:00:00Utc", k2024},
      {"2024-01-01 00:00:00.25UTC", k2024 + 250'000'000},
      {"2024-01-01 01:30:00+01:30", k2024},
      {"2024-01-01T01:00:00+01:00", k2024},
      {"2023-12-31T23:30:00-00:30", k2024},
      {"2024-01-01T00:00:00.5Z", k2024 + 500'000'000},
      {"2024-01-01T00:00:00.123456789Z", k2024 + 123'456'789},
      {"2024-01-01T00:00:00.1234567891Z", k2024 + 123'456'789},
      {"1969-12-31T23:59:59.999Z", -1'000'000},
      {"2016-12-31T23:59:60Z", 1'483'228'800LL * 1'000'000'000},
      // White space may follow the offset.
      {"2024-01-01T00:00:00Z ", k2024},
      {"2024-01-01T01:00:00+01:00\t\r\n ", k2024},
      {"2024-01-01T00:00:00UTC\u00a0", k2024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = time_text::parse_rfc3339(c.text);
    // The assertion must come before the value is used, and it ends the whole test at the first
    // text that fails to parse.
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->time_since_epoch().count(), c.want_ns);
  }
}

TEST(TimeTextTest, RefusesWithTheDateReadersReason) {
  struct Case { std::string_view text; std::string_view want; };
  // The reason depends on where reading stops. "UT" could still become "UTC", so the input ended
  // too early, while "UTX" can no longer match. White space is accepted after an offset but not in
  // place of one. A lone \xc2 is half of a two-byte character, so it counts as trailing input and
  // not as white space. The year 9999 is a valid date, but 64-bit nanoseconds run out in 2262.
  const Case cases[] = {
      {"", "premature end of input"},
      {"2024-01-01", "premature end of input"},
      {"2024-01-01T00:00:00", "premature end of input"},
      {"2024-01-01T00:00:00.", "premature end of input"},
      {"2024-01-01X00:00:00Z", "input contains invalid characters"},
      {"2024/01/01T00:00:00Z", "input contains invalid characters"},
      {"1704067200000", "input contains invalid characters"},
      {"2024-01-01T00:00:00Zjunk", "trailing input"},
      {"2024-01-01T00:00:00Z junk", "trailing input"},
      {" 2024-01-01T00:00:00Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00 ", "input contains invalid characters"},
      {"2024-01-01T00:00:00Z\xc2", "trailing input"},
      {"2024-01-01T00:00:00UT", "premature end of input"},
      {"2024-01-01T00:00:00UTX", "input contains invalid characters"},
      {"2024-01-01T00:00:00UTCZ", "trailing input"},
      {"2024-01-01T00:00:00 UTC", "input contains invalid characters"},
      {"2024-01-01T00:00:00GMT", "input contains invalid characters"},
      {"2024-01-01T00:00:00+0100", "input contains invalid characters"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-02-30T00:00:00Z", "input is out of range"},
      {"2024-01-01T24:00:00Z", "input is out of range"},
      {"2024-01-01T00:00:00+24:00", "input is out of range"},
      {"9999-01-01T00:00:00Z", "input is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = time_text::parse_rfc3339(c.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.want);
  }
}

TEST(TimeTextTest, WritesTheFewestExactFractionDigits) {
  constexpr std::int64_t k2024 = 1'704'067'200LL * 1'000'000'000;
  struct Case { std::int64_t ns; time_text::Fraction fraction; std::string_view want; };
  using F = time_text::Fraction;
  // The shortest form uses zero, three, six or nine digits: 500 ms gives .500, 1,000 ns gives
  // .000001 and 1 ns needs all nine. The millis and none forms cut without rounding, so .999999999
  // does not carry into the next second. For -1,000,000 ns the second is floored to 23:59:59 and
  // the fraction stays positive at .999.
  const Case cases[] = {
      {k2024, F::shortest, "2024-01-01T00:00:00Z"},
      {k2024 + 500'000'000, F::shortest, "2024-01-01T00:00:00.500Z"},
      {k2024 + 1'000, F::shortest, "2024-01-01T00:00:00.000001Z"},
      {k2024 + 1, F::shortest, "2024-01-01T00:00:00.000000001Z"},
      {k2024, F::millis, "2024-01-01T00:00:00.000Z"},
      {k2024 + 123'456'789, F::millis, "2024-01-01T00:00:00.123Z"},
      {k2024 + 999'999'999, F::none, "2024-01-01T00:00:00Z"},
      {-1'000'000, F::shortest, "1969-12-31T23:59:59.999Z"},
      {-8'000'000'000'000'000'000, F::shortest, "1716-06-28T09:46:40Z"},
      {9'000'000'000'123'456'789, F::shortest, "2255-03-14T16:00:00.123456789Z"},
      {1'709'294'399'007'000'000, F::shortest, "2024-03-01T11:59:59.007Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(time_text::format_rfc3339(at_ns(c.ns), c.fraction), c.want);
    // Starting from a non-empty string shows that appending keeps what was already there.
    std::string appended = "at ";
    time_text::append_rfc3339(appended, at_ns(c.ns), c.fraction);
    EXPECT_EQ(appended, "at " + std::string(c.want));
  }
}

TEST(CalendarTest, MonthsWithFloorDivision) {
  using calendar::YearMonth;
  // One millisecond before 1970 belongs to December 1969, whose start lies 31 days before zero.
  // Division that truncates would put it in January 1970.
  EXPECT_EQ(calendar::year_month_of(-1), (YearMonth{1969, 12}));
  EXPECT_EQ(calendar::floor_to_month(-1), -31 * calendar::kMillisPerDay);
  // The extra 5 ms places the input inside January; the result is 31 days after that month's
  // start, not after the input.
  EXPECT_EQ(calendar::next_month_start(1'704'067'200'000 + 5), 1'706'745'600'000);  // Feb 2024
  EXPECT_EQ(calendar::next_month(YearMonth{2023, 12}), (YearMonth{2024, 1}));
  // The built-in division gives 0 for -1 / 1000. An exact multiple must not be moved down.
  EXPECT_EQ(calendar::floor_div(-1, 1000), -1);
  EXPECT_EQ(calendar::floor_div(1000, 1000), 1);
}

}  // namespace
}  // namespace qv
