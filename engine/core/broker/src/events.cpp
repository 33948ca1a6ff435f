// Order events, account events and the flat texts of order attributes.
#include "quarvelline/engine/core/broker/events.h"

#include <array>

namespace qv::engine::core::broker {
namespace {

constexpr std::array<std::string_view, kCauseCount> kCauseTexts{
    "submitted", "trigger_child", "close_unwind", "rested", "traded", "trigger_fired",
    "insufficient_collateral", "unknown_ticker", "invalid_quantity", "settlement_failed",
    "time_in_force_expired", "unfilled_on_arrival", "parent_died", "oco_alternative_traded",
    "cancel_requested", "close_requested", "internal_error", "insufficient_margin",
    "leverage_not_offered", "liquidated", "liquidation_unwind",
};

constexpr std::array<std::string_view, 7> kAccountKindTexts{
    "borrowed", "repaid", "interest_charged", "margin_call", "margin_call_cleared", "liquidation", "bankruptcy",
};

}  // namespace

std::string_view as_str(Cause cause) { return kCauseTexts[static_cast<std::size_t>(cause)]; }

std::optional<Cause> parse_cause(std::string_view text) {
  for (std::size_t i = 0; i < kCauseTexts.size(); ++i) {
    if (kCauseTexts[i] == text) return static_cast<Cause>(i);
  }
  return std::nullopt;
}

std::string_view as_str(Liquidity liquidity) { return liquidity == Liquidity::maker ? "maker" : "taker"; }

std::string_view time_in_force_text(sdk::quant::TimeInForce::Kind kind) {
  switch (kind) {
    case sdk::quant::TimeInForce::Kind::GoodTillCanceled: return "gtc";
    case sdk::quant::TimeInForce::Kind::ImmediateOrCancel: return "ioc";
    case sdk::quant::TimeInForce::Kind::FillOrKill: return "fok";
    case sdk::quant::TimeInForce::Kind::GoodTillDate: return "gtd";
  }
  return "gtc";
}

std::string_view status_variant_name(sdk::quant::OrderStatus status) {
  static constexpr std::array<std::string_view, 8> kNames{"Pending",  "Open",     "Triggered", "PartiallyFilled",
                                                         "Filled",   "Canceled", "Rejected",  "Expired"};
  return kNames[static_cast<std::size_t>(status)];
}

std::string_view time_in_force_variant_name(sdk::quant::TimeInForce::Kind kind) {
  static constexpr std::array<std::string_view, 4> kNames{"GoodTillCanceled", "ImmediateOrCancel", "FillOrKill",
                                                         "GoodTillDate"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::optional<double> limit_price_of(const sdk::quant::OrderType& type) {
  if (const auto* limit = type.get_if<sdk::quant::OrderType::Limit>()) return limit->price;
  if (const auto* stop_limit = type.get_if<sdk::quant::OrderType::StopLimit>()) return stop_limit->limit_price;
  return std::nullopt;
}

std::optional<double> trigger_price_of(const sdk::quant::OrderType& type) {
  if (const auto* stop = type.get_if<sdk::quant::OrderType::StopMarket>()) return stop->stop_price;
  if (const auto* stop_limit = type.get_if<sdk::quant::OrderType::StopLimit>()) return stop_limit->stop_price;
  if (const auto* take = type.get_if<sdk::quant::OrderType::TakeProfit>()) return take->trigger_price;
  if (const auto* loss = type.get_if<sdk::quant::OrderType::StopLoss>()) return loss->trigger_price;
  return std::nullopt;
}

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
  // The type's prices in one look at its kind.
  const sdk::quant::OrderType::Value& type = order.order_type.value;
  limit_price.reset();
  trigger_price.reset();
  switch (type.index()) {
    case 1: limit_price = std::get<sdk::quant::OrderType::Limit>(type).price; break;
    case 2: trigger_price = std::get<sdk::quant::OrderType::StopMarket>(type).stop_price; break;
    case 3:
      limit_price = std::get<sdk::quant::OrderType::StopLimit>(type).limit_price;
      trigger_price = std::get<sdk::quant::OrderType::StopLimit>(type).stop_price;
      break;
    case 4: trigger_price = std::get<sdk::quant::OrderType::TakeProfit>(type).trigger_price; break;
    case 5: trigger_price = std::get<sdk::quant::OrderType::StopLoss>(type).trigger_price; break;
    default: break;
  }
  time_in_force = order.time_in_force.kind();
  // The order's remaining quantity from the one sum of its fills.
  const double filled = order.filled_quantity();
  const double remaining = order.quantity - filled;
  filled_quantity = filled;
  remaining_quantity = remaining > 0.0 ? remaining : 0.0;
  leverage = order.leverage;
}

std::string_view as_str(AccountEventKind kind) { return kAccountKindTexts[static_cast<std::size_t>(kind)]; }

std::optional<AccountEventKind> parse_account_event_kind(std::string_view text) {
  for (std::size_t i = 0; i < kAccountKindTexts.size(); ++i) {
    if (kAccountKindTexts[i] == text) return static_cast<AccountEventKind>(i);
  }
  return std::nullopt;
}

}  // namespace qv::engine::core::broker
