#include "support/candle_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "quarvelline/columnar/writer.h"

namespace qv::quant::data::fixture {

OHLC minute_candle(std::int64_t open_ms) {
  const double base = static_cast<double>(open_ms / 60'000 % 100'000);
  OHLC c;
  c.open_time = Instant(std::chrono::milliseconds(open_ms));
  c.open = base + 0.25;
  c.high = base + 1.0;
  c.low = base - 1.0;
  c.close = base + 0.5;
  c.volume = base * 2.0;
  c.close_time = Instant(std::chrono::milliseconds(open_ms + 59'999));
  c.quote_asset_volume = base * 3.0;
  c.number_of_trades = static_cast<std::uint64_t>(open_ms / 60'000 % 1000);
  c.taker_buy_base_asset_volume = base * 0.5;
  c.taker_buy_quote_asset_volume = base * 0.75;
  return c;
}

std::vector<OHLC> candles_from(std::int64_t start_ms, std::size_t count, std::int64_t step_ms) {
  std::vector<OHLC> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(minute_candle(start_ms + static_cast<std::int64_t>(i) * step_ms));
  return out;
}

void write_candle_file(const std::filesystem::path& path, const std::vector<OHLC>& candles,
                       std::size_t row_group_rows) {
  using columnar::ColumnType;
  columnar::Schema schema{{
      {"open_time", ColumnType::timestamp_ms, false},
      {"open", ColumnType::float64, false},
      {"high", ColumnType::float64, false},
      {"low", ColumnType::float64, false},
      {"close", ColumnType::float64, false},
      {"volume", ColumnType::float64, false},
      {"close_time", ColumnType::timestamp_ms, false},
      {"quote_asset_volume", ColumnType::float64, false},
      {"number_of_trades", ColumnType::int64, false},
      {"taker_buy_base_asset_volume", ColumnType::float64, false},
      {"taker_buy_quote_asset_volume", ColumnType::float64, false},
  }};
  const std::size_t n = candles.size();
  std::vector<std::int64_t> open_time(n), close_time(n), trades(n);
  std::vector<double> open(n), high(n), low(n), close(n), volume(n), quote(n), taker_base(n), taker_quote(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = candles[i];
    open_time[i] = std::chrono::floor<std::chrono::milliseconds>(c.open_time).time_since_epoch().count();
    close_time[i] = std::chrono::floor<std::chrono::milliseconds>(c.close_time).time_since_epoch().count();
    trades[i] = static_cast<std::int64_t>(c.number_of_trades);
    open[i] = c.open;
    high[i] = c.high;
    low[i] = c.low;
    close[i] = c.close;
    volume[i] = c.volume;
    quote[i] = c.quote_asset_volume;
    taker_base[i] = c.taker_buy_base_asset_volume;
    taker_quote[i] = c.taker_buy_quote_asset_volume;
  }
  using Span64 = std::span<const std::int64_t>;
  using SpanD = std::span<const double>;
  const columnar::ColumnValues columns[] = {
      {Span64(open_time)}, {SpanD(open)},  {SpanD(high)},       {SpanD(low)},   {SpanD(close)},
      {SpanD(volume)},     {Span64(close_time)}, {SpanD(quote)}, {Span64(trades)}, {SpanD(taker_base)},
      {SpanD(taker_quote)},
  };
  std::filesystem::create_directories(path.parent_path());
  columnar::WriterOptions options;
  options.max_row_group_rows = row_group_rows;
  auto written = columnar::write_file(path, schema, columns, options);
  ASSERT_TRUE(written.has_value()) << written.error().message();
}

std::filesystem::path fresh_directory(const std::string& name) {
  static std::mt19937_64 random{std::random_device{}()};
  auto dir = std::filesystem::temp_directory_path() /
             ("qv-" + name + "-" + std::to_string(random()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void run_python(const std::string& script) {
  const auto file = fresh_directory("py") / "script.py";
  {
    std::ofstream out(file);
    out << script;
  }
  const std::string command = std::string(QV_PYTHON) + " " + file.string();
  const int status = std::system(command.c_str());
  ASSERT_EQ(status, 0) << "python failed: " << script;
}

}  // namespace qv::quant::data::fixture
