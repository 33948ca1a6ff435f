#pragma once

#include <cstdint>
#include <optional>

#include "quarvelline/engine/quant/algorithm/builtin/signal_base.h"
#include "quarvelline/quant/schedule.h"

namespace qv::quant::algorithm {

namespace momentum {
struct Parameters {
  std::uint64_t lookback = 12;
  Period schedule = Period::month();
  friend bool operator==(const Parameters&, const Parameters&) = default;
};
struct State {
  Schedule schedule;
  friend bool operator==(const State&, const State&) = default;
};
}  // namespace momentum

// Holds the base asset while the return over the last `lookback` candles is positive and
// cash otherwise, re-evaluated when its schedule falls due.
class MomentumAlgorithm final : public BuiltinStrategy<MomentumAlgorithm, SignalAlgorithm, momentum::Parameters, momentum::State> {
 public:
  static Definition build_definition();
  explicit MomentumAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders);

  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions step(const Holdings& holdings, const std::vector<Order>& open_orders, const Candles& candles,
               const AccountView& account) override;


 private:
  std::optional<std::size_t> return_;
};

}  // namespace qv::quant::algorithm
