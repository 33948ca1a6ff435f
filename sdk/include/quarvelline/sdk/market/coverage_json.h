#pragma once

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/sdk/market/coverage.h"

namespace qv::sdk::market {

// A coverage in JSON: intervals and live required, from missing or null when unknown.
inline auto json_description(qv::json::type_t<Coverage>) {
  namespace json = qv::json;
  return json::record<Coverage>("Coverage", json::field("intervals", &Coverage::intervals),
                                json::optional_field("from", &Coverage::from), json::field("live", &Coverage::live));
}

}  // namespace qv::sdk::market
