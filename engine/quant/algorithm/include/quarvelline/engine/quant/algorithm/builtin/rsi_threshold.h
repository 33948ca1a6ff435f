#pragma once

#include <cstdint>
#include <optional>

#include "quarvelline/engine/quant/algorithm/builtin/signal_base.h"

namespace qv::engine::quant::algorithm::builtin {

namespace rsi_threshold {
struct Parameters {
  std::uint64_t period = 14;
  double lower = 30.0;
  double upper = 70.0;
  double committed = 1.0;
  friend bool operator==(const Parameters&, const Parameters&) = default;
};
struct State {
  std::optional<double> previous;
  friend bool operator==(const State&, const State&) = default;
};
}  // namespace rsi_threshold

// Buys when the relative strength index crosses up through a lower level and sells the
// free base balance when it crosses down through an upper one.
class RsiThresholdAlgorithm final : public BuiltinStrategy<RsiThresholdAlgorithm, SignalAlgorithm, rsi_threshold::Parameters, rsi_threshold::State> {
 public:
  static sdk::quant::algorithm::Definition build_definition();
  explicit RsiThresholdAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders);

  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
               const PairCandle& candle, const sdk::quant::AccountView& account) override;


 private:
  std::optional<std::size_t> rsi_;
};

}  // namespace qv::engine::quant::algorithm::builtin
