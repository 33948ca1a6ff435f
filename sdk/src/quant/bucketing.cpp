// The three bucketing rules.
#include "quarvelline/sdk/quant/bucketing.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "quarvelline/sdk/quant/interval.h"

namespace qv::sdk::quant {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kWeekMs = 604'800'000;
constexpr std::int64_t kFirstMondayMs = 345'600'000;  // 1970-01-05T00:00:00Z
constexpr std::int64_t kThirtyDaysMs = 2'592'000'000;

// Fixed and weekly arithmetic runs in 64 bits; when a step would overflow (instants within a
// bucket of the ends of the range) it is redone in 128 bits and clamped back, so every
// instant gets a defined (saturated) answer.
__extension__ typedef __int128 Wide;

// C++ division truncates toward zero, so a nonzero remainder with operands of opposite sign needs
// one step down. With t = -1 and a day's width, a / b is 0 and the result is -1, which puts the
// last millisecond of 1969 in the day before the epoch.
template <class I>
constexpr I floor_div(I a, I b) {
  I q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

template <class I>
constexpr I ceil_div(I a, I b) {
  I q = a / b;
  return (a % b != 0 && ((a < 0) == (b < 0))) ? q + 1 : q;
}

constexpr std::int64_t clamp64(Wide v) {
  constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
  constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v < lo ? lo : (v > hi ? hi : v));
}

constexpr std::int64_t floor_day(std::int64_t t) { return floor_div(t, kDayMs); }

// origin + width * floor((t - origin) / width)
std::int64_t floor_from(std::int64_t t, std::int64_t origin, std::int64_t width) {
  // Weekly example: t = 0 shifts to -345600000, which floors to week -1; scaled back and moved by
  // the origin this gives -259200000, Monday 1969-12-29.
  std::int64_t shifted = 0;
  std::int64_t scaled = 0;
  std::int64_t result = 0;
  if (!__builtin_sub_overflow(t, origin, &shifted) &&
      !__builtin_mul_overflow(floor_div(shifted, width), width, &scaled) &&
      !__builtin_add_overflow(scaled, origin, &result)) {
    return result;
  }
  return clamp64(Wide{origin} + Wide{width} * floor_div(Wide{t} - origin, Wide{width}));
}

// ceil((t - origin) / width), in 64 bits as long as t - origin is.
Wide ceil_from(std::int64_t t, std::int64_t origin, std::int64_t width) {
  // The result is a bucket number, not an instant. It is returned as Wide so that count_between
  // can subtract two of them without overflow.
  std::int64_t shifted = 0;
  if (!__builtin_sub_overflow(t, origin, &shifted)) return ceil_div(shifted, width);
  return ceil_div(Wide{t} - origin, Wide{width});
}

std::int64_t saturating_add(std::int64_t t, std::int64_t step) {
  std::int64_t result = 0;
  if (!__builtin_add_overflow(t, step, &result)) return result;
  return step > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The supported calendar: years -32767 to 32767, the range of std::chrono::year.
constexpr int kMinYear = -32767;
constexpr int kMaxYear = 32767;

constexpr std::int64_t days_of(int year, unsigned month) {
  using namespace std::chrono;
  return sys_days(year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(1)})
      .time_since_epoch()
      .count();
}

constexpr std::int64_t kCalendarFirstMs = days_of(kMinYear, 1) * kDayMs;
// The end is exclusive. It is reached by adding December's 31 days, because January of the next
// year would need year 32768, which std::chrono::year cannot hold.
constexpr std::int64_t kCalendarEndMs = (days_of(kMaxYear, 12) + 31) * kDayMs;  // after 32767-12-31

struct YearMonth {
  int year;
  unsigned month;
};

// Year and month of an instant inside the calendar range.
YearMonth year_month_of(std::int64_t t) {
  using namespace std::chrono;
  // The day count must be floored, not truncated, or instants before 1970 would land a day late.
  // Callers check in_calendar_range first, since a year outside it does not fit the chrono type.
  year_month_day ymd{sys_days(std::chrono::days(floor_day(t)))};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month())};
}

std::int64_t month_start_ms(YearMonth ym) { return days_of(ym.year, ym.month) * kDayMs; }

}  // namespace

bool Bucketing::in_calendar_range(std::int64_t t) { return t >= kCalendarFirstMs && t < kCalendarEndMs; }

std::int64_t Bucketing::floor(std::int64_t t) const {
  switch (kind_) {
    case Kind::Fixed:
      return floor_from(t, 0, width_ms_);
    case Kind::Weekly:
      return floor_from(t, kFirstMondayMs, kWeekMs);
    case Kind::Monthly:
      // Outside the calendar each instant counts as its own bucket start, so ceil returns it
      // unchanged as well.
      if (!in_calendar_range(t)) return t;
      return month_start_ms(year_month_of(t));
  }
  return t;
}

// For Fixed and Weekly, t must already be a bucket start, because the width is simply added: with
// width 10, t = 5 gives 15, not 10. Monthly finds the following month from any instant inside the
// calendar.
std::int64_t Bucketing::next_start(std::int64_t t) const {
  switch (kind_) {
    case Kind::Fixed:
      return saturating_add(t, width_ms_);
    case Kind::Weekly:
      return saturating_add(t, kWeekMs);
    case Kind::Monthly: {
      if (!in_calendar_range(t)) return saturating_add(t, kThirtyDaysMs);
      YearMonth ym = year_month_of(t);
      if (ym.month == 12) {
        // The next month would lie in a year the calendar lacks, so the step falls back to thirty
        // days.
        if (ym.year == kMaxYear) return saturating_add(t, kThirtyDaysMs);
        return month_start_ms({ym.year + 1, 1});
      }
      return month_start_ms({ym.year, ym.month + 1});
    }
  }
  return t;
}

std::int64_t Bucketing::ceil(std::int64_t t) const {
  std::int64_t f = floor(t);
  return f == t ? t : next_start(f);
}

std::int64_t Bucketing::month_index(std::int64_t t) {
  if (!in_calendar_range(t)) return 0;
  YearMonth ym = year_month_of(t);
  std::int64_t index = 12 * static_cast<std::int64_t>(ym.year) + static_cast<std::int64_t>(ym.month);
  // The index is the month's number rounded up, so an exact month start belongs to the count
  // before it. 1970-01-01 gives 23640 and 1970-02-01 gives 23641; their difference, 1, counts the
  // January start.
  return month_start_ms(ym) == t ? index - 1 : index;
}

std::uint64_t Bucketing::count_between(std::int64_t a, std::int64_t b) const {
  if (a >= b) return 0;
  Wide diff = 0;
  switch (kind_) {
    case Kind::Fixed:
      // Subtracting rounded-up bucket numbers counts the starts in [a, b), with a included and b
      // left out. With width 10, a = 10 and b = 30 give 3 - 1 = 2, the starts 10 and 20; a = 11
      // gives 1.
      diff = ceil_from(b, 0, width_ms_) - ceil_from(a, 0, width_ms_);
      break;
    case Kind::Weekly:
      diff = ceil_from(b, kFirstMondayMs, kWeekMs) - ceil_from(a, kFirstMondayMs, kWeekMs);
      break;
    case Kind::Monthly:
      diff = month_index(b) - month_index(a);
      break;
  }
  // month_index gives 0 outside the calendar, so the difference can be negative, and casting that
  // would wrap to a huge count.
  return diff < 0 ? 0 : static_cast<std::uint64_t>(diff);
}

}  // namespace qv::sdk::quant
