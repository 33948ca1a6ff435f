#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/time_text.h"

namespace qv::sdk::quant {

// When a strategy acts: every N candles, or on the first candle of each UTC day, week
// (from Monday) or calendar month.
class Period {
 public:
  enum class Kind : std::uint8_t { candles, day, week, month };

  static constexpr Period candles(std::uint64_t count) { return Period(Kind::candles, count); }
  static constexpr Period day() { return Period(Kind::day, 0); }
  static constexpr Period week() { return Period(Kind::week, 0); }
  static constexpr Period month() { return Period(Kind::month, 0); }
  // The default rule of the schedule parameter.
  constexpr Period() : Period(Kind::month, 0) {}

  constexpr Kind kind() const { return kind_; }
  // N of a candles period; 0 for the calendar periods.
  constexpr std::uint64_t count() const { return count_; }

  // JSON: "day", "week", "month" or {"candles": N}; also {"day": null} and the like.
  static Result<Period> from_json(const json::Value& value);
  json::Value to_json() const;

  friend constexpr bool operator==(const Period&, const Period&) = default;

 private:
  constexpr Period(Kind kind, std::uint64_t count) : kind_(kind), count_(count) {}

  Kind kind_;
  std::uint64_t count_;
};

// A period with the progress it needs, saved with the strategy's state so that a resumed
// run keeps its rhythm.
struct Schedule {
  Period period;
  // Start (ms since 1970, UTC) of the calendar bucket last acted in; never set by candles.
  std::optional<std::int64_t> current;
  // Candles counted since a candles schedule last acted.
  std::uint64_t since = 0;
  // Set on the first tested candle.
  bool started = false;

  Schedule() = default;
  explicit Schedule(Period rule) : period(rule) {}

  // Whether the strategy acts on the candle opening at `candle_time`; updates the progress.
  // A calendar schedule is due on a candle of another bucket than the last one it acted in
  // (an earlier one too); a candles schedule on the first candle and then every N-th.
  bool is_due(Instant candle_time);

  // The JSON schema of a schedule parameter, with its title and the lead of its description.
  static json::Value json_schema(std::string_view title, std::string_view lead);

  // JSON: an object with "period" and the optional "current", "since", "started", or an
  // array of them in that order. Written with all four keys in ascending order.
  static Result<Schedule> from_json(const json::Value& value);
  json::Value to_json() const;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

}  // namespace qv::sdk::quant
