/*
 * Generates the four JSON documents of a small catalogue so that tests can change single rows
 * instead of writing whole files. The row helpers return JSON objects as text, Fixture keeps them
 * in lists, and documents() joins the lists unless a replacement text is set. build() passes the
 * outcome to MarketCatalog::build. Rows refer to each other by the small numbers given to id(), so
 * a ticker's base and quote must match the numbers of asset rows unless a test wants them missing.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/market_data/market_catalog.h"

namespace qv::market_data::testing {

// Identifier texts for fixtures: id(0xa1) is 00000000-0000-4000-8000-0000000000a1.
inline std::string id(unsigned n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

// Doubled braces are fmt's escape for literal ones. The code goes in without JSON escaping.
inline std::string venue(std::string_view code) {
  return fmt::format(R"({{"code": "{}", "name": "Venue {}", "mic": null, "country": null}})", code, code);
}

inline std::string asset(std::string_view type, unsigned n, std::string_view symbol, std::string_view name) {
  // Only these two kinds get a `sign` member: "$" for fiat, which must have one, and null for
  // crypto.
  const bool signed_type = type == "fiat" || type == "crypto";
  return fmt::format(R"({{"id": "{}", "type": "{}", "symbol": "{}", "name": "{}"{}}})", id(n), type, symbol,
                     name, signed_type ? (type == "fiat" ? R"(, "sign": "$")" : R"(, "sign": null)") : "");
}

// The broker follows from the provider: "binance" for binance, null for any other.
inline std::string ticker(unsigned n, std::string_view symbol, unsigned base, unsigned quote,
                          std::string_view market, std::string_view provider) {
  return fmt::format(
      R"({{"id": "{}", "symbol": "{}", "base": "{}", "quote": "{}", "market": "{}", "broker": {}, "provider": "{}"}})",
      id(n), symbol, id(base), id(quote), market, provider == "binance" ? R"("binance")" : "null", provider);
}

inline std::string list(const std::vector<std::string>& rows) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? ",\n" : "") + rows[i];
  return out + "\n]\n";
}

// The eodhd and ngnmarket defaults are equal on purpose: only the patch for `us` makes a ngnmarket
// ticker differ. A test finds and replaces the exact text "feeds": {}, so its spacing matters.
inline const char* kCoverage = R"({
  "providers": {
    "binance": {"intervals": ["1m", "1h", "1d"], "from": null, "live": true},
    "eodhd": {"intervals": ["1d"], "from": null, "live": false},
    "ngnmarket": {"intervals": ["1d"], "from": null, "live": false}
  },
  "venues": {"ngnmarket": {"us": {"from": "2021-08-03"}}},
  "feeds": {}
}
)";

// A small catalogue: a few binance pairs and stock listings, with assets that share a
// symbol and names that contain other assets' symbols. Tests edit the rows, then build.
struct Fixture {
  std::vector<std::string> venues = {venue("binance"), venue("XNAS"), venue("us"), venue("XLON")};
  // AAPL and BTC each name two assets, and the BTC etf's name also contains Bitcoin, which gives
  // searches several routes to the same ticker.
  std::vector<std::string> assets = {
      asset("fiat", 0xa1, "USD", "US Dollar"),
      asset("crypto", 0xa2, "BTC", "Bitcoin"),
      asset("crypto", 0xa3, "USDT", "Tether"),
      asset("crypto", 0xa4, "ETH", "Ethereum"),
      asset("stock", 0xa5, "AAPL", "Apple Inc"),
      asset("stock", 0xa6, "AAPL", "Apple Inc"),
      asset("etf", 0xa7, "BTC", "Grayscale Bitcoin Mini Trust"),
      asset("stock", 0xa8, "BITF", "Bitfarms Ltd"),
      asset("stock", 0xa9, "MUV2", "M\\u00fcnchener R\\u00fcck"),
  };
  // Has no replacement text like the other documents; tests overwrite or edit this string
  // directly.
  std::string coverage = kCoverage;
  std::vector<std::string> tickers = {
      ticker(0x1, "BTCUSDT", 0xa2, 0xa3, "binance", "binance"),
      ticker(0x2, "ETHBTC", 0xa4, 0xa2, "binance", "binance"),
      ticker(0x3, "ETHUSDT", 0xa4, 0xa3, "binance", "binance"),
      ticker(0x4, "AAPL", 0xa5, 0xa1, "XNAS", "eodhd"),
      ticker(0x5, "0R2V", 0xa6, 0xa1, "XLON", "eodhd"),
      ticker(0x6, "BTC", 0xa7, 0xa1, "us", "eodhd"),
      ticker(0x7, "BITF", 0xa8, 0xa1, "XNAS", "eodhd"),
      ticker(0x8, "MUV2", 0xa9, 0xa1, "us", "ngnmarket"),
  };

  // Texts that replace the generated documents when set.
  std::string venues_text, assets_text, tickers_text;
  // Holds the joined texts for the fixture's lifetime. It is mutable because documents() is const
  // yet refills it on each call, so two threads must not call that at once.
  mutable std::string built[3];

  CatalogDocuments documents() const {
    // Empty means not set, so a replacement text cannot stand for an empty document.
    built[0] = venues_text.empty() ? list(venues) : venues_text;
    built[1] = assets_text.empty() ? list(assets) : assets_text;
    built[2] = tickers_text.empty() ? list(tickers) : tickers_text;
    return {built[0], built[1], coverage, built[2]};
  }

  Result<MarketCatalog, CatalogLoadError> build() const {
    return MarketCatalog::build(documents());
  }
};

}  // namespace qv::market_data::testing
