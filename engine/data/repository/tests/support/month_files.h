// Small month files and tickers for the repository's tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "quarvelline/market/ticker.h"

namespace qv::data::fixture {

// A fresh empty folder of the running test under the temporary directory.
std::filesystem::path fresh_directory();

// A Parquet file of `rows` rows (one integer column): the repository reads only its footer.
void write_month_file(const std::filesystem::path& path, std::uint64_t rows);
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

market::Ticker ticker(std::string_view id, std::string symbol, std::string venue,
                      market::HistoricalDataProvider provider = market::HistoricalDataProvider::binance);

// The instrument catalogue of a test: the tickers it was given, by id.
struct Tickers {
  std::map<market::TickerId, market::Ticker> by_id;
  void add(const market::Ticker& t) { by_id[t.id] = t; }
  std::optional<market::Ticker> operator()(const market::TickerId& id) const {
    const auto found = by_id.find(id);
    if (found == by_id.end()) return std::nullopt;
    return found->second;
  }
};

}  // namespace qv::data::fixture
