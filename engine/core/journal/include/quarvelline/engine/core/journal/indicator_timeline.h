#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/error.h"
#include "quarvelline/engine/core/journal/indicator_timeline_file.h"
#include "quarvelline/engine/core/journal/part_series.h"
#include "quarvelline/sdk/quant/indicators/indicator_set.h"
#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::engine::core::journal {

// The step-by-step values of one instance's indicator series, written as part files and
// merged into <algorithm_instance_id>.indicators.parquet. Used from the run's task only.
class IndicatorTimeline {
 public:
  // `prefix`: "<runner_id>/<run_id>"; `algorithm_file`: the instance's algorithm file path.
  // Logs a warning for every series whose name cannot be a column as it is.
  IndicatorTimeline(std::string prefix, const std::filesystem::path& algorithm_file,
                    std::vector<std::string> series_names, async::BlockingPool& pool,
                    WriteBounds bounds,
                    files::FileSystem& fs);

  // Records one row; a row whose number of values differs from the series is dropped with a
  // warning. Taken into the caller: a run records a row at every step.
  [[gnu::always_inline]] void record(sdk::quant::Instant time, std::span<const double> values) {
    append_row(time, values.size(), [&] {
      // A few values a row: appended one by one, in room the buffer already has.
      for (const double value : values) rows_.push_back(value);
    });
  }
  // The same, the row's values appended straight from the set that holds them.
  [[gnu::always_inline]] void record(sdk::quant::Instant time, const sdk::quant::indicators::IndicatorSet& set) {
    append_row(time, set.series_count(), [&] { set.for_each_value([this](double value) { rows_.push_back(value); }); });
  }
  void flush_part();
  // A checkpoint of the run: the rows buffered since the last part or seal, if any, written as
  // a seal file (PartSeries::start_seal).
  void seal();
  // The rows given to this timeline: in parts (written or being written) and buffered.
  std::uint64_t rows_recorded() const { return series_.rows_handed() + times_.size(); }
  PartSeries& series() { return series_; }

  boost::asio::awaitable<Result<std::filesystem::path, RecordingError>> finish();
  boost::asio::awaitable<Result<void, RecordingError>> park();
  // Along a live run: writes the buffered rows as the next part and awaits every part written
  // so far, synced (PartSeries::checkpoint).
  boost::asio::awaitable<Status> checkpoint();

  const std::filesystem::path& path() const { return series_.final_path(); }
  // The columns the series are stored under, in series order.
  const std::vector<std::string>& column_names() const { return columns_; }

 private:
  void warn_shape(std::size_t given) const;
  // One row of `count` values, which `append` appends to rows_.
  template <class Append>
  [[gnu::always_inline]] void append_row(sdk::quant::Instant time, std::size_t count, Append&& append) {
    if (count != columns_.size()) {
      warn_shape(count);
      return;
    }
    prefetch_ahead(times_);
    prefetch_ahead(rows_);
    times_.push_back(unix_ms(time));
    append();
    if (times_.size() >= series_.part_rows()) flush_part();
  }

  std::string prefix_;
  std::vector<std::string> columns_;
  // Buffers of a part's rows: its times, and its values (as many a row as there are series).
  std::shared_ptr<Recycler<std::int64_t>> times_recycler_;
  std::shared_ptr<Recycler<double>> rows_recycler_;
  std::vector<std::int64_t> times_;
  // The values row after row (as many per row as there are series); the part write makes the
  // columns, off the run's thread.
  std::vector<double> rows_;
  std::size_t sealed_ = 0;  // the buffered rows that a seal file holds
  PartSeries series_;
};

}  // namespace qv::engine::core::journal
