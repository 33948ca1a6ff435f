#pragma once

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/enumeration.h"
#include "quarvelline/sdk/market/provider.h"

namespace qv::sdk::market {

// Providers and brokers in JSON are their texts ("eodhd"), or in the catalogue's documents an
// object whose one member is named by the text and holds null ({"eodhd": null}).
inline auto json_description(qv::json::type_t<HistoricalDataProvider>) {
  return qv::json::enumeration<HistoricalDataProvider>({{HistoricalDataProvider::binance, "binance"},
                                                        {HistoricalDataProvider::eodhd, "eodhd"},
                                                        {HistoricalDataProvider::ngnmarket, "ngnmarket"}})
      .with_object_form();
}

inline auto json_description(qv::json::type_t<Broker>) {
  return qv::json::enumeration<Broker>({{Broker::binance, "binance"}}).with_object_form();
}

}  // namespace qv::sdk::market
