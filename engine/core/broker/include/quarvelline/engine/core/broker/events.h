#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/sdk/quant/order.h"

namespace qv::engine::core::broker {

using sdk::quant::AlgorithmInstanceId;
using sdk::quant::AssetId;
using sdk::quant::OrderId;
using sdk::quant::TickerId;

// Why an order event was recorded; the texts are the names.
enum class Cause : std::uint8_t {
  submitted, trigger_child, close_unwind, rested, traded, trigger_fired, insufficient_collateral,
  unknown_ticker, invalid_quantity, settlement_failed, time_in_force_expired, unfilled_on_arrival,
  parent_died, oco_alternative_traded, cancel_requested, close_requested, internal_error,
  insufficient_margin, leverage_not_offered, liquidated, liquidation_unwind,
};
inline constexpr std::size_t kCauseCount = 21;
std::string_view as_str(Cause cause);
std::optional<Cause> parse_cause(std::string_view text);

enum class Liquidity : std::uint8_t { maker, taker };
std::string_view as_str(Liquidity liquidity);

// The flat texts of an order's attributes, as order events and decision rows carry them.
// "gtc", "ioc", "fok" or "gtd".
std::string_view time_in_force_text(sdk::quant::TimeInForce::Kind kind);
// The limit price an order type carries (limit, stop_limit) and its trigger price
// (stop_market, stop_limit, take_profit, stop_loss).
std::optional<double> limit_price_of(const sdk::quant::OrderType& type);
std::optional<double> trigger_price_of(const sdk::quant::OrderType& type);

// The names log lines give: a status by its variant name ("PartiallyFilled"), a time in force
// by its variant name ("ImmediateOrCancel").
std::string_view status_variant_name(sdk::quant::OrderStatus status);
std::string_view time_in_force_variant_name(sdk::quant::TimeInForce::Kind kind);

// One change of one of an account's orders: a status change, or a fill (cause `traded`, the
// five fill fields present). A row of the orders journal, whose writer stamps `seq`.
struct OrderEvent {
  std::uint64_t seq = 0;
  Instant timestamp{};
  std::optional<Instant> deadline;
  AlgorithmInstanceId algorithm;
  OrderId order_id;
  std::optional<OrderId> parent_id;
  std::optional<Uuid> oco_group;
  sdk::quant::OrderStatus status = sdk::quant::OrderStatus::pending;
  Cause cause = Cause::submitted;
  TickerId ticker;
  sdk::quant::OrderSide side = sdk::quant::OrderSide::buy;
  sdk::quant::OrderType order_type = sdk::quant::OrderType::market();
  double quantity = 0.0;
  std::optional<double> limit_price;
  std::optional<double> trigger_price;
  sdk::quant::TimeInForce::Kind time_in_force = sdk::quant::TimeInForce::Kind::GoodTillCanceled;
  std::optional<double> fill_price;
  std::optional<double> fill_quantity;
  std::optional<double> fee;
  std::optional<AssetId> fee_asset;
  std::optional<Liquidity> liquidity;
  double filled_quantity = 0.0;
  double remaining_quantity = 0.0;
  std::optional<AssetId> collateral_asset;
  std::optional<double> collateral_delta;
  double leverage = 1.0;
  double margin_level = std::numeric_limits<double>::infinity();

  // The order's part of an event: its fields after the change, the given time, instance and
  // cause; no fill or collateral, sequence 0, margin level positive infinity.
  static OrderEvent from_order(Instant timestamp, const AlgorithmInstanceId& algorithm, const sdk::quant::Order& order,
                               Cause cause);
  // The same order's part written over this event's fields (an event made in place); the
  // fields it does not name keep their values.
  void take_order(Instant at, const AlgorithmInstanceId& instance, const sdk::quant::Order& order, Cause why);

  // The flat texts of the order's attributes.
  std::string_view side_text() const { return sdk::quant::as_str(side); }
  std::string_view order_type_text() const { return order_type.as_str(); }
  std::string_view time_in_force_text() const { return broker::time_in_force_text(time_in_force); }
  std::string_view status_text() const { return sdk::quant::as_str(status); }

  friend bool operator==(const OrderEvent&, const OrderEvent&) = default;
};

// The kind of an account event; the texts are the names.
enum class AccountEventKind : std::uint8_t {
  borrowed, repaid, interest_charged, margin_call, margin_call_cleared, liquidation, bankruptcy,
};
std::string_view as_str(AccountEventKind kind);
std::optional<AccountEventKind> parse_account_event_kind(std::string_view text);

// One money event of an account, with the account's figures when it was made: a row of the
// account journal.
struct AccountEvent {
  std::uint64_t seq = 0;
  Instant timestamp{};
  AlgorithmInstanceId algorithm;
  AccountEventKind kind = AccountEventKind::borrowed;
  std::optional<AssetId> asset;
  std::optional<double> amount;
  std::optional<OrderId> order_id;
  double assets = 0.0;
  double liabilities = 0.0;
  double equity = 0.0;
  double margin_level = std::numeric_limits<double>::infinity();

  friend bool operator==(const AccountEvent&, const AccountEvent&) = default;
};

// A position lot used up: what it paid and received in the reporting asset (long: cost is the
// purchase, proceeds the sales; short: cost is the buy-back, proceeds the opening sale).
struct RoundTrip {
  std::optional<double> cost;
  std::optional<double> proceeds;
  bool scored = false;  // both known
  double pnl = 0.0;     // proceeds - cost, meaningful only when scored
  AlgorithmInstanceId algorithm;
  AssetId asset;
  double quantity = 0.0;  // the lot's opened quantity
  std::uint64_t holding_steps = 0;
  Instant opened_at{};
  Instant closed_at{};
  std::optional<OrderId> opened_by;
  bool short_lot = false;

  friend bool operator==(const RoundTrip&, const RoundTrip&) = default;
};

// One fill, for the algorithm that owns the order.
struct FillReport {
  OrderId order_id;
  std::optional<OrderId> parent_id;
  TickerId ticker;
  sdk::quant::OrderSide side = sdk::quant::OrderSide::buy;
  double price = 0.0;
  double quantity = 0.0;
  double fee = 0.0;
  AssetId fee_asset;
  Instant timestamp{};

  friend bool operator==(const FillReport&, const FillReport&) = default;
};

// A fill report with the instance whose account made it.
struct TaggedFill {
  AlgorithmInstanceId instance;
  FillReport fill;

  friend bool operator==(const TaggedFill&, const TaggedFill&) = default;
};

}  // namespace qv::engine::core::broker
