#pragma once

#include <cstdint>
#include <optional>

#include "quarvelline/engine/quant/algorithm/builtin/signal_base.h"

namespace qv::engine::quant::algorithm::builtin {

namespace bollinger_reversion {
enum class Exit : std::uint8_t { middle, upper };
struct Parameters {
  std::uint64_t period = 20;
  double multiplier = 2.0;
  Exit exit = Exit::middle;
  double committed = 1.0;
  friend bool operator==(const Parameters&, const Parameters&) = default;
};
}  // namespace bollinger_reversion

// Buys on a close below the lower Bollinger band while flat and sells the free base balance
// at the exit band (middle or upper) while in a position.
class BollingerReversionAlgorithm final : public BuiltinStrategy<BollingerReversionAlgorithm, SignalAlgorithm, bollinger_reversion::Parameters> {
 public:
  static sdk::quant::algorithm::Definition build_definition();
  explicit BollingerReversionAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders);

  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
               const PairCandle& candle, const sdk::quant::AccountView& account) override;


 private:
  std::optional<std::size_t> lower_;
  std::optional<std::size_t> exit_;
};

}  // namespace qv::engine::quant::algorithm::builtin
