/*
 * Describes once, for reading and writing alike, how each order-related type maps to JSON.
 * Enumerations and plain records get a json_description overload in the namespace of the types,
 * while order types, times in force and actions, which wrap a choice between alternatives, get a
 * Codec specialization. The descriptions nest: a submit action holds an order, which holds its
 * order type, time in force, fills and totals. The names given here are part of the stored data,
 * so renaming a required one makes earlier snapshots unreadable.
 */
#pragma once

// The stored forms of orders, fills, fill totals and queued actions, as the broker snapshot
// of a paused run holds them. Kinds and states without data are strings ("market", "buy",
// "pending", "GoodTillCanceled"), kinds with data one-member objects ({"limit": {"price": 100.0}},
// {"GoodTillDate": "2024-01-01T00:00:00Z"}). A float that is not finite (the quantity of an
// order refused for it) is written as null and read back as NaN.

#include <variant>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/sdk/quant/order.h"

namespace qv::sdk::quant {

// The overloads live in this namespace because argument-dependent lookup on type_t<OrderSide> also
// searches the namespace of its template argument.
inline auto json_description(json::type_t<OrderSide>) {
  return json::enumeration<OrderSide>({{OrderSide::buy, "buy"}, {OrderSide::sell, "sell"}}).with_object_form();
}

// Each text is tied to its enumerator explicitly, so reordering the enum leaves the stored form
// unchanged, unlike the variant name lists further down, which go by position.
inline auto json_description(json::type_t<OrderStatus>) {
  return json::enumeration<OrderStatus>({{OrderStatus::pending, "pending"},
                                         {OrderStatus::open, "open"},
                                         {OrderStatus::triggered, "triggered"},
                                         {OrderStatus::partially_filled, "partially_filled"},
                                         {OrderStatus::filled, "filled"},
                                         {OrderStatus::canceled, "canceled"},
                                         {OrderStatus::rejected, "rejected"},
                                         {OrderStatus::expired, "expired"}})
      .with_object_form();
}

// The market type carries no data and so has no record here. nan_if_null lets a null price load,
// which a plain float field would refuse. The round trip is lossy for infinity: it is written as
// null and comes back as NaN.
inline auto json_description(json::type_t<OrderType::Limit>) {
  return json::record<OrderType::Limit>("variant OrderType::Limit",
                                        json::field("price", &OrderType::Limit::price).with(json::nan_if_null));
}
inline auto json_description(json::type_t<OrderType::StopMarket>) {
  return json::record<OrderType::StopMarket>(
      "variant OrderType::StopMarket", json::field("stop_price", &OrderType::StopMarket::stop_price).with(json::nan_if_null));
}
// Each price is handled on its own, so one may be null while the other is kept. A full value looks
// like {"stop_limit": {"stop_price": 95.0, "limit_price": 94.5}}.
inline auto json_description(json::type_t<OrderType::StopLimit>) {
  return json::record<OrderType::StopLimit>(
      "variant OrderType::StopLimit",
      json::field("stop_price", &OrderType::StopLimit::stop_price).with(json::nan_if_null),
      json::field("limit_price", &OrderType::StopLimit::limit_price).with(json::nan_if_null));
}
// The stored member is `trigger_price` here and for the stop loss, but `stop_price` for the two
// stop order types, as in {"take_profit": {"trigger_price": 120.0}}.
inline auto json_description(json::type_t<OrderType::TakeProfit>) {
  return json::record<OrderType::TakeProfit>(
      "variant OrderType::TakeProfit",
      json::field("trigger_price", &OrderType::TakeProfit::trigger_price).with(json::nan_if_null));
}
inline auto json_description(json::type_t<OrderType::StopLoss>) {
  return json::record<OrderType::StopLoss>(
      "variant OrderType::StopLoss",
      json::field("trigger_price", &OrderType::StopLoss::trigger_price).with(json::nan_if_null));
}

// Only the three floats turn null into NaN; the fee asset and the timestamp have no such
// allowance.
inline auto json_description(json::type_t<Fill>) {
  return json::record<Fill>("Fill", json::field("price", &Fill::price).with(json::nan_if_null),
                            json::field("quantity", &Fill::quantity).with(json::nan_if_null),
                            json::field("fee", &Fill::fee).with(json::nan_if_null),
                            json::field("fee_asset", &Fill::fee_asset), json::field("timestamp", &Fill::timestamp));
}

// Stored as values of their own beside an order's fills; nothing in this description derives them
// from the fills when reading.
inline auto json_description(json::type_t<FillTotals>) {
  return json::record<FillTotals>("FillTotals", json::field("quantity", &FillTotals::quantity).with(json::nan_if_null),
                                  json::field("notional", &FillTotals::notional).with(json::nan_if_null),
                                  json::field("fees", &FillTotals::fees).with(json::nan_if_null));
}

// The order record: `parent_id` and `oco_group` written as null when none, `totals` left out
// when none, `leverage` 1.0 when missing (null refused).
inline auto json_description(json::type_t<Order>) {
  // Records also have a positional form, in which defaults can fill only missing members at the
  // end, so a new field belongs last and needs a default if older snapshots are to load.
  return json::record<Order>(
      "Order", json::field("id", &Order::id), json::optional_field("parent_id", &Order::parent_id),
      json::field("dependent_orders", &Order::dependent_orders), json::optional_field("oco_group", &Order::oco_group),
      json::field("ticker", &Order::ticker), json::field("side", &Order::side),
      json::field("order_type", &Order::order_type), json::field("quantity", &Order::quantity).with(json::nan_if_null),
      json::field("status", &Order::status), json::field("time_in_force", &Order::time_in_force),
      json::field("created_at", &Order::created_at), json::field("updated_at", &Order::updated_at),
      json::field("fills", &Order::fills), json::defaulted_field("totals", &Order::totals).omitted_when_none(),
      json::defaulted_field("leverage", &Order::leverage).with(json::nan_if_null));
}

// Covers the members of the action only; the `type` tag in front of them comes from the Codec of
// Action below.
inline auto json_description(json::type_t<Action::SubmitOrder>) {
  return json::record<Action::SubmitOrder>("variant Action::SubmitOrder",
                                           json::field("initiator", &Action::SubmitOrder::initiator),
                                           json::field("order", &Action::SubmitOrder::order));
}
inline auto json_description(json::type_t<Action::CancelOrder>) {
  return json::record<Action::CancelOrder>("variant Action::CancelOrder",
                                           json::field("initiator", &Action::CancelOrder::initiator),
                                           json::field("order_id", &Action::CancelOrder::order_id));
}
// Has the same members as a cancel, so the `type` tag alone tells the two apart in a snapshot.
inline auto json_description(json::type_t<Action::CloseOrder>) {
  return json::record<Action::CloseOrder>("variant Action::CloseOrder",
                                          json::field("initiator", &Action::CloseOrder::initiator),
                                          json::field("order_id", &Action::CloseOrder::order_id));
}

}  // namespace qv::sdk::quant

namespace qv::json {

// OrderType keeps its variant in the member `value`, so the description is made for that variant
// and read and write pass the member straight through.
template <>
struct Codec<sdk::quant::OrderType> {
  static const auto& description() {
    // Built on the first call and then shared; a function-local static is initialized once even
    // when threads race. The list holds names without types, so their order has to follow the
    // alternatives of Value.
    static const auto d = externally_tagged<sdk::quant::OrderType::Value>(
        {"market", "limit", "stop_market", "stop_limit", "take_profit", "stop_loss"});
    return d;
  }
  static ReadStatus read(Reader& reader, sdk::quant::OrderType& value) { return description().read(reader, value.value); }
  static void write(Writer& writer, const sdk::quant::OrderType& value) { description().write(writer, value.value); }
};

// TimeInForce is reached through factories and accessors and not through a variant member, so both
// directions go by way of the local variant Form.
template <>
struct Codec<sdk::quant::TimeInForce> {
  // Empty types stand for the kinds without data, which are stored as bare strings; being distinct
  // types, they give each kind its own index in Form.
  struct GoodTillCanceled {};
  struct ImmediateOrCancel {};
  struct FillOrKill {};
  using Form = std::variant<GoodTillCanceled, ImmediateOrCancel, FillOrKill, Instant>;

  static const auto& description() {
    // The names follow the alternatives of Form: "FillOrKill" is third, so it reads as index 2 and
    // becomes fill_or_kill() in the switch below.
    static const auto d =
        externally_tagged<Form>({"GoodTillCanceled", "ImmediateOrCancel", "FillOrKill", "GoodTillDate"});
    return d;
  }
  static ReadStatus read(Reader& reader, sdk::quant::TimeInForce& value) {
    Form form;
    // Returns before `value` is assigned, so a failed read leaves the caller's time in force as it
    // was.
    if (auto s = description().read(reader, form); !s) return s;
    switch (form.index()) {
      case 0: value = sdk::quant::TimeInForce::good_till_canceled(); break;
      case 1: value = sdk::quant::TimeInForce::immediate_or_cancel(); break;
      case 2: value = sdk::quant::TimeInForce::fill_or_kill(); break;
      // Stands for index 3, the Instant. A fifth alternative without a case of its own would also
      // land here, and std::get<3> would throw.
      default: value = sdk::quant::TimeInForce::good_till_date(std::get<3>(form)); break;
    }
    return {};
  }
  static void write(Writer& writer, const sdk::quant::TimeInForce& value) {
    // Starts out as GoodTillCanceled, the first alternative, so a new kind without a case below
    // would be stored under that name.
    Form form;
    switch (value.kind()) {
      case sdk::quant::TimeInForce::Kind::GoodTillCanceled: form = GoodTillCanceled{}; break;
      case sdk::quant::TimeInForce::Kind::ImmediateOrCancel: form = ImmediateOrCancel{}; break;
      case sdk::quant::TimeInForce::Kind::FillOrKill: form = FillOrKill{}; break;
      // Relies on until() holding a time whenever the kind is GoodTillDate; the dereference does
      // not check it.
      case sdk::quant::TimeInForce::Kind::GoodTillDate: form = *value.until(); break;
    }
    description().write(writer, form);
  }
};

// A queued action: an object tagged by `type` ("submit_order", "cancel_order",
// "close_order"), written `type` first and `initiator` second.
template <>
struct Codec<sdk::quant::Action> {
  static const auto& description() {
    // The tags pair with the alternatives of Value by position, and the record of the chosen one
    // supplies the other members: a cancel is written as `type` "cancel_order", then `initiator`,
    // then `order_id`.
    static const auto d =
        tagged<sdk::quant::Action::Value>("type", "Action", {"submit_order", "cancel_order", "close_order"});
    return d;
  }
  static ReadStatus read(Reader& reader, sdk::quant::Action& value) { return description().read(reader, value.value); }
  static void write(Writer& writer, const sdk::quant::Action& value) { description().write(writer, value.value); }
};

}  // namespace qv::json
