#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "quarvelline/base/time_text.h"
#include "quarvelline/engine/core/broker/drain.h"
#include "quarvelline/engine/core/broker/events.h"

namespace qv::engine::core::broker {

// One FIFO lot of a position in an asset: what is still open of it and its value in the
// reporting asset (long: what it cost; short: what selling it brought).
struct Lot {
  double quantity = 0.0;
  std::optional<double> cost;  // of the open quantity; none while unknown
  double opened_quantity = 0.0;
  std::optional<double> opened_cost;
  std::optional<double> proceeds;  // of the closed part; none once a reduction was unpriced
  Instant opened_at{};
  std::uint64_t opened_step = 0;
  std::optional<OrderId> order;  // none for a lot made from an initial holding
  bool short_lot = false;

  friend bool operator==(const Lot& a, const Lot& b);
};

// One side of a fill: an asset, an amount (counted only above 0) and its value in the
// reporting asset when a rate prices it.
struct Leg {
  AssetId asset;
  double amount = 0.0;
  std::optional<double> value;
};

// Where a fill happened, for the lots it opens and the round trips it closes.
struct TripContext {
  AlgorithmInstanceId instance;
  std::optional<OrderId> order;
  std::uint64_t step = 0;
  Instant at{};
};

// The lots of every asset of an account but its reporting asset, first in first out, long
// and short, with the profit and loss realised by closing them.
class Positions {
 public:
  std::map<AssetId, std::deque<Lot>> lots;
  double realized = 0.0;
  std::uint64_t unpriced_reductions = 0;
  std::uint64_t trips_closed = 0;

  // A long lot without a cost for an initial holding (a finite amount above 0).
  void seed(const AssetId& asset, double quantity, Instant opened_at);
  // Closes lots of the opposite direction with each leg and opens a lot with what is left:
  // the outgoing leg closes long lots (the rest goes short), the incoming closes short lots
  // (the rest goes long). Legs in the reporting asset are not tracked.
  void apply_fill(const Leg& outgoing, const Leg& incoming, const AssetId& reporting, const TripContext& context);
  // Gives every unpriced seeded lot of `asset` its cost at `rate`; false when none waits.
  bool price_seeded(const AssetId& asset, double rate);
  // Whether some lot made from an initial holding still lacks a cost.
  bool has_unpriced_seeds() const;

  // The round trips closed since the last call.
  std::vector<RoundTrip> take_round_trips() { return std::exchange(closed_, {}); }
  // The same, appended to `out` (see drain_into).
  void drain_round_trips(std::vector<RoundTrip>& out) { drain_into(closed_, out); }
  const std::vector<RoundTrip>& waiting_round_trips() const { return closed_; }

  // Equal lots and counters; waiting round trips are not compared.
  friend bool operator==(const Positions& a, const Positions& b);

 private:
  // Closes lots of `asset` whose direction is `short_lots` with `quantity`, valued `value`;
  // returns the quantity left over and its share of the value.
  std::pair<double, std::optional<double>> reduce(const AssetId& asset, bool short_lots, double quantity,
                                                  std::optional<double> value, const TripContext& context);
  void open_lot(const AssetId& asset, double quantity, std::optional<double> value, bool short_lot,
                const TripContext& context);

  std::vector<RoundTrip> closed_;

  // The entry of `lots` whose lots last ran out, kept with its storage for the next asset that
  // opens a lot, so that a position closed and opened again does not give back and take anew
  // the memory of its queue. Not part of the positions: a copy starts without one.
  struct SpareEntry {
    std::map<AssetId, std::deque<Lot>>::node_type node;
    SpareEntry() = default;
    SpareEntry(const SpareEntry&) {}
    SpareEntry(SpareEntry&&) noexcept = default;
    SpareEntry& operator=(const SpareEntry&) { return *this; }
    SpareEntry& operator=(SpareEntry&&) noexcept = default;
    ~SpareEntry() = default;
  };
  SpareEntry spare_;
};

}  // namespace qv::engine::core::broker
