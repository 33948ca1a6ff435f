#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/broker/account_state.h"
#include "quarvelline/engine/core/journal/broker_timeline_file.h"
#include "quarvelline/engine/core/journal/part_series.h"

namespace qv::engine::core::journal {

// The per-step record of one instance's account (free, frozen, total, percent, liabilities,
// margin level), written as part files and merged into <algorithm_instance_id>.parquet.
// Used from the run's task only.
class BrokerTimeline {
 public:
  // `baseline`: the one saved with a paused run, or none for a fresh run.
  BrokerTimeline(const Uuid& runner_id, const Uuid& algorithm_id, const Uuid& run_id,
                 const std::filesystem::path& storage, std::optional<TimelineBaseline> baseline,
                 async::BlockingPool& pool, WriteBounds bounds,
                 files::FileSystem& fs);

  // Appends one sample; the first one of a fresh run sets the baseline.
  void record(const TimelineSample& sample) {
    if (!baseline_) set_baseline(sample);
    prefetch_ahead(samples_);
    samples_.push_back(sample);
    if (samples_.size() >= series_.part_rows()) flush_part();
  }
  // The same, the sample made in its place in the buffer.
  void record(const broker::SimulatedBrokerState& state) {
    if (!baseline_) set_baseline(TimelineSample::of(state));
    prefetch_ahead(samples_);
    samples_.emplace_back(state.timestamp, state.net_worth.free_collateral, state.net_worth.frozen_collateral,
                          state.total_liabilities);
    if (samples_.size() >= series_.part_rows()) flush_part();
  }
  void flush_part();
  // A checkpoint of the run: the samples buffered since the last part or seal, if any, written
  // as a seal file (PartSeries::start_seal).
  void seal();
  // The samples given to this timeline: in parts (written or being written) and buffered.
  std::uint64_t rows_recorded() const { return series_.rows_handed() + samples_.size(); }
  PartSeries& series() { return series_; }

  // End of the run: last part, every write awaited, parts merged and removed. Answers the
  // final path (also when nothing was recorded).
  boost::asio::awaitable<Result<std::filesystem::path, RecordingError>> finish();
  // Pause: last part, every write awaited; answers the baseline for the run state.
  boost::asio::awaitable<Result<std::optional<TimelineBaseline>, RecordingError>> park();
  // Along a live run: writes the buffered rows as the next part and awaits every part written
  // so far, synced (PartSeries::checkpoint).
  boost::asio::awaitable<Status> checkpoint();

  const std::filesystem::path& path() const { return series_.final_path(); }
  std::optional<TimelineBaseline> baseline() const { return baseline_; }
  std::uint64_t next_part() const { return series_.next_part(); }

 private:
  void set_baseline(const TimelineSample& sample);

  std::string prefix_;
  std::optional<TimelineBaseline> baseline_;
  std::shared_ptr<Recycler<TimelineSample>> recycler_;  // buffers of a part's rows
  std::vector<TimelineSample> samples_;
  std::size_t sealed_ = 0;  // the buffered samples that a seal file holds
  PartSeries series_;
};

}  // namespace qv::engine::core::journal
