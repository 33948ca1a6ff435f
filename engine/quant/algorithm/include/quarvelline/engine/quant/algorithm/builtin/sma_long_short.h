#pragma once

#include <cstdint>
#include <optional>

#include "quarvelline/engine/quant/algorithm/builtin/signal_base.h"

namespace qv::engine::quant::algorithm::builtin {

namespace sma_long_short {
struct Parameters {
  std::uint64_t fast_period = 9;
  std::uint64_t slow_period = 21;
  double leverage = 2.0;
  double min_margin_level = 1.5;
  friend bool operator==(const Parameters&, const Parameters&) = default;
};
struct State {
  bool declined = false;  // the missing leverage was reported
  friend bool operator==(const State&, const State&) = default;
};
}  // namespace sma_long_short

// Long while a fast average is above a slow one and short otherwise, on margin at a chosen
// leverage; the position is read from the holdings and the account view at every step.
class SmaLongShortAlgorithm final : public BuiltinStrategy<SmaLongShortAlgorithm, SignalAlgorithm, sma_long_short::Parameters, sma_long_short::State> {
 public:
  static sdk::quant::algorithm::Definition build_definition();
  explicit SmaLongShortAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders);

  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
               const PairCandle& candle, const sdk::quant::AccountView& account) override;


 private:
  std::optional<std::size_t> fast_;
  std::optional<std::size_t> slow_;
};

}  // namespace qv::engine::quant::algorithm::builtin
