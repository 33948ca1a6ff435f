#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/broker/events.h"
#include "quarvelline/engine/core/runner/run/shared_ring.h"
#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::engine::core::runner::run {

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
  std::map<sdk::quant::TickerId, sdk::quant::OHLC> candles;
  std::map<sdk::quant::AlgorithmInstanceId, AlgorithmSnapshot> algorithms;

  friend bool operator==(const LiveStep&, const LiveStep&) = default;
};

// The in-memory history of a live run, oldest first: its last steps, the order and account
// events since the oldest kept step, and the warm-up outcome of every instance. A copy costs
// a few pointers however many steps it holds (the steps and events are shared, see
// SharedRing), so readers copy it and work on the copy.
struct LiveHistoryState {
  explicit LiveHistoryState(std::size_t capacity = 1000) : max_steps(capacity) {}

  std::size_t max_steps;
  Instant started_at{};             // when the controller made the history
  std::uint64_t steps_recorded = 0;  // every step pushed, those the ring dropped included
  // Set when recording a step failed half-way: the history no longer tells the run's truth,
  // and readers refuse it.
  bool poisoned = false;
  SharedRing<LiveStep> steps;
  SharedRing<broker::OrderEvent> order_events;
  SharedRing<broker::AccountEvent> account_events;
  std::map<sdk::quant::AlgorithmInstanceId, WarmUpStatus> warm_up;

  // Appends a step, drops the oldest beyond `max_steps`, then every event before the oldest
  // kept step (compared in whole milliseconds). Constant time per step, amortised, while the
  // step and event times do not go back; exact (a walk over all) when they do.
  void push(LiveStep step);

  // The earliest and latest time of the held steps; none when there are none.
  std::optional<std::pair<std::int64_t, std::int64_t>> step_span() const;

  // Whether a ring's keys never go down from its front to its back, learnt from each element
  // once as it arrives. Public for the tests; the history keeps one per ring.
  struct OrderWatch {
    std::uint64_t generation = 0;
    std::uint64_t checked = 0;              // positions before this one were seen
    std::int64_t last_key = 0;              // the key at position checked - 1
    std::optional<std::uint64_t> descent;   // the latest position whose key is below its predecessor's

    // Learns the elements appended since the last call; then tells whether the ring is in order.
    template <class T, class Key>
    bool learn(const SharedRing<T>& ring, Key key);
    // Whether the ring is known to be in order without learning anything new.
    template <class T>
    bool knows_in_order(const SharedRing<T>& ring) const;
  };

 private:
  OrderWatch steps_order_;
  OrderWatch orders_order_;
  OrderWatch accounts_order_;
};

template <class T, class Key>
bool LiveHistoryState::OrderWatch::learn(const SharedRing<T>& ring, Key key) {
  if (generation != ring.generation()) {
    *this = OrderWatch{};
    generation = ring.generation();
  }
  const std::uint64_t front = ring.front_position();
  // The key before `checked` is last_key; one before the front is not held and not compared.
  for (std::uint64_t p = std::max(checked, front); p < ring.end_position(); ++p) {
    const std::int64_t k = key(ring[static_cast<std::size_t>(p - front)]);
    if (p > front && k < last_key) descent = p;
    last_key = k;
  }
  checked = std::max(checked, ring.end_position());
  return knows_in_order(ring);
}

template <class T>
bool LiveHistoryState::OrderWatch::knows_in_order(const SharedRing<T>& ring) const {
  if (generation != ring.generation() || checked != ring.end_position()) return false;
  return !descent || ring.front_position() >= *descent;
}

// Shared between the run (the writer) and the live views (readers) behind a blocking
// read/write lock that nobody holds for longer than a copy of the state's pointers: readers
// take a snapshot and let go, the writer appends. Copies of the handle share one history.
// Made by the controller with the ring's capacity.
class LiveHistory {
  struct Shared;

 public:
  explicit LiveHistory(LiveHistoryState initial = LiveHistoryState{})
      : shared_(std::make_shared<Shared>(std::move(initial))) {}

  // Shared read access until destroyed.
  class ReadGuard {
   public:
    const LiveHistoryState& operator*() const { return shared_->state; }
    const LiveHistoryState* operator->() const { return &shared_->state; }

   private:
    friend class LiveHistory;
    ReadGuard(std::shared_ptr<const void> keep, const Shared* shared, std::shared_lock<std::shared_mutex> lock)
        : keep_(std::move(keep)), shared_(shared), lock_(std::move(lock)) {}
    std::shared_ptr<const void> keep_;
    const Shared* shared_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  // Exclusive access until destroyed.
  class WriteGuard {
   public:
    LiveHistoryState& operator*() const { return shared_->state; }
    LiveHistoryState* operator->() const { return &shared_->state; }

   private:
    friend class LiveHistory;
    WriteGuard(std::shared_ptr<const void> keep, Shared* shared, std::unique_lock<std::shared_mutex> lock)
        : keep_(std::move(keep)), shared_(shared), lock_(std::move(lock)) {}
    std::shared_ptr<const void> keep_;
    Shared* shared_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  // Blocking: never hold a guard across a suspension point.
  ReadGuard read() const { return ReadGuard(shared_, shared_.get(), std::shared_lock(shared_->lock)); }
  WriteGuard write() const { return WriteGuard(shared_, shared_.get(), std::unique_lock(shared_->lock)); }
  std::optional<ReadGuard> try_read() const {
    std::shared_lock lock(shared_->lock, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return ReadGuard(shared_, shared_.get(), std::move(lock));
  }
  std::optional<WriteGuard> try_write() const {
    std::unique_lock lock(shared_->lock, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return WriteGuard(shared_, shared_.get(), std::move(lock));
  }

  // A copy of the state taken under the read lock, which is held for the copy of a few
  // pointers and of the warm-up map only.
  LiveHistoryState snapshot() const {
    std::shared_lock lock(shared_->lock);
    return shared_->state;
  }

 private:
  struct Shared {
    explicit Shared(LiveHistoryState initial) : state(std::move(initial)) {}
    mutable std::shared_mutex lock;
    LiveHistoryState state;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv::engine::core::runner::run
