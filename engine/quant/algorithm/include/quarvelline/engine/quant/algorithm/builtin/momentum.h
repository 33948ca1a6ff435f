// engine/quant/algorithm/include/quarvelline/engine/quant/algorithm/builtin/momentum.h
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
class MomentumAlgorithm final : public SignalAlgorithm {
 public:
  static Definition build_definition();
  explicit MomentumAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders = {});

  AlgorithmBox clone_box() const override { return std::make_unique<MomentumAlgorithm>(*this); }
  std::optional<json::Value> parameters() const override;
  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions step(const Holdings& holdings, const std::vector<Order>& open_orders, const Candles& candles,
               const AccountView& account) override;
  std::optional<json::Value> store_state() const override;
  AlgorithmStatus restore_state(const json::Value& saved) override;

  const momentum::Parameters& settings() const { return parameters_; }

 private:
  std::optional<std::size_t> return_;
  momentum::Parameters parameters_;
  momentum::State state_;
};

}  // namespace qv::quant::algorithm
