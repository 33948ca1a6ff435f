#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/sdk/market/ticker.h"
#include "quarvelline/sdk/quant/interval.h"
#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::testing::e2e {

// Generated candle months of one catalogue ticker, written through the engine's own candle-file
// writer into the local repository layout, so an engine pointed at the folder reads them as it
// reads downloaded months. The candles are a seeded geometric random walk; the same seed gives
// the same files.
enum class WalkShape : std::uint8_t {
  // Slow trends that turn every few hundred candles: moving-average strategies find crossovers
  // in them and trade a lot, which is what the tests want.
  trending,
  // A market as it looks to a newcomer: no drift and independent steps of about 0.05 % a
  // minute (sqrt(n) times that for a candle of n minutes), so a sample backtest's result looks
  // like one over real data.
  plain,
};

struct MonthSeries {
  sdk::market::Ticker ticker;
  sdk::quant::Interval interval = sdk::quant::Interval::OneMinute;
  std::chrono::year_month_day first{};  // the first month (its day is ignored)
  int months = 1;
  std::uint64_t seed = 1;
  WalkShape shape = WalkShape::trending;
};

struct WrittenMonths {
  std::vector<std::filesystem::path> files;  // in month order
  std::uint64_t candles = 0;                 // over every file, skipped ones included
  std::size_t skipped = 0;                   // files already present and left as they were
};

// Writes every month of `series` below `root`. A month file that already exists is left alone
// (unless `overwrite`), so a second call over the same folder changes nothing.
Result<WrittenMonths> write_months(const std::filesystem::path& root, const MonthSeries& series,
                                   bool overwrite = false);

// The candles of `series` in memory, as write_months writes them.
std::vector<sdk::quant::OHLC> generate_candles(const MonthSeries& series);

// The catalogue's ticker of `symbol` at `provider`, or an error naming the symbol.
Result<sdk::market::Ticker> catalogue_ticker(std::string_view symbol,
                                        sdk::market::HistoricalDataProvider provider = sdk::market::HistoricalDataProvider::binance);

}  // namespace qv::testing::e2e
