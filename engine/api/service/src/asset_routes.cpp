// The catalogue routes: assets, tickers with their coverage, venues and live venues.
#include "quarvelline/engine/api/service/asset_routes.h"

#include <array>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/engine/api/service/query_string.h"
#include "quarvelline/sdk/market/asset_json.h"
#include "quarvelline/sdk/market/coverage_json.h"
#include "quarvelline/sdk/market/provider_json.h"
#include "quarvelline/sdk/market/ticker_json.h"
#include "quarvelline/sdk/market/venue_json.h"

namespace qv::engine::api::service {

namespace {

using sdk::market::Ticker;

// A ticker with its coverage, written as the ticker's members and then "coverage".
void write_ticker_entry(json::Writer& w, const Ticker& ticker) {
  // write_members adds the ticker's fields without braces of their own, so "coverage" lands in the
  // same object. It is written as null when there is none, which keeps the key present for
  // clients.
  w.begin_object();
  json::description_of<Ticker>().write_members(w, ticker);
  w.key("coverage");
  if (const sdk::market::Coverage* coverage = ticker.coverage()) {
    json::Codec<sdk::market::Coverage>::write(w, *coverage);
  } else {
    w.null();
  }
  w.end_object();
}

// Takes a range of tickers or of ticker pointers, so the whole catalogue and a filtered selection
// share one writer. An empty range gives [].
template <class Range>
std::string ticker_entries(const Range& tickers) {
  std::string out;
  out.reserve(256);
  json::Writer w(out);
  w.begin_array();
  for (const auto& t : tickers) {
    // Decided at compile time, because dereferencing a plain Ticker would not compile. A pointer
    // in the range must not be null.
    if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(t)>>) {
      write_ticker_entry(w, *t);
    } else {
      write_ticker_entry(w, t);
    }
  }
  w.end_array();
  return out;
}

// A small record of its own for the live venues body; the friend function is what lets
// json::to_text write it.
struct LiveVenue {
  std::string id;
  std::string name;
  std::string market;
  friend auto json_description(json::type_t<LiveVenue>) {
    return json::record<LiveVenue>("LiveVenue", json::field("id", &LiveVenue::id), json::field("name", &LiveVenue::name),
                                   json::field("market", &LiveVenue::market));
  }
};

// The queries of the asset and ticker routes: texts by name, the last of a name given twice
// counting; the handlers check the values in their own order.
struct AssetQuery {
  std::optional<std::string> type;
};
// Binds the query name to the member it fills. A member without an entry here would stay empty,
// whatever the client sends.
const std::array<QueryField<AssetQuery>, 1> kAssetQuery = {text_query_field("type", &AssetQuery::type)};

struct TickerQuery {
  std::optional<std::string> q, symbol, base, quote, market, broker, provider;
};
const std::array<QueryField<TickerQuery>, 7> kTickerQuery = {
    text_query_field("q", &TickerQuery::q),           text_query_field("symbol", &TickerQuery::symbol),
    text_query_field("base", &TickerQuery::base),     text_query_field("quote", &TickerQuery::quote),
    text_query_field("market", &TickerQuery::market), text_query_field("broker", &TickerQuery::broker),
    text_query_field("provider", &TickerQuery::provider),
};

// Names both the parameter and the refused value, so that a client that sent several can tell
// which one failed.
net::ServerResponse unknown_value(std::string_view name, std::string_view value) {
  return net::ServerResponse::text(400, fmt::format("Unknown value for `{}`: {}", name, value));
}

// The bodies that never change, written once.
struct CatalogBodies {
  std::string assets;
  std::array<std::string, 5> assets_by_type;
  std::string tickers;
  std::string venues;
  std::string live_venues;
};

}  // namespace

// Writes the fixed bodies up front and returns handlers that mostly just send them. The catalogue
// must outlive the handlers, because the tickers handler keeps a pointer to it, and later changes
// to the catalogue would not show in the bodies written here.
CatalogHandlers catalog_handlers(const market_data::MarketCatalog& catalog) {
  auto bodies = std::make_shared<CatalogBodies>();
  std::vector<sdk::market::Asset> assets(catalog.assets().begin(), catalog.assets().end());
  bodies->assets = json::to_text(assets);
  // The index is the numeric value of the asset type, so the five slots stand for values 0 to 4. A
  // new type needs a new slot, because the assets handler indexes without a range check.
  for (std::size_t kind = 0; kind < bodies->assets_by_type.size(); ++kind) {
    std::vector<sdk::market::Asset> of_kind;
    for (const auto& a : assets)
      if (static_cast<std::size_t>(a.type()) == kind) of_kind.push_back(a);
    // A type with no assets still gets its body, [], so asking for it is answered with an empty
    // list and not an error.
    bodies->assets_by_type[kind] = json::to_text(of_kind);
  }
  bodies->tickers = ticker_entries(catalog.tickers());
  bodies->venues = json::to_text(std::vector<sdk::market::Venue>(catalog.venues().begin(), catalog.venues().end()));
  bodies->live_venues = json::to_text(std::vector<LiveVenue>{{"binance", "Binance", "binance"}});

  CatalogHandlers out;
  // The captures live in the handler object and not in the coroutine's frame, so the handler must
  // stay alive until the awaitable has finished. This holds for the other handlers below as well.
  out.assets = [bodies](ApiRequest request) -> boost::asio::awaitable<ApiReply> {
    auto read = read_query<AssetQuery>(request.query(), kAssetQuery, Repeated::last_counts);
    if (!read) co_return net::ServerResponse::text(400, fmt::format("{}: {}", kQueryRefusal, read.error()));
    if (!read->type) co_return net::ServerResponse::json(200, bodies->assets);
    // Parsing first guarantees that the index used below comes from a known type; any other text
    // ends in a 400.
    auto kind = sdk::market::parse_asset_type(*read->type);
    if (!kind) co_return unknown_value("type", *read->type);
    co_return net::ServerResponse::json(200, bodies->assets_by_type[static_cast<std::size_t>(*kind)]);
  };

  const market_data::MarketCatalog* c = &catalog;
  out.tickers = [bodies, c](ApiRequest request) -> boost::asio::awaitable<ApiReply> {
    auto read = read_query<TickerQuery>(request.query(), kTickerQuery, Repeated::last_counts);
    if (!read) co_return net::ServerResponse::text(400, fmt::format("{}: {}", kQueryRefusal, read.error()));
    const TickerQuery& query = *read;
    // One entry per filter given, and a ticker must meet them all: with symbol and market both
    // set, a ticker with the right symbol on another market is dropped.
    std::vector<std::function<bool(const Ticker&)>> conditions;
    // Captures a pointer to the text inside query, not a copy. That works because query lives in
    // this coroutine's frame until the answer has been built.
    if (const auto& v = query.symbol) conditions.emplace_back([v = &*v](const Ticker& t) { return t.symbol == *v; });
    // Compares the written form of the asset exactly, so a different case does not match.
    if (const auto& v = query.base) conditions.emplace_back([v = &*v](const Ticker& t) { return t.base.to_string() == *v; });
    if (const auto& v = query.quote) conditions.emplace_back([v = &*v](const Ticker& t) { return t.quote.to_string() == *v; });
    if (const auto& v = query.market) conditions.emplace_back([v = &*v](const Ticker& t) { return t.market == *v; });
    if (const auto& v = query.broker) {
      if (!sdk::market::parse_broker(*v)) co_return unknown_value("broker", *v);
      conditions.emplace_back([](const Ticker& t) { return t.broker.has_value(); });
    }
    if (const auto& v = query.provider) {
      // Checked before any ticker is looked at, so a bad value gives a 400 even if nothing would
      // have matched. The parsed value is captured by copy, as provider ends with this block.
      auto provider = sdk::market::parse_provider(*v);
      if (!provider) co_return unknown_value("provider", *v);
      conditions.emplace_back([p = *provider](const Ticker& t) { return t.provider == p; });
    }
    auto keep = [&](const Ticker& t) {
      for (const auto& condition : conditions)
        if (!condition(t)) return false;
      return true;
    };
    // Points into the catalogue, so selecting tickers copies none of them.
    std::vector<const Ticker*> kept;
    if (query.q) {
      // The search runs first and the conditions thin out its result, in the order the search
      // gave. Adding a filter can therefore not bring in a ticker that the search left out.
      for (const Ticker* t : c->search_tickers(*query.q, 200))
        if (keep(*t)) kept.push_back(t);
    } else {
      // Without a search or a filter the answer is the whole catalogue, so the body written at the
      // start is sent and nothing is serialized again.
      if (conditions.empty()) co_return net::ServerResponse::json(200, bodies->tickers);
      for (const Ticker& t : c->tickers())
        if (keep(t)) kept.push_back(&t);
    }
    co_return net::ServerResponse::json(200, ticker_entries(kept));
  };
  out.venues = [bodies](ApiRequest) -> boost::asio::awaitable<ApiReply> {
    co_return net::ServerResponse::json(200, bodies->venues);
  };
  out.live_venues = [bodies](ApiRequest) -> boost::asio::awaitable<ApiReply> {
    co_return net::ServerResponse::json(200, bodies->live_venues);
  };
  return out;
}

}  // namespace qv::engine::api::service
