#include "quarvelline/engine/core/runner/queries/performance_query.h"

#include <algorithm>
#include <utility>

#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/journal/broker_timeline.h"

namespace qv::engine::queries {
namespace {

using runner::RunnerError;

constexpr log::Target kTimeline("TIMELINE");
constexpr std::uint64_t kChunkRows = 65'536;

RunnerError read_failure(const journal::RecordingError& error) { return RunnerError::broker_adapter(error.message()); }

bool has_column(const journal::BrokerTimelineFile& file, std::string_view name) {
  return std::ranges::find(file.columns, name) != file.columns.end();
}

// The chosen columns over a chunk of rows; a row outside the chunk reads the chunk that
// starts at it.
struct ValueChunk {
  const journal::BrokerTimelineFile* file = nullptr;
  std::vector<std::string> names;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::vector<std::vector<double>> columns;

  std::expected<std::size_t, RunnerError> index_of(std::uint64_t row) {
    if (row < first || row >= first + count) {
      const std::uint64_t n = std::min<std::uint64_t>(kChunkRows, file->rows - row);
      auto values = journal::read_broker_timeline_values(*file, row, n, names);
      if (!values) return std::unexpected(read_failure(values.error()));
      columns = std::move(*values);
      first = row;
      count = n;
    }
    return static_cast<std::size_t>(row - first);
  }
};

// The pieces of the timestamp pass: each row group whole when it is at most four chunks
// long (reading a group in pieces decodes its start again for every piece), else chunks.
std::vector<std::pair<std::uint64_t, std::uint64_t>> timestamp_chunks(const journal::BrokerTimelineFile& file) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& group : file.footer.row_groups()) {
    const std::uint64_t step = group.count <= 4 * kChunkRows ? group.count : kChunkRows;
    for (std::uint64_t first = group.first; first < group.end(); first += step) {
      out.emplace_back(first, std::min(step, group.end() - first));
    }
  }
  return out;
}

}  // namespace

std::expected<PerformancePage, RunnerError> performance_series(const PerformanceQuery& query) {
  PerformancePage page = PerformancePage::make(query.resolution, query.algorithm_id, query.asset_id, query.types);

  auto file = journal::describe_broker_timeline(query.timeline);
  if (!file) return std::unexpected(read_failure(file.error()));
  if (!has_column(*file, "total") || !has_column(*file, "percent")) {
    return std::unexpected(RunnerError::validation(
        fmt::format("The timeline of algorithm {} holds no net worth columns.", query.algorithm_id.to_string())));
  }
  const bool margin_asked = std::ranges::any_of(query.types, [](PerformanceType t) {
    return t == PerformanceType::liabilities || t == PerformanceType::margin_level;
  });
  if (margin_asked && (!has_column(*file, "liabilities") || !has_column(*file, "margin_level"))) {
    return std::unexpected(RunnerError::validation(fmt::format(
        "The timeline of algorithm {} was written before margin existed and holds no liabilities or margin_level "
        "columns.",
        query.algorithm_id.to_string())));
  }
  if (file->rows == 0) return page;

  PerformancePager pager =
      PerformancePager::window_new(query.direction, query.cursor_ms, query.width_ms, query.limit);
  bool ascending = true;
  std::optional<std::int64_t> previous;
  for (const auto& [first, n] : timestamp_chunks(*file)) {
    if (pager.done()) break;
    auto times = journal::read_broker_timeline_timestamps(*file, first, n);
    if (!times) return std::unexpected(read_failure(times.error()));
    bool more = true;
    for (std::size_t i = 0; i < times->size() && more; ++i) {
      const std::int64_t t = (*times)[i];
      if (previous && t < *previous) ascending = false;
      previous = t;
      more = pager.add_point(t, first + i);
    }
  }
  if (!ascending) {
    kTimeline.warn("Timeline {} is not in ascending time order; buckets were formed from consecutive runs of rows.",
                   query.timeline.string());
  }
  PerformancePager::Page kept = pager.finish();
  page.prev_cursor_ms = kept.prev_cursor;
  page.next_cursor_ms = kept.next_cursor;

  const std::vector<SeriesSpec> series = column_selection(query.types);
  std::vector<std::string> names;
  names.reserve(series.size());
  for (const auto& spec : series) names.push_back(spec.column);
  const bool last_only =
      std::ranges::all_of(series, [](const SeriesSpec& spec) { return spec.reduction == Reduction::last; });

  ValueChunk chunk{&*file, names, 0, 0, {}};
  for (const PagerBucket& bucket : kept.buckets) {
    BucketAccumulator accumulator;
    const std::uint64_t from_row = last_only ? bucket.last_row : bucket.first_row;
    for (std::uint64_t row = from_row; row <= bucket.last_row; ++row) {
      auto index = chunk.index_of(row);
      if (!index) return std::unexpected(std::move(index.error()));
      fold_point(accumulator, series, chunk.columns, *index);
    }
    auto point = point_values(accumulator, series, bucket.start_ms);
    if (!point) {
      kTimeline.warn("Timeline {} has a non-finite figure in the bucket closing at row {}; the point was dropped.",
                     query.timeline.string(), bucket.last_row);
      continue;
    }
    page.points.push_back(std::move(*point));
  }
  if (!page.points.empty()) {
    page.from_ms = page.points.front().bucket_ms;
    page.to_ms = page.points.back().bucket_ms;
  }
  return page;
}

}  // namespace qv::engine::queries
