#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "quarvelline/sdk/quant/bucketing.h"

namespace qv::sdk::quant {

// The time frame of a candle: sixteen lengths from one second to one month, ordered by
// length. A month counts as 30 days and a week as 7 wherever a length is needed.
class Interval {
 public:
  enum Value : std::uint8_t {
    OneSecond,
    OneMinute,
    ThreeMinutes,
    FiveMinutes,
    FifteenMinutes,
    ThirtyMinutes,
    OneHour,
    TwoHours,
    FourHours,
    SixHours,
    EightHours,
    TwelveHours,
    OneDay,
    ThreeDays,
    OneWeek,
    OneMonth,
  };
  static constexpr std::size_t kCount = 16;

  // The shortest interval; records being read start from it.
  constexpr Interval() : value_(OneSecond) {}
  constexpr Interval(Value value) : value_(value) {}  // NOLINT: implicit by design

  // Every interval in ordinal order.
  static constexpr std::array<Interval, kCount> all() {
    return {OneSecond, OneMinute,  ThreeMinutes, FiveMinutes, FifteenMinutes, ThirtyMinutes,
            OneHour,   TwoHours,   FourHours,    SixHours,    EightHours,     TwelveHours,
            OneDay,    ThreeDays,  OneWeek,      OneMonth};
  }
  static constexpr std::optional<Interval> from_ordinal(std::size_t ordinal) {
    if (ordinal >= kCount) return std::nullopt;
    return Interval(static_cast<Value>(ordinal));
  }

  // Lenient reading of names found on disk: the canonical texts and a few aliases
  // ("1sec", "1min", "1hr", "1day", "1week", "1M", "1month"), letter case included.
  static std::optional<Interval> parse(std::string_view text);
  // Strict reading: exactly one of the sixteen canonical texts.
  static std::optional<Interval> from_canonical(std::string_view text);

  constexpr Value value() const { return value_; }
  constexpr std::size_t ordinal() const { return value_; }

  // The canonical text ("15m").
  std::string_view as_str() const;
  std::string fmt() const { return std::string(as_str()); }

  std::uint32_t seconds() const;
  std::uint32_t millis() const;
  Bucketing bucketing() const;

  // Whether candles of this interval combine into candles of `target`: every target
  // bucket is made of whole buckets of this one.
  bool can_fold_into(Interval target) const;

  friend constexpr auto operator<=>(const Interval&, const Interval&) = default;

 private:
  Value value_;
};

}  // namespace qv::sdk::quant

// fmt::format("{}", interval) writes the canonical text. Written with fmt/core.h alone (no
// formatter<string_view> base, whose format() lives in fmt/format.h), so it takes no format specifier.
template <>
struct fmt::formatter<qv::sdk::quant::Interval> {
  constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
  template <class Context>
  auto format(qv::sdk::quant::Interval interval, Context& context) const {
    return fmt::format_to(context.out(), "{}", interval.as_str());
  }
};

template <>
struct std::hash<qv::sdk::quant::Interval> {
  std::size_t operator()(qv::sdk::quant::Interval interval) const noexcept { return interval.ordinal(); }
};
