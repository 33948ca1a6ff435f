// engine/quant/algorithm/include/quarvelline/engine/quant/algorithm/builtin/sma_long_short.h
#pragma once

#include <cstdint>
#include <optional>

#include "quarvelline/engine/quant/algorithm/builtin/signal_base.h"

namespace qv::quant::algorithm {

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
class SmaLongShortAlgorithm final : public SignalAlgorithm {
 public:
  static Definition build_definition();
  explicit SmaLongShortAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders = {});

  AlgorithmBox clone_box() const override { return std::make_unique<SmaLongShortAlgorithm>(*this); }
  std::optional<json::Value> parameters() const override;
  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions step(const Holdings& holdings, const std::vector<Order>& open_orders, const Candles& candles,
               const AccountView& account) override;
  std::optional<json::Value> store_state() const override;
  AlgorithmStatus restore_state(const json::Value& saved) override;

  const sma_long_short::Parameters& settings() const { return parameters_; }

 private:
  std::optional<std::size_t> fast_;
  std::optional<std::size_t> slow_;
  sma_long_short::Parameters parameters_;
  sma_long_short::State state_;
};

}  // namespace qv::quant::algorithm
