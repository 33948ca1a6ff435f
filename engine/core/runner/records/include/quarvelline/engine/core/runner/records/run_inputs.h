#pragma once

#include "quarvelline/engine/core/runner/records/runner_validation.h"
#include "quarvelline/engine/quant/algorithm/algorithm.h"
#include "quarvelline/market_data/market_catalog.h"

namespace qv::engine::core::runner::records {

// The pre-run check's view of an algorithm instance the factory built.
class AlgorithmCheck final : public CheckedAlgorithm {
 public:
  explicit AlgorithmCheck(const quant::algorithm::Algorithm& algorithm) : algorithm_(&algorithm) {}
  AlgorithmId id() const override { return algorithm_->id(); }
  Status<sdk::quant::AlgorithmError> validate(std::span<const sdk::market::Ticker> tickers) const override {
    return algorithm_->validate(quant::algorithm::Tickers(tickers.begin(), tickers.end()));
  }

 private:
  const quant::algorithm::Algorithm* algorithm_;
};

// Ticker look-ups in the instrument catalogue, which must outlive the look-up.
inline TickerLookup catalog_tickers(const market_data::MarketCatalog& catalog) {
  return [&catalog](const sdk::market::TickerId& ticker) { return catalog.ticker(ticker); };
}

}  // namespace qv::engine::core::runner::records
