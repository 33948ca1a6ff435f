/*
 * Converts data providers and brokers to and from their text names; parsing compares against the
 * same text that is written out.
 */
#include "quarvelline/sdk/market/provider.h"

namespace qv::sdk::market {

std::string_view provider_text(HistoricalDataProvider provider) {
  switch (provider) {
    case HistoricalDataProvider::binance: return "binance";
    case HistoricalDataProvider::eodhd: return "eodhd";
    case HistoricalDataProvider::ngnmarket: return "ngnmarket";
  }
  // Reached only by a value outside the enumerators.
  return "binance";
}

std::string_view provider_display_name(HistoricalDataProvider provider) {
  switch (provider) {
    case HistoricalDataProvider::binance: return "Binance";
    case HistoricalDataProvider::eodhd: return "Eodhd";
    case HistoricalDataProvider::ngnmarket: return "NgnMarket";
  }
  return "Binance";
}

// Matching is exact, so "Binance" is not recognised. A new provider must be in kAllProviders as
// well as in provider_text to be parsed.
std::optional<HistoricalDataProvider> parse_provider(std::string_view text) {
  for (auto provider : kAllProviders) {
    if (provider_text(provider) == text) return provider;
  }
  return std::nullopt;
}

std::string_view broker_text(Broker) { return "binance"; }

std::optional<Broker> parse_broker(std::string_view text) {
  if (text == "binance") return Broker::binance;
  return std::nullopt;
}

}  // namespace qv::sdk::market
