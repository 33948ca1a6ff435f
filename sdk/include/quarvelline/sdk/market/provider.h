#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::sdk::market {

// Where a ticker's historical candles come from.
enum class HistoricalDataProvider : std::uint8_t { binance = 0, eodhd = 1, ngnmarket = 2 };

inline constexpr HistoricalDataProvider kAllProviders[] = {
    HistoricalDataProvider::binance, HistoricalDataProvider::eodhd,
    HistoricalDataProvider::ngnmarket};

// "binance", "eodhd", "ngnmarket": the texts of the documents and of stored paths.
std::string_view provider_text(HistoricalDataProvider provider);
// "Binance", "Eodhd", "NgnMarket": the names used in messages.
std::string_view provider_display_name(HistoricalDataProvider provider);
// The provider whose text is exactly `text`, or none.
std::optional<HistoricalDataProvider> parse_provider(std::string_view text);

// The broker through which a ticker can be traded; binance is the only one.
enum class Broker : std::uint8_t { binance = 0 };

std::string_view broker_text(Broker broker);
std::optional<Broker> parse_broker(std::string_view text);

}  // namespace qv::sdk::market
