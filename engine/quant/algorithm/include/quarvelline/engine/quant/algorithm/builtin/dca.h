#pragma once

#include <optional>
#include <string>

#include "quarvelline/engine/quant/algorithm/builtin/builtin_base.h"
#include "quarvelline/sdk/quant/schedule.h"

namespace qv::engine::quant::algorithm::builtin {

namespace dca {
struct Parameters {
  double notional = 100.0;  // quote spent by one contribution
  sdk::quant::Period schedule = sdk::quant::Period::month();
  friend bool operator==(const Parameters&, const Parameters&) = default;
};
struct State {
  sdk::quant::Schedule schedule;
  friend bool operator==(const State&, const State&) = default;
};
}  // namespace dca

// Dollar-cost averaging: buys a fixed notional of its one pair at market whenever its
// schedule falls due, skipping (never reducing) a contribution the balance cannot cover.
class DcaAlgorithm final : public BuiltinStrategy<DcaAlgorithm, BuiltinAlgorithm, dca::Parameters, dca::State> {
 public:
  static sdk::quant::algorithm::Definition build_definition();
  explicit DcaAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders);

  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions step(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders, const Candles& candles,
               const sdk::quant::AccountView& account) override;

  const dca::State& state() const { return state_; }

 private:
  std::optional<TradedPair> pair_;
};

}  // namespace qv::engine::quant::algorithm::builtin
