#pragma once

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/sdk/market/provider_json.h"
#include "quarvelline/sdk/market/ticker.h"

namespace qv::sdk::market {

// A ticker in JSON: its seven record fields (the broker missing or null when it cannot be
// traded); the coverage reference is no part of the record.
inline auto json_description(qv::json::type_t<Ticker>) {
  namespace json = qv::json;
  return json::record<Ticker>("Ticker", json::field("id", &Ticker::id), json::field("symbol", &Ticker::symbol),
                              json::field("base", &Ticker::base), json::field("quote", &Ticker::quote),
                              json::field("market", &Ticker::market), json::optional_field("broker", &Ticker::broker),
                              json::field("provider", &Ticker::provider));
}

}  // namespace qv::sdk::market
