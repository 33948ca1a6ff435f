// The simulated account's orders: the records of their changes, their status changes and the
// actions that submit, cancel and close them.
#include <algorithm>
#include <cmath>
#include <utility>

#include "log_text.h"
#include "simulator_common.h"

namespace qv::engine::core::broker {
namespace {

using sdk::quant::OrderSide;
using sdk::quant::OrderStatus;
using sdk::quant::OrderType;
using sdk::quant::TimeInForce;

// Both event lists reserve this many slots the first time they are found without storage.
constexpr std::size_t kRecordRoom = 8;

// Checks each price that the order's type carries. A type with none of these alternatives, such as
// a market order, passes because it has no price to check. The quantity is not looked at here;
// submit tests it separately.
bool all_finite_positive(const Order& order) {
  const OrderType& t = order.order_type;
  if (auto* l = t.get_if<OrderType::Limit>()) return usable_number(l->price);
  if (auto* s = t.get_if<OrderType::StopMarket>()) return usable_number(s->stop_price);
  if (auto* s = t.get_if<OrderType::StopLimit>()) return usable_number(s->stop_price) && usable_number(s->limit_price);
  if (auto* p = t.get_if<OrderType::TakeProfit>()) return usable_number(p->trigger_price);
  if (auto* s = t.get_if<OrderType::StopLoss>()) return usable_number(s->trigger_price);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records of changes.

OrderEvent& Simulator::push_order_event(const Order& order, Cause cause, std::optional<Delta> delta) {
  // The list leaves with each drain; room for a step's usual few records is made at once.
  if (order_events_.capacity() == 0) order_events_.reserve(kRecordRoom);
  // The caller gets a reference into order_events_, so it must be used before the next event is
  // added or the list is drained.
  OrderEvent& event = order_events_.emplace_back();
  event.take_order(state_.timestamp, instance_, order, cause);
  event.margin_level = state_.margin_level();
  if (delta) {
    event.collateral_asset = delta->asset;
    event.collateral_delta = delta->amount;
  }
  return event;
}

// Equity is worked out from the assets and the stored total_liabilities. Nothing here revalues the
// account, so the event shows the state as the caller left it.
void Simulator::push_account_event(AccountEventKind kind, std::optional<double> amount, std::optional<AssetId> asset,
                                   std::optional<OrderId> order) {
  AccountEvent e;
  e.timestamp = state_.timestamp;
  e.algorithm = instance_;
  e.kind = kind;
  e.asset = asset;
  e.amount = amount;
  e.order_id = order;
  e.assets = state_.assets();
  e.liabilities = state_.total_liabilities;
  e.equity = e.assets - e.liabilities;
  e.margin_level = state_.margin_level();
  if (account_events_.capacity() == 0) account_events_.reserve(kRecordRoom);
  account_events_.push_back(e);
}

Order& Simulator::insert_order(Order&& order) {
  // The id is copied first because the same call that uses it as the key also moves the order.
  const OrderId id = order.id;
  return index_order(orders_.insert_or_assign(id, std::move(order)));
}

// Enters a stored order in the group and parent indices. The order must already sit in orders_,
// with oco_group and parent_id set, since they are read only here.
Order& Simulator::index_order(Order& stored) {
  ++book_version_;
  const OrderId& id = stored.id;
  // The indices keep their members in id order, as a restore rebuilds them: never by the
  // machine's stamps, which differ from one run of the same seed to the next.
  const auto add = [&](std::vector<OrderId>& ids) { ids.insert(std::upper_bound(ids.begin(), ids.end(), id), id); };
  if (stored.oco_group) {
    std::vector<OrderId>& members = group_members_[*stored.oco_group];
    if (members.empty()) members.reserve(2);  // a group has two members as a rule
    add(members);
  }
  // close_order walks this index to find the unwinds it made earlier.
  if (stored.parent_id) add(children_[*stored.parent_id]);
  return stored;
}

// Moves an order to a new status: off the working lists, its reservation released if the order
// ends, then stamped, listed or retired, and finally recorded as an event. Fills are refused here.
void Simulator::set_status(Order& order, OrderStatus status, Cause cause, std::optional<Delta> delta) {
  ++book_version_;
  // The old status is not consulted, so both lists are cleared; the switch then puts the order
  // back on at most one of them.
  erase_order(pending_, &order);
  erase_order(open_, &order);
  const Instant now = order_time();
  std::optional<Delta> released;
  const auto release_step = [&](bool repay) {
    const ReservationKey key = key_of(order);
    // Members of a group share one reservation, which has to stay while another member can still
    // trade. If one of two members is canceled while the other is open, nothing is released.
    if (key.is_group() && group_has_live_member(key.id(), order.id)) return;
    auto reserved = reservations_.find(key);
    if (reserved == reservations_.end()) return;
    released = release_reservation(reserved);
    book_changed_ = true;
    // Collateral that comes free on a cancel, reject or expiry first pays down debt in the same
    // asset. A triggered order passes false and skips this.
    if (released && repay) {
      const double paid = state_.repay(released->asset);
      if (paid > 0.0) push_account_event(AccountEventKind::repaid, paid, released->asset, order.id);
    }
    // The event shows the release with its sign turned: a released amount of 50 is recorded as
    // -50. The repayment above needs only the asset, so it is unaffected.
    if (released) released->amount = -released->amount;
  };
  switch (status) {
    case OrderStatus::pending:
      order.mark_pending(now);
      pending_.push_back(&order);
      break;
    case OrderStatus::open:
      order.mark_open(now);
      open_.push_back(&order);
      break;
    case OrderStatus::triggered:
      release_step(false);
      order.mark_triggered(now);
      // The order is still read after this call, for its group and for the event, so retire must
      // leave the record in place.
      orders_.retire(order.id);
      if (order.oco_group) forget_group_if_ended(*order.oco_group);
      break;
    case OrderStatus::canceled:
    case OrderStatus::rejected:
    case OrderStatus::expired:
      release_step(true);
      if (status == OrderStatus::canceled) order.mark_canceled(now);
      if (status == OrderStatus::rejected) order.mark_rejected(now);
      if (status == OrderStatus::expired) order.mark_expired(now);
      orders_.retire(order.id);
      if (order.oco_group) forget_group_if_ended(*order.oco_group);
      break;
    case OrderStatus::partially_filled:
    case OrderStatus::filled:
      kSimLog.error("fills must go through record_fill (order {}).", Id{order.id});
      return;
  }
  // Pushed after the stamp, so the event is taken from the order in its new status. An amount
  // released here takes the place of the delta passed in.
  push_order_event(order, cause, released ? released : delta);
}

// ---------------------------------------------------------------------------------------------
// Actions.

void Simulator::submit(Order&& order) {
  // One look-up: the order goes in only when its id is new (and is not moved otherwise).
  const OrderId id = order.id;
  auto [stored_at, inserted] = orders_.try_emplace(id, std::move(order));
  if (!inserted) {
    // An id the account already holds never replaces its order: the new one is refused.
    kSimLog.error("order {} was submitted again; the account already holds an order with this id, so "
               "the new one is refused.",
               Id{order.id});
    // The refused order is stamped directly. set_status would retire by id, and that id belongs to
    // the order the account already holds.
    order.mark_rejected(order_time());
    push_order_event(order, Cause::internal_error, std::nullopt);
    return;
  }
  Order& stored = index_order(*stored_at);
  // The order becomes pending before its numbers are checked, so a refused order leaves two
  // events: submitted, then rejected with its cause.
  set_status(stored, OrderStatus::pending, Cause::submitted);
  // Numbers that can never trade are refused where they enter.
  if (!usable_number(stored.quantity) || !all_finite_positive(stored)) {
    kSimLog.error("order {} asks for {} units.", Id{stored.id}, Num{stored.quantity});
    set_status(stored, OrderStatus::rejected, Cause::invalid_quantity);
  } else if (!std::isfinite(stored.leverage)) {
    kSimLog.debug("order {} asks for {}x, which this account does not offer.", Id{stored.id},
               Num{stored.leverage});
    set_status(stored, OrderStatus::rejected, Cause::leverage_not_offered);
  }
}

void Simulator::cancel_order(const OrderId& id, Cause cause) {
  Order* found = orders_.find(id);
  if (found == nullptr) {
    kSimLog.warn("cannot cancel unknown order {}.", Id{id});
    return;
  }
  Order& order = *found;
  // Just these two statuses can be canceled. An order in another status is left as it is, with no
  // event.
  if (order.status != OrderStatus::pending && order.status != OrderStatus::open) {
    kSimLog.debug("order {} is already {}, nothing to cancel.", Id{id},
               status_variant_name(order.status));
    return;
  }
  set_status(order, OrderStatus::canceled, cause);
}

// Cancels an order that has traded nothing; otherwise sends a market order the other way for what
// is left. For a buy that filled 2, paid 0.002 in the base asset and already had 0.5 closed, the
// rest is 1.498.
void Simulator::close_order(const OrderId& id) {
  const Order* found = orders_.find(id);
  if (found == nullptr) {
    kSimLog.warn("cannot close unknown order {}.", Id{id});
    return;
  }
  const Order& target = *found;
  const double filled = target.filled_quantity();
  // Written as a negated comparison so that NaN also counts as nothing filled.
  if (!(filled > 0.0)) {
    cancel_order(id, Cause::close_requested);
    return;
  }
  double base_fees = 0.0;
  auto ticker = tickers_.find(target.ticker);
  if (ticker != tickers_.end()) {
    for (const sdk::quant::Fill& fill : target.fills) {
      // Commission taken in the base asset reduces the units there are to close; fees in other
      // assets do not matter here. With an unknown ticker the sum stays zero.
      if (fill.fee_asset == ticker->second.base) base_fees += fill.fee;
    }
  }
  // What earlier unwinds of this order closed (and are still closing) is not closed again.
  double unwound = 0.0;
  if (auto kids = children_.find(id); kids != children_.end()) {
    for (const OrderId& child_id : kids->second) {
      const Order* child = orders_.find(child_id);
      // A child on the same side does not unwind its parent, and the next check also passes over
      // children that are not market orders.
      if (child == nullptr || child->side == target.side) continue;
      if (!child->order_type.get_if<OrderType::Market>()) continue;
      // A live unwind counts in full because the remainder may still trade; an ended one counts
      // only what it traded. An unwind of 1 that filled 0.4 counts as 1 while live and as 0.4 once
      // canceled.
      if (live(*child)) {
        unwound += child->quantity;
      } else {
        unwound += child->filled_quantity();
      }
    }
  }
  const double rest = filled - base_fees - unwound;
  if (!(rest > 0.0)) {
    if (unwound > 0.0) {
      kSimLog.warn("order {} traded {} and earlier closes already unwind {} of it, leaving nothing to "
                "close.",
                Id{id}, Num{filled}, Num{unwound});
    } else {
      kSimLog.warn("order {} traded {} and paid {} of it in commission, leaving nothing to close.", Id{id},
                Num{filled}, Num{base_fees});
    }
    return;
  }
  const OrderSide side = target.side == OrderSide::buy ? OrderSide::sell : OrderSide::buy;
  Order unwind = Order::market(target.ticker, side, rest, TimeInForce::good_till_canceled(), order_time(),
                               derived_id("close", id));
  // This must be set before insert_order, which indexes the child under its parent. Without it the
  // next close would not see this unwind and would close the same units again.
  unwind.parent_id = id;
  kSimLog.debug("closing order {} with {} for {} units.", Id{id}, Id{unwind.id}, Num{rest});
  Order& stored = insert_order(std::move(unwind));
  // The unwind does not pass through submit, so its first event carries close_unwind as the cause
  // instead of submitted.
  set_status(stored, OrderStatus::pending, Cause::close_unwind);
}

}  // namespace qv::engine::core::broker
