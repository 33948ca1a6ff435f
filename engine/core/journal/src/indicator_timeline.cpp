/*
 * Records the values of a fixed set of indicator series over time and reads them back by time
 * window. Rows gather in two flat buffers, one of times and one of values row after row, which
 * flush_part hands to the part series as one background write; seal writes copies of rows that
 * stay buffered. Finishing, parking and checkpointing each flush first, so that the buffered rows
 * are a part before the series goes on. The reading side turns files back into rows, checks each
 * row's time against the window and passes it to a consumer.
 */
#include "quarvelline/engine/core/journal/indicator_timeline.h"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "finish.h"
#include "frame.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/text.h"

namespace qv::engine::core::journal {
namespace {

constexpr log::Target kLog("EXEC");

// `rows`: names.size() values per time, row after row.
Result<detail::Frame, RecordingError> indicator_frame(const std::vector<std::int64_t>& times,
                                                             const std::vector<std::string>& names,
                                                             const std::vector<double>& rows) {
  const std::size_t width = names.size();
  // Checks that the values fill exactly one row per time before anything is indexed. With 3 names,
  // 7 values and 2 times, column 0 would hold 7 / 3 + 1 = 3 values and is refused; 6 values give
  // each column 2 and pass.
  for (std::size_t i = 0; i < width; ++i) {
    // The values that fall into column i when the rows are cut `width` at a time.
    const std::size_t count = rows.size() / width + (i < rows.size() % width ? 1 : 0);
    if (count != times.size()) {
      return std::unexpected(RecordingError::serialization(fmt::format(
          "lengths don't match: indicator column {} has {} values, expected {}", names[i], count, times.size())));
    }
  }
  detail::Frame f(times.size());
  // The times only grow, and each series moves by small steps: differences for the one, the
  // bytes split by plane for the others.
  f.add("timestamp", columnar::ColumnType::timestamp_ms, false, times);
  // Applies to the column added last, so it must directly follow its add, here and in the loop
  // below.
  f.encode_last(columnar::Encoding::delta);
  for (std::size_t i = 0; i < width; ++i) {
    std::vector<double> column;
    column.reserve(times.size());
    // Turns rows into columns: with 3 names, the value of column 1 in row 2 is at 2 * 3 + 1 = 7.
    // The length check above keeps the index within `rows`.
    for (std::size_t r = 0; r < times.size(); ++r) column.push_back(rows[r * width + i]);
    f.add(names[i], false, std::move(column));
    f.encode_last(columnar::Encoding::split);
  }
  return f;
}

}  // namespace

// Gives each series a column name of its own, in the order of the series, so that a value's
// position in a row still finds its column. The names "rsi", "" and "rsi" become "rsi", "series#2"
// and "rsi#3", and the last two are listed in `renamed` with the reason.
IndicatorColumns indicator_columns(std::span<const std::string> series_names) {
  IndicatorColumns out;
  auto usable = [](const std::string& name) {
    return !name.empty() && name != "timestamp" && text::is_valid_utf8(name);
  };
  std::set<std::string> taken;
  std::vector<bool> keeps(series_names.size(), false);
  for (std::size_t i = 0; i < series_names.size(); ++i) {
    // The first series with a usable name keeps it. All of these are claimed before any
    // replacement is made up, so a made-up name cannot take one that a later series bears. An
    // unusable name never gets into `taken`.
    if (usable(series_names[i]) && taken.insert(series_names[i]).second) keeps[i] = true;
  }
  for (std::size_t i = 0; i < series_names.size(); ++i) {
    const std::string& name = series_names[i];
    if (keeps[i]) {
      out.names.push_back(name);
      continue;
    }
    // An empty name or one that is not UTF-8 cannot be part of a column name, so a fixed word
    // stands in for it.
    const std::string base = name.empty() || !text::is_valid_utf8(name) ? "series" : name;
    std::string column = fmt::format("{}#{}", base, i + 1);
    // A made-up name may itself be in use: for the names "" and "series#1", the first series finds
    // "series#1" taken and becomes "series#1.2".
    for (std::size_t k = 2; taken.contains(column); ++k) column = fmt::format("{}#{}.{}", base, i + 1, k);
    taken.insert(column);
    std::string reason;
    if (name.empty()) {
      reason = "has an empty name";
    } else if (!text::is_valid_utf8(name)) {
      reason = "has a name that is not UTF-8 text";
    } else if (name == "timestamp") {
      reason = "is named \"timestamp\" like the time column";
    } else {
      reason = fmt::format("repeats the name \"{}\" of an earlier series", name);
    }
    // Copies the column name, which the next line moves away, so the two must stay in this order.
    out.renamed.push_back({i, column, std::move(reason)});
    out.names.push_back(std::move(column));
  }
  return out;
}

// Replaces only the last extension: "run.v2.json" becomes "run.v2.indicators.parquet", and a name
// without an extension gets the new one added.
std::filesystem::path indicator_timeline_path(const std::filesystem::path& algorithm_file) {
  std::filesystem::path path = algorithm_file;
  path.replace_extension("indicators.parquet");
  return path;
}

IndicatorTimeline::IndicatorTimeline(std::string prefix, const std::filesystem::path& algorithm_file,
                                     std::vector<std::string> series_names, async::BlockingPool& pool,
                                     WriteBounds bounds, files::FileSystem& fs)
    : prefix_(std::move(prefix)), series_(indicator_timeline_path(algorithm_file), pool, bounds, fs) {
  auto columns = indicator_columns(series_names);
  for (const auto& renamed : columns.renamed) {
    kLog.warn("{}: indicator series {} {}; its values are recorded in column \"{}\".", prefix_, renamed.index + 1,
              renamed.reason, renamed.column);
  }
  columns_ = std::move(columns.names);
  // The buffers are sized for a full part: a time per row, and a value per row and column. The
  // recyclers are shared with the part writes, which give their buffers back when the rows have
  // been copied into a frame.
  times_recycler_ = std::make_shared<Recycler<std::int64_t>>(series_.part_rows());
  rows_recycler_ = std::make_shared<Recycler<double>>(series_.part_rows() * columns_.size());
  times_ = times_recycler_->take();
  rows_ = rows_recycler_->take();
  series_.stream_into_final();
}

void IndicatorTimeline::warn_shape(std::size_t given) const {
  kLog.warn("{}: indicator set changed shape mid-run ({} series, expected {}); row dropped.", prefix_, given,
            columns_.size());
}

// Moves the buffered rows into a part write and goes on with buffers from the recyclers; with no
// rows, no part is started.
void IndicatorTimeline::flush_part() {
  if (times_.empty()) return;
  std::vector<std::int64_t> times = std::move(times_);
  times_ = times_recycler_->take();
  std::vector<double> rows = std::move(rows_);
  rows_ = rows_recycler_->take();
  // Counts rows of the current buffer, so it starts again with the new one.
  sealed_ = 0;
  // Must come before the task below is built, which moves `times` away and would leave a size of 0
  // here.
  series_.handed(times.size());
  // The task owns its rows and copies of the names and the prefix, so it reads nothing of the
  // recorder while it runs.
  series_.start_part([times = std::move(times), rows = std::move(rows), names = columns_, prefix = prefix_,
                      times_recycler = times_recycler_,
                      rows_recycler = rows_recycler_, helpers = series_.helpers()](
                         files::FileSystem& fs, const std::filesystem::path& part, StreamSlot& slot) mutable -> Status {
    auto frame = indicator_frame(times, names, rows);
    // The frame holds copies of the values, so both buffers can be reused before the part is
    // encoded and written.
    times_recycler->give(std::move(times));
    rows_recycler->give(std::move(rows));
    Status written = frame ? frame->write_part(fs, part, slot, helpers) : Status(std::unexpected(std::move(frame.error())));
    // write_part withdraws from the stream on its own failures; without a frame it was not called,
    // so that is done here.
    if (!frame) slot.withdraw();
    if (!written) kLog.error("{}: Error saving indicator chunk: {}", prefix, written.error().debug());
    return written;
  });
}

// Writes the rows added since the last seal to a file of their own and leaves them in the buffer,
// so the next part still holds them. With 100 rows buffered, 60 of them sealed and 3 columns, it
// copies times 60 to 99 and the values from index 180 on, with offset 60.
void IndicatorTimeline::seal() {
  if (sealed_ >= times_.size()) return;
  const std::uint64_t offset = sealed_;
  const std::size_t width = columns_.size();
  std::vector<std::int64_t> times(times_.begin() + static_cast<std::ptrdiff_t>(sealed_), times_.end());
  std::vector<double> rows(rows_.begin() + static_cast<std::ptrdiff_t>(sealed_ * width), rows_.end());
  sealed_ = times_.size();
  series_.start_seal(offset, [times = std::move(times), rows = std::move(rows), names = columns_, prefix = prefix_](
                                 files::FileSystem& fs, const std::filesystem::path& seal) -> Status {
    auto frame = indicator_frame(times, names, rows);
    // A seal is no part of the final file's stream and has no slot, so it takes the plain write.
    Status written = frame ? frame->write(fs, seal) : Status(std::unexpected(std::move(frame.error())));
    if (!written) kLog.error("{}: Error saving indicator chunk: {}", prefix, written.error().debug());
    return written;
  });
}

boost::asio::awaitable<Result<std::filesystem::path, RecordingError>> IndicatorTimeline::finish() {
  series_.finishing();
  // The last rows must be a part before finish_series seals the stream and waits for the writes.
  flush_part();
  const std::string path = series_.final_path().string();
  detail::FinishVoice voice;
  // The callbacks refer to `path` and the recorder, so both must live until finish_series has been
  // awaited; `path` does, as a local of this coroutine.
  voice.nothing = [&] { kLog.info("{}: No indicator rows recorded; nothing to write.", prefix_); };
  voice.already_merged = [&] { kLog.warn("{}: Indicator series were already merged into {}.", prefix_, path); };
  voice.appending = voice.already_merged;
  voice.merging = [&](std::size_t parts) {
    kLog.info("{}: Merging {} indicator chunk(s) into {}", prefix_, parts, path);
  };
  voice.not_removed = [&](const RemovalFailure& failure) {
    kLog.warn("{}: Failed to remove indicator chunk {}: {}", prefix_, failure.path.string(), failure.error.message());
  };
  auto finished = co_await detail::finish_series(series_, "indicator", std::move(voice));
  // Reached whether the merge succeeded or failed: the buffers are given up before the result is
  // returned.
  times_recycler_->let_go(series_.pool(), std::move(times_));
  rows_recycler_->let_go(series_.pool(), std::move(rows_));
  co_return finished;
}

boost::asio::awaitable<Result<void, RecordingError>> IndicatorTimeline::park() {
  series_.hurry();
  flush_part();
  if (auto parked = co_await series_.park(); !parked) co_return std::unexpected(std::move(parked.error()));
  kLog.info("{}: Indicator series parked.", prefix_);
  co_return Result<void, RecordingError>{};
}

boost::asio::awaitable<Status> IndicatorTimeline::checkpoint() {
  flush_part();
  co_return co_await series_.checkpoint();
}

Result<Table, RecordingError> open_indicator_file(files::FileSystem& fs, const std::filesystem::path& path,
                                                         const std::optional<std::vector<std::string>>& columns) {
  return read_table(fs, path, columns, "Failed to open");
}

// The values of one column as doubles, with NaN where the file holds a null. A missing column or
// one of another type is a serialization error, not an empty result.
Result<std::vector<double>, RecordingError> indicator_column_values(const Table& table, std::string_view name) {
  auto index = table.index_of(name);
  if (!index) return std::unexpected(RecordingError::serialization(fmt::format("column {} not found", name)));
  const auto& info = table.columns[*index];
  const auto& column = table.data[*index];
  const auto* values = std::get_if<std::vector<double>>(&column.values);
  if (values == nullptr || info.physical_type != "DOUBLE") {
    return std::unexpected(RecordingError::serialization(
        fmt::format("column {} is no 64-bit float column ({}, {})", name, info.physical_type, info.logical_type)));
  }
  // Works on a copy, as the table is only lent and its null slots are overwritten here.
  std::vector<double> out = *values;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!column.is_valid(i)) out[i] = std::numeric_limits<double>::quiet_NaN();
  }
  return out;
}

namespace {

// The rows of one file whose time lies in [from_ms, to_ms), read range by range: row groups
// that the time column's statistics place outside the window are not decoded.
Result<std::vector<Table>, RecordingError> read_indicator_window(files::FileSystem& fs,
                                                                        const std::filesystem::path& path,
                                                                        const std::vector<std::string>& columns,
                                                                        std::int64_t from_ms, std::int64_t to_ms) {
  auto file = open_recording(fs, path, "Failed to open");
  if (!file) return std::unexpected(std::move(file.error()));
  auto ranges = file->rows_in_window("timestamp", from_ms, to_ms);
  if (!ranges) return std::unexpected(recording_error(ranges.error()));
  std::vector<Table> out;
  // One table per range, in the order of the ranges; a failure in one discards those already read.
  for (const auto& range : *ranges) {
    auto table = read_table(*file, columns, range);
    if (!table) return std::unexpected(std::move(table.error()));
    out.push_back(std::move(*table));
  }
  return out;
}

}  // namespace

// Passes the rows to the consumer file by file, in the order given, without sorting across files.
// An error can come after rows of earlier files or tables have been passed on, so a consumer may
// have seen part of the window.
Result<void, RecordingError> read_indicator_timeline(files::FileSystem& fs,
                                                            std::span<const std::filesystem::path> files, bool merged,
                                                            std::span<const std::string> names, std::int64_t from_ms,
                                                            std::int64_t to_ms, const IndicatorConsumer& consumer) {
  // Without names or with an empty window this succeeds before a file is opened, so a missing file
  // goes unnoticed.
  if (names.empty() || from_ms >= to_ms) return {};
  std::vector<std::string> columns{"timestamp"};
  columns.insert(columns.end(), names.begin(), names.end());
  // One buffer, overwritten for each row; its values are in the order of `names`.
  std::vector<double> row(names.size());
  for (const auto& file : files) {
    auto tables = read_indicator_window(fs, file, columns, from_ms, to_ms);
    if (!tables) {
      // A merged file that cannot be read fails the call, while an unmerged chunk is skipped with
      // a warning. A window's tables are all read before its rows are passed on, so a skipped
      // chunk has contributed none.
      if (merged) return std::unexpected(std::move(tables.error()));
      kLog.warn(
          "Indicator chunk {} could not be read and was skipped; the run it belongs to was most likely killed "
          "mid-write: {}",
          file.string(), tables.error().debug());
      continue;
    }
    for (const Table& table : *tables) {
      auto times = read_timestamp_column(table);
      // From here on an error ends the call for chunks too: the file was readable, but its columns
      // are not as expected.
      if (!times) return std::unexpected(std::move(times.error()));
      std::vector<std::vector<double>> values;
      values.reserve(names.size());
      for (const auto& name : names) {
        auto column = indicator_column_values(table, name);
        if (!column) return std::unexpected(std::move(column.error()));
        values.push_back(std::move(*column));
      }
      for (std::size_t r = 0; r < times->size(); ++r) {
        const std::int64_t t = (*times)[r];
        // The ranges can hold rows outside the window, so each time is checked again. For the
        // window from 1000 to 2000, a row at 1000 is passed on and one at 2000 is not.
        if (t < from_ms || t >= to_ms) continue;
        for (std::size_t c = 0; c < values.size(); ++c) row[c] = values[c][r];
        consumer(t, row);
      }
    }
  }
  return {};
}

}  // namespace qv::engine::core::journal
