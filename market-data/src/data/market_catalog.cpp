#include "quarvelline/market_data/market_catalog.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "quarvelline/market/unicode_case.h"
#include "quarvelline/market_data/documents.h"

extern "C" {
extern const char qv_catalog_venues_begin[], qv_catalog_venues_end[];
extern const char qv_catalog_assets_begin[], qv_catalog_assets_end[];
extern const char qv_catalog_coverage_begin[], qv_catalog_coverage_end[];
extern const char qv_catalog_tickers_begin[], qv_catalog_tickers_end[];
}

namespace qv::market_data {
namespace {

using market::Coverage;
using market::lower_case;

constexpr std::string_view kVenuesPath = "data/v3/venues.json";
constexpr std::string_view kAssetsPath = "data/v3/assets.json";
constexpr std::string_view kCoveragePath = "data/v3/coverage.json";
constexpr std::string_view kTickersPath = "data/v3/tickers.json";

std::string_view embedded(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

// Venue codes and ticker symbols become folder and file names of stored candles.
bool unsafe_in_path(std::string_view text) {
  return text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
         text.find("..") != std::string_view::npos;
}

std::unexpected<CatalogLoadError> load_error(CatalogLoadError::Variant v) {
  return std::unexpected(CatalogLoadError{std::move(v)});
}

// Identifier keys hashed and compared as two 64-bit words.
struct IdHash {
  std::size_t operator()(const Uuid& id) const noexcept {
    std::uint64_t w[2];
    std::memcpy(w, id.bytes().data(), sizeof w);
    return static_cast<std::size_t>((w[0] ^ (w[1] * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL >> 7);
  }
};

struct IdEqual {
  bool operator()(const Uuid& a, const Uuid& b) const noexcept {
    std::uint64_t x[2], y[2];
    std::memcpy(x, a.bytes().data(), sizeof x);
    std::memcpy(y, b.bytes().data(), sizeof y);
    return x[0] == y[0] && x[1] == y[1];
  }
};

struct CoverageHash {
  std::size_t operator()(const Coverage& c) const noexcept {
    std::size_t h = std::hash<bool>{}(c.live);
    const auto mix = [&](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    for (const auto& i : c.intervals) mix(std::hash<std::string>{}(i));
    mix(c.from ? std::hash<std::string>{}(*c.from) + 1 : 0);
    return h;
  }
};

// Asset names are found by substring through indexes of the byte pairs and byte triples
// they contain: each bucket lists, in asset order, the names holding a gram of that bucket
// (pairs have a bucket each; triples are hashed into kGramBuckets). A query's rarest
// bucket gives the candidates, which are then checked.
constexpr std::size_t kGramBits = 16;
constexpr std::size_t kGramBuckets = std::size_t{1} << kGramBits;

std::size_t gram_bucket(std::string_view text, std::size_t at, std::size_t width) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + i])); };
  if (width == 2) return (b(0) << 8) | b(1);
  const std::uint32_t gram = (b(0) << 16) | (b(1) << 8) | b(2);
  return static_cast<std::size_t>((gram * 2654435761u) >> (32 - kGramBits));
}

class GramIndex {
 public:
  template <class Names>
  void build(const Names& names, std::size_t width) {
    width_ = width;
    std::vector<std::uint32_t> count(kGramBuckets + 1, 0);
    std::vector<std::uint32_t> last(kGramBuckets, UINT32_MAX);
    const auto each_gram = [&](auto&& visit) {
      for (std::uint32_t n = 0; n < names.size(); ++n) {
        const std::string& name = names[n].first;
        for (std::size_t i = 0; i + width <= name.size(); ++i) {
          const std::size_t g = gram_bucket(name, i, width);
          if (last[g] == n) continue;  // each name once per bucket
          last[g] = n;
          visit(g, n);
        }
      }
    };
    each_gram([&](std::size_t g, std::uint32_t) { ++count[g + 1]; });
    for (std::size_t g = 0; g < kGramBuckets; ++g) count[g + 1] += count[g];
    start_ = count;
    names_.resize(count[kGramBuckets]);
    std::fill(last.begin(), last.end(), UINT32_MAX);
    each_gram([&](std::size_t g, std::uint32_t n) { names_[count[g]++] = n; });
  }

  // Positions of the names that may contain `q` (at least `width` bytes), in order.
  std::span<const std::uint32_t> candidates(std::string_view q) const {
    const auto size = [&](std::size_t g) { return start_[g + 1] - start_[g]; };
    std::size_t best = gram_bucket(q, 0, width_);
    for (std::size_t i = 1; i + width_ <= q.size(); ++i) {
      const std::size_t g = gram_bucket(q, i, width_);
      if (size(g) < size(best)) best = g;
    }
    return std::span<const std::uint32_t>(names_).subspan(start_[best], size(best));
  }

 private:
  std::size_t width_ = 3;
  std::vector<std::uint32_t> start_;
  std::vector<std::uint32_t> names_;
};

struct FeedKey {
  market::HistoricalDataProvider provider;
  std::string_view market;
  std::string_view symbol;
  friend bool operator==(const FeedKey&, const FeedKey&) = default;
};

struct FeedHash {
  std::size_t operator()(const FeedKey& k) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(k.market);
    const std::size_t b = std::hash<std::string_view>{}(k.symbol);
    return (a * 31 + b) * 3 + static_cast<std::size_t>(k.provider);
  }
};

}  // namespace

struct MarketCatalog::Data {
  std::vector<market::Venue> venues;
  std::vector<market::Asset> assets;
  std::vector<market::Ticker> tickers;

  std::unordered_map<std::string_view, const market::Venue*> venue_index;
  std::unordered_map<market::AssetId, const market::Asset*, IdHash, IdEqual> asset_index;
  std::unordered_map<market::TickerId, const market::Ticker*, IdHash, IdEqual> ticker_index;
  // The tickers of each asset as base: those of assets[i] are
  // by_base[base_start[i] .. base_start[i + 1]), in document order.
  std::vector<const market::Ticker*> by_base;
  std::vector<std::uint32_t> base_start;
  std::unordered_map<std::string, std::vector<const market::Asset*>, TextHash, std::equal_to<>>
      asset_symbol_index;
  std::vector<std::pair<std::string, const market::Asset*>> asset_names;
  std::vector<std::pair<std::string, const market::Ticker*>> symbol_index;

  std::span<const market::Ticker* const> tickers_of(const market::Asset* asset) const {
    const auto a = static_cast<std::size_t>(asset - assets.data());
    return std::span<const market::Ticker* const>(by_base).subspan(base_start[a], base_start[a + 1] - base_start[a]);
  }

  // Built on the first search that reaches the names, so that building the catalogue does
  // not pay for them.
  mutable std::once_flag names_indexed;
  mutable GramIndex name_pairs;    // for queries of two bytes
  mutable GramIndex name_triples;  // for longer queries

  void index_names() const {
    std::call_once(names_indexed, [this] {
      name_pairs.build(asset_names, 2);
      name_triples.build(asset_names, 3);
    });
  }

  // Each distinct effective coverage once; tickers point into it.
  std::unordered_set<Coverage, CoverageHash> coverages;
};

MarketCatalog::MarketCatalog(std::unique_ptr<Data> data) : data_(std::move(data)) {}
MarketCatalog::MarketCatalog(MarketCatalog&&) noexcept = default;
MarketCatalog& MarketCatalog::operator=(MarketCatalog&&) noexcept = default;
MarketCatalog::~MarketCatalog() = default;

std::expected<MarketCatalog, CatalogLoadError> MarketCatalog::build(const CatalogDocuments& documents) {
  using E = CatalogLoadError;
  auto d = std::make_unique<Data>();

  auto venues = read_venues(documents.venues);
  if (!venues) return load_error(E::Parse{std::string(kVenuesPath), venues.error().message()});
  d->venues = std::move(*venues);
  d->venue_index.reserve(d->venues.size());
  for (const auto& v : d->venues) {
    if (unsafe_in_path(v.code)) {
      return load_error(E::UnsafeName{std::string(kVenuesPath), "venue code", v.code, std::nullopt});
    }
    if (!d->venue_index.emplace(v.code, &v).second) return load_error(E::DuplicateVenue{v.code});
  }

  auto assets = read_assets(documents.assets);
  if (!assets) return load_error(E::Parse{std::string(kAssetsPath), assets.error().message()});
  d->assets = std::move(*assets);
  d->asset_index.reserve(d->assets.size());
  d->asset_symbol_index.reserve(d->assets.size());
  d->asset_names.reserve(d->assets.size());
  for (const auto& a : d->assets) {
    if (!d->asset_index.emplace(a.id(), &a).second) return load_error(E::DuplicateAssetId{a.id()});
    std::string symbol = lower_case(a.symbol());
    auto it = d->asset_symbol_index.find(symbol);
    if (it == d->asset_symbol_index.end()) it = d->asset_symbol_index.emplace(std::move(symbol), std::vector<const market::Asset*>{}).first;
    it->second.push_back(&a);
    d->asset_names.emplace_back(lower_case(a.name()), &a);
  }

  auto file = read_coverage(documents.coverage);
  if (!file) return load_error(E::Parse{std::string(kCoveragePath), file.error().message()});

  auto tickers = read_tickers(documents.tickers);
  if (!tickers) return load_error(E::Parse{std::string(kTickersPath), tickers.error().message()});
  d->tickers = std::move(*tickers);

  // Tickers without a patch of their own share the coverage of their provider and market.
  std::unordered_map<FeedKey, const Coverage*, FeedHash> market_coverage;
  const Coverage* run_coverage = nullptr;  // shared coverage of the current run
  std::vector<std::uint32_t> base_of(d->tickers.size());  // asset position of each ticker's base
  std::vector<std::uint32_t> base_count(d->assets.size() + 1, 0);
  for (std::size_t i = 0; i < d->tickers.size(); ++i) {
    auto& t = d->tickers[i];
    if (unsafe_in_path(t.symbol)) {
      return load_error(E::UnsafeName{std::string(kTickersPath), "ticker symbol", t.symbol, t.id});
    }
    auto base = d->asset_index.find(t.base);
    if (base == d->asset_index.end()) {
      return load_error(E::DanglingAsset{t.id, t.symbol, E::Side::base, t.base});
    }
    base_of[i] = static_cast<std::uint32_t>(base->second - d->assets.data());
    ++base_count[base_of[i]];
    if (!d->asset_index.contains(t.quote)) {
      return load_error(E::DanglingAsset{t.id, t.symbol, E::Side::quote, t.quote});
    }
    // Tickers come in runs of one provider and market: check each run's market once.
    const bool same_run = i > 0 && t.provider == d->tickers[i - 1].provider && t.market == d->tickers[i - 1].market;
    if (!same_run) {
      if (!d->venue_index.contains(t.market)) return load_error(E::UnknownVenue{t.id, t.symbol, t.market});
      run_coverage = nullptr;
    }
    const bool own_patch = !file->feeds.empty() && file->feeds.contains(t.id);
    if (!own_patch) {
      if (same_run && run_coverage != nullptr) {
        t.coverage_ref = run_coverage;
        continue;
      }
      if (auto shared = market_coverage.find(FeedKey{t.provider, t.market, {}}); shared != market_coverage.end()) {
        t.coverage_ref = run_coverage = shared->second;
        continue;
      }
    }
    auto coverage = effective_coverage(*file, t.provider, t.market, t.id);
    if (!coverage) return load_error(E::MissingCoverage{t.id, t.symbol, t.provider});
    t.coverage_ref = &*d->coverages.insert(std::move(*coverage)).first;
    if (!own_patch) market_coverage.emplace(FeedKey{t.provider, t.market, {}}, run_coverage = t.coverage_ref);
  }

  d->base_start.assign(d->assets.size() + 1, 0);
  for (std::size_t a = 0; a < d->assets.size(); ++a) d->base_start[a + 1] = d->base_start[a] + base_count[a];
  d->by_base.resize(d->tickers.size());
  std::vector<std::uint32_t> fill(d->base_start.begin(), d->base_start.end() - 1);
  for (std::size_t i = 0; i < d->tickers.size(); ++i) d->by_base[fill[base_of[i]]++] = &d->tickers[i];

  d->ticker_index.reserve(d->tickers.size());
  d->symbol_index.reserve(d->tickers.size());
  std::unordered_map<FeedKey, const market::Ticker*, FeedHash> feeds;
  feeds.reserve(d->tickers.size());
  for (const auto& t : d->tickers) {
    if (!d->ticker_index.emplace(t.id, &t).second) return load_error(E::DuplicateTickerId{t.id});
    auto [feed, fresh] = feeds.emplace(FeedKey{t.provider, t.market, t.symbol}, &t);
    if (!fresh) return load_error(E::DuplicateFeed{t.provider, t.market, t.symbol, feed->second->id, t.id});
    d->symbol_index.emplace_back(lower_case(t.symbol), &t);
  }
  std::stable_sort(d->symbol_index.begin(), d->symbol_index.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return MarketCatalog(std::move(d));
}

const market::Ticker* MarketCatalog::ticker(const market::TickerId& id) const {
  auto it = data_->ticker_index.find(id);
  return it == data_->ticker_index.end() ? nullptr : it->second;
}

std::span<const market::Venue> MarketCatalog::venues() const { return data_->venues; }
std::span<const market::Asset> MarketCatalog::assets() const { return data_->assets; }
std::span<const market::Ticker> MarketCatalog::tickers() const { return data_->tickers; }
std::size_t MarketCatalog::coverage_count() const { return data_->coverages.size(); }

std::span<const market::Ticker* const> MarketCatalog::tickers_of_asset(const market::AssetId& asset) const {
  auto it = data_->asset_index.find(asset);
  if (it == data_->asset_index.end()) return {};
  const auto a = static_cast<std::size_t>(it->second - data_->assets.data());
  return std::span<const market::Ticker* const>(data_->by_base).subspan(
      data_->base_start[a], data_->base_start[a + 1] - data_->base_start[a]);
}

std::vector<const market::Ticker*> MarketCatalog::search_tickers(std::string_view query,
                                                                 std::size_t limit) const {
  std::vector<const market::Ticker*> result;
  const std::string q = lower_case(market::trim_white_space(query));
  if (limit == 0 || q.empty()) return result;
  std::unordered_set<const market::Ticker*> added;
  added.reserve(std::min<std::size_t>(limit, 256));
  // Adds a ticker not yet in the result; true once the result is full.
  const auto add = [&](const market::Ticker* t) {
    if (added.insert(t).second) result.push_back(t);
    return result.size() >= limit;
  };

  const auto& symbols = data_->symbol_index;
  auto it = std::lower_bound(symbols.begin(), symbols.end(), q,
                             [](const auto& entry, const std::string& v) { return entry.first < v; });
  std::vector<const market::Ticker*> prefixed;
  for (; it != symbols.end() && it->first.starts_with(q); ++it) {
    if (it->first.size() == q.size()) {
      if (add(it->second)) return result;
    } else {
      prefixed.push_back(it->second);
    }
  }
  for (const auto* t : prefixed) {
    if (add(t)) return result;
  }

  if (auto found = data_->asset_symbol_index.find(q); found != data_->asset_symbol_index.end()) {
    for (const auto* asset : found->second) {
      for (const auto* t : data_->tickers_of(asset)) {
        if (add(t)) return result;
      }
    }
  }

  const auto by_name = [&](const std::pair<std::string, const market::Asset*>& entry) {
    if (entry.first.find(q) == std::string::npos) return false;
    for (const auto* t : data_->tickers_of(entry.second)) {
      if (add(t)) return true;
    }
    return false;
  };
  if (q.size() >= 2) {
    data_->index_names();
    const GramIndex& index = q.size() == 2 ? data_->name_pairs : data_->name_triples;
    for (std::uint32_t n : index.candidates(q)) {
      if (by_name(data_->asset_names[n])) return result;
    }
  } else {
    for (const auto& entry : data_->asset_names) {
      if (by_name(entry)) return result;
    }
  }
  return result;
}

const std::expected<MarketCatalog, CatalogLoadError>& CatalogCell::get() const {
  std::call_once(once_, [this] { result_.emplace(MarketCatalog::build(source_())); });
  return *result_;
}

CatalogDocuments embedded_documents() {
  return {embedded(qv_catalog_venues_begin, qv_catalog_venues_end),
          embedded(qv_catalog_assets_begin, qv_catalog_assets_end),
          embedded(qv_catalog_coverage_begin, qv_catalog_coverage_end),
          embedded(qv_catalog_tickers_begin, qv_catalog_tickers_end)};
}

namespace {

const CatalogCell& process_cell() {
  static const CatalogCell cell(embedded_documents);
  return cell;
}

}  // namespace

const MarketCatalog& CatalogCell::catalog() const {
  const auto& result = get();
  if (!result) {
    std::fputs(fmt::format("quarvelline-market-data: {}\n", result.error().message()).c_str(), stderr);
    std::abort();
  }
  return *result;
}

const MarketCatalog& MarketCatalog::instance() { return process_cell().catalog(); }

std::expected<void, CatalogLoadError> market_catalog() {
  const auto& result = process_cell().get();
  if (!result) return std::unexpected(result.error());
  return {};
}

const market::Coverage* coverage_of(const market::Ticker& ticker) {
  if (ticker.coverage_ref != nullptr) return ticker.coverage_ref;
  const market::Ticker* known = MarketCatalog::instance().ticker(ticker.id);
  return known == nullptr ? nullptr : known->coverage_ref;
}

std::vector<const market::Ticker*> search_tickers(std::string_view query, std::size_t limit) {
  if (limit == 0 || market::trim_white_space(query).empty()) return {};
  return MarketCatalog::instance().search_tickers(query, limit);
}

}  // namespace qv::market_data
