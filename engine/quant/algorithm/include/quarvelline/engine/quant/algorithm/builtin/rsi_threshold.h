// engine/quant/algorithm/include/quarvelline/engine/quant/algorithm/builtin/rsi_threshold.h
#pragma once

#include <cstdint>
#include <optional>

#include "quarvelline/engine/quant/algorithm/builtin/signal_base.h"

namespace qv::quant::algorithm {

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
class RsiThresholdAlgorithm final : public SignalAlgorithm {
 public:
  static Definition build_definition();
  explicit RsiThresholdAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders = {});

  AlgorithmBox clone_box() const override { return std::make_unique<RsiThresholdAlgorithm>(*this); }
  std::optional<json::Value> parameters() const override;
  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions step(const Holdings& holdings, const std::vector<Order>& open_orders, const Candles& candles,
               const AccountView& account) override;
  std::optional<json::Value> store_state() const override;
  AlgorithmStatus restore_state(const json::Value& saved) override;

  const rsi_threshold::Parameters& settings() const { return parameters_; }

 private:
  std::optional<std::size_t> rsi_;
  rsi_threshold::Parameters parameters_;
  rsi_threshold::State state_;
};

}  // namespace qv::quant::algorithm
