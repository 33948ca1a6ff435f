// engine/api/core/include/quarvelline/engine/api/core/asset_routes.h
#pragma once

#include "quarvelline/base/error.h"
#include "quarvelline/engine/api/core/router.h"
#include "quarvelline/market_data/market_catalog.h"

namespace qv::engine::api {

// GET asset (?type=), ticker (?q, symbol, base, quote, market, broker, provider), venue and
// venue/live: the built-in catalogue, read-only. The unfiltered bodies are written once, here;
// the catalogue must outlive the router.
Status<> add_asset_routes(Router& router, const market_data::MarketCatalog& catalog);

}  // namespace qv::engine::api
