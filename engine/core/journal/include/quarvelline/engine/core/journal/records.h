#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/broker/events.h"
#include "quarvelline/sdk/quant/ohlc.h"
#include "quarvelline/sdk/quant/order.h"

namespace qv::engine::core::journal {

using sdk::quant::AlgorithmInstanceId;
using sdk::quant::AssetId;
using sdk::quant::Instant;
using sdk::quant::OrderId;
using sdk::quant::TickerId;

// The rows of the orders and account journals are the broker's event records.
using broker::AccountEvent;
using broker::AccountEventKind;
using broker::Cause;
using broker::Liquidity;
using broker::OrderEvent;
using broker::limit_price_of;
using broker::time_in_force_text;
using broker::trigger_price_of;

// One action an algorithm instance returned at a step: a row of the decisions journal.
struct DecisionRecord {
  enum class ActionKind : std::uint8_t { submit_order, cancel_order, close_order };

  std::uint64_t seq = 0;
  Instant timestamp{};
  AlgorithmInstanceId algorithm;
  ActionKind action = ActionKind::submit_order;
  OrderId order_id;
  std::optional<OrderId> parent_id;
  std::optional<Uuid> oco_group;
  std::optional<TickerId> ticker;
  std::optional<sdk::quant::OrderSide> side;
  std::optional<sdk::quant::OrderType> order_type;
  std::optional<double> quantity;
  std::optional<double> limit_price;
  std::optional<double> trigger_price;
  std::optional<sdk::quant::TimeInForce::Kind> time_in_force;
  std::optional<Instant> deadline;

  // The record of `action` at `timestamp`: a submission carries its order's fields, a cancel
  // or close only the order id.
  static DecisionRecord from_action(const sdk::quant::Action& action, Instant timestamp);

  friend bool operator==(const DecisionRecord&, const DecisionRecord&) = default;
};
std::string_view as_str(DecisionRecord::ActionKind kind);

// The next sequence numbers of an instance's three journals.
struct JournalSequences {
  std::uint64_t decisions = 0;
  std::uint64_t orders = 0;
  std::uint64_t account = 0;

  friend bool operator==(const JournalSequences&, const JournalSequences&) = default;
};

// Milliseconds since the Unix epoch, sub-millisecond parts cut off (floor, so times before
// 1970 stay correct).
template <class Duration>
std::int64_t unix_ms(std::chrono::sys_time<Duration> at) {
  return std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
}

}  // namespace qv::engine::core::journal
