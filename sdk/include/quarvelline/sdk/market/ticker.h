#pragma once

#include <optional>
#include <string>

#include "quarvelline/sdk/market/coverage.h"
#include "quarvelline/sdk/market/ids.h"
#include "quarvelline/sdk/market/provider.h"

namespace qv::sdk::market {

// A tradable pair of a base and a quote asset on one venue, with the provider of its
// candles. Tickers handed out by the catalogue also refer to their effective coverage.
struct Ticker {
  TickerId id;
  std::string symbol;   // the pair's symbol at its provider, e.g. "ETHUSDT"
  AssetId base;
  AssetId quote;
  std::string market;   // code of the venue the pair trades on
  std::optional<Broker> broker;
  HistoricalDataProvider provider = HistoricalDataProvider::binance;

  // Set by the catalogue when it builds; points into the catalogue, which lives until the
  // process ends. Null on a ticker that did not come from the catalogue.
  const Coverage* coverage_ref = nullptr;

  // The coverage this ticker holds, or null. To find the coverage of a ticker that holds
  // none, ask the catalogue (qv::market_data::coverage_of).
  const Coverage* coverage() const { return coverage_ref; }

  // Equal when the seven record fields are equal; the coverage reference is not compared.
  friend bool operator==(const Ticker& a, const Ticker& b) {
    return a.id == b.id && a.symbol == b.symbol && a.base == b.base && a.quote == b.quote &&
           a.market == b.market && a.broker == b.broker && a.provider == b.provider;
  }
};

}  // namespace qv::sdk::market
