/*
 * Records a run's portfolio samples as a Parquet time series and reads stored ranges of it back.
 * Samples gather in one memory buffer; a flush hands the whole buffer to the series as a part, and
 * a seal writes only the rows added since the last seal. The total, percent and margin columns are
 * not kept with the samples but computed inside each write task, from the baseline copied at
 * hand-over. Finishing, parking and checkpointing all flush first and then wait on the series.
 * Reading starts with a description of the file, which the range readers use to open it again.
 */
#include "quarvelline/engine/core/journal/broker_timeline.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "finish.h"
#include "frame.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/journal/algorithm_journal.h"

namespace qv::engine::core::journal {
namespace {

constexpr log::Target kLog("TIMELINE");

// NaN is spelled out because fmt would print it as "nan"; infinities still go through fmt.
std::string total_text(double total) {
  if (std::isnan(total)) return "NaN";
  return fmt::format("{}", total);
}

detail::Frame timeline_frame(std::span<const TimelineSample> samples, std::optional<TimelineBaseline> baseline) {
  const auto rows = timeline_rows(samples, baseline);
  const std::span<const TimelineRow> view(rows);
  detail::Frame f(rows.size());
  f.time("timestamp", view, [](const TimelineRow& r) { return r.timestamp_ms; });
  // A sample a step: each value moves by small steps or not at all, which its bytes split by
  // plane let the compressor see.
  const auto series = [&](std::string name, double TimelineRow::*field) {
    f.f64(std::move(name), view, [field](const TimelineRow& r) { return r.*field; });
    // Applies to the column just added, so it has to follow the f64 call directly. The timestamp
    // column is added outside this helper and gets no such call.
    f.encode_last(columnar::Encoding::split);
  };
  series("free", &TimelineRow::free);
  series("frozen", &TimelineRow::frozen);
  series("total", &TimelineRow::total);
  series("percent", &TimelineRow::percent);
  series("liabilities", &TimelineRow::liabilities);
  series("margin_level", &TimelineRow::margin_level);
  return f;
}

}  // namespace

// A baseline is a divisor, so zero, NaN and the infinities become the undefined baseline, which
// makes the percent column NaN. A negative total is accepted.
TimelineBaseline TimelineBaseline::of(double total) {
  if (!std::isfinite(total) || total == 0.0) return undefined();
  return TimelineBaseline(total);
}

std::vector<TimelineRow> timeline_rows(std::span<const TimelineSample> samples, std::optional<TimelineBaseline> baseline) {
  std::vector<TimelineRow> rows;
  rows.reserve(samples.size());
  // Two cases end without a base: no baseline was given, or the one given is undefined.
  const std::optional<double> base = baseline ? baseline->value() : std::nullopt;
  for (const auto& s : samples) {
    TimelineRow row;
    row.timestamp_ms = unix_ms(s.timestamp);
    row.free = s.free_collateral;
    row.frozen = s.frozen_collateral;
    row.liabilities = s.total_liabilities;
    // With 80 free, 30 frozen and 10 of liabilities the total is 100, percent against a base of 80
    // is (100 / 80 - 1) * 100 = 25, and the margin level is 110 / 10 = 11.
    row.total = row.frozen + row.free - row.liabilities;
    // Without a base the value is NaN rather than a null, since read_broker_timeline_values
    // refuses a column that has nulls.
    row.percent = base ? (row.total / *base - 1.0) * 100.0 : std::numeric_limits<double>::quiet_NaN();
    // Liabilities of zero or below give infinity, which also keeps the division from ever seeing a
    // zero.
    row.margin_level = row.liabilities > 0.0 ? (row.free + row.frozen) / row.liabilities
                                             : std::numeric_limits<double>::infinity();
    rows.push_back(row);
  }
  return rows;
}

// The parameters come as runner, algorithm, run, while the log prefix and the path put the run
// before the algorithm. The timeline takes the plain "{algorithm}.parquet" name; the journals
// beside it put their kind before the extension.
BrokerTimeline::BrokerTimeline(const Uuid& runner_id, const Uuid& algorithm_id, const Uuid& run_id,
                               const std::filesystem::path& storage, std::optional<TimelineBaseline> baseline,
                               async::BlockingPool& pool, WriteBounds bounds, files::FileSystem& fs)
    : prefix_(fmt::format("{}/{}/{}", runner_id.to_string(), run_id.to_string(), algorithm_id.to_string())),
      baseline_(baseline),
      series_(algorithm_file_path(storage, runner_id, run_id, algorithm_id), pool, bounds, fs) {
  // Made in the body because the buffer size comes from series_, which has to be constructed
  // first.
  recycler_ = std::make_shared<Recycler<TimelineSample>>(series_.part_rows());
  samples_ = recycler_->take();
  series_.stream_into_final();
}

// Affects only the parts and seals started afterwards, as each task carries its own copy of the
// baseline; call it before the first flush or seal if the percent column is to have one base
// throughout. The test for the warning mirrors the one in TimelineBaseline::of, so the two must
// change together.
void BrokerTimeline::set_baseline(const TimelineSample& sample) {
  const double total = sample.free_collateral + sample.frozen_collateral - sample.total_liabilities;
  if (total == 0.0 || !std::isfinite(total)) {
    kLog.warn("{}: The portfolio was worth {} when the run started; the percent column will be undefined.", prefix_,
              total_text(total));
  }
  baseline_ = TimelineBaseline::of(total);
}

void BrokerTimeline::flush_part() {
  if (samples_.empty()) return;
  // The full buffer leaves whole and a recycled one takes its place at once, so recording can go
  // on while the part is written. sealed_ counts rows of the current buffer only and therefore
  // returns to zero.
  std::vector<TimelineSample> samples = std::move(samples_);
  samples_ = recycler_->take();
  sealed_ = 0;
  series_.handed(samples.size());
  // The task owns the samples and holds copies of the baseline and prefix, so it never reads this
  // object's members. It is mutable because it later moves the samples out.
  series_.start_part([samples = std::move(samples), recycler = recycler_, baseline = baseline_, prefix = prefix_,
                      helpers = series_.helpers()](files::FileSystem& fs, const std::filesystem::path& part,
                                                   StreamSlot& slot) mutable -> Status {
    const detail::Frame frame = timeline_frame(samples, baseline);
    auto written = frame.write_part(fs, part, slot, helpers);
    // Given back once write_part has returned, whether it succeeded or failed; the samples must
    // not be used after this.
    recycler->give(std::move(samples));
    if (!written) kLog.error("{}: Error saving broker timeline chunk {}", prefix, written.error().debug());
    return written;
  });
}

// With 500 samples buffered and 300 already sealed, this writes 200 rows at offset 300 and sets
// sealed_ to 500. The rows stay in samples_ and go out again with the next part, even when the
// seal fails.
void BrokerTimeline::seal() {
  if (sealed_ >= samples_.size()) return;
  const std::uint64_t offset = sealed_;
  // Copied, because samples_ may reallocate as it grows or be moved away by flush_part while the
  // task still reads. JournalWriter instead shares its buffer with the task.
  std::vector<TimelineSample> samples(samples_.begin() + static_cast<std::ptrdiff_t>(sealed_), samples_.end());
  sealed_ = samples_.size();
  series_.start_seal(offset, [samples = std::move(samples), baseline = baseline_, prefix = prefix_](
                                 files::FileSystem& fs, const std::filesystem::path& seal) -> Status {
    auto written = timeline_frame(samples, baseline).write(fs, seal);
    if (!written) kLog.error("{}: Error saving broker timeline chunk {}", prefix, written.error().debug());
    return written;
  });
}

boost::asio::awaitable<Result<std::filesystem::path, RecordingError>> BrokerTimeline::finish() {
  series_.finishing();
  flush_part();
  const std::string path = series_.final_path().string();
  // The callbacks capture this object and `path` by reference. Both have to live until
  // finish_series completes, which the co_await below ensures for the local `path`.
  detail::FinishVoice voice;
  voice.nothing = [&] { kLog.warn("{}: Broker timeline for recorded no states; nothing to write.", prefix_); };
  voice.already_merged = [&] { kLog.warn("{}: Broker timeline was already merged into {}.", prefix_, path); };
  voice.appending = voice.already_merged;
  voice.merging = [&](std::size_t parts) {
    kLog.info("{}: Concatenating {} timeline chunk(s) into {}", prefix_, parts, path);
  };
  voice.not_removed = [&](const RemovalFailure& failure) {
    kLog.warn("{}: Failed to remove timeline chunk {}: {}", prefix_, failure.path.string(), failure.error.message());
  };
  auto finished = co_await detail::finish_series(series_, "timeline", std::move(voice));
  // After the flush samples_ is merely the fresh replacement buffer, so no recorded row is lost by
  // letting it go.
  recycler_->let_go(series_.pool(), std::move(samples_));
  co_return finished;
}

// Leaves the parts unmerged and returns the baseline in the form the constructor takes, so a
// timeline built later can go on measuring percent from the same starting worth.
boost::asio::awaitable<Result<std::optional<TimelineBaseline>, RecordingError>> BrokerTimeline::park() {
  series_.hurry();
  flush_part();
  if (auto parked = co_await series_.park(); !parked) co_return std::unexpected(std::move(parked.error()));
  kLog.info("{}: Broker timeline parked with {} part(s) unmerged.", prefix_, series_.next_part());
  co_return baseline_;
}

boost::asio::awaitable<Status> BrokerTimeline::checkpoint() {
  flush_part();
  co_return co_await series_.checkpoint();
}

Result<BrokerTimelineFile, RecordingError> describe_broker_timeline(files::FileSystem& fs,
                                                                          const std::filesystem::path& path) {
  auto file = open_recording(fs, path, "Failed to open broker timeline");
  if (!file) return std::unexpected(std::move(file.error()));
  BrokerTimelineFile out;
  // Kept as a plain pointer: the file system must outlive the description, since every later range
  // read goes through it.
  out.fs = &fs;
  out.path = path;
  for (const auto& column : file->columns()) out.columns.push_back(column.name);
  out.footer = file->footer();
  out.rows = file->row_count();
  return out;
}

Result<Table, RecordingError> read_broker_timeline_columns(const BrokerTimelineFile& file, std::uint64_t first,
                                                                  std::uint64_t count,
                                                                  const std::vector<std::string>& names) {
  auto opened = columnar::ParquetFile::open(*file.fs, file.path, file.footer);
  if (!opened) {
    const auto& error = opened.error();
    // Only io failures carry the path and the opening prefix, preferring the system's text for the
    // error code when there is one. All other kinds count as a damaged or unreadable file and
    // become serialization failures.
    if (error.kind() == columnar::ErrorKind::io) {
      const std::string reason = error.code() ? error.code().message() : error.message();
      return std::unexpected(RecordingError::io(
          fmt::format("Failed to open broker timeline {}: {}", file.path.string(), reason)));
    }
    return std::unexpected(RecordingError::serialization(error.message()));
  }
  return read_table(*opened, names, columnar::RowRange{first, count});
}

Result<std::vector<std::int64_t>, RecordingError> read_broker_timeline_timestamps(const BrokerTimelineFile& file,
                                                                                        std::uint64_t first,
                                                                                        std::uint64_t count) {
  auto table = read_broker_timeline_columns(file, first, count, {"timestamp"});
  if (!table) return std::unexpected(std::move(table.error()));
  return read_timestamp_column(*table);
}

Result<std::vector<std::vector<double>>, RecordingError> read_broker_timeline_values(
    const BrokerTimelineFile& file, std::uint64_t first, std::uint64_t count, const std::vector<std::string>& names) {
  auto table = read_broker_timeline_columns(file, first, count, names);
  if (!table) return std::unexpected(std::move(table.error()));
  std::vector<std::vector<double>> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Columns are matched to names by position, which relies on read_table returning them in the
    // order they were asked for.
    const auto& info = table->columns[i];
    auto& column = table->data[i];
    auto* values = std::get_if<std::vector<double>>(&column.values);
    // The type held in memory is not enough: read_table widens stored 32-bit floats to double, so
    // the physical type is checked as well to turn those columns away.
    if (values == nullptr || info.physical_type != "DOUBLE") {
      return std::unexpected(RecordingError::serialization(
          fmt::format("column {} is no 64-bit float column ({}, {})", names[i], info.physical_type, info.logical_type)));
    }
    // Counts all nulls instead of stopping at the first, so the failure can say how many there
    // are. NaN and infinity are values, not nulls, and pass.
    std::size_t nulls = 0;
    for (std::size_t r = 0; r < values->size(); ++r) {
      if (!column.is_valid(r)) ++nulls;
    }
    if (nulls != 0) {
      return std::unexpected(RecordingError::serialization(fmt::format("column {} has {} null values", names[i], nulls)));
    }
    out.push_back(std::move(*values));
  }
  return out;
}

}  // namespace qv::engine::core::journal
