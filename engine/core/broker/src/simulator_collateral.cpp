// The simulated account's collateral: reservations for resting orders, their release, and
// the borrowing an order at leverage may do.
#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "log_text.h"
#include "simulator_common.h"

namespace qv::engine::core::broker {

using sdk::quant::OrderSide;
using sdk::quant::OrderStatus;

// Members of an OCO group share one reservation under the group's key, so the same collateral
// backs all the alternatives. Reserving and releasing both have to go through this key.
ReservationKey Simulator::key_of(const Order& order) const {
  return order.oco_group ? ReservationKey::group(*order.oco_group) : ReservationKey::order(order.id);
}

// Member ids stay listed after their orders have closed, so liveness is read from the order
// itself. `except` leaves out the order being dealt with, whose own status may still look live.
bool Simulator::group_has_live_member(const Uuid& group, const OrderId& except) const {
  auto members = group_members_.find(group);
  if (members == group_members_.end()) return false;
  for (const OrderId& id : members->second) {
    if (id == except) continue;
    const Order* member = orders_.find(id);
    if (member != nullptr && live(*member)) return true;
  }
  return false;
}

// Has no exception for a current order, so call it only after that order's status has been
// changed; otherwise the group stays.
void Simulator::forget_group_if_ended(const Uuid& group) {
  auto members = group_members_.find(group);
  if (members == group_members_.end()) return;
  for (const OrderId& id : members->second) {
    const Order* member = orders_.find(id);
    if (member != nullptr && live(*member)) return;
  }
  group_members_.erase(members);
}

std::optional<Simulator::Delta> Simulator::release_collateral(const ReservationKey& key) {
  auto it = reservations_.find(key);
  if (it == reservations_.end()) return std::nullopt;
  return release_reservation(it);
}

// The entry leaves reservations_ before the balance is checked. An empty result therefore means
// that no collateral moved, not that the reservation is still there.
std::optional<Simulator::Delta> Simulator::release_reservation(Reservations::iterator it) {
  // Copied because the erase below invalidates the iterator, while the key and amount are still
  // needed.
  const ReservationKey key = it->first;
  const Reservation reservation = it->second;
  reservations_.erase(it);
  auto holding = state_.balances.find(reservation.asset);
  const auto key_text = [&] {
    return fmt::format("{}({})", key.is_group() ? "Group" : "Order", Id{key.id()});
  };
  if (holding == state_.balances.end()) {
    kSimLog.error("holding of {} disappeared while releasing {}.", Id{reservation.asset}, key_text());
    return std::nullopt;
  }
  double amount = reservation.amount;
  if (!std::isfinite(amount) || amount < 0.0) {
    kSimLog.error("cannot release {}: {}", key_text(), sdk::quant::BalanceError::invalid_amount(amount).message());
    return std::nullopt;
  }
  // The frozen balance is the sum of what is reserved only up to the rounding of its additions
  // and subtractions: a reservation that finds a hair less frozen than it holds (a billionth of
  // it at most) releases what is frozen.
  const double frozen = holding->second.frozen_collateral;
  // With 100 reserved, a frozen balance short by up to 0.0000001 is accepted and released as it
  // stands; a larger gap is an error.
  if (amount > frozen && amount - frozen <= amount * 1e-9) amount = frozen;
  if (amount > holding->second.frozen_collateral) {
    kSimLog.error("cannot release {}: {}", key_text(),
               sdk::quant::BalanceError::insufficient_frozen(amount, holding->second.frozen_collateral).message());
    return std::nullopt;
  }
  // Both sides move by the same amount, so free plus frozen stays the same apart from rounding.
  holding->second.frozen_collateral -= amount;
  holding->second.free_collateral += amount;
  return Delta{reservation.asset, amount};
}

// Returns 0.0 when the free balance covers the need, the borrowed amount when a loan was taken,
// and nothing when refused. `refusal` is written only in the last case, so callers give it a
// default and read it only on failure.
std::optional<double> Simulator::borrow_for_order(const Order& order, const AssetId& asset, double need,
                                                  Cause& refusal) {
  auto holding = state_.balances.find(asset);
  const double free = holding == state_.balances.end() ? 0.0 : holding->second.free_collateral;
  const double shortfall = holding == state_.balances.end() ? need : need - free;
  // Written as a negation so that a NaN shortfall also ends here and does not become a loan.
  if (!(shortfall > 0.0)) return 0.0;
  if (!config_.margin || !(order.leverage > 1.0)) {
    refusal = Cause::insufficient_collateral;
    return std::nullopt;
  }
  const auto& levels = config_.margin->leverage_levels;
  if (std::find(levels.begin(), levels.end(), order.leverage) == levels.end()) {
    refusal = Cause::leverage_not_offered;
    return std::nullopt;
  }
  auto rate = state_.rate_in_reporting(asset, Side::liability);
  if (!rate) {
    kSimLog.debug("order {} would borrow {} of {}, which no direct pair values in the reporting asset; "
               "refused.",
               Id{order.id}, Num{shortfall}, Id{asset});
    refusal = Cause::insufficient_margin;
    return std::nullopt;
  }
  const double equity = state_.equity();
  // Total debt after the loan may reach leverage minus one times equity. At 3x with equity 1000
  // the bound is 2000: 1500 already owed plus 600 more is refused, plus 500 passes. The factor
  // just above 1 keeps rounding from refusing a loan exactly at the bound.
  const double new_liabilities = *rate * shortfall + state_.total_liabilities;
  if (!(equity > 0.0) || !std::isfinite(equity) ||
      new_liabilities > (order.leverage - 1.0) * equity * 1.000000001) {
    kSimLog.debug("order {} at {}x would take liabilities to {} against equity {}; refused for margin.",
               Id{order.id}, Num{order.leverage}, Num{new_liabilities}, Num{equity});
    refusal = Cause::insufficient_margin;
    return std::nullopt;
  }
  if (auto s = state_.borrow(asset, shortfall); !s) {
    kSimLog.error("order {} cannot borrow {} of {}: {}", Id{order.id}, Num{shortfall}, Id{asset},
               s.error().message());
    refusal = Cause::internal_error;
    return std::nullopt;
  }
  push_account_event(AccountEventKind::borrowed, shortfall, asset, order.id);
  return shortfall;
}

// Takes an order from waiting to resting. The outcome is told through the order's status alone,
// open or rejected, so callers have nothing else to check.
void Simulator::reserve_collateral(Order& order, double level) {
  auto ticker = tickers_.find(order.ticker);
  if (ticker == tickers_.end()) {
    set_status(order, OrderStatus::rejected, Cause::unknown_ticker);
    return;
  }
  const bool buy = order.side == OrderSide::buy;
  const double q = order.remaining_quantity();
  // A buy of 2 at 100 needs 200 of the quote asset, a sell of 2 needs 2 of the base asset. The fee
  // is not included; record_fill takes it from what comes in.
  const double need = buy ? q * level : q;
  const AssetId asset = buy ? ticker->second.quote : ticker->second.base;
  const ReservationKey key = key_of(order);
  double top_up = need;
  Cause cause = Cause::insufficient_collateral;
  const auto refuse = [&](Cause c) {
    kSimLog.debug("order {} cannot be placed, it needs {} of {} as collateral: {}.", Id{order.id},
               Num{top_up}, Id{asset}, as_str(c));
    set_status(order, OrderStatus::rejected, c);
  };
  if (auto existing = reservations_.find(key); existing != reservations_.end()) {
    // A shared reservation is a single amount of a single asset, so it cannot back members that
    // deliver different assets.
    if (existing->second.asset != asset) {
      kSimLog.error("order {} needs {} as collateral but its group already reserved {}.", Id{order.id},
                 Num{need}, Num{existing->second.amount});
      refuse(Cause::internal_error);
      return;
    }
    // The group's reservation covers its largest need, not the sum. With 200 reserved, a member
    // needing 150 rests without moving collateral, and one needing 260 adds only 60.
    if (need <= existing->second.amount) {
      set_status(order, OrderStatus::open, Cause::rested);
      return;
    }
    top_up = need - existing->second.amount;
  }
  if (!borrow_for_order(order, asset, top_up, cause)) {
    refuse(cause);
    return;
  }
  // Looked up after the borrowing, so that a holding or a balance changed by the loan is seen as
  // it is now.
  auto holding = state_.balances.find(asset);
  if (holding == state_.balances.end()) {
    kSimLog.error("no holding of {} to reserve for order {}.", Id{asset}, Id{order.id});
    refuse(Cause::internal_error);
    return;
  }
  std::optional<sdk::quant::BalanceError> problem;
  if (!std::isfinite(top_up) || top_up < 0.0) {
    problem = sdk::quant::BalanceError::invalid_amount(top_up);
  } else if (top_up > holding->second.free_collateral) {
    problem = sdk::quant::BalanceError::insufficient_free(top_up, holding->second.free_collateral);
  }
  if (problem) {
    kSimLog.error("cannot reserve {} of {} for order {}: {}", Num{top_up}, Id{asset}, Id{order.id},
               problem->message());
    refuse(Cause::insufficient_collateral);
    return;
  }
  holding->second.free_collateral -= top_up;
  holding->second.frozen_collateral += top_up;
  // Stores the full need, not the top-up, because release_reservation later gives back this whole
  // amount. The status event reports only what moved now.
  reservations_.insert_or_assign(key, Reservation{asset, need});
  set_status(order, OrderStatus::open, Cause::rested, Delta{asset, top_up});
}

}  // namespace qv::engine::core::broker
