// FIFO lots and round trips.
#include "quarvelline/engine/core/broker/positions.h"

#include <cmath>

namespace qv::engine::core::broker {
namespace {

// Two empty optionals match, and so do two NaN amounts, which plain == would call different;
// without that a lot holding NaN would not even equal its own copy.
bool same(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b || (std::isnan(*a) && std::isnan(*b));
}

// A lot whose remainder is at most this share of its opened quantity is closed.
constexpr double kResidue = 0x1p-52;

}  // namespace

bool operator==(const Lot& a, const Lot& b) {
  return (a.quantity == b.quantity || (std::isnan(a.quantity) && std::isnan(b.quantity))) && same(a.cost, b.cost) &&
         a.opened_quantity == b.opened_quantity && same(a.opened_cost, b.opened_cost) && same(a.proceeds, b.proceeds) &&
         a.opened_at == b.opened_at && a.opened_step == b.opened_step && a.order == b.order &&
         a.short_lot == b.short_lot;
}

// Closed trips still waiting in closed_ and the spare map node take no part, so two books can be
// equal while one has round trips left to hand out.
bool operator==(const Positions& a, const Positions& b) {
  return a.lots == b.lots && (a.realized == b.realized || (std::isnan(a.realized) && std::isnan(b.realized))) &&
         a.unpriced_reductions == b.unpriced_reductions && a.trips_closed == b.trips_closed;
}

// The lot gets neither cost nor order, and that pair is the mark by which price_seeded and
// has_unpriced_seeds know it. Zero, negative and non-finite quantities leave no lot.
void Positions::seed(const AssetId& asset, double quantity, Instant opened_at) {
  if (!std::isfinite(quantity) || !(quantity > 0.0)) return;
  Lot lot;
  lot.quantity = quantity;
  lot.opened_quantity = quantity;
  lot.proceeds = 0.0;
  lot.opened_at = opened_at;
  lots[asset].push_back(lot);
}

bool Positions::has_unpriced_seeds() const {
  for (const auto& [asset, queue] : lots) {
    for (const Lot& lot : queue) {
      if (!lot.cost && !lot.order) return true;
    }
  }
  return false;
}

bool Positions::price_seeded(const AssetId& asset, double rate) {
  auto queue = lots.find(asset);
  if (queue == lots.end()) return false;
  bool priced = false;
  for (Lot& lot : queue->second) {
    if (lot.cost || lot.order) continue;
    // The remaining quantity sets the running cost and the opened quantity the cost of the whole
    // trip. With 10 seeded, 4 already gone and a rate of 5, cost is 30 and opened_cost 50.
    lot.cost = lot.quantity * rate;
    lot.opened_cost = lot.opened_quantity * rate;
    priced = true;
  }
  return priced;
}

// Takes quantity from the oldest lots of one direction and returns what no lot covered, with its
// share of value. The quantity must be above zero, since it divides the value.
std::pair<double, std::optional<double>> Positions::reduce(const AssetId& asset, bool short_lots, double quantity,
                                                           std::optional<double> value, const TripContext& context) {
  auto entry = lots.find(asset);
  if (entry == lots.end()) return {quantity, value};
  auto& queue = entry->second;
  double left = quantity;
  while (!queue.empty() && left > 0.0) {
    Lot& front = queue.front();
    if (front.short_lot != short_lots) break;
    // A lot of NaN quantity absorbs all that is left and stays open, as NaN fails the closing test
    // below.
    const double take = std::isnan(front.quantity) ? left : std::min(left, front.quantity);
    std::optional<double> cost_share;
    if (front.cost) {
      // Cost and quantity shrink in proportion, so the unit cost holds. Taking 4 from a lot of 10
      // that cost 100 moves 40 out; if those 4 fetched 48, a long lot realizes 8 and a short one
      // loses 8.
      cost_share = take / front.quantity * *front.cost;
      if (value) {
        const double value_share = take / quantity * *value;
        realized += front.short_lot ? *cost_share - value_share : value_share - *cost_share;
        if (front.proceeds) *front.proceeds += value_share;
      } else {
        ++unpriced_reductions;
        // One reduction without a value empties the proceeds for good, so the trip will close
        // unscored instead of showing a partial sum.
        front.proceeds.reset();
      }
    } else {
      ++unpriced_reductions;
      front.proceeds.reset();
    }
    if (front.cost && cost_share) *front.cost -= *cost_share;
    front.quantity -= take;
    // Ten reductions of 0.1 from a lot of 1.0 leave about 1.39e-16, below the bound of 2.2e-16, so
    // the lot closes.
    if (front.quantity <= front.opened_quantity * kResidue) {
      RoundTrip trip;
      // A short lot sells first and buys back last, so the two sides swap: opened for 200 and
      // bought back for 180, it has cost 180, proceeds 200 and pnl 20.
      if (front.short_lot) {
        trip.cost = front.proceeds;
        trip.proceeds = front.opened_cost;
      } else {
        trip.cost = front.opened_cost;
        trip.proceeds = front.proceeds;
      }
      trip.scored = trip.cost.has_value() && trip.proceeds.has_value();
      trip.pnl = trip.scored ? *trip.proceeds - *trip.cost : 0.0;
      trip.algorithm = context.instance;
      trip.asset = asset;
      trip.quantity = front.opened_quantity;
      trip.holding_steps = context.step > front.opened_step ? context.step - front.opened_step : 0;
      trip.opened_at = front.opened_at;
      trip.closed_at = context.at;
      trip.opened_by = front.order;
      trip.short_lot = front.short_lot;
      closed_.push_back(trip);
      ++trips_closed;
      // This ends the life of front, so the trip must be filled in before it and only take is used
      // after it.
      queue.pop_front();
    }
    left -= take;
  }
  // No empty queue stays in the map; its node is kept so that open_lot can reuse the allocation
  // under another asset.
  if (queue.empty()) spare_.node = lots.extract(entry);
  // What a closed lot leaves over by rounding alone opens no lot of the other direction.
  if (left <= quantity * kResidue) left = 0.0;
  std::optional<double> rest_value;
  if (value) rest_value = *value * left / quantity;
  return {left, rest_value};
}

void Positions::open_lot(const AssetId& asset, double quantity, std::optional<double> value, bool short_lot,
                         const TripContext& context) {
  Lot lot;
  lot.quantity = quantity;
  lot.opened_quantity = quantity;
  lot.cost = value;
  lot.opened_cost = value;
  lot.proceeds = 0.0;
  lot.opened_at = context.at;
  lot.opened_step = context.step;
  lot.order = context.order;
  lot.short_lot = short_lot;
  auto entry = lots.find(asset);
  if (entry == lots.end()) {
    if (spare_.node) {
      spare_.node.key() = asset;
      entry = lots.insert(std::move(spare_.node)).position;
    } else {
      entry = lots.try_emplace(asset).first;
    }
  }
  entry->second.push_back(lot);
}

// Selling 5 with 3 held closes the 3 and opens a short lot of 2; buying works the other way round.
// Each leg is priced by the value of the opposite leg, and the reporting asset itself has no lots.
void Positions::apply_fill(const Leg& outgoing, const Leg& incoming, const AssetId& reporting,
                           const TripContext& context) {
  if (outgoing.asset != reporting && outgoing.amount > 0.0) {
    auto [left, rest] = reduce(outgoing.asset, false, outgoing.amount, incoming.value, context);
    if (left > 0.0) open_lot(outgoing.asset, left, rest, true, context);
  }
  if (incoming.asset != reporting && incoming.amount > 0.0) {
    auto [left, rest] = reduce(incoming.asset, true, incoming.amount, outgoing.value, context);
    if (left > 0.0) open_lot(incoming.asset, left, rest, false, context);
  }
}

}  // namespace qv::engine::core::broker
