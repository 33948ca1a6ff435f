// Declarations, schemas and checks the signal strategies build the same way.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarvelline/base/json/record_schema.h"
#include "quarvelline/base/json/value.h"

namespace qv::engine::quant::algorithm::builtin {

struct IndicatorEntry {
  std::string name;
  std::string kind;
  json::Object params;
  std::string label;
};

// {"indicators": [...], "version": 1}, every entry reading the first ticker.
inline json::Value declaration_of(std::vector<IndicatorEntry> entries) {
  json::Array list;
  for (IndicatorEntry& e : entries) {
    json::Object o;
    o.set("name", std::move(e.name));
    o.set("kind", std::move(e.kind));
    o.set("params", json::Value(std::move(e.params)));
    o.set("source", "first");
    o.set("label", std::move(e.label));
    list.emplace_back(std::move(o));
  }
  json::Object d;
  d.set("version", 1);
  d.set("indicators", json::Value(std::move(list)));
  return json::Value(std::move(d));
}

inline json::Object period_params(std::uint64_t period) {
  json::Object o;
  o.set("period", period);
  return o;
}

// The two simple moving averages "fast" and "slow" of the moving-average strategies.
inline json::Value sma_pair_declaration(std::uint64_t fast, std::uint64_t slow) {
  return declaration_of({{"fast", "sma", period_params(fast), "SMA " + std::to_string(fast)},
                         {"slow", "sma", period_params(slow), "SMA " + std::to_string(slow)}});
}

// What the schemas of the moving-average strategies say of their two periods.
inline json::FieldSchema fast_period_schema() {
  return {.name = "fast_period", .title = "Fast Period",
          .description = "Window of the fast moving average, in candles", .minimum = 1, .step = 1};
}
inline json::FieldSchema slow_period_schema() {
  return {.name = "slow_period", .title = "Slow Period",
          .description = "Window of the slow moving average, in candles. Must be longer than the fast one",
          .minimum = 2, .step = 1};
}

// The committed fraction lies in (0, 1]; NaN fails.
inline bool committed_ok(double committed) { return committed > 0.0 && committed <= 1.0; }

}  // namespace qv::engine::quant::algorithm::builtin

#include <vector>

#include "quarvelline/sdk/quant/order.h"

namespace qv::engine::quant::algorithm::builtin {

// The first resting stop-market order of `side` among the open orders, in their order.
inline const sdk::quant::Order* resting_stop(const std::vector<sdk::quant::Order>& open_orders, sdk::quant::OrderSide side) {
  for (const sdk::quant::Order& o : open_orders) {
    if (o.side == side && o.order_type.get_if<sdk::quant::OrderType::StopMarket>() != nullptr) return &o;
  }
  return nullptr;
}

// The stop price of a stop-market order; NaN for another kind.
inline double stop_price_of(const sdk::quant::Order& order) {
  const auto* stop = order.order_type.get_if<sdk::quant::OrderType::StopMarket>();
  return stop != nullptr ? stop->stop_price : std::nan("");
}

}  // namespace qv::engine::quant::algorithm::builtin
