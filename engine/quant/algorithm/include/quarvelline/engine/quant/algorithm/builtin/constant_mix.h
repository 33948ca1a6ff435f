#pragma once

#include <optional>
#include <string>

#include "quarvelline/engine/quant/algorithm/builtin/builtin_base.h"
#include "quarvelline/sdk/quant/schedule.h"

namespace qv::engine::quant::algorithm::builtin {

namespace constant_mix {
struct Parameters {
  double target = 0.6;  // fraction of net worth held in the base asset
  std::optional<sdk::quant::Period> schedule = sdk::quant::Period::month();
  std::optional<double> band;  // largest tolerated |weight - target|
  friend bool operator==(const Parameters&, const Parameters&) = default;
};
struct State {
  std::optional<sdk::quant::Schedule> schedule;
  friend bool operator==(const State&, const State&) = default;
};
}  // namespace constant_mix

// Keeps a target fraction of net worth in one pair's base asset and trades back to it at
// market when its schedule fires or the weight drifts beyond its band.
class ConstantMixAlgorithm final : public BuiltinStrategy<ConstantMixAlgorithm, BuiltinAlgorithm, constant_mix::Parameters, constant_mix::State> {
 public:
  static sdk::quant::algorithm::Definition build_definition();
  explicit ConstantMixAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders);

  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
               const sdk::quant::AccountView& account) override;

  const constant_mix::State& state() const { return state_; }

 private:
  std::optional<TradedPair> pair_;
};

}  // namespace qv::engine::quant::algorithm::builtin
