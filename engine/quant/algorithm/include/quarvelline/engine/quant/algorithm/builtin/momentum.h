#pragma once

#include <cstdint>
#include <optional>

#include "quarvelline/engine/quant/algorithm/builtin/signal_base.h"
#include "quarvelline/sdk/quant/schedule.h"

namespace qv::engine::quant::algorithm::builtin {

namespace momentum {
struct Parameters {
  std::uint64_t lookback = 12;
  sdk::quant::Period schedule = sdk::quant::Period::month();
  friend bool operator==(const Parameters&, const Parameters&) = default;
};
struct State {
  sdk::quant::Schedule schedule;
  friend bool operator==(const State&, const State&) = default;
};
}  // namespace momentum

// Holds the base asset while the return over the last `lookback` candles is positive and
// cash otherwise, re-evaluated when its schedule falls due.
class MomentumAlgorithm final : public BuiltinStrategy<MomentumAlgorithm, SignalAlgorithm, momentum::Parameters, momentum::State> {
 public:
  static sdk::quant::algorithm::Definition build_definition();
  explicit MomentumAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders);

  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
               const PairCandle& candle, const sdk::quant::AccountView& account) override;


 private:
  std::optional<std::size_t> return_;
};

}  // namespace qv::engine::quant::algorithm::builtin
