#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/journal/part_series.h"
#include "quarvelline/quant/ohlc.h"

namespace qv::engine::journal {

// The candles one data source delivered to a run, in the order given, written as part files
// and merged into feed/<data_source_id>.parquet. Used from the run's task only.
class FeedRecord {
 public:
  // `prefix`: "<runner_id>/<run_id>"; `final_path`: the source's feed file.
  FeedRecord(std::string prefix, std::filesystem::path final_path, async::BlockingPool& pool,
             std::size_t max_in_flight,
             files::FileSystem& fs);

  void record(const quant::OHLC& candle) {
    candles_.push_back(candle);
    if (candles_.size() == kPartRows) flush_part();
  }
  void flush_part();

  // End of the run. A part that cannot be removed after a complete merge is a warning.
  boost::asio::awaitable<std::expected<std::filesystem::path, RecordingError>> finish();
  boost::asio::awaitable<std::expected<void, RecordingError>> park();

  const std::filesystem::path& path() const { return series_.final_path(); }

  // The time the recorded candles cover: the first file's earliest open time to one
  // millisecond after the last file's latest close time; none without a file or values.
  static std::expected<std::optional<std::pair<quant::Instant, quant::Instant>>, RecordingError> read_span(
      files::FileSystem& fs, const std::filesystem::path& final_path);

 private:
  std::string prefix_;
  std::shared_ptr<Recycler<quant::OHLC>> recycler_ = std::make_shared<Recycler<quant::OHLC>>();
  std::vector<quant::OHLC> candles_;
  PartSeries series_;
};

// <storage>/runners/<runner_id>/<run_id>/feed/<data_source_id>.parquet
std::filesystem::path feed_file_path(const std::filesystem::path& storage, const Uuid& runner_id, const Uuid& run_id,
                                     const Uuid& data_source_id);

}  // namespace qv::engine::journal
