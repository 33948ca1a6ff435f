#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quarvelline/engine/quant/algorithm/builtin/builtin_base.h"
#include "quarvelline/sdk/quant/schedule.h"

namespace qv::engine::quant::algorithm::builtin {

namespace equal_weight {
struct Parameters {
  double invested = 1.0;  // fraction of net worth held in the base assets altogether
  std::optional<sdk::quant::Period> schedule = sdk::quant::Period::month();
  std::optional<double> band;  // largest tolerated distance of a sleeve from its share, of net worth
  friend bool operator==(const Parameters&, const Parameters&) = default;
};
struct State {
  std::optional<sdk::quant::Schedule> schedule;
  friend bool operator==(const State&, const State&) = default;
};
}  // namespace equal_weight

// The multi-asset baseline: two or more pairs quoted in one asset, held at equal shares of
// net worth and rebalanced at market (sells before buys) on a schedule or a drift band.
class EqualWeightAlgorithm final : public BuiltinStrategy<EqualWeightAlgorithm, BuiltinAlgorithm, equal_weight::Parameters, equal_weight::State> {
 public:
  static sdk::quant::algorithm::Definition build_definition();
  explicit EqualWeightAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders);

  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
               const sdk::quant::AccountView& account) override;

  const equal_weight::State& state() const { return state_; }

 private:
  struct Sleeve {
    sdk::quant::TickerId ticker;
    sdk::quant::AssetId base;
  };

  std::vector<Sleeve> pairs_;
  std::optional<sdk::quant::AssetId> quote_;
};

}  // namespace qv::engine::quant::algorithm::builtin
