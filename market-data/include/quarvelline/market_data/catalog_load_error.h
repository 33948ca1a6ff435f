#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quarvelline/sdk/market/ids.h"
#include "quarvelline/sdk/market/provider.h"

namespace qv::market_data {

// Why the instrument catalogue could not be built. Each variant's message starts with the
// path of the document the fault is reported against.
struct CatalogLoadError {
  enum class Side : std::uint8_t { base, quote };

  // A document could not be read; `message` is the reader's, with line and column.
  struct Parse {
    std::string file;
    std::string message;
    friend bool operator==(const Parse&, const Parse&) = default;
  };
  struct DuplicateVenue {
    std::string code;
    friend bool operator==(const DuplicateVenue&, const DuplicateVenue&) = default;
  };
  struct DuplicateAssetId {
    sdk::market::AssetId id;
    friend bool operator==(const DuplicateAssetId&, const DuplicateAssetId&) = default;
  };
  struct DuplicateTickerId {
    sdk::market::TickerId id;
    friend bool operator==(const DuplicateTickerId&, const DuplicateTickerId&) = default;
  };
  struct DuplicateFeed {
    sdk::market::HistoricalDataProvider provider;
    std::string market;
    std::string symbol;
    sdk::market::TickerId first;
    sdk::market::TickerId second;
    friend bool operator==(const DuplicateFeed&, const DuplicateFeed&) = default;
  };
  struct DanglingAsset {
    sdk::market::TickerId ticker;
    std::string symbol;
    Side side;
    sdk::market::AssetId asset;
    friend bool operator==(const DanglingAsset&, const DanglingAsset&) = default;
  };
  struct UnknownVenue {
    sdk::market::TickerId ticker;
    std::string symbol;
    std::string market;
    friend bool operator==(const UnknownVenue&, const UnknownVenue&) = default;
  };
  struct MissingCoverage {
    sdk::market::TickerId ticker;
    std::string symbol;
    sdk::market::HistoricalDataProvider provider;
    friend bool operator==(const MissingCoverage&, const MissingCoverage&) = default;
  };
  // A venue code or ticker symbol that could not safely become part of a file path (it
  // holds '/', '\', a NUL or ".."). `ticker` is set for a ticker symbol.
  struct UnsafeName {
    std::string file;
    std::string what;  // "venue code" or "ticker symbol"
    std::string text;
    std::optional<sdk::market::TickerId> ticker;
    friend bool operator==(const UnsafeName&, const UnsafeName&) = default;
  };

  using Variant = std::variant<Parse, DuplicateVenue, DuplicateAssetId, DuplicateTickerId,
                               DuplicateFeed, DanglingAsset, UnknownVenue, MissingCoverage,
                               UnsafeName>;
  Variant value;

  std::string message() const;
  friend bool operator==(const CatalogLoadError&, const CatalogLoadError&) = default;
};

}  // namespace qv::market_data
