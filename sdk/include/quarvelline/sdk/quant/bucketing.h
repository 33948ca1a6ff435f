#pragma once

#include <cstdint>

namespace qv::sdk::quant {

// Places instants (milliseconds since the Unix epoch, UTC) into the buckets of a time
// frame: fixed-length buckets counted from the epoch, weeks starting on Monday, or months.
class Bucketing {
 public:
  enum class Kind : std::uint8_t { Fixed = 0, Weekly = 1, Monthly = 2 };

  // Buckets of `width_ms` counted from the epoch. Widths come from intervals and are
  // positive; a width below 1 ms is taken as 1 ms rather than dividing by zero.
  static constexpr Bucketing fixed(std::int64_t width_ms) {
    return Bucketing(Kind::Fixed, width_ms < 1 ? 1 : width_ms);
  }
  // Calendar weeks from Monday 00:00 UTC.
  static constexpr Bucketing weekly() { return Bucketing(Kind::Weekly, 0); }
  // UTC calendar months.
  static constexpr Bucketing monthly() { return Bucketing(Kind::Monthly, 0); }

  constexpr Kind kind() const { return kind_; }
  // The width of a fixed bucketing; 0 for weekly and monthly.
  constexpr std::int64_t width_ms() const { return width_ms_; }

  // Start of the bucket holding `t`. Floor division: times before 1970 work.
  std::int64_t floor(std::int64_t t) const;
  // Start of the bucket after the one starting at `t`. Monthly accepts any instant of the month.
  std::int64_t next_start(std::int64_t t) const;
  // First bucket start at or after `t`.
  std::int64_t ceil(std::int64_t t) const;
  // Number of bucket starts s with a <= s < b.
  std::uint64_t count_between(std::int64_t a, std::int64_t b) const;
  // Running number of the first month start at or after `t` (12 * year + month); 0 outside
  // the supported calendar range.
  static std::int64_t month_index(std::int64_t t);

  // Monthly operations cover the instants of the years -32767 to 32767; outside that
  // range floor returns the instant, next_start adds 30 days and month_index gives 0.
  static bool in_calendar_range(std::int64_t t);

  friend constexpr bool operator==(const Bucketing&, const Bucketing&) = default;

 private:
  constexpr Bucketing(Kind kind, std::int64_t width_ms) : kind_(kind), width_ms_(width_ms) {}

  Kind kind_;
  std::int64_t width_ms_;
};

}  // namespace qv::sdk::quant
