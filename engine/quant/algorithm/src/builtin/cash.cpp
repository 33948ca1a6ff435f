/*
 * Accepts exactly one pair and returns no actions for any candle, so a run shows what the account
 * does when left alone.
 */
#include "quarvelline/engine/quant/algorithm/builtin/cash.h"

#include "builtin/builtin_common.h"
#include "builtin/builtin_strategy.h"

namespace qv::engine::quant::algorithm::builtin {

sdk::quant::algorithm::Definition CashAlgorithm::build_definition() {
  return make_definition("0b5a9c72-4d6e-4f18-9a3b-7c2e5d0f8a41", "Cash",
                         "Holds the starting balance and never trades. The floor every other strategy is measured "
                         "against.",
                         {sdk::quant::algorithm::AlgorithmCategory::simple_baseline}, std::nullopt);
}

// One pair is required although none is traded, the same rule BuyAndHoldAlgorithm and
// ConstantMixAlgorithm apply.
AlgorithmStatus CashAlgorithm::validate(Tickers tickers) const {
  if (tickers.size() != 1) {
    return std::unexpected(sdk::quant::AlgorithmError::validation_error("CashAlgorithm requires exactly one trading pair."));
  }
  return {};
}

// Nothing is kept from the tickers because step looks at none of its inputs.
AlgorithmStatus CashAlgorithm::setup(Tickers tickers) {
  (void)tickers;
  return {};
}

Actions CashAlgorithm::step(const Holdings&, const std::vector<sdk::quant::Order>&, const Candles&, const sdk::quant::AccountView&) {
  return {};
}

template class BuiltinStrategy<CashAlgorithm, BuiltinAlgorithm, NoParameters>;

}  // namespace qv::engine::quant::algorithm::builtin
