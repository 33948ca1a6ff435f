/*
 * Turns the step span of a live history into the optional bounds a reply carries, as milliseconds
 * or as instants. A history without a span gives two empty ends.
 */
#include "quarvelline/engine/api/runners/live_run_info.h"

#include <chrono>
#include <limits>

namespace qv::engine::api::runners {

namespace {

// An instant of a millisecond time, or none when nanoseconds cannot hold it.
std::optional<Instant> instant_of(std::int64_t ms) {
  // Keeps the later scaling to nanoseconds from overflowing: the largest time accepted is
  // 9223372036854 ms, and its negative the smallest.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > kLimit || ms < -kLimit) return std::nullopt;
  return Instant(std::chrono::milliseconds(ms));
}

}  // namespace

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> history_span_ms(
    const core::runner::run::LiveHistoryState& history) {
  const auto span = history.step_span();
  if (!span) return {};
  return {span->first, span->second};
}

std::pair<std::optional<Instant>, std::optional<Instant>> history_span(const core::runner::run::LiveHistoryState& history) {
  const auto [lo, hi] = history_span_ms(history);
  if (!lo || !hi) return {};
  // Each end is converted separately, so one may be empty while the other is set.
  return {instant_of(*lo), instant_of(*hi)};
}

}  // namespace qv::engine::api::runners
