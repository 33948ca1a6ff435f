#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::engine::quant::data::fixture {

// A candle of one-minute spacing whose values all derive from its open time, so that a test
// can tell every candle apart and check it after a round trip.
sdk::quant::OHLC minute_candle(std::int64_t open_ms);

// Candles with open times start_ms, start_ms + step_ms, ... (count of them).
std::vector<sdk::quant::OHLC> candles_from(std::int64_t start_ms, std::size_t count, std::int64_t step_ms = 60'000);

// Writes a month file in our own canonical form (timestamps in ms, doubles, INT64 trades,
// required columns, ZSTD), with row groups of at most `row_group_rows` rows.
void write_candle_file(const std::filesystem::path& path, const std::vector<sdk::quant::OHLC>& candles,
                       std::size_t row_group_rows = 262'144);

// A fresh empty folder under the test's temporary directory.
std::filesystem::path fresh_directory(const std::string& name);

// Runs a Python snippet with pyarrow; fails the test when it does not succeed.
void run_python(const std::string& script);

}  // namespace qv::engine::quant::data::fixture
