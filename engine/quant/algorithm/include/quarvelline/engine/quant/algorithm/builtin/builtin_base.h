// engine/quant/algorithm/include/quarvelline/engine/quant/algorithm/builtin/builtin_base.h
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "quarvelline/engine/quant/algorithm/algorithm.h"
#include "quarvelline/engine/quant/algorithm/order_source.h"

namespace qv::quant::algorithm {

// The one pair a single-pair strategy trades, taken from the first ticker at set-up.
struct TradedPair {
  TickerId ticker;
  AssetId base;
  AssetId quote;

  static TradedPair of(const market::Ticker& ticker) { return {ticker.id, ticker.base, ticker.quote}; }
  friend bool operator==(const TradedPair&, const TradedPair&) = default;
};

// What every built-in strategy holds: its own definition and where its orders come from.
class BuiltinAlgorithm : public Algorithm {
 public:
  const Definition& definition() const override { return definition_; }

 protected:
  BuiltinAlgorithm(Definition definition, OrderSource orders)
      : definition_(std::move(definition)), orders_(std::move(orders)) {}

  const OrderSource& orders() const { return orders_; }

 private:
  Definition definition_;
  OrderSource orders_;
};

}  // namespace qv::quant::algorithm
