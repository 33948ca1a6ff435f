/*
 * Answers a query for the candles and indicator values of a finished run, folded into buckets of
 * the requested interval. The time span of the source is cut to the requested range and widened to
 * whole buckets, and that window then decides which files are read. Stored candles stream through
 * a folder that merges them bucket by bucket and gives up once a response cap is passed. The range
 * the surviving candles cover then selects the recorded indicator rows, so both parts of the reply
 * describe the same stretch of time. Windows are half-open millisecond ranges throughout: the
 * start belongs to them, the end does not.
 */
#include "quarvelline/engine/core/runner/queries/run_data.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "columns.h"
#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/journal/feed_file.h"
#include "quarvelline/engine/core/journal/indicator_timeline_file.h"
#include "quarvelline/engine/core/journal/journal_files.h"
#include "quarvelline/engine/core/journal/part_files.h"
#include "quarvelline/engine/core/runner/queries/query_sources.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "quarvelline/engine/quant/data/binary_dataset.h"
#include "quarvelline/sdk/quant/indicators/indicator_set.h"
#include "quarvelline/sdk/quant/interval_json.h"
#include "query_json.h"

namespace qv::engine::core::runner::queries {
namespace {

using records::RunnerError;

constexpr log::Target kRunner("RUNNER");
constexpr log::Target kDataset("DATASET");

// Clamps instead of wrapping. Overflow needs both operands to have the same sign, so the sign of b
// alone tells which limit was crossed: INT64_MAX plus 1 stays INT64_MAX.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// NaN counts as no value, so the other operand wins, and the result is NaN only when both are. A
// bare std::max would depend on argument order, because every comparison with NaN is false.
double pick_high(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}
double pick_low(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

}  // namespace

// Intersects the request with the span, then rounds outward so that edge buckets are folded from
// all their candles. With 5-minute buckets, a request for 10:07 to 10:12 becomes 10:05 to 10:15.
// Yields nullopt when there is no span or nothing overlaps.
std::optional<DataWindow> resolve_window(std::optional<DataWindow> span, const sdk::quant::Bucketing& bucketing,
                                         std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms) {
  if (!span) return std::nullopt;
  const std::int64_t lo = from_ms ? std::max(span->start_ms, *from_ms) : span->start_ms;
  const std::int64_t hi = to_ms ? std::min(span->end_ms, *to_ms) : span->end_ms;
  // Also catches a request whose start is not before its end.
  if (!(lo < hi)) return std::nullopt;
  // Rounding outward can step past the data, so both edges are clamped to the span again. An edge
  // may therefore lie inside a bucket.
  const std::int64_t start = std::max(span->start_ms, bucketing.floor(lo));
  const std::int64_t end = std::min(span->end_ms, bucketing.ceil(hi));
  if (!(start < end)) return std::nullopt;
  return DataWindow{start, end};
}

// Takes the span from the first and last timestamps only, so they must be in ascending order.
std::optional<DataWindow> align_window_to_buckets(std::span<const std::int64_t> timestamps,
                                                  const sdk::quant::Bucketing& bucketing,
                                                  std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms) {
  if (timestamps.empty()) return std::nullopt;
  // The end of a window is exclusive, so one millisecond is added to keep the last timestamp
  // inside it.
  return resolve_window(DataWindow{timestamps.front(), saturating_add(timestamps.back(), 1)}, bucketing, from_ms, to_ms);
}

// Shrinks a window to about n buckets, kept at its end when going backward and at its start when
// going forward. The rounding goes inward so that a partial edge bucket counts as one of the n.
// With n = 3, 5-minute buckets and an end of 10:07, going backward gives 9:52, rounded up to 9:55:
// the buckets 9:55, 10:00 and 10:05.
DataWindow narrow_window(const DataWindow& window, sdk::quant::Interval interval, const sdk::quant::Bucketing& bucketing,
                         Direction direction, std::uint64_t n) {
  if (bucketing.count_between(window.start_ms, window.end_ms) <= n) return window;
  const std::uint64_t length = interval.millis();
  std::int64_t span = INT64_MAX;
  // The division tests whether n * length fits before multiplying; if not, the span stays at
  // INT64_MAX and the saturating additions below absorb it. A zero length gives a zero span, which
  // fails both checks below and returns the window unchanged.
  if (length == 0 || n <= static_cast<std::uint64_t>(INT64_MAX) / length) span = static_cast<std::int64_t>(n * length);
  if (direction == Direction::backward) {
    const std::int64_t start = std::max(window.start_ms, bucketing.ceil(saturating_add(window.end_ms, -span)));
    if (start < window.end_ms) return {start, window.end_ms};
  } else {
    const std::int64_t end = std::min(window.end_ms, bucketing.floor(saturating_add(window.start_ms, span)));
    if (window.start_ms < end) return {window.start_ms, end};
  }
  return window;
}

// Merges a candle into the open bucket or closes that bucket and starts another. Candles must
// arrive in time order, since only one bucket is open at a time and a closed one is not revisited.
// For 5-minute buckets, candles at 10:01 (high 7, close 6) and 10:04 (high 9, close 8) become one
// candle at 10:00 with high 9, close 8 and the open of the first.
void CandleFolder::push(const sdk::quant::OHLC& candle) {
  if (overflow_) return;
  const std::int64_t t = detail::ms_of(candle.open_time);
  if (current_ && bucket_start_ <= t && t < bucket_end_) {
    sdk::quant::OHLC& c = *current_;
    c.high = pick_high(c.high, candle.high);
    c.low = pick_low(c.low, candle.low);
    c.close = candle.close;
    c.close_time = candle.close_time;
    c.volume += candle.volume;
    c.quote_asset_volume += candle.quote_asset_volume;
    c.taker_buy_base_asset_volume += candle.taker_buy_base_asset_volume;
    c.taker_buy_quote_asset_volume += candle.taker_buy_quote_asset_volume;
    // The builtin stores the wrapped sum even when it reports overflow, so the count is
    // overwritten with the maximum.
    if (__builtin_add_overflow(c.number_of_trades, candle.number_of_trades, &c.number_of_trades)) {
      c.number_of_trades = std::numeric_limits<std::uint64_t>::max();
    }
    return;
  }
  bucket_start_ = bucketing_.floor(t);
  bucket_end_ = bucketing_.next_start(bucket_start_);
  if (current_) out_.push_back(*current_);
  // The first candle of a bucket supplies its open and the starting values of all sums.
  current_ = candle;
  // The folded candle is stamped with the start of its bucket, not the time of its first candle.
  // If that start cannot be expressed as an instant, the candle's own time stays.
  if (detail::millis_in_range(bucket_start_)) current_->open_time = detail::instant_of_ms(bucket_start_);
  // Counts closed buckets only, so with a cap of 3 this trips when a fifth bucket opens. From then
  // on push ignores its input.
  if (out_.size() > cap_) overflow_ = true;
}

// Consumes the folder: the open bucket is flushed and the candles are moved out. On failure the
// pair holds the number of candles folded so far and the cap. That number is a lower bound,
// because folding stops early.
Result<std::vector<sdk::quant::OHLC>, std::pair<std::uint64_t, std::uint64_t>> CandleFolder::finish() && {
  if (current_ && !overflow_) out_.push_back(*current_);
  current_.reset();
  // The open bucket can be the one past the cap: a reply never carries more than the cap.
  if (overflow_ || out_.size() > cap_) return std::unexpected(std::pair{static_cast<std::uint64_t>(out_.size()), cap_});
  return std::move(out_);
}

// Reduces recorded rows to one per bucket, the last row in a bucket replacing earlier ones just as
// a folded candle takes the last close. Rows recorded at 10:05, 10:06 and 10:09 give one 5-minute
// row at 10:05 holding the 10:09 values. No columns means no rows, and no file is read.
Result<std::vector<IndicatorRow>, journal::RecordingError> read_run_indicator_series(
    files::FileSystem& fs, std::span<const std::filesystem::path> files, bool merged, std::span<const std::string> columns,
    const DataWindow& window, const sdk::quant::Bucketing& bucketing) {
  std::vector<IndicatorRow> rows;
  if (columns.empty()) return rows;
  auto read = journal::read_indicator_timeline(
      fs, files, merged, columns, window.start_ms, window.end_ms, [&](std::int64_t t, std::span<const double> values) {
        const std::int64_t b = bucketing.floor(t);
        // Only the newest row is compared, which relies on the timeline being delivered in time
        // order.
        if (!rows.empty() && rows.back().bucket_ms == b) {
          // Overwrites in place, NaN included, and relies on each callback delivering the same
          // number of values.
          std::ranges::copy(values, rows.back().values.begin());
        } else {
          rows.push_back({b, std::vector<double>(values.begin(), values.end())});
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return rows;
}

namespace {

// Writes each candle as a positional array: open time, open, high, low, close, volume. Readers
// depend on this order, since no field names are sent.
struct CandleBars {
  void write(json::Writer& writer, const std::vector<CandleBar>& bars) const {
    writer.begin_array();
    for (const auto& b : bars) {
      writer.begin_array();
      writer.number(b.open_ms);
      writer.number(b.open);
      writer.number(b.high);
      writer.number(b.low);
      writer.number(b.close);
      writer.number(b.volume);
      writer.end_array();
    }
    writer.end_array();
  }
};

// Writes each point as a two-element array of bucket time and value.
struct SeriesPoints {
  void write(json::Writer& writer, const std::vector<std::pair<std::int64_t, double>>& points) const {
    writer.begin_array();
    for (const auto& [t, v] : points) {
      writer.begin_array();
      writer.number(t);
      writer.number(v);
      writer.end_array();
    }
    writer.end_array();
  }
};

}  // namespace

inline auto json_description(json::type_t<IndicatorSeriesView>) {
  using V = IndicatorSeriesView;
  return json::record<V>("IndicatorSeriesView", json::field("id", &V::id), json::field("label", &V::label),
                         json::field("placement", &V::placement),
                         json::field("points", &V::points).with(SeriesPoints{}));
}

// The window's bounds pass through a text form for optional milliseconds, whereas times inside
// candles and points are plain numbers.
inline auto json_description(json::type_t<RunDataWindow>) {
  using W = RunDataWindow;
  return json::record<W>("RunDataWindow",                                                     //
                         json::field("interval", &W::interval),                               //
                         json::field("source_interval", &W::source_interval),                 //
                         json::field("algorithm_id", &W::algorithm_id),                       //
                         json::field("ticker_id", &W::ticker_id),                             //
                         json::field("from", &W::from_ms).with(detail::optional_millis_text),  //
                         json::field("to", &W::to_ms).with(detail::optional_millis_text),      //
                         json::field("candles", &W::candles).with(CandleBars{}),              //
                         json::field("indicators", &W::indicators));
}

std::string to_json(const RunDataWindow& window) { return json::to_text(window); }

namespace {

std::string ms_text(std::int64_t ms) { return detail::millis_text(ms); }

// Bundles what the helpers below need for one query. It holds references, so it must not outlive
// the arguments of run_data.
struct Context {
  const RunRef& run;
  const RunDataQuery& query;
  const RunDataServices& services;
  // These initializers read run, so it has to stay declared before them.
  std::string runner_text = run.runner.to_string();
  std::string run_text = run.run.to_string();
};

// The span of the source: the data set's range, or what its recorded feed covers.
Result<std::optional<DataWindow>, RunnerError> source_span(const Context& cx, const QuerySource& source) {
  // A historical data set carries its range in its description, so no file is touched. Any other
  // source is looked up as a feed recorded by the run.
  if (const auto* historical = std::get_if<records::DataSetDescription>(&source.description)) {
    return DataWindow{detail::ms_of(historical->start), detail::ms_of(historical->end)};
  }
  const auto feed = journal::feed_file_path(cx.run.storage, cx.run.runner, cx.run.run, source.id);
  auto span = journal::read_feed_span(cx.run.fs, feed);
  if (!span) {
    return std::unexpected(RunnerError::io(
        fmt::format("Failed to read the span of the feed recorded at {}: {}", feed.string(), span.error().message())));
  }
  // A feed without a span is not a failure: the empty optional passes through resolve_window and
  // ends in a reply without candles.
  if (!*span) return std::optional<DataWindow>{};
  return DataWindow{detail::ms_of((*span)->first), detail::ms_of((*span)->second)};
}

// Lists the files that hold the window: the run's own recording for a feed, or one repository file
// per month for a data set. Every month must be present, so a gap in the store yields an error and
// not a silently shorter series.
Result<std::vector<std::filesystem::path>, RunnerError> candle_files(const Context& cx, const QuerySource& source,
                                                                            const DataWindow& window) {
  const auto* historical = std::get_if<records::DataSetDescription>(&source.description);
  if (historical == nullptr) {
    auto files =
        journal::recording_files(cx.run.fs, journal::feed_file_path(cx.run.storage, cx.run.runner, cx.run.run, source.id));
    if (files.paths.empty()) {
      return std::unexpected(RunnerError::not_found(fmt::format("Run {} of runner {} recorded no candles from data source {}",
                                                                cx.run_text, cx.runner_text, source.id.to_string())));
    }
    return std::move(files.paths);
  }
  const sdk::market::Ticker* ticker = cx.services.catalog->ticker(historical->ticker);
  if (ticker == nullptr) {
    return std::unexpected(RunnerError::not_found(fmt::format("Cannot resolve the run's ticker: {}",
                                                              fmt::format("Unknown ticker: {}", historical->ticker.to_string()))));
  }
  // The end is exclusive, so the last instant needed is one millisecond earlier. A window ending
  // exactly at the start of February does not ask for February's file.
  const auto months = data::repository::month_starts_between(detail::instant_of_ms(window.start_ms),
                                                 detail::instant_of_ms(window.end_ms - 1));
  std::vector<std::filesystem::path> paths;
  for (const auto& month : months) {
    auto path = data::repository::month_file_path(cx.services.repository, *ticker, historical->interval, month);
    // A check that itself fails gets the same reply as an absent file.
    if (auto there = files::exists(cx.run.fs, path); !there || !*there) {
      return std::unexpected(RunnerError::not_found(
          fmt::format("The run's data is no longer in the store: {} is missing", path.string())));
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

// Reads the planned segments one at a time into a reused buffer and folds them as they come, so
// the source candles are not all held in memory when the source interval is much finer than the
// requested one.
Result<std::vector<sdk::quant::OHLC>, RunnerError> read_and_fold(const Context& cx,
                                                                   std::vector<std::filesystem::path> files,
                                                                   const DataWindow& window,
                                                                   const sdk::quant::Bucketing& bucketing) {
  // Taken before the list is moved into the plan, because the debug line still needs it.
  const std::size_t file_count = files.size();
  auto plan = quant::data::BinaryDataSet::plan_window(cx.run.fs, std::move(files),
                                                      detail::instant_of_ms(window.start_ms),
                                                      detail::instant_of_ms(window.end_ms), kReadSegmentRows);
  if (!plan) {
    return std::unexpected(
        RunnerError::io(fmt::format("Failed to plan the read of run {}: {}", cx.run_text, plan.error().message())));
  }
  kDataset.debug("CandleReader: {} candle(s) planned across {} segment(s) of {} file(s).", plan->total,
                 plan->chunks.size(), file_count);
  CandleFolder folder(bucketing, kResponseCap);
  quant::data::CandleBuffer buffer;
  for (const auto& chunk : plan->chunks) {
    if (auto read = quant::data::BinaryDataSet::read_candles_into(chunk, buffer); !read) {
      return std::unexpected(
          RunnerError::io(fmt::format("Failed to read the candles of run {}: {}", cx.run_text, read.error().message())));
    }
    for (std::size_t k = 0; k < buffer.size(); ++k) folder.push(buffer.candle(k));
    // Once the cap is passed the result is an error anyway, so the remaining segments are not
    // read.
    if (folder.overflow()) break;
  }
  auto folded = std::move(folder).finish();
  if (!folded) {
    return std::unexpected(RunnerError::validation(fmt::format(
        "the range folds to {} candle(s), more than the {} one response may carry", folded.error().first,
        folded.error().second)));
  }
  return std::move(*folded);
}

// The instance's series bound to the queried ticker with their timeline columns; none when
// the declaration cannot be described (logged).
struct KeptSeries {
  // Parallel to columns: the values read for columns[i] belong to views[i], and run_data fills the
  // points by that index. Both must grow together.
  std::vector<IndicatorSeriesView> views;
  std::vector<std::string> columns;
};
// Rebuilds the indicator set from the algorithm's declaration, because the views need labels and
// placements along with the column names. Every failure returns an empty result, so a query still
// gets its candles when the indicators cannot be described.
KeptSeries describe_series(const Context& cx, const records::Runner& setup) {
  KeptSeries kept;
  const auto found = setup.algorithms.find(cx.query.algorithm);
  if (found == setup.algorithms.end() || !cx.services.create_algorithm) return kept;
  auto algorithm = cx.services.create_algorithm(found->second);
  if (!algorithm) {
    kRunner.warn("{}/{}: Cannot describe the indicators of algorithm {}: {}", cx.runner_text, cx.run_text,
                 cx.query.algorithm.to_string(), algorithm.error());
    return kept;
  }
  const auto declaration = (*algorithm)->indicators();
  if (!declaration) return kept;
  std::vector<sdk::market::Ticker> tickers;
  for (const auto& id : found->second.data_sources) {
    const auto source = setup.data.find(id);
    // Sources missing from the setup and tickers missing from the catalog are skipped, leaving the
    // set to be built from the tickers that remain.
    if (source == setup.data.end()) continue;
    const sdk::market::Ticker* ticker = cx.services.catalog->ticker(source->second.ticker());
    if (ticker == nullptr) continue;
    // Several data sources can share a ticker, for example at different intervals, and it should
    // enter the set once.
    if (std::ranges::any_of(tickers, [&](const sdk::market::Ticker& t) { return t.id == ticker->id; })) continue;
    tickers.push_back(*ticker);
  }
  auto set = sdk::quant::indicators::IndicatorSet::from_declaration(*declaration, tickers);
  if (!set) {
    kRunner.warn("{}/{}: Algorithm {} declares indicators that no longer resolve: {}", cx.runner_text, cx.run_text,
                 cx.query.algorithm.to_string(), set.error().message());
    return kept;
  }
  std::vector<std::string> names;
  for (std::string_view name : set->names()) names.emplace_back(name);
  // Column names are derived from the full list of names, before filtering by ticker, so that
  // position i means the same series in stored and in descriptions.
  const auto stored = journal::indicator_columns(names).names;
  const auto descriptions = set->series_descriptions();
  for (std::size_t i = 0; i < descriptions.size() && i < stored.size(); ++i) {
    const auto& d = descriptions[i];
    // Filtering happens inside the indexed loop, which keeps i aligned with stored even when
    // series of other tickers are passed over.
    if (d.ticker != cx.query.ticker) continue;
    kept.views.push_back({std::string(d.id), std::string(d.label),
                          d.placement == sdk::quant::indicators::Placement::pane ? "pane" : "overlay", {}});
    kept.columns.push_back(stored[i]);
  }
  return kept;
}

}  // namespace

// Checks come first, then the window, the candles, and last the indicators, whose range depends on
// the candles kept. A range without data gives a successful reply with no candles; an unreadable
// file or an oversized window gives an error.
Result<RunDataWindow, RunnerError> run_data(const RunRef& run, const RunDataQuery& query,
                                                   const RunDataServices& services) {
  if (query.limit && *query.limit == 0) {
    return std::unexpected(RunnerError::validation("`limit` must be at least 1; omit it to ask for the whole window."));
  }
  auto info = finished_run_info(run, "its data is");
  if (!info) return std::unexpected(std::move(info.error()));
  auto source = resolve_query_data_source(info->runner, query.algorithm, query.ticker, query.interval);
  if (!source) return std::unexpected(std::move(source.error()));
  const Context cx{run, query, services};

  RunDataWindow reply;
  // Filled before the early return below, so an empty reply still says what was asked and which
  // source interval lies behind it.
  reply.interval = query.interval;
  reply.source_interval = source->description.interval();
  reply.algorithm_id = query.algorithm;
  reply.ticker_id = query.ticker;

  const sdk::quant::Bucketing bucketing = query.interval.bucketing();
  auto span = source_span(cx, *source);
  if (!span) return std::unexpected(std::move(span.error()));
  std::optional<std::int64_t> from_ms;
  std::optional<std::int64_t> to_ms;
  if (query.from) from_ms = detail::ms_of(*query.from);
  if (query.to) to_ms = detail::ms_of(*query.to);
  auto resolved = resolve_window(*span, bucketing, from_ms, to_ms);
  // No overlap between data and request: the reply goes out with its bounds, candles and
  // indicators left untouched.
  if (!resolved) return reply;
  DataWindow window = *resolved;
  // Narrows to the response cap and not to the limit, because the limit counts candles that exist
  // while the window counts buckets. With a limit of 2 and a gap just before the last candle, two
  // buckets would hold only one candle. The exact trim follows after folding.
  if (query.limit) window = narrow_window(window, query.interval, bucketing, query.direction, kResponseCap);
  const std::uint64_t buckets = bucketing.count_between(window.start_ms, window.end_ms);
  // Refuses an oversized window before any candle file is opened. The count is of buckets, and
  // gaps may leave fewer candles, hence the "about" in the message.
  if (buckets > kResponseCap) {
    return std::unexpected(RunnerError::validation(fmt::format(
        "That window holds about {} candle(s) at {}, more than the {} one response may carry. Ask for a shorter "
        "window, a coarser interval, or a limit.",
        buckets, query.interval.as_str(), kResponseCap)));
  }
  auto files = candle_files(cx, *source, window);
  if (!files) return std::unexpected(std::move(files.error()));
  kRunner.debug("{}/{}: reading {} candle(s) of {} from data source {} at {} over [{}, {}).", cx.runner_text,
                cx.run_text, query.interval.as_str(), query.ticker.to_string(), source->id.to_string(),
                reply.source_interval.as_str(), ms_text(window.start_ms), ms_text(window.end_ms));
  auto candles = read_and_fold(cx, std::move(*files), window, bucketing);
  if (!candles) return std::unexpected(std::move(candles.error()));
  // Trims to the exact limit at the end opposite to where reading starts. Of five candles with a
  // limit of 2, forward keeps the first two and backward the last two.
  if (query.limit && *query.limit < candles->size()) {
    const auto keep = static_cast<std::ptrdiff_t>(*query.limit);
    if (query.direction == Direction::forward) {
      candles->erase(candles->begin() + keep, candles->end());
    } else {
      candles->erase(candles->begin(), candles->end() - keep);
    }
  }
  // Shrinks the reported range to the candles actually returned, so that indicator points match
  // them after a trim. Hourly candles opening at 10:00 and 11:00 give 10:00 to 12:00, cut at the
  // window's end if that comes sooner. Without candles the whole window is reported.
  DataWindow range = window;
  if (!candles->empty()) {
    // This is the start of a bucket, so it can lie before the window's start when the data begins
    // in the middle of one.
    range.start_ms = detail::ms_of(candles->front().open_time);
    range.end_ms = std::min(window.end_ms, bucketing.next_start(detail::ms_of(candles->back().open_time)));
  }
  reply.from_ms = range.start_ms;
  reply.to_ms = range.end_ms;

  KeptSeries series = describe_series(cx, info->runner);
  if (!series.columns.empty()) {
    const auto timeline = journal::indicator_timeline_path(
        journal::algorithm_file_path(run.storage, run.runner, run.run, query.algorithm));
    const auto indicator_files = journal::recording_files(run.fs, timeline);
    // When no timeline was recorded, the views are still returned, with their labels but without
    // points.
    if (!indicator_files.paths.empty()) {
      auto rows = read_run_indicator_series(run.fs, indicator_files.paths, indicator_files.merged, series.columns, range,
                                            bucketing);
      if (!rows) {
        return std::unexpected(RunnerError::io(
            fmt::format("Failed to read the indicator series of run {}: {}", cx.run_text, rows.error().message())));
      }
      for (const auto& row : *rows) {
        for (std::size_t i = 0; i < series.views.size(); ++i) {
          // Values arrive in the order of series.columns, which matches the order of the views.
          series.views[i].points.emplace_back(row.bucket_ms, row.values[i]);  // NaN while warming up: null
        }
      }
    }
  }
  reply.indicators = std::move(series.views);
  reply.candles.reserve(candles->size());
  for (const auto& c : *candles) {
    reply.candles.push_back({detail::ms_of(c.open_time), c.open, c.high, c.low, c.close, c.volume});
  }
  return reply;
}

}  // namespace qv::engine::core::runner::queries
