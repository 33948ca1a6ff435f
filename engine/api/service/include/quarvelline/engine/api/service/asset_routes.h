#pragma once

#include "quarvelline/base/error.h"
#include "quarvelline/engine/api/service/router.h"
#include "quarvelline/market_data/market_catalog.h"

namespace qv::engine::api::service {

// The handlers over the built-in catalogue, read-only; the route table mounts them.
struct CatalogHandlers {
  Handler assets;       // every asset, or those of one ?type=
  Handler tickers;      // ?q (a search), symbol, base, quote, market, broker, provider
  Handler venues;       // every venue
  Handler live_venues;  // the venues a live run can follow
};

// The unfiltered bodies are written once, here; the catalogue must outlive the handlers.
CatalogHandlers catalog_handlers(const market_data::MarketCatalog& catalog);

}  // namespace qv::engine::api::service
