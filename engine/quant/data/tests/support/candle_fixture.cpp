/*
 * Produces predictable candles, stores them through the real dataset writer and runs Python
 * scripts against the results. Candle values are computed from the open time, so a test can
 * rebuild the expected candle without keeping the original. Failures are reported through gtest
 * assertions inside the helpers, which return early there but do not stop the calling test.
 */
#include "support/candle_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "quarvelline/engine/quant/data/binary_dataset.h"
#include "quarvelline/testing/test_folder.h"

namespace qv::engine::quant::data::fixture {

sdk::quant::OHLC minute_candle(std::int64_t open_ms) {
  // The minute number, wrapped at 100,000: 120000 ms gives base 2, so open 2.25, high 3, low 1 and
  // close 2.5. Every factor and offset used below is a multiple of 0.25, so the doubles are exact
  // and can be compared with ==.
  const double base = static_cast<double>(open_ms / 60'000 % 100'000);
  sdk::quant::OHLC c;
  c.open_time = Instant(std::chrono::milliseconds(open_ms));
  c.open = base + 0.25;
  c.high = base + 1.0;
  c.low = base - 1.0;
  c.close = base + 0.5;
  c.volume = base * 2.0;
  // The last millisecond of the minute, whatever step the caller puts between candles.
  c.close_time = Instant(std::chrono::milliseconds(open_ms + 59'999));
  c.quote_asset_volume = base * 3.0;
  c.number_of_trades = static_cast<std::uint64_t>(open_ms / 60'000 % 1000);
  c.taker_buy_base_asset_volume = base * 0.5;
  c.taker_buy_quote_asset_volume = base * 0.75;
  return c;
}

std::vector<sdk::quant::OHLC> candles_from(std::int64_t start_ms, std::size_t count, std::int64_t step_ms) {
  std::vector<sdk::quant::OHLC> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(minute_candle(start_ms + static_cast<std::int64_t>(i) * step_ms));
  return out;
}

void write_candle_file(const std::filesystem::path& path, const std::vector<sdk::quant::OHLC>& candles,
                       std::size_t row_group_rows) {
  std::filesystem::create_directories(path.parent_path());
  columnar::WriterOptions options;
  options.file_system = &files::real_file_system();
  options.max_row_group_rows = row_group_rows;
  // The qualifier selects the dataset writer and not this helper of the same name.
  auto written = data::write_candle_file(path, candles, options);
  ASSERT_TRUE(written.has_value()) << written.error().message();
}

std::filesystem::path fresh_directory(const std::string& name) { return qv::testing::test_folder(name); }

void run_python(const std::string& script) {
  const auto file = fresh_directory("py") / "script.py";
  {
    // The inner block closes the stream, which flushes the script to disk before Python opens it.
    std::ofstream out(file);
    out << script;
  }
  const std::string command = std::string(QV_PYTHON) + " " + file.string();
  const int status = std::system(command.c_str());
  ASSERT_EQ(status, 0) << "python failed: " << script;
}

}  // namespace qv::engine::quant::data::fixture
