/*
 * Checks how instants, given as signed milliseconds since the epoch, are sorted into buckets of
 * fixed width, weeks and months. The tests cover the start of an instant's bucket, the start of
 * the following one, rounding up to a start, and counting starts in a range. Expected instants
 * come from RFC 3339 text or, for years far from today, from calendar arithmetic. Rows at the ends
 * of the 64-bit range show that results saturate there instead of wrapping round.
 */
#include "quarvelline/sdk/quant/bucketing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "quarvelline/base/time_text.h"
#include "quarvelline/sdk/quant/interval.h"

namespace qv::sdk::quant {
namespace {

// Milliseconds since the epoch of an RFC 3339 text.
std::int64_t ms(const char* text) {
  auto at = time_text::parse_rfc3339(text);
  EXPECT_TRUE(at.has_value()) << text;
  // floor rounds towards the past also for instants before 1970, where a plain cast would round
  // towards zero.
  return std::chrono::floor<std::chrono::milliseconds>(*at).time_since_epoch().count();
}

// Milliseconds since the epoch of a civil date and time, for years the text reader does not cover.
std::int64_t civil(int year, unsigned month, unsigned day, std::int64_t seconds_in_day = 0) {
  // The time of day is given in seconds: 43'200 is noon and 86'399 is 23:59:59.
  return calendar::days_from_civil(year, month, day) * calendar::kMillisPerDay + seconds_in_day * 1000;
}

std::string show(std::int64_t t) { return std::to_string(t); }

constexpr std::int64_t kHour = 3'600'000;
const Bucketing kMinute = Bucketing::fixed(60'000);
// Taken from Interval, so these three rules also test its mapping to a bucketing.
const Bucketing kHourly = Interval(Interval::OneHour).bucketing();
const Bucketing kDaily = Interval(Interval::OneDay).bucketing();
const Bucketing kThreeDays = Interval(Interval::ThreeDays).bucketing();
const Bucketing kWeekly = Bucketing::weekly();
const Bucketing kMonthly = Bucketing::monthly();

// Shared by the floor, next_start and ceil tests; want is the result of whichever method the test
// calls on t.
struct Case {
  const char* name;
  Bucketing rule;
  std::int64_t t;
  std::int64_t want;
};

TEST(BucketingTest, FloorPlacesInstantsInTheirBucket) {
  // Rounding goes down, not towards zero, so -1 falls in the minute that starts at -60'000. Weeks
  // start on Monday: the epoch was a Thursday, so its week began three days earlier, at -3 *
  // 86'400'000 = -259'200'000, and the first Monday after it is day 4, at 345'600'000. Three-day
  // buckets count from the epoch, which makes 4 January 1970, day 3, a start. The largest instant
  // lies outside the calendar and comes back unchanged from the monthly rule.
  const Case cases[] = {
      {"minute floor of -1", kMinute, -1, -60'000},
      {"minute floor of 0", kMinute, 0, 0},
      {"minute floor of 59999", kMinute, 59'999, 0},
      {"three days start at the epoch", kThreeDays, ms("1970-01-04T00:00:00Z"), ms("1970-01-04T00:00:00Z")},
      {"three days floor", kThreeDays, ms("1970-01-06T23:00:00Z"), ms("1970-01-04T00:00:00Z")},
      {"weekly floor of 0", kWeekly, 0, -259'200'000},
      {"weekly first Monday", kWeekly, 345'600'000, 345'600'000},
      {"weekly mid-week", kWeekly, ms("2024-01-03T10:00:00Z"), ms("2024-01-01T00:00:00Z")},
      {"weekly Sunday night", kWeekly, ms("2024-01-07T23:00:00Z"), ms("2024-01-01T00:00:00Z")},
      {"weekly Monday midnight", kWeekly, ms("2024-01-08T00:00:00Z"), ms("2024-01-08T00:00:00Z")},
      {"monthly leap day", kMonthly, ms("2024-02-29T12:00:00Z"), ms("2024-02-01T00:00:00Z")},
      {"monthly before the epoch", kMonthly, -1, ms("1969-12-01T00:00:00Z")},
      {"monthly month start", kMonthly, ms("2024-03-01T00:00:00Z"), ms("2024-03-01T00:00:00Z")},
      {"monthly year 1", kMonthly, civil(1, 1, 31, 43'200), civil(1, 1, 1)},
      {"monthly year 9999", kMonthly, civil(9999, 12, 31, 86'399), civil(9999, 12, 1)},
      {"monthly before year 1", kMonthly, civil(-4000, 3, 15), civil(-4000, 3, 1)},
      {"monthly outside the calendar", kMonthly, std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::max()},
      {"a width below 1 ms acts as 1 ms", Bucketing::fixed(0), -7, -7},
      {"minute floor at the lowest instant saturates", kMinute, std::numeric_limits<std::int64_t>::min(),
       std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rule.floor(c.t), c.want) << show(c.t);
  }
}

TEST(BucketingTest, NextStartStepsToTheFollowingBucket) {
  // Leaves 1000 ms before the largest value, less than an hour or a month, so a step from here has
  // to saturate.
  const std::int64_t far = std::numeric_limits<std::int64_t>::max() - 1000;
  // The argument need not be a bucket start: mid-December and 1 December both lead to 1 January.
  // Outside the calendar a month counts as 30 days, 2'592'000'000 ms, so starting that far before
  // the limit lands exactly on it.
  const Case cases[] = {
      {"minute", kMinute, -60'000, 0},
      {"weekly", kWeekly, ms("2024-01-01T00:00:00Z"), ms("2024-01-08T00:00:00Z")},
      {"monthly from December", kMonthly, ms("2024-12-01T00:00:00Z"), ms("2025-01-01T00:00:00Z")},
      {"monthly from mid-December", kMonthly, ms("2024-12-15T08:00:00Z"), ms("2025-01-01T00:00:00Z")},
      {"monthly from the end of January", kMonthly, ms("2024-01-31T23:59:59Z"), ms("2024-02-01T00:00:00Z")},
      {"monthly into a leap February", kMonthly, ms("2024-02-01T00:00:00Z"), ms("2024-03-01T00:00:00Z")},
      {"monthly before the epoch", kMonthly, ms("1969-12-01T00:00:00Z"), 0},
      {"monthly from December 9999", kMonthly, civil(9999, 12, 1), civil(10000, 1, 1)},
      {"monthly outside the calendar adds 30 days", kMonthly, far - 2'592'000'000, far},
      {"monthly at the very end saturates", kMonthly, far, std::numeric_limits<std::int64_t>::max()},
      {"fixed at the very end saturates", kHourly, far, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rule.next_start(c.t), c.want) << show(c.t);
  }
}

TEST(BucketingTest, CeilKeepsBucketStartsAndRoundsUpTheRest) {
  // A bucket start is its own ceiling, while 10:30 moves up to 11:00 and -1 up to 0.
  const Case cases[] = {
      {"hour start", kHourly, 10 * kHour, 10 * kHour},
      {"half past ten", kHourly, 10 * kHour + kHour / 2, 11 * kHour},
      {"before the epoch", kHourly, -1, 0},
      {"weekly mid-week", kWeekly, ms("2024-01-03T10:00:00Z"), ms("2024-01-08T00:00:00Z")},
      {"monthly mid-month", kMonthly, ms("2024-01-15T00:00:00Z"), ms("2024-02-01T00:00:00Z")},
      {"monthly month start", kMonthly, ms("2024-02-01T00:00:00Z"), ms("2024-02-01T00:00:00Z")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rule.ceil(c.t), c.want);
  }
}

TEST(BucketingTest, CountBetweenCountsBucketStartsInHalfOpenRange) {
  struct CountCase {
    const char* name;
    Bucketing rule;
    std::int64_t a;
    std::int64_t b;
    std::uint64_t want;
  };
  // The range includes a and excludes b: 10:00 to 12:00 holds the starts 10:00 and 11:00, and a
  // reversed range holds none. In the last row the distance from a to b does not fit a signed
  // 64-bit number. The minute starts run from -153'722'867'280'912 to +153'722'867'280'912
  // minutes, which with zero makes 307'445'734'561'825.
  const CountCase cases[] = {
      {"same instant", kHourly, 10 * kHour, 10 * kHour, 0},
      {"reversed", kHourly, 12 * kHour, 10 * kHour, 0},
      {"10:30 to 11:30", kHourly, 10 * kHour + kHour / 2, 11 * kHour + kHour / 2, 1},
      {"start included, end excluded", kHourly, 10 * kHour, 12 * kHour, 2},
      {"across the epoch", kHourly, -kHour - 1, kHour, 2},
      {"three whole days", kDaily, ms("2024-01-01T00:00:00Z"), ms("2024-01-04T00:00:00Z"), 3},
      {"weekly two Mondays", kWeekly, ms("2024-01-01T00:00:00Z"), ms("2024-01-15T00:00:00Z"), 2},
      {"weekly from mid-week", kWeekly, ms("2024-01-03T00:00:00Z"), ms("2024-01-15T00:00:01Z"), 2},
      {"monthly from mid-January", kMonthly, ms("2024-01-15T00:00:00Z"), ms("2024-03-01T00:00:00Z"), 1},
      {"monthly from the first of January", kMonthly, ms("2024-01-01T00:00:00Z"), ms("2024-03-01T00:00:00Z"), 2},
      {"monthly across the year", kMonthly, ms("2023-11-01T00:00:00Z"), ms("2024-02-10T00:00:00Z"), 4},
      {"monthly inside one month", kMonthly, ms("2024-01-02T00:00:00Z"), ms("2024-01-30T00:00:00Z"), 0},
      {"whole range of minutes", kMinute, std::numeric_limits<std::int64_t>::min(),
       std::numeric_limits<std::int64_t>::max(), 307'445'734'561'825},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rule.count_between(c.a, c.b), c.want);
  }
}

TEST(BucketingTest, MonthIndexNumbersTheNextMonthStart) {
  // The index is 12 * year + (month - 1) of the first month start not before the instant. Despite
  // its name, this value therefore belongs to 1 February 2024, where instants after the first
  // moment of January lead. Midnight on 1 January is itself a start and gets one less. Subtracting
  // two indexes gives the month starts in a half-open range.
  const std::int64_t jan = 12 * 2024 + 1;
  EXPECT_EQ(Bucketing::month_index(ms("2024-01-01T00:00:00Z")), jan - 1);
  EXPECT_EQ(Bucketing::month_index(ms("2024-01-01T00:00:00.001Z")), jan);
  EXPECT_EQ(Bucketing::month_index(ms("2024-01-31T23:59:59Z")), jan);
  EXPECT_EQ(Bucketing::month_index(ms("2024-02-01T00:00:00Z")), jan);
  // An instant too early for the calendar gets index 0.
  EXPECT_EQ(Bucketing::month_index(std::numeric_limits<std::int64_t>::min()), 0);
}

}  // namespace
}  // namespace qv::sdk::quant
