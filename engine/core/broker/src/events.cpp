// Order events, account events and the flat texts of order attributes.
#include "quarvelline/engine/core/broker/events.h"

#include <array>
#include <type_traits>
#include <variant>

namespace qv::engine::core::broker {
namespace {

// Indexed by the number of the Cause, so the order here has to follow the enum: a text put in the
// middle would rename the causes after it. A list shorter than kCauseCount still compiles and
// leaves the last texts empty.
constexpr std::array<std::string_view, kCauseCount> kCauseTexts{
    "submitted", "trigger_child", "close_unwind", "rested", "traded", "trigger_fired",
    "insufficient_collateral", "unknown_ticker", "invalid_quantity", "settlement_failed",
    "time_in_force_expired", "unfilled_on_arrival", "parent_died", "oco_alternative_traded",
    "cancel_requested", "close_requested", "internal_error", "insufficient_margin",
    "leverage_not_offered", "liquidated", "liquidation_unwind",
};

// Same rule as kCauseTexts, with the AccountEventKind number as the index.
constexpr std::array<std::string_view, 7> kAccountKindTexts{
    "borrowed", "repaid", "interest_charged", "margin_call", "margin_call_cleared", "liquidation", "bankruptcy",
};

}  // namespace

std::string_view as_str(Cause cause) { return kCauseTexts[static_cast<std::size_t>(cause)]; }

// The reverse of as_str: the index of the matching text becomes the cause, so "traded", fifth in
// the table, gives number 4. The match is exact, case included, and an unknown text gives nullopt.
std::optional<Cause> parse_cause(std::string_view text) {
  for (std::size_t i = 0; i < kCauseTexts.size(); ++i) {
    if (kCauseTexts[i] == text) return static_cast<Cause>(i);
  }
  return std::nullopt;
}

std::string_view as_str(Liquidity liquidity) { return liquidity == Liquidity::maker ? "maker" : "taker"; }

std::string_view time_in_force_text(sdk::quant::TimeInForce::Kind kind) {
  // There is no default case, so a compiler that warns about unhandled enum values points here
  // when a kind is added. The return after the switch serves a value outside the four.
  switch (kind) {
    case sdk::quant::TimeInForce::Kind::GoodTillCanceled: return "gtc";
    case sdk::quant::TimeInForce::Kind::ImmediateOrCancel: return "ioc";
    case sdk::quant::TimeInForce::Kind::FillOrKill: return "fok";
    case sdk::quant::TimeInForce::Kind::GoodTillDate: return "gtd";
  }
  return "gtc";
}

// The index is the status number, so the names have to stay in enum order.
std::string_view status_variant_name(sdk::quant::OrderStatus status) {
  static constexpr std::array<std::string_view, 8> kNames{"Pending",  "Open",     "Triggered", "PartiallyFilled",
                                                         "Filled",   "Canceled", "Rejected",  "Expired"};
  return kNames[static_cast<std::size_t>(status)];
}

// The long names of the kinds that time_in_force_text shortens, looked up by enum number.
std::string_view time_in_force_variant_name(sdk::quant::TimeInForce::Kind kind) {
  static constexpr std::array<std::string_view, 4> kNames{"GoodTillCanceled", "ImmediateOrCancel", "FillOrKill",
                                                         "GoodTillDate"};
  return kNames[static_cast<std::size_t>(kind)];
}

namespace {

// The limit and trigger prices an order type carries, in one look at its kind.
struct TypePrices {
  std::optional<double> limit;
  std::optional<double> trigger;
};

// The visitor is compiled once per order type and picks its branch by that type. A stop-limit
// order with limit 99 and stop 100 gives both prices, the other priced types give one, and a type
// without a branch, such as market, gives neither.
TypePrices prices_of(const sdk::quant::OrderType& type) {
  using T = sdk::quant::OrderType;
  return std::visit(
      [](const auto& kind) -> TypePrices {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, T::Limit>) return {kind.price, std::nullopt};
        if constexpr (std::is_same_v<K, T::StopMarket>) return {std::nullopt, kind.stop_price};
        if constexpr (std::is_same_v<K, T::StopLimit>) return {kind.limit_price, kind.stop_price};
        if constexpr (std::is_same_v<K, T::TakeProfit> || std::is_same_v<K, T::StopLoss>) {
          return {std::nullopt, kind.trigger_price};
        }
        return {};
      },
      type.value);
}

}  // namespace

std::optional<double> limit_price_of(const sdk::quant::OrderType& type) { return prices_of(type).limit; }

std::optional<double> trigger_price_of(const sdk::quant::OrderType& type) { return prices_of(type).trigger; }

// Goes through take_order, so a new event and one filled again in place get the same fields.
OrderEvent OrderEvent::from_order(Instant timestamp, const AlgorithmInstanceId& algorithm, const sdk::quant::Order& order,
                                  Cause cause) {
  OrderEvent event;
  event.take_order(timestamp, algorithm, order, cause);
  return event;
}

void OrderEvent::take_order(Instant at, const AlgorithmInstanceId& instance, const sdk::quant::Order& order, Cause why) {
  timestamp = at;
  deadline = order.time_in_force.until();
  algorithm = instance;
  order_id = order.id;
  parent_id = order.parent_id;
  oco_group = order.oco_group;
  status = order.status;
  cause = why;
  ticker = order.ticker;
  side = order.side;
  order_type = order.order_type;
  quantity = order.quantity;
  // One visit serves both price fields, where limit_price_of and trigger_price_of would each make
  // their own.
  const TypePrices prices = prices_of(order.order_type);
  limit_price = prices.limit;
  trigger_price = prices.trigger;
  time_in_force = order.time_in_force.kind();
  // The order's remaining quantity from the one sum of its fills.
  const double filled = order.filled_quantity();
  const double remaining = order.quantity - filled;
  filled_quantity = filled;
  // Fills added up in floating point can pass the order's quantity by a rounding error: 0.3
  // ordered and 0.1 + 0.2 filled leaves about -5.6e-17, which becomes 0.
  remaining_quantity = remaining > 0.0 ? remaining : 0.0;
  leverage = order.leverage;
}

std::string_view as_str(AccountEventKind kind) { return kAccountKindTexts[static_cast<std::size_t>(kind)]; }

// Works like parse_cause, over the account texts.
std::optional<AccountEventKind> parse_account_event_kind(std::string_view text) {
  for (std::size_t i = 0; i < kAccountKindTexts.size(); ++i) {
    if (kAccountKindTexts[i] == text) return static_cast<AccountEventKind>(i);
  }
  return std::nullopt;
}

}  // namespace qv::engine::core::broker
