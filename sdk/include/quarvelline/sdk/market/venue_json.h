#pragma once

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/sdk/market/venue.h"

namespace qv::sdk::market {

// A venue in JSON: code and name required, mic and country missing or null when unknown.
inline auto json_description(qv::json::type_t<Venue>) {
  namespace json = qv::json;
  return json::record<Venue>("Venue", json::field("code", &Venue::code), json::field("name", &Venue::name),
                             json::optional_field("mic", &Venue::mic),
                             json::optional_field("country", &Venue::country));
}

}  // namespace qv::sdk::market
