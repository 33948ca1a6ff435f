// The values the history routes settle before they read: the effective performance query,
// the step a run was recorded at, and instants as milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "quarvelline/base/time_text.h"
#include "quarvelline/engine/api/runners/history_query.h"
#include "quarvelline/engine/core/runner/queries/run_data.h"
#include "quarvelline/engine/core/runner/records/runner.h"
#include "quarvelline/sdk/quant/interval.h"

namespace qv::engine::api::runners::detail {

namespace records = qv::engine::core::runner::records;

// Whole milliseconds since the epoch, rounded toward the past.
inline std::int64_t millis_of(Instant at) {
  return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The instant of a millisecond time, or none when nanoseconds cannot hold it.
inline std::optional<Instant> instant_of_ms(std::int64_t ms) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > kLimit || ms < -kLimit) return std::nullopt;
  return Instant(std::chrono::milliseconds(ms));
}

// The most points of one performance page, and the count of a query without `limit`.
inline constexpr std::uint64_t kMaxPerformancePoints = 5000;
inline constexpr std::uint64_t kDefaultPerformancePoints = 1000;

// Absent: 1000; 0: 1; above 5000: 5000.
inline std::uint64_t effective_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return kDefaultPerformancePoints;
  return std::clamp<std::uint64_t>(*limit, 1, kMaxPerformancePoints);
}

// Absent: percent alone.
inline std::vector<PerformanceType> effective_types(const std::optional<std::vector<PerformanceType>>& types) {
  if (!types) return {PerformanceType::percent};
  return *types;
}

// Whether a series of the list exists on margin accounts only.
inline bool needs_margin(const std::vector<PerformanceType>& types) {
  return std::ranges::any_of(types, [](PerformanceType t) {
    return t == PerformanceType::liabilities || t == PerformanceType::margin_level;
  });
}

// The shortest interval among the set-up's data sources, live and historical alike; none
// without sources.
inline std::optional<sdk::quant::Interval> finest_data_source_interval(const records::Runner& setup) {
  std::optional<sdk::quant::Interval> finest;
  for (const auto& [id, source] : setup.data) {
    const sdk::quant::Interval interval = source.interval();
    if (!finest || interval.millis() < finest->millis()) finest = interval;
  }
  return finest;
}

// A window's `from` and `to` are the open times of its first and last candle, null without
// candles.
inline void bound_to_candles(core::runner::queries::RunDataWindow& window) {
  if (window.candles.empty()) {
    window.from_ms.reset();
    window.to_ms.reset();
    return;
  }
  window.from_ms = window.candles.front().open_ms;
  window.to_ms = window.candles.back().open_ms;
}

}  // namespace qv::engine::api::runners::detail
