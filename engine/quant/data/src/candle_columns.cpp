/*
 * Turns candles into the columns of a candle file. The schema, the owned column values and the
 * views over them follow the order of kCandleColumns, so the same index means the same column in
 * all three. A writer takes the values first, then views that borrow from them.
 */
#include "quarvelline/engine/quant/data/candle_columns.h"

#include <chrono>
#include <limits>

namespace qv::engine::quant::data {
namespace {

// Rounds down, so a part of a millisecond is dropped towards the past.
std::int64_t to_millis(sdk::quant::Instant at) {
  return std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
}

// The file stores signed counts. A count above the signed maximum is stored as that maximum, since
// a wrapped, negative one would be refused when read back.
std::int64_t stored_trades(std::uint64_t count) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(count > kMax ? kMax : count);
}

// `T` fixes the stored type, so the vector becomes the matching alternative of CandleColumnValues.
template <class T, class Get>
CandleColumnValues column(std::span<const sdk::quant::OHLC> candles, Get get) {
  std::vector<T> values;
  values.reserve(candles.size());
  for (const sdk::quant::OHLC& c : candles) values.push_back(get(c));
  return values;
}

}  // namespace

// Built on first use and then shared; callers get a reference that stays valid.
const columnar::Schema& candle_schema() {
  static const auto schema = [] {
    columnar::Schema out;
    for (const auto& c : kCandleColumns) out.columns.push_back({std::string(c.name), c.type, false});
    return out;
  }();
  return schema;
}

std::array<CandleColumnValues, kCandleColumnCount> candle_columns_of(std::span<const sdk::quant::OHLC> candles) {
  using I = std::int64_t;
  // In the order of kCandleColumns.
  return {
      column<I>(candles, [](const sdk::quant::OHLC& c) { return to_millis(c.open_time); }),
      column<double>(candles, [](const sdk::quant::OHLC& c) { return c.open; }),
      column<double>(candles, [](const sdk::quant::OHLC& c) { return c.high; }),
      column<double>(candles, [](const sdk::quant::OHLC& c) { return c.low; }),
      column<double>(candles, [](const sdk::quant::OHLC& c) { return c.close; }),
      column<double>(candles, [](const sdk::quant::OHLC& c) { return c.volume; }),
      column<I>(candles, [](const sdk::quant::OHLC& c) { return to_millis(c.close_time); }),
      column<double>(candles, [](const sdk::quant::OHLC& c) { return c.quote_asset_volume; }),
      column<I>(candles, [](const sdk::quant::OHLC& c) { return stored_trades(c.number_of_trades); }),
      column<double>(candles, [](const sdk::quant::OHLC& c) { return c.taker_buy_base_asset_volume; }),
      column<double>(candles, [](const sdk::quant::OHLC& c) { return c.taker_buy_quote_asset_volume; }),
  };
}

// The spans point into `columns`, which must outlive the views; a temporary argument would leave
// them dangling.
std::array<columnar::ColumnValues, kCandleColumnCount> candle_column_views(
    const std::array<CandleColumnValues, kCandleColumnCount>& columns) {
  std::array<columnar::ColumnValues, kCandleColumnCount> views;
  for (std::size_t i = 0; i < kCandleColumnCount; ++i) {
    std::visit([&](const auto& values) { views[i].values = std::span(values.data(), values.size()); }, columns[i]);
  }
  return views;
}

}  // namespace qv::engine::quant::data
