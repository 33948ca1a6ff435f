/*
 * Reads the catalog's JSON documents into plain values and works out which coverage applies to a
 * ticker. The descriptions of Patch and File tell the JSON layer which fields to expect, and
 * ByProvider maps objects keyed by provider onto arrays. The read functions report faults through
 * their result, while effective_coverage() combines the three levels of a File that has been read.
 */
#include "quarvelline/market_data/documents.h"

#include <array>
#include <cstddef>
#include <utility>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/sdk/market/asset_json.h"
#include "quarvelline/sdk/market/coverage_json.h"
#include "quarvelline/sdk/market/provider_json.h"
#include "quarvelline/sdk/market/ticker_json.h"
#include "quarvelline/sdk/market/venue_json.h"

namespace qv::market_data {

// Patches in JSON: every field missing or null when it keeps the coverage's value.
inline auto json_description(json::type_t<Patch>) {
  // Optional fields let apply() tell a value that was given, such as live set to false, from one
  // left out.
  return json::record<Patch>("Patch", json::optional_field("intervals", &Patch::intervals),
                             json::optional_field("from", &Patch::from), json::optional_field("live", &Patch::live));
}

namespace {

// A map keyed by provider, kept as an array indexed by the provider; a provider given twice
// keeps its later value. An element that is an optional holds a value once its key is read.
struct ByProvider {
  template <class V, std::size_t N>
  json::ReadStatus read(json::Reader& reader, std::array<V, N>& out) const {
    return json::read_members<HistoricalDataProvider>(
        reader, [&](HistoricalDataProvider provider, json::Reader& in) -> json::ReadStatus {
          // The provider's number is the index and is not checked, so the array needs a slot for
          // every provider.
          V& slot = out[static_cast<std::size_t>(provider)];
          if constexpr (json::detail::is_optional<V>::value) {
            // emplace() drops what an earlier key left, so a repeated provider is read into a
            // fresh value.
            return json::Codec<typename V::value_type>::read(in, slot.emplace());
          } else {
            return json::Codec<V>::read(in, slot);
          }
        });
  }
  template <class V, std::size_t N>
  void write(json::Writer& writer, const std::array<V, N>& items) const {
    writer.begin_object();
    // Members come out in the order of kAllProviders, whatever order they were read in.
    for (const HistoricalDataProvider provider : sdk::market::kAllProviders) {
      const V& item = items[static_cast<std::size_t>(provider)];
      if constexpr (json::detail::is_optional<V>::value) {
        // Left out rather than written as null, so that reading the text back leaves the slot
        // empty again.
        if (!item) continue;
        writer.key(sdk::market::provider_text(provider));
        json::Codec<typename V::value_type>::write(writer, *item);
      } else {
        writer.key(sdk::market::provider_text(provider));
        json::Codec<V>::write(writer, item);
      }
    }
    writer.end_object();
  }
};

}  // namespace

// The coverage document: the providers' defaults required, the patches may be left out.
inline auto json_description(json::type_t<File>) {
  // A provider absent from "providers" is no fault at this point: its slot stays empty, and
  // effective_coverage() then returns nothing for it.
  return json::record<File>("File", json::field("providers", &File::providers).with(ByProvider{}),
                            json::defaulted_field("venues", &File::venues).with(ByProvider{}),
                            json::defaulted_field("feeds", &File::feeds));
}

// Replaces whole fields and merges nothing: a patch with the intervals {1d} over a base with {1m,
// 1h} gives {1d}.
Coverage Patch::apply(const Coverage& base) const {
  Coverage out = base;
  if (intervals) out.intervals = *intervals;
  if (from) out.from = *from;
  if (live) out.live = *live;
  return out;
}

// Duplicates and references between documents are checked later, by MarketCatalog::build().
json::ReadResult<std::vector<Venue>> read_venues(std::string_view text) {
  return json::read_text<std::vector<Venue>>(text);
}

json::ReadResult<std::vector<Asset>> read_assets(std::string_view text) {
  return json::read_text<std::vector<Asset>>(text);
}

json::ReadResult<std::vector<Ticker>> read_tickers(std::string_view text) {
  return json::read_text<std::vector<Ticker>>(text);
}

json::ReadResult<File> read_coverage(std::string_view text) { return json::read_text<File>(text); }

// Goes from the general to the particular, so the ticker's patch wins over the market's, field by
// field. With a default of live = false, a market patch of live = true and a ticker patch that
// sets only from, the result is live with the ticker's from. Without a default for the provider
// the result is empty, even if patches exist.
std::optional<Coverage> effective_coverage(const File& file, HistoricalDataProvider provider,
                                           std::string_view market, const TickerId& ticker) {
  const auto p = static_cast<std::size_t>(provider);
  if (!file.providers[p]) return std::nullopt;
  Coverage out = *file.providers[p];
  const auto& patches = file.venues[p];
  if (auto it = patches.find(market); it != patches.end()) out = it->second.apply(out);
  if (auto it = file.feeds.find(ticker); it != file.feeds.end()) out = it->second.apply(out);
  return out;
}

}  // namespace qv::market_data
