#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"

namespace qv {

// A UTC instant with nanosecond precision (years 1678 to 2261).
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

namespace time_text {

// How many fraction digits a written instant carries.
enum class Fraction : std::uint8_t {
  shortest,  // none, 3, 6 or 9: the fewest that show the instant exactly
  millis,    // always 3 (milliseconds, the rest dropped)
  none,      // whole seconds (the rest dropped)
};

// Reads an RFC 3339 date-time: YYYY-MM-DD, then 'T', 't' or a blank, hh:mm:ss, an optional
// fraction (digits past the ninth are ignored), then 'Z', 'z', "UTC" in any case or an offset
// within a day, then nothing but white space (none before the date or the offset).
// Fails with the reason alone: "input contains invalid characters", "premature end of input",
// "trailing input" or "input is out of range".
Result<Instant> parse_rfc3339(std::string_view text);

// Writes the instant in UTC ending in "Z", e.g. 2024-01-01T00:00:00Z or 2024-01-01T00:00:00.500Z.
std::string format_rfc3339(Instant at, Fraction fraction = Fraction::shortest);
// The same text appended to `out`.
void append_rfc3339(std::string& out, Instant at, Fraction fraction = Fraction::shortest);

inline std::string format_rfc3339(std::chrono::sys_time<std::chrono::milliseconds> at,
                                  Fraction fraction = Fraction::shortest) {
  return format_rfc3339(Instant(at), fraction);
}

}  // namespace time_text

// UTC calendar helpers on milliseconds since 1970, floor division throughout so that
// instants before 1970 fall into the right day and month.
namespace calendar {

constexpr std::int64_t kMillisPerDay = 86'400'000;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct YearMonth {
  int year;
  unsigned month;  // 1..12
  friend auto operator<=>(const YearMonth&, const YearMonth&) = default;
};

YearMonth year_month_of(std::int64_t ms);
std::int64_t month_start(YearMonth ym);  // ms of the first instant of that month
YearMonth next_month(YearMonth ym);
// Start of the month holding `ms`, and of the month after it.
std::int64_t floor_to_month(std::int64_t ms);
std::int64_t next_month_start(std::int64_t ms);
// Days since 1970-01-01 of a civil date (any valid date), and back.
std::int64_t days_from_civil(int year, unsigned month, unsigned day);

}  // namespace calendar
}  // namespace qv
