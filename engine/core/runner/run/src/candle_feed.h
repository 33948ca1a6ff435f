#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarvelline/engine/core/broker/simulator.h"
#include "quarvelline/engine/core/runner/run/execution_context.h"
#include "step_maps.h"

namespace qv::engine::core::runner::run {

// The candles a run steps on: per source of the run (in the run's order) the candle it has
// ready and the one it gave the current step, the run's distinct tickers (ascending) with the
// finest candle of the step for each, and the same as the broker's map of the step's candles.
class CandleFeed {
 public:
  struct Slot {
    Uuid id;
    RunDataSource* source = nullptr;  // in the context's sources, whose entries stay put during the run
    std::size_t ticker = 0;           // its ticker's place in tickers()
    // The candle it has ready, where its source keeps it (valid until the source's next()),
    // or in `held`.
    const sdk::quant::OHLC* pending = nullptr;
    sdk::quant::OHLC held;
    const sdk::quant::OHLC* taken = nullptr;  // *latest while the step that took it runs
    bool exhausted = false;
    // Its entry in the context's latest candles once it gave a candle (map nodes stay put).
    sdk::quant::OHLC* latest = nullptr;
  };

  // The sources' places, once every source of `source_ids` (sorted, distinct) is known to be
  // in `sources`.
  void place(const std::vector<Uuid>& source_ids, std::map<Uuid, RunDataSource>& sources);

  // Takes what the sources have ready without waiting: false when a source has to be refilled
  // first (collect). A live run (`live`) takes what has arrived and never waits for a source.
  [[gnu::always_inline]] inline bool collect_ready(bool live);
  // Refills every source that has no candle ready, waiting for a backtest's sources; a source
  // with no more data is exhausted. Fails when a source fails.
  boost::asio::awaitable<Status<records::RunnerError>> collect(bool live, const std::string& prefix);
  // The earliest open time of the candles ready; none when no source has one.
  [[gnu::always_inline]] inline std::optional<Instant> earliest_open() const;
  // Takes the step's candles: those open at `step_open` (a live step, `live`, takes every
  // candle ready) into `latest` and the step's map.
  [[gnu::always_inline]] inline void consume(std::optional<Instant> step_open, bool live,
                                             std::map<Uuid, sdk::quant::OHLC>& latest);

  std::size_t pending() const { return pending_count_; }
  const std::vector<Slot>& slots() const { return slots_; }
  const std::vector<sdk::market::TickerId>& tickers() const { return tickers_; }
  // The step's candle of each of tickers(), at its place (none when the step has none).
  std::span<const sdk::quant::OHLC* const> chosen() const { return chosen_; }
  // The step's map, refilled by every step while it is wanted (from the next step on, when
  // asked again).
  const broker::CandleMap& step_candles() const { return step_candles_.map; }
  void want_map(bool wanted) { map_wanted_ = wanted; }
  // The kept nodes of the step's map, which an instance's own map of the step shares.
  NodeReuse<broker::CandleMap>& nodes() { return nodes_; }

 private:
  std::vector<Slot> slots_;
  std::size_t pending_count_ = 0;
  // The distinct tickers of the sources, and the candle the current step takes for each.
  std::vector<sdk::market::TickerId> tickers_;
  std::vector<const sdk::quant::OHLC*> chosen_;
  // The step's map, refilled every step in place or from kept nodes while it is wanted.
  bool map_wanted_ = true;
  StepMap<broker::CandleMap> step_candles_;
  RefillPlaces<broker::CandleMap> step_places_;
  NodeReuse<broker::CandleMap> nodes_;
};

inline bool CandleFeed::collect_ready(bool live) {
  for (Slot& slot : slots_) {
    if (slot.pending != nullptr || slot.exhausted) continue;
    if (const sdk::quant::OHLC* candle = slot.source->source.take_candle(slot.held)) {
      slot.pending = candle;
      ++pending_count_;
      continue;
    }
    if (!live) return false;
  }
  return true;
}

inline void CandleFeed::consume(std::optional<Instant> step_open, bool live, std::map<Uuid, sdk::quant::OHLC>& latest) {
  // Every ticker is some slot's: emptied through the slots (one or two), not by a fill.
  for (const Slot& slot : slots_) chosen_[slot.ticker] = nullptr;
  for (Slot& slot : slots_) {
    slot.taken = nullptr;
    if (slot.pending == nullptr) continue;
    if (!live && slot.pending->open_time != step_open) continue;
    if (slot.latest != nullptr) {
      *slot.latest = *slot.pending;
    } else {
      slot.latest = &latest.insert_or_assign(slot.id, *slot.pending).first->second;
    }
    slot.pending = nullptr;
    --pending_count_;
    slot.taken = slot.latest;
    // Two sources of one ticker: the finer candle (it closes first) wins.
    choose(chosen_[slot.ticker], *slot.taken);
  }
  if (!map_wanted_) return;
  refill(step_candles_, nodes_, std::span<const sdk::market::TickerId>(tickers_),
         std::span<const sdk::quant::OHLC* const>(chosen_), step_places_);
}

inline std::optional<Instant> CandleFeed::earliest_open() const {
  std::optional<Instant> first;
  for (const Slot& slot : slots_) {
    if (slot.pending != nullptr && (!first || slot.pending->open_time < *first)) first = slot.pending->open_time;
  }
  return first;
}

}  // namespace qv::engine::core::runner::run
