#pragma once

#include <optional>
#include <string>

#include "quarvelline/engine/quant/algorithm/builtin/builtin_base.h"
#include "quarvelline/quant/schedule.h"

namespace qv::quant::algorithm {

namespace dca {
struct Parameters {
  double notional = 100.0;  // quote spent by one contribution
  Period schedule = Period::month();
  friend bool operator==(const Parameters&, const Parameters&) = default;
};
struct State {
  Schedule schedule;
  friend bool operator==(const State&, const State&) = default;
};
}  // namespace dca

// Dollar-cost averaging: buys a fixed notional of its one pair at market whenever its
// schedule falls due, skipping (never reducing) a contribution the balance cannot cover.
class DcaAlgorithm final : public BuiltinStrategy<DcaAlgorithm, BuiltinAlgorithm, dca::Parameters, dca::State> {
 public:
  static Definition build_definition();
  explicit DcaAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders);

  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions step(const Holdings& holdings, const std::vector<Order>& open_orders, const Candles& candles,
               const AccountView& account) override;

  const dca::State& state() const { return state_; }

 private:
  std::optional<TradedPair> pair_;
};

}  // namespace qv::quant::algorithm
