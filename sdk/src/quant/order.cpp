// Order constructors, fills, status changes and child orders.
#include "quarvelline/sdk/quant/order.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qv::sdk::quant {
namespace {

// The common start of every order built here: pending, without fills, created and updated at the
// same instant. A default that should hold for all kinds of order belongs here.
Order fresh(TickerId ticker, OrderSide side, double quantity, OrderType order_type, TimeInForce time_in_force,
            Instant now, OrderId id) {
  Order order;
  order.id = id;
  order.ticker = ticker;
  order.side = side;
  order.order_type = order_type;
  order.quantity = quantity;
  order.status = OrderStatus::pending;
  order.time_in_force = time_in_force;
  order.created_at = now;
  order.updated_at = order.created_at;
  // Stands unless the caller overwrites it, as spawn_child and NewOrder::to_order do.
  order.leverage = 1.0;
  return order;
}

// The relative rounding of one double addition.
constexpr double kEpsilon = 0x1p-52;

}  // namespace

std::string_view as_str(OrderSide side) { return side == OrderSide::buy ? "buy" : "sell"; }

// The texts follow the order of the variant's alternatives, since index() picks them; reordering
// one without the other would mislabel orders.
std::string_view OrderType::as_str() const {
  static constexpr std::string_view kTexts[] = {"market", "limit", "stop_market", "stop_limit", "take_profit",
                                                "stop_loss"};
  return kTexts[value.index()];
}

// Without a default case the compiler can warn about a status that has no text. The return after
// the switch serves values outside the enumeration.
std::string_view as_str(OrderStatus status) {
  switch (status) {
    case OrderStatus::pending: return "pending";
    case OrderStatus::open: return "open";
    case OrderStatus::triggered: return "triggered";
    case OrderStatus::partially_filled: return "partially_filled";
    case OrderStatus::filled: return "filled";
    case OrderStatus::canceled: return "canceled";
    case OrderStatus::rejected: return "rejected";
    case OrderStatus::expired: return "expired";
  }
  return "pending";
}

Order Order::market(TickerId ticker, OrderSide side, double quantity, TimeInForce time_in_force, Instant now,
                    OrderId id) {
  return fresh(ticker, side, quantity, OrderType::market(), time_in_force, now, id);
}

Order Order::limit(TickerId ticker, OrderSide side, double quantity, double price, TimeInForce time_in_force,
                   Instant now, OrderId id) {
  return fresh(ticker, side, quantity, OrderType::limit(price), time_in_force, now, id);
}

Order Order::stop_market(TickerId ticker, OrderSide side, double quantity, double stop_price,
                         TimeInForce time_in_force, Instant now, OrderId id) {
  return fresh(ticker, side, quantity, OrderType::stop_market(stop_price), time_in_force, now, id);
}

// Two prices of the same type stand side by side: the stop price comes first, then the limit
// price, here and in OrderType::stop_limit.
Order Order::stop_limit(TickerId ticker, OrderSide side, double quantity, double stop_price, double limit_price,
                        TimeInForce time_in_force, Instant now, OrderId id) {
  return fresh(ticker, side, quantity, OrderType::stop_limit(stop_price, limit_price), time_in_force, now, id);
}

Order Order::take_profit(TickerId ticker, OrderSide side, double quantity, double trigger_price,
                         TimeInForce time_in_force, Instant now, OrderId id) {
  return fresh(ticker, side, quantity, OrderType::take_profit(trigger_price), time_in_force, now, id);
}

Order Order::stop_loss(TickerId ticker, OrderSide side, double quantity, double trigger_price,
                       TimeInForce time_in_force, Instant now, OrderId id) {
  return fresh(ticker, side, quantity, OrderType::stop_loss(trigger_price), time_in_force, now, id);
}

Order Order::with_type(TickerId ticker, OrderSide side, double quantity, OrderType order_type,
                       TimeInForce time_in_force, Instant now, OrderId id) {
  return fresh(ticker, side, quantity, order_type, time_in_force, now, id);
}

// Totals, when present, are taken as they are and the fills are not summed; notional() and
// total_fees() follow the same rule.
double Order::filled_quantity() const {
  if (totals) return totals->quantity;
  double sum = 0.0;
  for (const Fill& fill : fills) sum += fill.quantity;
  return sum;
}

// Sums price times quantity per fill: 2 at 100 and 1 at 103 make 303.
double Order::notional() const {
  if (totals) return totals->notional;
  double sum = 0.0;
  for (const Fill& fill : fills) sum += fill.price * fill.quantity;
  return sum;
}

double Order::total_fees() const {
  if (totals) return totals->fees;
  double sum = 0.0;
  for (const Fill& fill : fills) sum += fill.fee;
  return sum;
}

// Never negative: an order of 1 filled with 1.2 has 0 remaining. A NaN difference fails the
// comparison and gives 0 as well.
double Order::remaining_quantity() const {
  const double remaining = quantity - filled_quantity();
  return remaining > 0.0 ? remaining : 0.0;
}

void Order::add_fill(Fill fill, Instant now) {
  // Added before the sum below, which would otherwise miss this fill when it is taken from the
  // fills.
  fills.push_back(std::move(fill));
  const double filled = filled_quantity();
  // Summing n fills may round each addition by up to one part in 2^52 of the running sum,
  // so the tolerance grows with the quantity and the number of fills: ten fills of 0.1
  // fill an order of 1 and a hundred fills of 0.1 fill an order of 10. NaN stays short, and
  // so does an infinite quantity (its tolerance would be infinite too, and inf - inf is NaN).
  const double additions = static_cast<double>(std::max<std::size_t>(fills.size(), 1));
  // For an order of 1 with ten fills this is about 2.2e-15. Ten additions of 0.1 give
  // 0.9999999999999999, about 1.1e-16 short, so the order still counts as filled.
  const double tolerance = std::fabs(quantity) * kEpsilon * additions;
  // More than the ordered quantity also counts as filled. A NaN on either side makes the
  // comparison false and leaves the order partially filled.
  status = (filled >= quantity - tolerance) ? OrderStatus::filled : OrderStatus::partially_filled;
  updated_at = now;
}

// Like the other mark methods, sets the status whatever it was before and stamps the time; the
// order of the states is left to the caller.
void Order::mark_pending(Instant now) {
  status = OrderStatus::pending;
  updated_at = now;
}
void Order::mark_open(Instant now) {
  status = OrderStatus::open;
  updated_at = now;
}
void Order::mark_triggered(Instant now) {
  status = OrderStatus::triggered;
  updated_at = now;
}
void Order::mark_canceled(Instant now) {
  status = OrderStatus::canceled;
  updated_at = now;
}
void Order::mark_rejected(Instant now) {
  status = OrderStatus::rejected;
  updated_at = now;
}
void Order::mark_expired(Instant now) {
  status = OrderStatus::expired;
  updated_at = now;
}

namespace {

// Makes an order that follows from the parent and links the two both ways: the child holds the
// parent's id, and the parent lists the child's. The parent keeps only that id, so the caller must
// hold on to the returned order. The child takes the parent's side and full quantity, not what
// remains of it, and starts with no fills.
Order spawn_child(Order& parent, OrderType order_type, Instant now, OrderId id) {
  Order child = fresh(parent.ticker, parent.side, parent.quantity, order_type, parent.time_in_force, now, id);
  // fresh() knows nothing of a parent and has set 1.0, so the leverage is carried over here,
  // together with the group.
  child.leverage = parent.leverage;
  child.oco_group = parent.oco_group;
  child.parent_id = parent.id;
  parent.dependent_orders.push_back(child.id);
  // Gaining a child counts as a change of the parent, stamped with the instant the child was
  // created.
  parent.updated_at = child.created_at;
  return child;
}

}  // namespace

Order Order::spawn_market_child(Instant now, OrderId child_id) {
  return spawn_child(*this, OrderType::market(), now, child_id);
}

Order Order::spawn_limit_child(double limit_price, Instant now, OrderId child_id) {
  return spawn_child(*this, OrderType::limit(limit_price), now, child_id);
}

// A request without a leverage keeps the 1.0 from fresh(). The request itself is not changed, so
// the caller supplies the time and identifier for each order made from it.
Order NewOrder::to_order(Instant now, OrderId id) const {
  Order order = Order::with_type(ticker, side, quantity, order_type, time_in_force, now, id);
  if (leverage) order.leverage = *leverage;
  return order;
}

const AlgorithmInstanceId& Action::initiator() const {
  // The lambda spells out a reference as its return type; with a deduced one it would return a
  // copy, and the method a reference to a temporary. The result points into this action and lasts
  // no longer than the alternative it holds.
  return std::visit([](const auto& action) -> const AlgorithmInstanceId& { return action.initiator; }, value);
}

// Picked by the variant's index, so the texts must stay in the order of its alternatives.
std::string_view Action::type() const {
  static constexpr std::string_view kTypes[] = {"submit_order", "cancel_order", "close_order"};
  return kTypes[value.index()];
}

}  // namespace qv::sdk::quant
