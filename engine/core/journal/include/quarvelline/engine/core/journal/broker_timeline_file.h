#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/engine/core/broker/account_state.h"
#include "quarvelline/engine/core/journal/recording_error.h"
#include "quarvelline/engine/core/journal/table.h"
#include "quarvelline/sdk/quant/ohlc.h"

// The samples of an instance's broker timeline and the reads of its file, apart from the
// recorder that writes it (broker_timeline.h), for the readers that need no runtime.
namespace qv::engine::core::journal {

// What the timeline keeps of one state sample of an instance's account.
struct TimelineSample {
  sdk::quant::Instant timestamp{};
  double free_collateral = 0.0;
  double frozen_collateral = 0.0;
  double total_liabilities = 0.0;

  // The figures of a broker state sample; its per-asset balances and prices are not kept.
  static TimelineSample of(const broker::SimulatedBrokerState& state) {
    return TimelineSample{state.timestamp, state.net_worth.free_collateral, state.net_worth.frozen_collateral,
                          state.total_liabilities};
  }

  friend bool operator==(const TimelineSample&, const TimelineSample&) = default;
};

// The account total that "percent" is measured against: set once, at the first sample of a
// run. A total that gives no percentages (zero, infinite or NaN) is kept as "undefined", so a
// resumed run keeps writing NaN instead of taking a new base into the same file.
class TimelineBaseline {
 public:
  static TimelineBaseline of(double total);
  static TimelineBaseline undefined() { return TimelineBaseline(std::nullopt); }

  // The base total, or none when undefined.
  std::optional<double> value() const { return value_; }
  bool defined() const { return value_.has_value(); }

  friend bool operator==(const TimelineBaseline&, const TimelineBaseline&) = default;

 private:
  explicit TimelineBaseline(std::optional<double> value) : value_(value) {}
  std::optional<double> value_;
};

// The seven timeline columns of `samples` as written; percent is NaN without a defined
// baseline. Exposed for the live views that show unwritten samples.
struct TimelineRow {
  std::int64_t timestamp_ms = 0;
  double free = 0.0;
  double frozen = 0.0;
  double total = 0.0;
  double percent = 0.0;
  double liabilities = 0.0;
  double margin_level = 0.0;
};
std::vector<TimelineRow> timeline_rows(std::span<const TimelineSample> samples, std::optional<TimelineBaseline> baseline);

// A timeline file opened for windowed reads: its columns in file order, footer and row count.
struct BrokerTimelineFile {
  files::FileSystem* fs = nullptr;  // what it was opened through; the reads go through it too
  std::filesystem::path path;
  std::vector<std::string> columns;
  columnar::Footer footer;
  std::uint64_t rows = 0;
};

// Reads the footer of a merged timeline; "Failed to open broker timeline {}: {}" when the
// file cannot be opened (a paused run's timeline, which exists only as parts, included).
Result<BrokerTimelineFile, RecordingError> describe_broker_timeline(files::FileSystem& fs,
                                                                          const std::filesystem::path& path);
// The named columns of rows first .. first + count - 1.
Result<Table, RecordingError> read_broker_timeline_columns(const BrokerTimelineFile& file, std::uint64_t first,
                                                                  std::uint64_t count,
                                                                  const std::vector<std::string>& names);
Result<std::vector<std::int64_t>, RecordingError> read_broker_timeline_timestamps(const BrokerTimelineFile& file,
                                                                                        std::uint64_t first,
                                                                                        std::uint64_t count);
// One list per name, in the order of the names; a column holding nulls fails with
// "column {} has {} null values". NaN and infinities are values.
Result<std::vector<std::vector<double>>, RecordingError> read_broker_timeline_values(
    const BrokerTimelineFile& file, std::uint64_t first, std::uint64_t count, const std::vector<std::string>& names);

}  // namespace qv::engine::core::journal
