#pragma once

// The JSON objects a live step shows for an order event, a decision and an account event.
// Every key is always present; an absent value and a non-finite number are null.

#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/core/broker/events.h"
#include "quarvelline/engine/core/journal/records.h"

namespace qv::engine::core::runner::run {

// "sequence", "timestamp", "algorithm", "order", "parent", "oco_group", "status", "cause",
// "ticker", "side", "order_type", "quantity", "limit_price", "trigger_price", "time_in_force",
// "deadline", "fill_price", "fill_quantity", "fee", "fee_asset", "liquidity",
// "filled_quantity", "remaining_quantity", "collateral_asset", "collateral_delta", "leverage",
// "margin_level".
json::Value order_event_json(const broker::OrderEvent& event);
// "sequence", "timestamp", "algorithm", "action", "order", "parent", "oco_group", "ticker",
// "side", "order_type", "quantity", "limit_price", "trigger_price", "time_in_force", "deadline".
json::Value decision_json(const journal::DecisionRecord& record);
// The account journal's object: "sequence", "timestamp", "algorithm", "kind", "asset",
// "amount", "order", "assets", "liabilities", "equity", "margin_level".
json::Value account_event_json(const broker::AccountEvent& event);

}  // namespace qv::engine::core::runner::run
