/*
 * Turns order events, decisions and account events into JSON values for the live view of a run.
 * Orders and decisions are first copied into flat objects whose members are plain ids, texts and
 * optional numbers, and the description inside each object maps those members to JSON names.
 * Enumerations become text on the way, and numbers that JSON cannot express are dropped. Account
 * events skip this detour and are converted by their own type's description.
 */
#include "quarvelline/engine/core/runner/run/live_json.h"

#include <cmath>
#include <optional>
#include <string>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/engine/core/journal/record_json.h"

namespace qv::engine::core::runner::run {
namespace {

// JSON has no NaN or infinity, so such a figure becomes an empty optional, the same as a figure
// that was never set. A reader of the JSON therefore cannot tell the two apart.
std::optional<double> finite(std::optional<double> v) {
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}
// The explicit wrap selects the overload above; passing the bare double on would call this one
// again without end.
std::optional<double> finite(double v) { return finite(std::optional<double>(v)); }

// The JSON shape of an order event. Members given to json::field are present in every event, while
// those given to json::optional_field may be empty. A new member reaches the JSON only when it is
// also listed in json_description and filled in order_event_json().
struct OrderEventObject {
  std::uint64_t sequence = 0;
  Instant timestamp{};
  Uuid algorithm;
  Uuid order;
  std::optional<Uuid> parent;
  std::optional<Uuid> oco_group;
  std::string status;
  std::string cause;
  std::string ticker;
  std::string side;
  std::string order_type;
  std::optional<double> quantity;
  std::optional<double> limit_price;
  std::optional<double> trigger_price;
  std::string time_in_force;
  std::optional<Instant> deadline;
  std::optional<double> fill_price;
  std::optional<double> fill_quantity;
  std::optional<double> fee;
  std::optional<Uuid> fee_asset;
  std::optional<std::string> liquidity;
  std::optional<double> filled_quantity;
  std::optional<double> remaining_quantity;
  std::optional<Uuid> collateral_asset;
  std::optional<double> collateral_delta;
  std::optional<double> leverage;
  std::optional<double> margin_level;

  // A hidden friend: it is found through the type_t<OrderEventObject> argument alone, so it has to
  // stay inside the struct.
  friend auto json_description(json::type_t<OrderEventObject>) {
    using O = OrderEventObject;
    return json::record<O>(
        "OrderEvent", json::field("sequence", &O::sequence), json::field("timestamp", &O::timestamp),
        json::field("algorithm", &O::algorithm), json::field("order", &O::order),
        json::optional_field("parent", &O::parent), json::optional_field("oco_group", &O::oco_group),
        json::field("status", &O::status), json::field("cause", &O::cause), json::field("ticker", &O::ticker),
        json::field("side", &O::side), json::field("order_type", &O::order_type),
        json::optional_field("quantity", &O::quantity), json::optional_field("limit_price", &O::limit_price),
        json::optional_field("trigger_price", &O::trigger_price), json::field("time_in_force", &O::time_in_force),
        json::optional_field("deadline", &O::deadline), json::optional_field("fill_price", &O::fill_price),
        json::optional_field("fill_quantity", &O::fill_quantity), json::optional_field("fee", &O::fee),
        json::optional_field("fee_asset", &O::fee_asset), json::optional_field("liquidity", &O::liquidity),
        json::optional_field("filled_quantity", &O::filled_quantity),
        json::optional_field("remaining_quantity", &O::remaining_quantity),
        json::optional_field("collateral_asset", &O::collateral_asset),
        json::optional_field("collateral_delta", &O::collateral_delta), json::optional_field("leverage", &O::leverage),
        json::optional_field("margin_level", &O::margin_level));
  }
};

// The JSON shape of a decision. Unlike in an order event, ticker, side, order type and time in
// force are optional here, because the record itself may lack them; only the sequence, time,
// instance, action and order id are required.
struct DecisionObject {
  std::uint64_t sequence = 0;
  Instant timestamp{};
  Uuid algorithm;
  std::string action;
  Uuid order;
  std::optional<Uuid> parent;
  std::optional<Uuid> oco_group;
  std::optional<std::string> ticker;
  std::optional<std::string> side;
  std::optional<std::string> order_type;
  std::optional<double> quantity;
  std::optional<double> limit_price;
  std::optional<double> trigger_price;
  std::optional<std::string> time_in_force;
  std::optional<Instant> deadline;

  friend auto json_description(json::type_t<DecisionObject>) {
    using D = DecisionObject;
    return json::record<D>(
        "DecisionRecord", json::field("sequence", &D::sequence), json::field("timestamp", &D::timestamp),
        json::field("algorithm", &D::algorithm), json::field("action", &D::action), json::field("order", &D::order),
        json::optional_field("parent", &D::parent), json::optional_field("oco_group", &D::oco_group),
        json::optional_field("ticker", &D::ticker), json::optional_field("side", &D::side),
        json::optional_field("order_type", &D::order_type), json::optional_field("quantity", &D::quantity),
        json::optional_field("limit_price", &D::limit_price), json::optional_field("trigger_price", &D::trigger_price),
        json::optional_field("time_in_force", &D::time_in_force), json::optional_field("deadline", &D::deadline));
  }
};

// Strips the type from an optional id, so that parent, fee asset and collateral asset ids of
// different types all end up as plain Uuid. An empty id stays empty.
template <class T>
std::optional<Uuid> id_of(const std::optional<T>& id) {
  if (!id) return std::nullopt;
  return Uuid(*id);
}

}  // namespace

// Fills the object member by member. Texts are copied into strings the object owns, so nothing in
// it refers back to the event, and every floating-point figure passes through finite() first.
json::Value order_event_json(const broker::OrderEvent& e) {
  OrderEventObject o;
  o.sequence = e.seq;
  o.timestamp = e.timestamp;
  o.algorithm = Uuid(e.algorithm);
  o.order = Uuid(e.order_id);
  o.parent = id_of(e.parent_id);
  o.oco_group = e.oco_group;
  o.status = std::string(e.status_text());
  o.cause = std::string(broker::as_str(e.cause));
  // The ticker is written as the text of its id, not as a market symbol.
  o.ticker = Uuid(e.ticker).to_string();
  o.side = std::string(e.side_text());
  o.order_type = std::string(e.order_type_text());
  o.quantity = finite(e.quantity);
  o.limit_price = finite(e.limit_price);
  o.trigger_price = finite(e.trigger_price);
  o.time_in_force = std::string(e.time_in_force_text());
  o.deadline = e.deadline;
  o.fill_price = finite(e.fill_price);
  o.fill_quantity = finite(e.fill_quantity);
  o.fee = finite(e.fee);
  o.fee_asset = id_of(e.fee_asset);
  // Liquidity is dereferenced only when set; an event without it leaves the member empty instead
  // of an empty text.
  if (e.liquidity) o.liquidity = std::string(broker::as_str(*e.liquidity));
  o.filled_quantity = finite(e.filled_quantity);
  o.remaining_quantity = finite(e.remaining_quantity);
  o.collateral_asset = id_of(e.collateral_asset);
  o.collateral_delta = finite(e.collateral_delta);
  o.leverage = finite(e.leverage);
  o.margin_level = finite(e.margin_level);
  return json::to_value(o);
}

// Works like order_event_json(), but the members a decision may lack are converted only when
// present, since the text functions take a value and not an optional.
json::Value decision_json(const journal::DecisionRecord& r) {
  DecisionObject d;
  d.sequence = r.seq;
  d.timestamp = r.timestamp;
  d.algorithm = Uuid(r.algorithm);
  d.action = std::string(journal::as_str(r.action));
  d.order = Uuid(r.order_id);
  d.parent = id_of(r.parent_id);
  d.oco_group = r.oco_group;
  // Left empty when the decision names no ticker, so a missing ticker is never shown as the text
  // of some id.
  if (r.ticker) d.ticker = Uuid(*r.ticker).to_string();
  if (r.side) d.side = std::string(sdk::quant::as_str(*r.side));
  if (r.order_type) d.order_type = std::string(r.order_type->as_str());
  d.quantity = finite(r.quantity);
  d.limit_price = finite(r.limit_price);
  d.trigger_price = finite(r.trigger_price);
  if (r.time_in_force) d.time_in_force = std::string(broker::time_in_force_text(*r.time_in_force));
  d.deadline = r.deadline;
  return json::to_value(d);
}

// Needs no flat object of its own: the event converts directly.
json::Value account_event_json(const broker::AccountEvent& event) {
  broker::AccountEvent e = event;
  // Non-finite figures are null; the record writes them as such.
  return json::to_value(e);
}

}  // namespace qv::engine::core::runner::run
