// engine/core/runner/run/include/quarvelline/engine/core/runner/run/live_history.h
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/async/rw_lock.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/broker/events.h"
#include "quarvelline/quant/ohlc.h"

namespace qv::engine::run {

// How an instance's indicators were warmed before the first live step.
struct WarmUpStatus {
  std::uint64_t fed = 0;  // distinct candle open times fed in the last pass
  bool warm = true;       // every indicator output finite (true without indicators)
  std::optional<std::string> cold_reason;

  friend bool operator==(const WarmUpStatus&, const WarmUpStatus&) = default;
};

// One instance's account in a live step: its holdings' value (free, frozen), its liabilities,
// the total (free + frozen - liabilities), the percent against the run's first total or the
// saved baseline (none when that base is 0 or not finite) and the margin level (none without
// liabilities).
struct AccountPoint {
  double free = 0.0;
  double frozen = 0.0;
  double total = 0.0;
  std::optional<double> percent;
  double liabilities = 0.0;
  std::optional<double> margin_level;

  friend bool operator==(const AccountPoint&, const AccountPoint&) = default;
};

// What one instance did in a live step: its account after the broker update, its latest
// indicator values by series name, and its decisions, order events and account events as
// JSON objects (sequence 0: they are copied before the journals number them).
struct AlgorithmSnapshot {
  std::optional<AccountPoint> account;
  std::map<std::string, double> indicators;
  std::vector<json::Value> decisions;
  std::vector<json::Value> orders;
  std::vector<json::Value> account_events;

  friend bool operator==(const AlgorithmSnapshot&, const AlgorithmSnapshot&) = default;
};

// The record of one step of a live run: what the step event carries.
struct LiveStep {
  Uuid run_id;
  std::int64_t timestamp_ms = 0;  // the step time (a bucket start for a step without candles)
  std::map<quant::TickerId, quant::OHLC> candles;
  std::map<quant::AlgorithmInstanceId, AlgorithmSnapshot> algorithms;

  friend bool operator==(const LiveStep&, const LiveStep&) = default;
};

// The in-memory history of a live run, oldest first: its last steps, the order and account
// events since the oldest kept step, and the warm-up outcome of every instance.
struct LiveHistoryState {
  explicit LiveHistoryState(std::size_t capacity = 1000) : max_steps(capacity) {}

  std::size_t max_steps;
  Instant started_at{};             // when the controller made the history
  std::uint64_t steps_recorded = 0;  // every step pushed, those the ring dropped included
  // Set when recording a step failed half-way: the history no longer tells the run's truth,
  // and readers refuse it.
  bool poisoned = false;
  std::deque<LiveStep> steps;
  std::deque<broker::OrderEvent> order_events;
  std::deque<broker::AccountEvent> account_events;
  std::map<quant::AlgorithmInstanceId, WarmUpStatus> warm_up;

  // Appends a step, drops the oldest beyond `max_steps`, then every event before the oldest
  // kept step (compared in whole milliseconds).
  void push(LiveStep step);
};

// Shared between the run (writer, one append at a time) and the live views (readers). Copies
// share one history. Made by the controller with the ring's capacity.
using LiveHistory = async::RwLock<LiveHistoryState>;

}  // namespace qv::engine::run
