/*
 * Records the candles of one data source during a run as a Parquet file laid out like a candle
 * file, and works out the span of time such a record covers. Candles collect in a buffer that is
 * flushed whole as a part, while seals write copies of the rows not yet sealed. Finishing merges
 * the parts, parking leaves them unmerged, and both flush the buffer first, as a checkpoint does.
 * The span is read from the recording files alone and needs no live recorder.
 */
#include "quarvelline/engine/core/journal/feed_record.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "finish.h"
#include "frame.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/journal/table.h"
#include "quarvelline/engine/quant/data/candle_columns.h"

namespace qv::engine::core::journal {
namespace {

constexpr log::Target kLog("DATASET");

// The columns of a candle file, so that a feed record reads as one.
detail::Frame feed_frame(std::span<const sdk::quant::OHLC> candles) {
  auto columns = quant::data::candle_columns_of(candles);
  detail::Frame f(candles.size());
  // Values and descriptions are paired by index, so candle_columns_of and kCandleColumns must keep
  // the same order.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& column = quant::data::kCandleColumns[i];
    // Integer columns take their stored type from the description. Anything else has to be
    // doubles, or std::get throws.
    if (auto* integers = std::get_if<std::vector<std::int64_t>>(&columns[i])) {
      f.add(std::string(column.name), column.type, false, std::move(*integers));
    } else {
      f.add(std::string(column.name), false, std::move(std::get<std::vector<double>>(columns[i])));
    }
  }
  return f;
}

// The minimum or maximum of one time column of one file; none when it holds no value.
Result<std::optional<std::int64_t>, RecordingError> extreme(files::FileSystem& fs,
                                                                   const std::filesystem::path& path,
                                                                   const std::string& column, bool maximum) {
  auto table = read_table(fs, path, std::vector<std::string>{column}, "Failed to open");
  if (!table) return std::unexpected(std::move(table.error()));
  const auto& data = table->data[0];
  const auto* values = std::get_if<std::vector<std::int64_t>>(&data.values);
  // Unsigned columns arrive as uint64 and other types as doubles or text, so this fails for a
  // column not stored as signed integers or a timestamp.
  if (values == nullptr) {
    return std::unexpected(RecordingError::serialization(fmt::format("column {} of {} holds no integers", column,
                                                                     path.string())));
  }
  std::optional<std::int64_t> best;
  for (std::size_t i = 0; i < values->size(); ++i) {
    // Nulls are skipped: 5, null, 3 gives a minimum of 3, and a column of nothing but nulls gives
    // none.
    if (!data.is_valid(i)) continue;
    const std::int64_t v = (*values)[i];
    if (!best || (maximum ? v > *best : v < *best)) best = v;
  }
  return best;
}

// Milliseconds as an instant; none when the nanoseconds do not fit.
std::optional<sdk::quant::Instant> instant_of_ms(std::int64_t ms) {
  // The division rounds down to 9,223,372,036,854 ms; one millisecond more would overflow a signed
  // 64-bit count of nanoseconds.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > kLimit || ms < -kLimit) return std::nullopt;
  return sdk::quant::Instant(std::chrono::milliseconds(ms));
}

}  // namespace

std::filesystem::path feed_file_path(const std::filesystem::path& storage, const Uuid& runner_id, const Uuid& run_id,
                                     const Uuid& data_source_id) {
  // The "feed" folder keeps data source files apart from the algorithm files, which lie directly
  // in the run's folder and are also named by an id.
  return storage / "runners" / runner_id.to_string() / run_id.to_string() / "feed" /
         (data_source_id.to_string() + ".parquet");
}

FeedRecord::FeedRecord(std::string prefix, std::filesystem::path final_path, async::BlockingPool& pool,
                       WriteBounds bounds, files::FileSystem& fs)
    : prefix_(std::move(prefix)), series_(std::move(final_path), pool, bounds, fs) {
  // Sized from series_, so it can only be made once that member exists. Unlike the timeline, this
  // record does not ask the series to stream into the final file, and its part task takes no
  // stream slot.
  recycler_ = std::make_shared<Recycler<sdk::quant::OHLC>>(series_.part_rows());
  candles_ = recycler_->take();
}

void FeedRecord::flush_part() {
  if (candles_.empty()) return;
  // Swapping in a recycled buffer before the task starts lets new candles arrive during the write.
  // The sealed count belongs to the old buffer and is reset with it.
  std::vector<sdk::quant::OHLC> candles = std::move(candles_);
  candles_ = recycler_->take();
  sealed_ = 0;
  series_.handed(candles.size());
  series_.start_part([candles = std::move(candles), recycler = recycler_,
                      prefix = prefix_](files::FileSystem& fs, const std::filesystem::path& part) mutable -> Status {
    auto written = feed_frame(candles).write(fs, part);
    // The buffer returns to the recycler on failure too; the failure itself is logged and passed
    // to the series as the returned status.
    recycler->give(std::move(candles));
    if (!written) {
      kLog.error("{}: Failed to write feed chunk {}: {}", prefix, part.string(), written.error().debug());
    }
    return written;
  });
}

void FeedRecord::seal() {
  if (sealed_ >= candles_.size()) return;
  const std::uint64_t offset = sealed_;
  // The task needs its own copy, since later candles may reallocate candles_ and a flush moves it
  // away. With 120 candles and sealed_ at 100, it takes the last 20 and writes them at offset 100.
  std::vector<sdk::quant::OHLC> candles(candles_.begin() + static_cast<std::ptrdiff_t>(sealed_), candles_.end());
  sealed_ = candles_.size();
  series_.start_seal(offset, [candles = std::move(candles), prefix = prefix_](files::FileSystem& fs,
                                                                              const std::filesystem::path& seal) -> Status {
    auto written = feed_frame(candles).write(fs, seal);
    if (!written) kLog.error("{}: Failed to write feed chunk {}: {}", prefix, seal.string(), written.error().debug());
    return written;
  });
}

boost::asio::awaitable<Result<std::filesystem::path, RecordingError>> FeedRecord::finish() {
  series_.hurry();
  flush_part();
  const std::string path = series_.final_path().string();
  detail::FinishVoice voice;
  voice.nothing = [&] {
    kLog.warn("{}: Feed record {} has no parts to merge; nothing was received", prefix_, path);
  };
  voice.already_merged = [&] { kLog.warn("{}: Feed record {} already merged; leaving it as it is", prefix_, path); };
  // A record that was merged before can still gain candles, so this case has its own message
  // instead of sharing the one for an untouched file.
  voice.appending = [&] {
    kLog.warn("{}: Feed record {} already merged; adding the candles recorded since", prefix_, path);
  };
  voice.not_removed = [&](const RemovalFailure& failure) {
    kLog.warn("{}: Failed to remove feed chunk {}: {}", prefix_, failure.path.string(), failure.error.message());
  };
  voice.merged = [&](std::size_t parts) {
    kLog.info("{}: Feed record {} merged from {} part(s)", prefix_, path, parts);
  };
  auto finished = co_await detail::finish_series(series_, "feed", std::move(voice));
  // Candles still buffered were moved into a part by the flush above, so what is released here is
  // an empty buffer.
  recycler_->let_go(series_.pool(), std::move(candles_));
  co_return finished;
}

boost::asio::awaitable<Result<void, RecordingError>> FeedRecord::park() {
  series_.hurry();
  flush_part();
  if (auto parked = co_await series_.park(); !parked) co_return std::unexpected(std::move(parked.error()));
  kLog.info("{}: Feed record {} parked with {} part(s) unmerged", prefix_, path().string(), series_.next_part());
  co_return Result<void, RecordingError>{};
}

boost::asio::awaitable<Status> FeedRecord::checkpoint() {
  flush_part();
  co_return co_await series_.checkpoint();
}

// The span runs from the smallest open_time of the first file to one millisecond past the largest
// close_time of the last: 1000 and 1999 give 1000 to 2000. Only those two files are read, which
// relies on recording_files listing them in time order; the order of rows within a file does not
// matter.
Result<std::optional<std::pair<sdk::quant::Instant, sdk::quant::Instant>>, RecordingError> read_feed_span(
    files::FileSystem& fs, const std::filesystem::path& final_path) {
  using Span = std::optional<std::pair<sdk::quant::Instant, sdk::quant::Instant>>;
  auto files = recording_files(fs, final_path);
  if (files.paths.empty()) return Span{};
  auto first = extreme(fs, files.paths.front(), "open_time", false);
  if (!first) return std::unexpected(std::move(first.error()));
  auto last = extreme(fs, files.paths.back(), "close_time", true);
  if (!last) return std::unexpected(std::move(last.error()));
  // The largest integer is ruled out before the addition below, which would overflow on it.
  if (!*first || !*last || **last == std::numeric_limits<std::int64_t>::max()) return Span{};
  auto start = instant_of_ms(**first);
  auto end = instant_of_ms(**last + 1);
  // Times that do not fit an instant give an empty span, as a missing record does, rather than a
  // failure.
  if (!start || !end) return Span{};
  return Span{std::pair{*start, *end}};
}

}  // namespace qv::engine::core::journal
