#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/quant/algorithm/algorithm.h"
#include "quarvelline/engine/quant/algorithm/order_source.h"
#include "quarvelline/sdk/quant/order.h"

namespace qv::engine::quant::remote {

// The parameters of one remote instance.
struct RemoteParameters {
  std::string url;
  std::string encoding = "json";
  std::optional<std::uint32_t> version;

  // From an object or the array [url, encoding, version]; the error is the reader's text.
  static Result<RemoteParameters, std::string> read(const json::Value& value);
  // url and encoding always, version only when pinned.
  json::Value to_value() const;
  friend bool operator==(const RemoteParameters&, const RemoteParameters&) = default;
};

// The program's answer to "initialize".
struct InitializeResult {
  std::uint32_t protocol = 0;
  std::string name;
  std::string description;
  std::optional<json::Value> indicators;

  static Result<InitializeResult, std::string> read(const json::Value& value);
};

// The order types and times in force as the program names them.
struct WireMarket {
  friend bool operator==(const WireMarket&, const WireMarket&) = default;
};
struct WireLimit {
  double price = 0.0;
  friend bool operator==(const WireLimit&, const WireLimit&) = default;
};
struct WireStopMarket {
  double stop_price = 0.0;
  friend bool operator==(const WireStopMarket&, const WireStopMarket&) = default;
};
struct WireStopLimit {
  double stop_price = 0.0;
  double limit_price = 0.0;
  friend bool operator==(const WireStopLimit&, const WireStopLimit&) = default;
};
struct WireTakeProfit {
  double trigger_price = 0.0;
  friend bool operator==(const WireTakeProfit&, const WireTakeProfit&) = default;
};
struct WireStopLoss {
  double trigger_price = 0.0;
  friend bool operator==(const WireStopLoss&, const WireStopLoss&) = default;
};
using WireOrderType = std::variant<WireMarket, WireLimit, WireStopMarket, WireStopLimit, WireTakeProfit, WireStopLoss>;

struct WireGoodTillCanceled {
  friend bool operator==(const WireGoodTillCanceled&, const WireGoodTillCanceled&) = default;
};
struct WireImmediateOrCancel {
  friend bool operator==(const WireImmediateOrCancel&, const WireImmediateOrCancel&) = default;
};
struct WireFillOrKill {
  friend bool operator==(const WireFillOrKill&, const WireFillOrKill&) = default;
};
struct WireGoodTillDate {
  Instant until{};
  friend bool operator==(const WireGoodTillDate&, const WireGoodTillDate&) = default;
};
using WireTimeInForce = std::variant<WireGoodTillCanceled, WireImmediateOrCancel, WireFillOrKill, WireGoodTillDate>;

// The order a submit action asks for.
struct WireNewOrder {
  Uuid ticker;
  sdk::quant::OrderSide side = sdk::quant::OrderSide::buy;
  WireOrderType order_type;
  double quantity = 0.0;
  WireTimeInForce time_in_force;
  std::optional<double> leverage;
  friend bool operator==(const WireNewOrder&, const WireNewOrder&) = default;
};

struct WireSubmitOrder {
  WireNewOrder order;
  friend bool operator==(const WireSubmitOrder&, const WireSubmitOrder&) = default;
};
struct WireCancelOrder {
  Uuid order_id;
  friend bool operator==(const WireCancelOrder&, const WireCancelOrder&) = default;
};
struct WireCloseOrder {
  Uuid order_id;
  friend bool operator==(const WireCloseOrder&, const WireCloseOrder&) = default;
};
using WireAction = std::variant<WireSubmitOrder, WireCancelOrder, WireCloseOrder>;

// The program's answer to "step"; no "actions" means none.
struct StepResult {
  std::vector<WireAction> actions;

  static Result<StepResult, std::string> read(const json::Value& value);
};

// A JSON reply to "step" read in one pass, straight into its actions: the result's actions
// and its "log" member (forwarded like any reply's). None when the text is anything but a
// reply to `id` (any id when none is given: HTTP answers are their call's replies) with an
// object result and no error that reads exactly as through a value and StepResult::read: no
// name twice in one object, every skipped number within range, only the forms both readers
// take. The caller then reads the message the careful way, which gives every fault its text.
struct StepReply {
  std::vector<WireAction> actions;
  std::optional<json::Value> log;
};
std::optional<StepReply> read_step_reply(std::string_view text, std::optional<std::uint64_t> id);

// The params of "validate" and "setup": {"tickers": [...]} in the given order.
json::Value ticker_params(const algorithm::Tickers& tickers);

// The inputs of one step as the program sees them.
struct StepInputs {
  std::uint64_t seq = 0;
  const algorithm::Holdings* holdings = nullptr;
  const std::vector<sdk::quant::Order>* open_orders = nullptr;
  const algorithm::Candles* candles = nullptr;
  const std::vector<algorithm::OrderFill>* fills = nullptr;
  const sdk::quant::AccountView* account = nullptr;
  // One member per indicator entry (a non-finite value as null); none leaves the member out.
  std::optional<json::Object> indicators;
};

// The "step" params (without the session member).
json::Value step_request(const StepInputs& inputs);

class MessageWriter;
// The "step" params with the session's id among them, written straight into their bytes: the
// same bytes as step_request with the session put in and encoded, without building the value.
void write_step_params(MessageWriter& writer, const StepInputs& inputs, std::string_view session);

// The wire forms of the records of a step, each an object of the JSON value.
json::Value wire_candle(const sdk::quant::OHLC& candle);
json::Value wire_order_from(const sdk::quant::Order& order);
json::Value wire_fill(const algorithm::OrderFill& fill);
json::Value wire_account_from(const sdk::quant::AccountView& account);

// The system's action for one wire action, or the refusal's reason ("an order on ..."): orders
// only on `tickers`, of a positive finite quantity and a finite leverage of at least 1. New
// orders take their time and id from `orders`.
Result<sdk::quant::Action, std::string> into_action(const WireAction& action, const std::vector<Uuid>& tickers,
                                                   const algorithm::OrderSource& orders);

}  // namespace qv::engine::quant::remote
