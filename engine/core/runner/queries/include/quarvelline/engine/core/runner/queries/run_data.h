#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/journal/recording_error.h"
#include "quarvelline/engine/core/runner/queries/finished_run.h"
#include "quarvelline/engine/core/runner/queries/performance.h"
#include "quarvelline/engine/core/runner/records/descriptions.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"
#include "quarvelline/engine/quant/algorithm/algorithm.h"
#include "quarvelline/market_data/market_catalog.h"
#include "quarvelline/sdk/quant/bucketing.h"
#include "quarvelline/sdk/quant/interval.h"
#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::engine::core::runner::queries {

// The most candles one reply carries: the window check, the narrowing of a limited window
// and the cap of the fold.
inline constexpr std::uint64_t kResponseCap = 5000;
// Rows per read segment of the candle files.
inline constexpr std::uint64_t kReadSegmentRows = 65'536;

// The data view of one instance of a recorded run: the candles of a ticker folded into an
// interval over [from, to), with the instance's indicator series on the same buckets.
struct RunDataQuery {
  Uuid algorithm;
  Uuid ticker;
  sdk::quant::Interval interval;
  std::optional<Instant> from;  // inclusive
  std::optional<Instant> to;    // exclusive
  Direction direction = Direction::forward;
  std::optional<std::uint64_t> limit;
};

// [open time in ms, open, high, low, close, volume] in JSON.
struct CandleBar {
  std::int64_t open_ms = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  friend bool operator==(const CandleBar&, const CandleBar&) = default;
};

struct IndicatorSeriesView {
  std::string id;         // the series name (its column in the indicator timeline)
  std::string label;
  std::string placement;  // "overlay" or "pane"
  std::vector<std::pair<std::int64_t, double>> points;  // bucket start, value (NaN: null)
  friend bool operator==(const IndicatorSeriesView&, const IndicatorSeriesView&) = default;
};

struct RunDataWindow {
  sdk::quant::Interval interval;
  sdk::quant::Interval source_interval;
  Uuid algorithm_id;
  Uuid ticker_id;
  std::optional<std::int64_t> from_ms;
  std::optional<std::int64_t> to_ms;
  std::vector<CandleBar> candles;
  std::vector<IndicatorSeriesView> indicators;
};
// Compact JSON: interval, source_interval, algorithm_id, ticker_id, from, to, candles, indicators.
std::string to_json(const RunDataWindow& window);

// A half-open span of milliseconds since the epoch.
struct DataWindow {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  friend bool operator==(const DataWindow&, const DataWindow&) = default;
};

// The window of a recorded span [span_start, span_end) cut to [from, to) and widened to
// whole buckets, but never past the span; none when nothing is left.
std::optional<DataWindow> resolve_window(std::optional<DataWindow> span, const sdk::quant::Bucketing& bucketing,
                                         std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms);
// The same rule over a live history's step times (span: first, last + 1 ms); none when empty.
std::optional<DataWindow> align_window_to_buckets(std::span<const std::int64_t> timestamps,
                                                  const sdk::quant::Bucketing& bucketing,
                                                  std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms);
// At most `n` buckets of the window next to its start (forward) or its end (backward).
DataWindow narrow_window(const DataWindow& window, sdk::quant::Interval interval, const sdk::quant::Bucketing& bucketing,
                         Direction direction, std::uint64_t n);

// Folds candles into the buckets of a bucketing, in the order given; stops merging once more
// than `cap` buckets were closed.
class CandleFolder {
 public:
  explicit CandleFolder(sdk::quant::Bucketing bucketing, std::uint64_t cap = kResponseCap)
      : bucketing_(bucketing), cap_(cap) {}

  void push(const sdk::quant::OHLC& candle);
  bool overflow() const { return overflow_; }
  // The folded candles, or (count reached, cap) when the cap was passed.
  Result<std::vector<sdk::quant::OHLC>, std::pair<std::uint64_t, std::uint64_t>> finish() &&;

 private:
  sdk::quant::Bucketing bucketing_;
  std::uint64_t cap_;
  std::vector<sdk::quant::OHLC> out_;
  std::int64_t bucket_start_ = 0;
  std::int64_t bucket_end_ = 0;
  std::optional<sdk::quant::OHLC> current_;
  bool overflow_ = false;
};

// Rows of the indicator timeline files in [window): per bucket of the bucketing its last
// recorded row (NaN included); `columns` names the series columns. Reads only the row
// groups the window touches, and only the time and the named columns.
struct IndicatorRow {
  std::int64_t bucket_ms = 0;
  std::vector<double> values;
};
Result<std::vector<IndicatorRow>, journal::RecordingError> read_run_indicator_series(
    files::FileSystem& fs, std::span<const std::filesystem::path> files, bool merged, std::span<const std::string> columns,
    const DataWindow& window, const sdk::quant::Bucketing& bucketing);

// A fresh instance of an algorithm description (the caller holds the factory's read lock for
// the call only); the error is the factory's display text.
using AlgorithmCreator =
    std::function<Result<quant::algorithm::AlgorithmBox, std::string>(const records::AlgorithmDescription&)>;

struct RunDataServices {
  const market_data::MarketCatalog* catalog = nullptr;
  std::filesystem::path repository;  // the local data repository's root
  AlgorithmCreator create_algorithm;
};

// The data window of a recorded run. Blocks on the file system (info.json, candle files,
// the indicator timeline): call it on the blocking pool.
Result<RunDataWindow, records::RunnerError> run_data(const RunRef& run, const RunDataQuery& query,
                                                          const RunDataServices& services);

}  // namespace qv::engine::core::runner::queries
