#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/sdk/market/asset.h"
#include "quarvelline/sdk/market/coverage.h"
#include "quarvelline/sdk/market/ticker.h"
#include "quarvelline/sdk/market/venue.h"
#include "quarvelline/market_data/catalog_load_error.h"

namespace qv::market_data {

// The texts of the four catalogue documents.
struct CatalogDocuments {
  std::string_view venues;
  std::string_view assets;
  std::string_view coverage;
  std::string_view tickers;
};

// The documents compiled into the program.
CatalogDocuments embedded_documents();

// The instrument catalogue: venues, assets and tickers with their coverage, checked against
// each other and indexed for look-up and text search. Immutable once built; every reference
// it hands out lives as long as the catalogue.
class MarketCatalog {
 public:
  // The process-wide catalogue, built from the embedded documents on the first call (other
  // callers wait meanwhile), or the error its build met; every caller gets the same one.
  static const Result<MarketCatalog, CatalogLoadError>& instance();

  // Reads, checks and indexes the documents; the first fault met is the result.
  static Result<MarketCatalog, CatalogLoadError> build(const CatalogDocuments& documents);

  MarketCatalog(MarketCatalog&&) noexcept;
  MarketCatalog& operator=(MarketCatalog&&) noexcept;
  MarketCatalog(const MarketCatalog&) = delete;
  MarketCatalog& operator=(const MarketCatalog&) = delete;
  ~MarketCatalog();

  const sdk::market::Ticker* ticker(const sdk::market::TickerId& id) const;
  std::span<const sdk::market::Venue> venues() const;
  std::span<const sdk::market::Asset> assets() const;
  std::span<const sdk::market::Ticker> tickers() const;
  // The tickers whose base is `asset`, in document order.
  std::span<const sdk::market::Ticker* const> tickers_of_asset(const sdk::market::AssetId& asset) const;
  // At most `limit` tickers matching `query` (case-insensitive, trimmed): exact symbol
  // matches, then symbol prefix matches, then tickers of assets with that symbol, then
  // tickers of assets whose name contains the query; each ticker once.
  std::vector<const sdk::market::Ticker*> search_tickers(std::string_view query, std::size_t limit) const;
  // The number of distinct coverages the tickers share.
  std::size_t coverage_count() const;

 private:
  struct Data;
  explicit MarketCatalog(std::unique_ptr<Data> data);
  std::unique_ptr<Data> data_;
};

// A catalogue built once from a source of documents; the cell behind
// MarketCatalog::instance(), and usable on its own with other documents.
class CatalogCell {
 public:
  using Source = std::function<CatalogDocuments()>;
  explicit CatalogCell(Source source) : source_(std::move(source)) {}

  // Builds on the first call (on the calling thread; callers arriving meanwhile wait),
  // then returns the same catalogue or error to every caller.
  const Result<MarketCatalog, CatalogLoadError>& get() const;

 private:
  Source source_;
  mutable std::once_flag once_;
  mutable std::optional<Result<MarketCatalog, CatalogLoadError>> result_;
};

// Whether the process-wide catalogue is usable: success or a copy of its build error.
Result<void, CatalogLoadError> market_catalog();

// The coverage of a ticker: the one it holds, else that of the catalogue's ticker with its
// id; null when there is none. Fails only when the catalogue has to be consulted and its
// build failed.
Result<const sdk::market::Coverage*, CatalogLoadError> coverage_of(const sdk::market::Ticker& ticker);

// Searches the process-wide catalogue; a limit of 0 or a blank query gives an empty list
// without consulting it. Fails when the catalogue's build failed.
Result<std::vector<const sdk::market::Ticker*>, CatalogLoadError> search_tickers(std::string_view query,
                                                                                std::size_t limit);

}  // namespace qv::market_data
