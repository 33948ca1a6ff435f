/*
 * Declares a strategy with neither parameters nor a state record, so BuiltinStrategy leaves the
 * interface's answer of none for both.
 */
#pragma once

#include "quarvelline/engine/quant/algorithm/builtin/builtin_base.h"

namespace qv::engine::quant::algorithm::builtin {

// The baseline that keeps the starting balance and never trades.
class CashAlgorithm final : public BuiltinStrategy<CashAlgorithm, BuiltinAlgorithm, NoParameters> {
 public:
  // Must stay static: BuiltinStrategy's constructor calls it while the object is still being
  // built.
  static sdk::quant::algorithm::Definition build_definition();
  explicit CashAlgorithm(OrderSource orders) : BuiltinStrategy(std::move(orders)) {}

  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  // BuiltinStrategy::run calls this after update_indicators, because the class has no decide.
  Actions step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
               const sdk::quant::AccountView& account) override;
};

}  // namespace qv::engine::quant::algorithm::builtin
