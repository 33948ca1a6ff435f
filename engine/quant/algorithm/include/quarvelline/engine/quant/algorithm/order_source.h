#pragma once

#include <memory>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/random.h"
#include "quarvelline/sdk/quant/order.h"

namespace qv::engine::quant::algorithm {

// Where strategies take the ids and time stamps of the orders they build: the clock and the
// random source the engine hands in (tests hand a manual clock and a seeded source). Copies
// share both. Every order is good till canceled.
class OrderSource {
 public:
  // Both are required: there is no default clock or source of ids.
  OrderSource(std::shared_ptr<const Clock> clock, std::shared_ptr<RandomSource> random);

  // The same clock with ids from `random` (a run hands each instance a source of its own).
  OrderSource with_ids(std::shared_ptr<RandomSource> random) const { return OrderSource(clock_, std::move(random)); }

  sdk::quant::Order market(const sdk::quant::TickerId& ticker, sdk::quant::OrderSide side, double quantity) const;
  sdk::quant::Order take_profit(const sdk::quant::TickerId& ticker, sdk::quant::OrderSide side, double quantity, double trigger_price) const;
  sdk::quant::Order stop_loss(const sdk::quant::TickerId& ticker, sdk::quant::OrderSide side, double quantity, double trigger_price) const;
  sdk::quant::Order stop_market(const sdk::quant::TickerId& ticker, sdk::quant::OrderSide side, double quantity, double stop_price) const;
  // A fresh random (version 4) id, e.g. of a one-cancels-other group.
  Uuid new_id() const;
  // The order `request` asks for, made now with a fresh id (its own time in force kept).
  sdk::quant::Order from_request(const sdk::quant::NewOrder& request) const;
  // The time stamp of an order made now, and the source of the ids, for orders built elsewhere
  // (those a plug-in decides).
  qv::Instant now() const;
  RandomSource& ids() const { return *random_; }

 private:
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<RandomSource> random_;
};

}  // namespace qv::engine::quant::algorithm
