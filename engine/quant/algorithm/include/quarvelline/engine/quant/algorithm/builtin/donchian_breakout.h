#pragma once

#include <cstdint>
#include <optional>

#include "quarvelline/engine/quant/algorithm/builtin/signal_base.h"

namespace qv::engine::quant::algorithm::builtin {

namespace donchian_breakout {
struct Parameters {
  std::uint64_t entry_period = 20;
  std::uint64_t exit_period = 10;
  double committed = 1.0;
  friend bool operator==(const Parameters&, const Parameters&) = default;
};
}  // namespace donchian_breakout

// Rests a stop-market buy at the high of the entry channel while flat and a stop-market sell
// for the whole position at the low of the exit channel while in a position.
class DonchianBreakoutAlgorithm final : public BuiltinStrategy<DonchianBreakoutAlgorithm, SignalAlgorithm, donchian_breakout::Parameters> {
 public:
  static sdk::quant::algorithm::Definition build_definition();
  explicit DonchianBreakoutAlgorithm(const std::optional<json::Value>& parameters, OrderSource orders);

  AlgorithmStatus validate(Tickers tickers) const override;
  AlgorithmStatus setup(Tickers tickers) override;
  Actions decide(const Holdings& holdings, const std::vector<sdk::quant::Order>& open_orders,
               const PairCandle& candle, const sdk::quant::AccountView& account) override;


 private:
  std::optional<std::size_t> entry_;
  std::optional<std::size_t> exit_;
};

}  // namespace qv::engine::quant::algorithm::builtin
