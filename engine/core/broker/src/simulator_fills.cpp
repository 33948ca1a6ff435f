// The simulated account's fills (fees, settlement, positions, the records of a trade) and its
// liquidation.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "log_text.h"
#include "simulator_common.h"

namespace qv::engine::core::broker {
namespace {

using sdk::quant::OrderSide;
using sdk::quant::OrderStatus;
using sdk::quant::TimeInForce;

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fills.

Simulator::Status Simulator::record_fill(Order& order, double price, bool taker) {
  // Trades the whole remaining quantity at one price. A refusal is told by the order's `rejected`
  // status and its cause, while the returned status stays successful, so one refused order does
  // not stop the pass in work_candle.
  auto ticker = tickers_.find(order.ticker);
  if (ticker == tickers_.end()) {
    kSimLog.error("unknown ticker {} for order {}.", Id{order.ticker}, Id{order.id});
    set_status(order, OrderStatus::rejected, Cause::unknown_ticker);
    return {};
  }
  const AssetId base = ticker->second.base;
  const AssetId quote = ticker->second.quote;
  const double q = order.remaining_quantity();
  if (!usable_number(price) || !usable_number(q)) {
    kSimLog.error("order {} cannot trade {} units at {}.", Id{order.id}, Num{q}, Num{price});
    set_status(order, OrderStatus::rejected, Cause::invalid_quantity);
    return {};
  }
  const bool forced = liquidating_.contains(order.id);
  // A forced order pays the liquidation fee on top of the normal one.
  double rate = taker ? config_.taker_fee : config_.maker_fee;
  if (forced && config_.margin) rate += config_.margin->liquidation_fee;
  const double notional = price * q;
  const bool buy = order.side == OrderSide::buy;
  // The fee is taken from the incoming asset. At a rate of 0.01, a buy of 2 at 100 pays 200 quote
  // and receives 1.98 base; a sell of 2 at 100 delivers 2 base and receives 198 quote. What is
  // delivered is thus free of fees, and the borrowing below is sized by it alone.
  const double fee = buy ? rate * q : rate * notional;
  const AssetId fee_asset = buy ? base : quote;
  const double base_change = buy ? q - fee : -q;
  const double quote_change = buy ? -notional : notional - fee;
  const AssetId deliver_asset = buy ? quote : base;
  const double deliver = buy ? notional : q;

  // The order's reservation is released so that the trade can use it. A group's reservation
  // still backs the group's other members until the fill has settled: a refused fill puts it
  // back for them.
  const ReservationKey key = key_of(order);
  std::optional<Reservation> group_reservation;
  std::optional<Delta> delta;
  if (auto r = reservations_.find(key); r != reservations_.end()) {
    // Copied before the release, which erases the entry that `r` points to.
    if (key.is_group()) group_reservation = r->second;
    if (auto released = release_reservation(r)) delta = Delta{released->asset, -released->amount};
  }
  // Restores a group's reservation only while another member is live and the free balance still
  // covers it. The delta is then dropped, as the release has been undone. Otherwise the release
  // stands and the rejection event carries it.
  const auto refused = [&](Cause cause) {
    if (group_reservation && delta && group_has_live_member(key.id(), order.id)) {
      auto holding = state_.balances.find(group_reservation->asset);
      if (holding != state_.balances.end() && holding->second.free_collateral >= group_reservation->amount) {
        holding->second.free_collateral -= group_reservation->amount;
        holding->second.frozen_collateral += group_reservation->amount;
        reservations_.insert_or_assign(key, *group_reservation);
        delta.reset();
      }
    }
    set_status(order, OrderStatus::rejected, cause, delta);
  };

  Cause refusal = Cause::insufficient_collateral;
  // Comes after the release, so that only what the order's own collateral does not cover is
  // borrowed.
  if (!borrow_for_order(order, deliver_asset, deliver, refusal)) {
    kSimLog.debug("order {} cannot deliver {} of {} to trade at {}: {}", Id{order.id}, Num{deliver},
               Id{deliver_asset}, Num{price}, as_str(refusal));
    refused(refusal);
    return {};
  }
  if (auto s = state_.settle(base, base_change, quote, quote_change); !s) {
    kSimLog.error("order {} cannot settle {} at {}: {}", Id{order.id}, Num{q}, Num{price},
               s.error().message());
    refused(Cause::settlement_failed);
    return {};
  }
  const sdk::quant::Fill fill{price, q, fee, fee_asset, state_.timestamp};

  const AssetId incoming_asset = buy ? base : quote;
  const double incoming_amount = buy ? q - fee : notional - fee;
  // Positions are updated only once the balances have settled, so a refused trade leaves no trace
  // in them.
  apply_to_positions(order.id, deliver_asset, deliver, incoming_asset, incoming_amount);

  order.add_fill(fill, order_time());
  // The version makes book_rests plan anew, and the flag makes work_candle run another pass.
  ++book_version_;
  book_changed_ = true;
  fill_reports_.push_back(
      FillReport{order.id, order.parent_id, order.ticker, order.side, price, q, fee, fee_asset, state_.timestamp});
  OrderEvent& event = push_order_event(order, Cause::traded, delta);
  event.fill_price = price;
  event.fill_quantity = q;
  event.fee = fee;
  event.fee_asset = fee_asset;
  event.liquidity = taker ? Liquidity::taker : Liquidity::maker;

  // Closing comes before repayment, so collateral released by the close is back in the free
  // balance when the debt is paid down.
  if (order.status == OrderStatus::filled) close_filled(order);
  // Both legs are tried, since the fill changed both balances. An account event is written only
  // where something was actually repaid.
  for (const AssetId& asset : {base, quote}) {
    const double paid = state_.repay(asset);
    if (paid > 0.0) push_account_event(AccountEventKind::repaid, paid, asset, order.id);
  }
  return {};
}

// A leg that cannot be converted to the reporting asset is passed on without a value rather than
// with zero, which would read as a worthless trade.
void Simulator::apply_to_positions(const OrderId& order, const AssetId& outgoing_asset, double outgoing_amount,
                                   const AssetId& incoming_asset, double incoming_amount) {
  // Both legs in the reporting asset, for the positions.
  const auto value_of = [&](const AssetId& asset, double amount) -> std::optional<double> {
    if (asset == state_.quote_asset) return amount;
    if (auto r = state_.convert(asset, state_.quote_asset, false, false)) return amount * *r;
    return std::nullopt;
  };
  const Leg outgoing{outgoing_asset, outgoing_amount, value_of(outgoing_asset, outgoing_amount)};
  const Leg incoming{incoming_asset, incoming_amount, value_of(incoming_asset, incoming_amount)};
  positions_.apply_fill(outgoing, incoming, state_.quote_asset, TripContext{instance_, order, steps_, state_.timestamp});
}

// Takes a filled order out of the work lists, then ends its OCO group. The alternatives are
// canceled before the shared reservation is looked at, since a live member would keep it in place.
void Simulator::close_filled(Order& order) {
  erase_order(pending_, &order);
  erase_order(open_, &order);
  orders_.retire(order.id);
  if (order.oco_group) {
    const Uuid group = *order.oco_group;
    std::vector<OrderId> others;
    // A copy, so the loop does not depend on the group's list staying unchanged while cancel_order
    // runs.
    if (auto members = group_members_.find(group); members != group_members_.end()) others = members->second;
    for (const OrderId& other : others) {
      if (other == order.id) continue;
      const Order* alternative = orders_.find(other);
      if (alternative == nullptr || !live(*alternative)) continue;
      kSimLog.debug("canceling {}, its OCO alternative {} traded.", Id{other}, Id{order.id});
      cancel_order(other, Cause::oco_alternative_traded);
    }
    // The group's reservation goes only once the fill has settled and no member is left.
    if (!group_has_live_member(group, order.id)) release_collateral(ReservationKey::group(group));
    // Last, because the group can be forgotten only when none of its members is live.
    forget_group_if_ended(group);
  } else {
    release_collateral(ReservationKey::order(order.id));
  }
}

// ---------------------------------------------------------------------------------------------
// Liquidation.

bool Simulator::liquidation_due(double level) const {
  // Without debt there is nothing to liquidate for, so the margin level is not even computed.
  if (state_.liabilities.empty()) return false;
  return level >= state_.adverse_margin_level(step_tickers_);
}

// liquidating_ may still hold ids of orders that have finished, so a filled set does not by itself
// mean that an unwind is under way.
bool Simulator::liquidation_live() const {
  for (const OrderId& id : liquidating_) {
    const Order* member = orders_.find(id);
    if (member != nullptr && live(*member)) return true;
  }
  return false;
}

// Needs config_.margin to be set, as it is dereferenced at once. It cancels the working orders,
// then queues market orders that sell free holdings and buy back debts through pairs quoted in the
// reporting asset. Nothing trades here; the orders fill when the book is next worked.
void Simulator::liquidate() {
  const MarginConfig& margin = *config_.margin;
  const double level = state_.adverse_margin_level(step_tickers_);
  kSimLog.warn("liquidating algorithm {} at an adverse margin level of {:.4f} (bar {}).", Id{instance_},
            level, Num{margin.liquidation_level});
  ++state_.liquidations;
  push_account_event(AccountEventKind::liquidation, level, std::nullopt, std::nullopt);
  // ids_of gives a separate list to walk, as canceling changes the work lists. The cancellations
  // come first because the sells below are sized from the free balance, which collateral held by
  // orders does not count towards.
  for (const OrderId& id : ids_of(pending_)) cancel_order(id, Cause::liquidated);
  for (const OrderId& id : ids_of(open_)) cancel_order(id, Cause::liquidated);

  const AssetId& reporting = config_.primary_quote_asset;
  std::vector<Order> sells;
  std::vector<Order> buys;
  // One counter runs through both kinds of order, so a sell and a buy-back in the same asset get
  // different derived ids.
  std::size_t k = 0;
  for (const auto& [asset, holding] : state_.balances) {  // ascending asset ids
    if (asset == reporting) continue;
    const sdk::market::Ticker* direct = nullptr;
    for (const auto& [id, ticker] : tickers_) {
      if (ticker.base == asset && ticker.quote == reporting) {
        direct = &ticker;
        break;
      }
    }
    double owed = 0.0;
    if (auto l = state_.liabilities.find(asset); l != state_.liabilities.end()) owed = l->second.borrowed + l->second.interest;
    if (!direct) {
      if (holding.free_collateral + owed > 0.0) {
        kSimLog.warn("{} is held or owed but no direct pair prices it in {}; it cannot be closed by this "
                  "liquidation.",
                  Id{asset}, Id{reporting});
      }
      continue;
    }
    auto bar = current_bar(direct->id);
    // Without a current bar the asset is left out of this unwind, since there is no high to size a
    // buy-back with.
    if (!bar) continue;
    if (holding.free_collateral > 0.0) {
      sells.push_back(Order::market(direct->id, OrderSide::sell, holding.free_collateral,
                                    TimeInForce::good_till_canceled(), order_time(),
                                    derived_id("liquidation", asset, k++)));
    }
    if (owed > 0.0) {
      const double r = config_.taker_fee + margin.liquidation_fee;
      // The fee comes out of the bought asset, so the purchase is enlarged to leave the debt after
      // it. Owing 99 at a combined rate of 0.01 means buying 100, of which 1 goes as the fee.
      if (r < 1.0) owed = owed / (1.0 - r);
      double cap = kInf;
      if (auto own = state_.balances.find(reporting); own != state_.balances.end()) {
        // A hair under what the balance buys at the high. The forced buy trades at the high and
        // pays its fee in the bought asset, so it takes quantity * high of this balance, and at
        // leverage 1 it may not borrow even the last bit: balance / high * high rounds twice and
        // can come out one ulp above the balance, and the buy would be refused for collateral.
        // Leaving a billionth of the balance unspent covers that rounding (near 1e-16 of it)
        // many times over and changes the buy-back by nothing that matters.
        cap = own->second.free_collateral / bar->high * 0.999999999;
      } else {
        cap = 0.0;
      }
      // std::min would not reliably sort out a NaN cap, so that case falls back to the amount
      // owed.
      const double quantity = std::isnan(cap) ? owed : std::min(owed, cap);
      if (quantity > 0.0) {
        buys.push_back(Order::market(direct->id, OrderSide::buy, quantity, TimeInForce::good_till_canceled(),
                                     order_time(), derived_id("liquidation", asset, k++)));
      }
    }
  }
  // Sells are inserted ahead of the buys, which need the reporting asset that sells bring in.
  for (std::vector<Order>* list : {&sells, &buys}) {
    for (Order& forced : *list) {
      kSimLog.debug("liquidation {} {} of {} with {}.", sdk::quant::as_str(forced.side), Num{forced.quantity},
                 Id{forced.ticker}, Id{forced.id});
      // Registered before the order is moved from, and before it can be worked: work_order and
      // record_fill look the id up here to apply the forced price and the extra fee.
      liquidating_.insert(forced.id);
      Order& stored = insert_order(std::move(forced));
      set_status(stored, OrderStatus::pending, Cause::liquidation_unwind);
    }
  }
}

}  // namespace qv::engine::core::broker
