#pragma once

#include <cstdint>
#include <optional>

#include "quarvelline/engine/quant/algorithm/builtin/signal_base.h"

namespace qv::engine::quant::algorithm::builtin {

namespace sma_crossover {
struct Parameters {
  std::uint64_t fast_period = 9;
  std::uint64_t slow_period = 21;
  friend bool operator==(const Parameters&, const Parameters&) = default;
};
struct State {
  std::optional<bool> fast_above_slow;
  friend bool operator==(const State&, const State&) = default;
};
}  // namespace sma_crossover

// Buys when a fast simple moving average crosses above a slow one and sells the free base
// balance when it crosses back below.
class SmaCrossoverAlgorithm final : public BuiltinStrategy<SmaCrossoverAlgorithm, SignalAlgorithm, sma_crossover::Parameters, sma_crossover::State> {
 public:
  static sdk::quant::algorithm::Definition build_definition();
  explicit SmaCrossoverAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders);

  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
               const PairCandle& candle, const sdk::quant::AccountView& account) override;

 private:
  std::optional<std::size_t> fast_;
  std::optional<std::size_t> slow_;
};

}  // namespace qv::engine::quant::algorithm::builtin
