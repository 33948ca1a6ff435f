#pragma once

#include <cstdint>
#include <optional>

#include "quarvelline/engine/quant/algorithm/builtin/signal_base.h"

namespace qv::engine::quant::algorithm::builtin {

namespace atr_trailing_stop {
struct Parameters {
  std::uint64_t entry_period = 20;
  std::uint64_t atr_period = 14;
  double multiple = 3.0;
  double ratchet = 0.5;
  double committed = 1.0;
  friend bool operator==(const Parameters&, const Parameters&) = default;
};
}  // namespace atr_trailing_stop

// The Donchian entry with a sell stop trailing the close by a multiple of the average true
// range, moved only upwards and only by more than the ratchet threshold.
class AtrTrailingStopAlgorithm final : public BuiltinStrategy<AtrTrailingStopAlgorithm, SignalAlgorithm, atr_trailing_stop::Parameters> {
 public:
  static sdk::quant::algorithm::Definition build_definition();
  explicit AtrTrailingStopAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders);

  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
               const PairCandle& candle, const sdk::quant::AccountView& account) override;


 private:
  std::optional<std::size_t> entry_;
  std::optional<std::size_t> range_;
};

}  // namespace qv::engine::quant::algorithm::builtin
