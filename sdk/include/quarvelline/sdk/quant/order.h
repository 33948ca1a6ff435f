#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"

namespace qv::sdk::quant {

using OrderId = qv::Uuid;
using TickerId = qv::Uuid;
using AssetId = qv::Uuid;
using AlgorithmInstanceId = qv::Uuid;

enum class OrderSide : std::uint8_t { buy = 0, sell = 1 };
std::string_view as_str(OrderSide side);

// The kind of an order with the prices it carries.
struct OrderType {
  struct Market {
    friend bool operator==(const Market&, const Market&) = default;
  };
  struct Limit {
    double price;
    friend bool operator==(const Limit&, const Limit&) = default;
  };
  struct StopMarket {
    double stop_price;
    friend bool operator==(const StopMarket&, const StopMarket&) = default;
  };
  struct StopLimit {
    double stop_price;
    double limit_price;
    friend bool operator==(const StopLimit&, const StopLimit&) = default;
  };
  struct TakeProfit {
    double trigger_price;
    friend bool operator==(const TakeProfit&, const TakeProfit&) = default;
  };
  struct StopLoss {
    double trigger_price;
    friend bool operator==(const StopLoss&, const StopLoss&) = default;
  };
  // The alternatives in code order: market 0 to stop_loss 5.
  using Value = std::variant<Market, Limit, StopMarket, StopLimit, TakeProfit, StopLoss>;

  Value value;

  static OrderType market() { return {Market{}}; }
  static OrderType limit(double price) { return {Limit{price}}; }
  static OrderType stop_market(double stop_price) { return {StopMarket{stop_price}}; }
  static OrderType stop_limit(double stop_price, double limit_price) { return {StopLimit{stop_price, limit_price}}; }
  static OrderType take_profit(double trigger_price) { return {TakeProfit{trigger_price}}; }
  static OrderType stop_loss(double trigger_price) { return {StopLoss{trigger_price}}; }

  std::uint8_t code() const { return static_cast<std::uint8_t>(value.index()); }
  // "market", "limit", "stop_market", "stop_limit", "take_profit" or "stop_loss".
  std::string_view as_str() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const OrderType&, const OrderType&) = default;
};

enum class OrderStatus : std::uint8_t {
  pending = 0,
  open = 1,
  triggered = 2,
  partially_filled = 3,
  filled = 4,
  canceled = 5,
  rejected = 6,
  expired = 7,
};
std::string_view as_str(OrderStatus status);

// How long an order stands; good-till-date carries the UTC instant it stands until.
class TimeInForce {
 public:
  enum class Kind : std::uint8_t { GoodTillCanceled, ImmediateOrCancel, FillOrKill, GoodTillDate };

  // Good till canceled.
  TimeInForce() : TimeInForce(Kind::GoodTillCanceled, {}) {}

  static TimeInForce good_till_canceled() { return TimeInForce(Kind::GoodTillCanceled, {}); }
  static TimeInForce immediate_or_cancel() { return TimeInForce(Kind::ImmediateOrCancel, {}); }
  static TimeInForce fill_or_kill() { return TimeInForce(Kind::FillOrKill, {}); }
  static TimeInForce good_till_date(Instant until) { return TimeInForce(Kind::GoodTillDate, until); }

  Kind kind() const { return kind_; }
  // The instant of a good-till-date order; empty for the other kinds.
  std::optional<Instant> until() const {
    return kind_ == Kind::GoodTillDate ? std::optional<Instant>(until_) : std::nullopt;
  }

  friend bool operator==(const TimeInForce&, const TimeInForce&) = default;

 private:
  TimeInForce(Kind kind, Instant until) : kind_(kind), until_(until) {}

  Kind kind_;
  Instant until_;
};

// One execution of an order.
struct Fill {
  double price = 0.0;
  double quantity = 0.0;  // base asset
  double fee = 0.0;
  AssetId fee_asset;
  Instant timestamp{};

  friend bool operator==(const Fill&, const Fill&) = default;
};

// The fills of an order summed up.
struct FillTotals {
  double quantity = 0.0;
  double notional = 0.0;  // sum of price times quantity
  double fees = 0.0;

  friend bool operator==(const FillTotals&, const FillTotals&) = default;
};

// An order with its fills. A plain value: the caller says when things happen and hands in
// the id of a new order (the broker owns the clock and the id source). The constructors
// check nothing: the callers validate quantities and prices.
struct Order {
  OrderId id;
  std::optional<OrderId> parent_id;
  std::vector<OrderId> dependent_orders;
  std::optional<qv::Uuid> oco_group;
  TickerId ticker;
  OrderSide side = OrderSide::buy;
  OrderType order_type = OrderType::market();
  double quantity = 0.0;
  OrderStatus status = OrderStatus::pending;
  TimeInForce time_in_force = TimeInForce::good_till_canceled();
  Instant created_at{};
  Instant updated_at{};
  std::vector<Fill> fills;
  // When present, stands for the fills in every total.
  std::optional<FillTotals> totals;
  double leverage = 1.0;

  static Order market(TickerId ticker, OrderSide side, double quantity, TimeInForce time_in_force,
                      Instant now, OrderId id);
  static Order limit(TickerId ticker, OrderSide side, double quantity, double price, TimeInForce time_in_force,
                     Instant now, OrderId id);
  static Order stop_market(TickerId ticker, OrderSide side, double quantity, double stop_price,
                           TimeInForce time_in_force, Instant now, OrderId id);
  static Order stop_limit(TickerId ticker, OrderSide side, double quantity, double stop_price, double limit_price,
                          TimeInForce time_in_force, Instant now, OrderId id);
  static Order take_profit(TickerId ticker, OrderSide side, double quantity, double trigger_price,
                           TimeInForce time_in_force, Instant now, OrderId id);
  static Order stop_loss(TickerId ticker, OrderSide side, double quantity, double trigger_price,
                         TimeInForce time_in_force, Instant now, OrderId id);
  // The constructor of `order_type`'s kind with its prices.
  static Order with_type(TickerId ticker, OrderSide side, double quantity, OrderType order_type,
                         TimeInForce time_in_force, Instant now, OrderId id);

  // Sums over the fills, or the totals when present; 0 for an order without either.
  double filled_quantity() const;
  double notional() const;
  double total_fees() const;
  // Ordered minus filled quantity, never below 0.
  double remaining_quantity() const;

  // Records an execution: filled once the filled quantity reaches the ordered quantity
  // within the rounding of summing the fills, partially filled otherwise (NaN included).
  void add_fill(Fill fill, Instant now);

  // Set the status and stamp the change at `now`; none looks at the current status.
  void mark_pending(Instant now);
  void mark_open(Instant now);
  void mark_triggered(Instant now);
  void mark_canceled(Instant now);
  void mark_rejected(Instant now);
  void mark_expired(Instant now);

  // The child of a fired trigger, for the parent's full quantity, created at `now` with the id
  // `child_id` and registered in the parent's dependent orders. The parent's status is left to
  // the caller.
  Order spawn_market_child(Instant now, OrderId child_id);
  Order spawn_limit_child(double limit_price, Instant now, OrderId child_id);

  friend bool operator==(const Order&, const Order&) = default;
};

// The order request of the remote strategy protocol, turned into an `Order` by to_order.
struct NewOrder {
  OrderSide side = OrderSide::buy;
  TickerId ticker;
  OrderType order_type = OrderType::market();
  double quantity = 0.0;
  TimeInForce time_in_force = TimeInForce::good_till_canceled();
  std::optional<double> leverage;

  // The order its type's constructor builds, with the requested leverage when given.
  Order to_order(Instant now, OrderId id) const;

  friend bool operator==(const NewOrder&, const NewOrder&) = default;
};

// A strategy's decision, made by the algorithm instance `initiator`.
struct Action {
  struct SubmitOrder {
    AlgorithmInstanceId initiator;
    Order order;
    friend bool operator==(const SubmitOrder&, const SubmitOrder&) = default;
  };
  struct CancelOrder {
    AlgorithmInstanceId initiator;
    OrderId order_id;
    friend bool operator==(const CancelOrder&, const CancelOrder&) = default;
  };
  struct CloseOrder {
    AlgorithmInstanceId initiator;
    OrderId order_id;
    friend bool operator==(const CloseOrder&, const CloseOrder&) = default;
  };
  using Value = std::variant<SubmitOrder, CancelOrder, CloseOrder>;

  Value value;

  static Action submit_order(AlgorithmInstanceId initiator, Order order) {
    return {SubmitOrder{initiator, std::move(order)}};
  }
  static Action cancel_order(AlgorithmInstanceId initiator, OrderId order_id) {
    return {CancelOrder{initiator, order_id}};
  }
  static Action close_order(AlgorithmInstanceId initiator, OrderId order_id) {
    return {CloseOrder{initiator, order_id}};
  }

  const AlgorithmInstanceId& initiator() const;
  // "submit_order", "cancel_order" or "close_order".
  std::string_view type() const;

  friend bool operator==(const Action&, const Action&) = default;
};

}  // namespace qv::sdk::quant
