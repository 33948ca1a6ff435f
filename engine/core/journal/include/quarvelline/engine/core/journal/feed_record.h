#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/error.h"
#include "quarvelline/engine/core/journal/feed_file.h"
#include "quarvelline/engine/core/journal/part_series.h"
#include "quarvelline/sdk/quant/ohlc.h"

namespace qv::engine::core::journal {

// The candles one data source delivered to a run, in the order given, written as part files
// and merged into feed/<data_source_id>.parquet. Used from the run's task only.
class FeedRecord {
 public:
  // `prefix`: "<runner_id>/<run_id>"; `final_path`: the source's feed file.
  FeedRecord(std::string prefix, std::filesystem::path final_path, async::BlockingPool& pool,
             WriteBounds bounds,
             files::FileSystem& fs);

  void record(const sdk::quant::OHLC& candle) {
    candles_.push_back(candle);
    if (candles_.size() >= series_.part_rows()) flush_part();
  }
  void flush_part();
  // A checkpoint of the run: the candles buffered since the last part or seal, if any, written
  // as a seal file (PartSeries::start_seal).
  void seal();
  // The candles given to this record: in parts (written or being written) and buffered.
  std::uint64_t rows_recorded() const { return series_.rows_handed() + candles_.size(); }
  PartSeries& series() { return series_; }

  // End of the run. A part that cannot be removed after a complete merge is a warning.
  boost::asio::awaitable<Result<std::filesystem::path, RecordingError>> finish();
  boost::asio::awaitable<Result<void, RecordingError>> park();
  // Along a live run: writes the buffered rows as the next part and awaits every part written
  // so far, synced (PartSeries::checkpoint).
  boost::asio::awaitable<Status> checkpoint();

  const std::filesystem::path& path() const { return series_.final_path(); }

 private:
  std::string prefix_;
  std::shared_ptr<Recycler<sdk::quant::OHLC>> recycler_;  // buffers of a part's rows
  std::vector<sdk::quant::OHLC> candles_;
  std::size_t sealed_ = 0;  // the buffered candles that a seal file holds
  PartSeries series_;
};

}  // namespace qv::engine::core::journal
