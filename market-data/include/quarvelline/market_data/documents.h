#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarvelline/base/json/reader.h"
#include "quarvelline/sdk/market/asset.h"
#include "quarvelline/sdk/market/coverage.h"
#include "quarvelline/sdk/market/ticker.h"
#include "quarvelline/sdk/market/venue.h"

namespace qv::market_data {

using sdk::market::Asset;
using sdk::market::AssetId;
using sdk::market::Coverage;
using sdk::market::HistoricalDataProvider;
using sdk::market::Ticker;
using sdk::market::TickerId;
using sdk::market::Venue;

// A partial coverage: each field given replaces the same field of the coverage it is
// applied to; a field left out (or null) keeps it.
struct Patch {
  std::optional<std::vector<std::string>> intervals;
  std::optional<std::string> from;
  std::optional<bool> live;

  Coverage apply(const Coverage& base) const;
  friend bool operator==(const Patch&, const Patch&) = default;
};

// Hash of texts that also finds std::string keys from a std::string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

using VenuePatches = std::unordered_map<std::string, Patch, TextHash, std::equal_to<>>;

// The coverage document: each provider's default coverage, overrides for one provider on
// one venue, and overrides for single tickers.
struct File {
  std::array<std::optional<Coverage>, 3> providers;  // indexed by provider
  std::array<VenuePatches, 3> venues;
  std::unordered_map<TickerId, Patch> feeds;
};

// Readers of the catalogue documents. Each reads one whole JSON text and stops at its
// first fault, whose message ends with the line and column of the fault.
json::ReadResult<std::vector<Venue>> read_venues(std::string_view text);
json::ReadResult<std::vector<Asset>> read_assets(std::string_view text);
json::ReadResult<std::vector<Ticker>> read_tickers(std::string_view text);
json::ReadResult<File> read_coverage(std::string_view text);

// The coverage of a ticker served by `provider` on `market`: the provider's default, then
// the venue patch, then the ticker patch. None when the provider has no default.
std::optional<Coverage> effective_coverage(const File& file, HistoricalDataProvider provider,
                                           std::string_view market, const TickerId& ticker);

}  // namespace qv::market_data
