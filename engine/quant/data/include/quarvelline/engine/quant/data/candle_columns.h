#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvelline/columnar/reader.h"
#include "quarvelline/columnar/schema.h"
#include "quarvelline/columnar/writer.h"
#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::engine::quant::data {

// The eleven columns of a stored candle (monthly candle files and a run's feed record), in
// file order: the one place that names them and says how a candle becomes a row.
struct CandleColumn {
  std::string_view name;
  columnar::ColumnType type;
  columnar::ReadAs read_as;
};
inline constexpr std::size_t kCandleColumnCount = 11;
inline constexpr std::array<CandleColumn, kCandleColumnCount> kCandleColumns{{
    {"open_time", columnar::ColumnType::timestamp_ms, columnar::ReadAs::timestamp_ms},
    {"open", columnar::ColumnType::float64, columnar::ReadAs::float64},
    {"high", columnar::ColumnType::float64, columnar::ReadAs::float64},
    {"low", columnar::ColumnType::float64, columnar::ReadAs::float64},
    {"close", columnar::ColumnType::float64, columnar::ReadAs::float64},
    {"volume", columnar::ColumnType::float64, columnar::ReadAs::float64},
    {"close_time", columnar::ColumnType::timestamp_ms, columnar::ReadAs::timestamp_ms},
    {"quote_asset_volume", columnar::ColumnType::float64, columnar::ReadAs::float64},
    {"number_of_trades", columnar::ColumnType::int64, columnar::ReadAs::int64},
    {"taker_buy_base_asset_volume", columnar::ColumnType::float64, columnar::ReadAs::float64},
    {"taker_buy_quote_asset_volume", columnar::ColumnType::float64, columnar::ReadAs::float64},
}};

// The columns as a file schema, none of them nullable.
const columnar::Schema& candle_schema();

// One column's values: the times and the trade count as 64-bit integers, the rest as floats.
using CandleColumnValues = std::variant<std::vector<std::int64_t>, std::vector<double>>;

// `candles` as the eleven columns, one row per candle. Times are milliseconds since the
// epoch (sub-millisecond parts cut off). The trade count is stored signed: a count beyond
// the signed range is written as the largest signed 64-bit value, as counts saturate
// elsewhere, so that no candle keeps its record from being written.
std::array<CandleColumnValues, kCandleColumnCount> candle_columns_of(std::span<const sdk::quant::OHLC> candles);

// Views of `columns` for the writer, in the same order.
std::array<columnar::ColumnValues, kCandleColumnCount> candle_column_views(
    const std::array<CandleColumnValues, kCandleColumnCount>& columns);

}  // namespace qv::engine::quant::data
