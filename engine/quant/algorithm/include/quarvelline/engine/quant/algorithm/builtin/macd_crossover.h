/*
 * Declares a strategy over one traded pair. The base SignalAlgorithm holds the indicator set and
 * the pair, and its final step forwards to decide, so this class supplies only its own rule. Its
 * settings and its memory between steps are separate comparable structs handed to BuiltinStrategy.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "quarvelline/engine/quant/algorithm/builtin/signal_base.h"

namespace qv::engine::quant::algorithm::builtin {

namespace macd_crossover {
struct Parameters {
  std::uint64_t fast_period = 12;
  std::uint64_t slow_period = 26;
  std::uint64_t signal_period = 9;
  double committed = 1.0;
  friend bool operator==(const Parameters&, const Parameters&) = default;
};
struct State {
  // Empty is distinct from false, so a fresh state claims neither side.
  std::optional<bool> above;
  friend bool operator==(const State&, const State&) = default;
};
}  // namespace macd_crossover

// Buys when the MACD line crosses up through its signal line and sells the free base
// balance on the reverse.
class MacdCrossoverAlgorithm final : public BuiltinStrategy<MacdCrossoverAlgorithm, SignalAlgorithm, macd_crossover::Parameters, macd_crossover::State> {
 public:
  static sdk::quant::algorithm::Definition build_definition();
  explicit MacdCrossoverAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders);

  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  // candle.get() may return null, when the step has no candle for the pair.
  Actions decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
               const PairCandle& candle, const sdk::quant::AccountView& account) override;


 private:
  // Empty until assigned, so a missing series is not mistaken for index 0.
  std::optional<std::size_t> line_;
  std::optional<std::size_t> signal_;
};

}  // namespace qv::engine::quant::algorithm::builtin
