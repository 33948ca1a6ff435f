#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/engine/core/journal/part_series.h"
#include "quarvelline/engine/core/journal/table.h"
#include "quarvelline/quant/ohlc.h"

namespace qv::engine::journal {

// The column names under which indicator series are stored: each series name unchanged,
// except a name that is empty, "timestamp" (the time column), not UTF-8 or already taken by an
// earlier series, which would break the file's layout. Such a series is stored as "<name>#<n>"
// ("series#<n>" for an empty or non-UTF-8 name), n its position counting from 1, with a further ".<k>"
// when even that is taken. Readers map the algorithm's names to columns the same way.
struct IndicatorColumns {
  std::vector<std::string> names;
  // Series whose column differs from their name: (position, why) in order.
  struct Renamed {
    std::size_t index = 0;
    std::string column;
    std::string reason;
  };
  std::vector<Renamed> renamed;
};
IndicatorColumns indicator_columns(std::span<const std::string> series_names);

// The step-by-step values of one instance's indicator series, written as part files and
// merged into <algorithm_instance_id>.indicators.parquet. Used from the run's task only.
class IndicatorTimeline {
 public:
  // `prefix`: "<runner_id>/<run_id>"; `algorithm_file`: the instance's algorithm file path.
  // Logs a warning for every series whose name cannot be a column as it is.
  IndicatorTimeline(std::string prefix, const std::filesystem::path& algorithm_file,
                    std::vector<std::string> series_names, async::BlockingPool& pool,
                    std::size_t max_in_flight,
                    files::FileSystem& fs);

  // Records one row; a row whose number of values differs from the series is dropped with a
  // warning.
  void record(quant::Instant time, std::span<const double> values) {
    if (values.size() != columns_.size()) {
      warn_shape(values.size());
      return;
    }
    prefetch_ahead(times_);
    prefetch_ahead(rows_);
    times_.push_back(unix_ms(time));
    // A few values a row: appended one by one, in room the buffer already has.
    for (const double value : values) rows_.push_back(value);
    if (times_.size() == kPartRows) flush_part();
  }
  void flush_part();

  boost::asio::awaitable<std::expected<std::filesystem::path, RecordingError>> finish();
  boost::asio::awaitable<std::expected<void, RecordingError>> park();

  const std::filesystem::path& path() const { return series_.final_path(); }
  // The columns the series are stored under, in series order.
  const std::vector<std::string>& column_names() const { return columns_; }

 private:
  void warn_shape(std::size_t given) const;

  std::string prefix_;
  std::vector<std::string> columns_;
  std::shared_ptr<Recycler<std::int64_t>> times_recycler_ = std::make_shared<Recycler<std::int64_t>>();
  std::shared_ptr<Recycler<double>> rows_recycler_ = std::make_shared<Recycler<double>>();
  std::vector<std::int64_t> times_;
  // The values row after row (as many per row as there are series); the part write makes the
  // columns, off the run's thread.
  std::vector<double> rows_;
  PartSeries series_;
};

// The final path of an instance's indicator timeline.
std::filesystem::path indicator_timeline_path(const std::filesystem::path& algorithm_file);

// Reads `names` (column names) of the rows whose time t holds from <= t < to, file by file in
// the order given (`files` and `merged` as recording_files gives them), and hands each row to
// `consumer`. A part that cannot be opened or read is skipped with a warning; the merged file
// must be readable. No names: nothing is read.
using IndicatorConsumer = std::function<void(std::int64_t time_ms, std::span<const double> values)>;
std::expected<void, RecordingError> read_indicator_timeline(files::FileSystem& fs,
                                                            std::span<const std::filesystem::path> files, bool merged,
                                                            std::span<const std::string> names, std::int64_t from_ms,
                                                            std::int64_t to_ms, const IndicatorConsumer& consumer);

// One file, restricted to the named columns when given; "Failed to open {}: {}" when it
// cannot be opened.
std::expected<Table, RecordingError> open_indicator_file(files::FileSystem& fs, const std::filesystem::path& path,
                                                         const std::optional<std::vector<std::string>>& columns);
// A 64-bit float column's values, NaN for nulls.
std::expected<std::vector<double>, RecordingError> indicator_column_values(const Table& table, std::string_view name);

}  // namespace qv::engine::journal
