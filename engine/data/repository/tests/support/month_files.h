// Small month files and tickers for the repository's tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "quarvelline/sdk/market/ticker.h"

namespace qv::engine::data::repository::fixture {

// A fresh empty folder of the running test under the temporary directory.
std::filesystem::path fresh_directory();

// A Parquet file of `rows` rows (one integer column): the repository reads only its footer.
void write_month_file(const std::filesystem::path& path, std::uint64_t rows);
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

sdk::market::Ticker ticker(std::string_view id, std::string symbol, std::string venue,
                      sdk::market::HistoricalDataProvider provider = sdk::market::HistoricalDataProvider::binance);

// The instrument catalogue of a test: the tickers it was given, by id.
struct Tickers {
  std::map<sdk::market::TickerId, sdk::market::Ticker> by_id;
  void add(const sdk::market::Ticker& t) { by_id[t.id] = t; }
  std::optional<sdk::market::Ticker> operator()(const sdk::market::TickerId& id) const {
    const auto found = by_id.find(id);
    if (found == by_id.end()) return std::nullopt;
    return found->second;
  }
};

}  // namespace qv::engine::data::repository::fixture
