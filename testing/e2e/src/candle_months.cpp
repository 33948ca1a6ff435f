/*
 * Makes synthetic candles from a seeded random walk, one calendar month at a time, and either
 * returns them in memory or writes one file per month below a root folder. Both paths create a
 * single Walk and pass it to month_candles for month after month, so price, drift and random state
 * carry over and equal series give equal candles on either path. Intervals that do not fit into
 * months are turned away before the walk starts. A separate lookup finds a ticker in the market
 * catalogue by symbol and provider.
 */
#include "quarvelline/testing/e2e/candle_months.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <system_error>

#include <fmt/format.h>

#include "quarvelline/engine/data/repository/repository_layout.h"
#include "quarvelline/engine/quant/data/binary_dataset.h"
#include "quarvelline/market_data/market_catalog.h"

namespace qv::testing::e2e {
namespace {

using std::chrono::year_month_day;

// A repeatable walk: every random number comes from state_, so a candle depends on the seed, the
// shape, the length and how many candles were drawn before it. Adding, removing or reordering a
// draw in next() changes all later candles of every series.
class Walk {
 public:
  // A plain walk moves about 0.05 % a minute, so a candle of n minutes moves sqrt(n) times that.
  Walk(std::uint64_t seed, WalkShape shape, std::chrono::milliseconds length)
      : state_(seed ^ 0x6A09E667F3BCC909ULL), shape_(shape),
        sigma_(shape == WalkShape::plain ? 0.0005 * std::sqrt(static_cast<double>(length.count()) / 60'000.0) : 0.0015) {}

  // One candle of `length` from `open_time`: the close is the open times exp(drift + sigma z).
  // In a trending walk the drift turns every few hundred candles, so fast and slow averages
  // cross often; a plain walk has none.
  sdk::quant::OHLC next(sdk::quant::Instant open_time, std::chrono::milliseconds length) {
    // A trend lasts from 150 to about 600 candles. The counter starts at 0, so the first candle of
    // a trending walk already picks a drift; in a plain walk it stays 0 and the drift stays 0.
    if (shape_ == WalkShape::trending && left_in_trend_ == 0) {
      left_in_trend_ = 150 + static_cast<int>(uniform() * 450.0);
      // The drift lies within 0.4 sigma either way. With sigma 0.0015 and a draw of 0.75 it is
      // 0.25 * 2 * 0.0015 * 0.4 = 0.0003 per candle.
      drift_ = (uniform() - 0.5) * 2.0 * sigma_ * 0.4;
    }
    if (left_in_trend_ > 0) --left_in_trend_;
    sdk::quant::OHLC c;
    c.open_time = open_time;
    // The close time is the last millisecond inside the candle: a one-minute candle opened at
    // 00:00:00.000 closes at 00:00:59.999, and the next opens one millisecond later.
    c.close_time = open_time + length - std::chrono::milliseconds(1);
    c.open = price_;
    c.close = price_ * std::exp(drift_ + sigma_ * normal());
    // The absolute value keeps the high at or above both open and close, and likewise the low at
    // or below both.
    c.high = std::max(c.open, c.close) * (1.0 + 0.5 * sigma_ * std::fabs(normal()));
    c.low = std::min(c.open, c.close) * (1.0 - 0.5 * sigma_ * std::fabs(normal()));
    const double typical = 0.5 * (c.open + c.close);
    c.volume = 10.0 * std::exp(0.6 * normal());
    c.quote_asset_volume = c.volume * typical;
    c.number_of_trades = static_cast<std::uint64_t>(std::llround(50.0 + 400.0 * uniform()));
    // A fraction of the volume, so the taker's share cannot exceed the whole.
    c.taker_buy_base_asset_volume = c.volume * uniform();
    c.taker_buy_quote_asset_volume = c.taker_buy_base_asset_volume * typical;
    price_ = c.close;
    return c;
  }

 private:
  std::uint64_t bits() {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Takes the top 53 bits, as many as a double holds exactly, and divides by 2^53. The added half
  // keeps the result above 0, which the logarithm in normal() needs.
  double uniform() { return (static_cast<double>(bits() >> 11) + 0.5) / 9007199254740992.0; }
  // Box-Muller: two uniform draws make one standard normal number, and the sine partner is not
  // used.
  double normal() {
    const double r = std::sqrt(-2.0 * std::log(uniform()));
    return r * std::cos(2.0 * std::numbers::pi * uniform());
  }

  std::uint64_t state_;
  WalkShape shape_;
  // Standard deviation of one candle's log return: 0.0005 for a plain one-minute walk, about
  // 0.0039 for a plain hourly one, 0.0015 for a trending walk of any length.
  double sigma_;
  double price_ = 40'000.0;
  double drift_ = 0.0;
  int left_in_trend_ = 0;
};

// Goes to the first of the month before adding, because 31 January plus one month would be the
// invalid date 31 February; here it gives 1 February.
year_month_day month_after(year_month_day month, int k) {
  return year_month_day(month.year() / month.month() / std::chrono::day{1}) + std::chrono::months{k};
}

sdk::quant::Instant start_of(year_month_day day) { return sdk::quant::Instant(std::chrono::sys_days(day)); }

bool fixed_length(sdk::quant::Interval interval) {
  return interval != sdk::quant::Interval::OneWeek && interval != sdk::quant::Interval::OneMonth &&
         interval != sdk::quant::Interval::ThreeDays;
}

// Generates the candles of month `m`, carrying the walk on from the month before.
void month_candles(Walk& walk, const MonthSeries& series, int m, std::vector<sdk::quant::OHLC>& out) {
  const auto length = std::chrono::milliseconds(series.interval.millis());
  const sdk::quant::Instant from = start_of(month_after(series.first, m));
  const sdk::quant::Instant to = start_of(month_after(series.first, m + 1));
  out.clear();
  // The end is exclusive, so the first candle of the next month is left to the next call: hourly
  // candles of a 31-day month number 744.
  for (sdk::quant::Instant at = from; at < to; at += length) out.push_back(walk.next(at, length));
}

}  // namespace

std::vector<sdk::quant::OHLC> generate_candles(const MonthSeries& series) {
  std::vector<sdk::quant::OHLC> all;
  if (!fixed_length(series.interval)) return all;
  Walk walk(series.seed, series.shape, std::chrono::milliseconds(series.interval.millis()));
  std::vector<sdk::quant::OHLC> month;
  for (int m = 0; m < series.months; ++m) {
    month_candles(walk, series, m, month);
    all.insert(all.end(), month.begin(), month.end());
  }
  return all;
}

// Lists every month in files and counts its candles whether it is written or skipped: three months
// with one already present give three files and skipped = 1. A failure ends the call there, and
// months written before it stay on disk.
Result<WrittenMonths> write_months(const std::filesystem::path& root, const MonthSeries& series, bool overwrite) {
  if (!fixed_length(series.interval)) {
    return std::unexpected(Error(fmt::format("cannot generate {} candles: only intervals of a fixed length up to 1d",
                                             series.interval.as_str())));
  }
  if (series.months < 1) return std::unexpected(Error("at least one month must be generated"));
  WrittenMonths written;
  Walk walk(series.seed, series.shape, std::chrono::milliseconds(series.interval.millis()));
  std::vector<sdk::quant::OHLC> candles;
  for (int m = 0; m < series.months; ++m) {
    // The walk runs through every month, so a skipped month does not change the ones after it.
    month_candles(walk, series, m, candles);
    const auto path = engine::data::repository::month_file_path(root, series.ticker, series.interval, month_after(series.first, m));
    written.files.push_back(path);
    written.candles += candles.size();
    std::error_code ec;
    if (!overwrite && std::filesystem::exists(path, ec)) {
      ++written.skipped;
      continue;
    }
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(Error(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message())));
    if (auto w = engine::quant::data::write_candle_file(path, candles, columnar::WriterOptions::through(files::real_file_system())); !w) {
      return std::unexpected(Error(fmt::format("cannot write {}: {}", path.string(), w.error().message())));
    }
  }
  return written;
}

// Symbol and provider must both match; the first match is returned as a copy.
Result<sdk::market::Ticker> catalogue_ticker(std::string_view symbol, sdk::market::HistoricalDataProvider provider) {
  const auto& catalog = market_data::MarketCatalog::instance();
  if (!catalog) return std::unexpected(Error("the instrument catalogue cannot be built: " + catalog.error().message()));
  for (const sdk::market::Ticker& t : catalog->tickers()) {
    if (t.symbol == symbol && t.provider == provider) return t;
  }
  return std::unexpected(Error(fmt::format("the catalogue has no ticker {} at {}", symbol, sdk::market::provider_text(provider))));
}

}  // namespace qv::testing::e2e
