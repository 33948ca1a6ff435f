#include "quarvelline/engine/core/runner/queries/performance_query.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "quarvelline/base/log.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/engine/core/journal/broker_timeline_file.h"

namespace qv::engine::core::runner::queries {
namespace {

using records::RunnerError;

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

  Result<std::size_t, RunnerError> index_of(std::uint64_t row) {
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

// The pieces of the timestamp pass from row `from` on: in each row group a first chunk
// (a page that ends early reads no more), then the rest of the group whole when it is at
// most four chunks long (reading a group in pieces decodes its start again for every
// piece), else in chunks.
std::vector<std::pair<std::uint64_t, std::uint64_t>> timestamp_chunks(const journal::BrokerTimelineFile& file,
                                                                      std::uint64_t from) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& group : file.footer.row_groups()) {
    if (group.end() <= from) continue;
    std::uint64_t first = std::max(group.first, from);
    const std::uint64_t head = std::min(kChunkRows, group.end() - first);
    out.emplace_back(first, head);
    first += head;
    const std::uint64_t rest = group.end() - first;
    const std::uint64_t step = rest <= 4 * kChunkRows ? rest : kChunkRows;
    for (; first < group.end(); first += step) out.emplace_back(first, std::min(step, group.end() - first));
  }
  return out;
}

// What the row groups' statistics tell of the timestamps without decoding them: each group's
// bounds, or none where the statistics cannot be used (the group is then read).
struct GroupBounds {
  std::vector<columnar::RowRange> groups;
  std::vector<std::optional<columnar::TimeBounds>> bounds;

  static GroupBounds of(const journal::BrokerTimelineFile& file) {
    GroupBounds out;
    out.groups = file.footer.row_groups();
    out.bounds.assign(out.groups.size(), std::nullopt);
    auto opened = columnar::ParquetFile::open(*file.fs, file.path, file.footer);
    if (!opened) return out;  // the reads that follow report what is wrong
    auto bounds = opened->time_bounds("timestamp");
    if (bounds && bounds->size() == out.groups.size()) out.bounds = std::move(*bounds);
    return out;
  }

  // True when the statistics show a group holding a time before one of an earlier group, among
  // groups [0, end): rows the pass does not read can still show that time went back.
  bool descends_before(std::size_t end) const {
    std::optional<std::int64_t> highest;
    for (std::size_t g = 0; g < end && g < groups.size(); ++g) {
      if (groups[g].count == 0) continue;
      if (!bounds[g]) {
        highest.reset();
        continue;
      }
      if (highest && bounds[g]->min_ms < *highest) return true;
      highest = bounds[g]->max_ms;
    }
    return false;
  }
};

// The page's buckets found by reading timestamps from an end row towards the start: the
// last `limit` runs of rows sharing a bucket start before `end`, and the start of the run
// before them (the previous cursor). A backward page needs no more than that, however long
// the timeline before it is.
struct BackwardPass {
  const journal::BrokerTimelineFile& file;
  const PerformancePager& pager;  // its floor
  std::uint64_t limit;
  std::vector<PagerBucket> runs;  // newest first; one more than `limit` once the pass is done
  bool ascending = true;
  std::optional<std::int64_t> later;  // the time of the row after the one being looked at
  std::uint64_t reached = 0;          // the earliest row read

  Result<void, RunnerError> read_before(std::uint64_t end) {
    const auto& groups = file.footer.row_groups();
    for (std::size_t g = groups.size(); g-- > 0;) {
      const columnar::RowRange group = groups[g];
      if (group.first >= end || group.count == 0) continue;
      std::uint64_t stop = std::min(group.end(), end);
      while (stop > group.first) {
        const std::uint64_t first = stop - std::min(kChunkRows, stop - group.first);
        auto times = journal::read_broker_timeline_timestamps(file, first, stop - first);
        if (!times) return std::unexpected(read_failure(times.error()));
        for (std::size_t i = times->size(); i-- > 0;) {
          if (!take(first + i, (*times)[i])) return {};
        }
        stop = first;
      }
    }
    return {};
  }

  // One row, newest first: false once the run before the page has begun.
  bool take(std::uint64_t row, std::int64_t t) {
    if (later && t > *later) ascending = false;
    later = t;
    reached = row;
    const std::int64_t start = pager.floor(t);
    if (!runs.empty() && runs.back().start_ms == start) {
      runs.back().first_row = row;
      return true;
    }
    runs.push_back(PagerBucket{start, row, row});
    return runs.size() <= limit;
  }

  // The kept buckets oldest first, and the previous cursor.
  PerformancePager::Page finish() {
    PerformancePager::Page page;
    if (runs.size() > limit) {
      page.prev_cursor = runs[limit].start_ms;
      runs.resize(limit);
    }
    page.buckets.assign(runs.rbegin(), runs.rend());
    return page;
  }
};

// The timeline holds the columns the query asks for.
Status<RunnerError> check_columns(const journal::BrokerTimelineFile& file, const PerformanceQuery& query) {
  if (!has_column(file, "total") || !has_column(file, "percent")) {
    return std::unexpected(RunnerError::validation(
        fmt::format("The timeline of algorithm {} holds no net worth columns.", query.algorithm_id.to_string())));
  }
  const bool margin_asked = std::ranges::any_of(query.types, [](PerformanceType t) {
    return t == PerformanceType::liabilities || t == PerformanceType::margin_level;
  });
  if (margin_asked && (!has_column(file, "liabilities") || !has_column(file, "margin_level"))) {
    return std::unexpected(RunnerError::validation(fmt::format(
        "The timeline of algorithm {} was written before margin existed and holds no liabilities or margin_level "
        "columns.",
        query.algorithm_id.to_string())));
  }
  return {};
}

// How many row groups lie before the cursor's bucket by their statistics (all of them at or
// before it for a backward page): their buckets cannot be on the page.
std::size_t groups_before_cursor(const GroupBounds& stats, const PerformancePager& pager,
                                 const std::optional<std::int64_t>& cursor_bucket, Direction direction) {
  std::size_t skipped = 0;
  if (!cursor_bucket) return skipped;
  const bool forward = direction == Direction::forward;
  while (skipped < stats.groups.size()) {
    const auto& b = stats.bounds[skipped];
    if (stats.groups[skipped].count != 0) {
      if (!b) break;
      const std::int64_t last_bucket = pager.floor(b->max_ms);
      if (forward ? last_bucket >= *cursor_bucket : last_bucket > *cursor_bucket) break;
    }
    ++skipped;
  }
  return skipped;
}

// A forward page: the timestamps read from the skipped groups' end on until the pager is done.
// `ascending` turns false when a time goes back.
Result<PerformancePager::Page, RunnerError> forward_page(const journal::BrokerTimelineFile& file,
                                                          const GroupBounds& stats, std::size_t skipped,
                                                          PerformancePager& pager, bool& ascending) {
  std::optional<std::int64_t> previous;
  std::uint64_t from_row = 0;
  if (skipped > 0) {
    // Only the latest skipped bucket matters (it is the previous cursor unless a later one
    // before the cursor follows): the last row of the last skipped group starts the pass.
    const std::uint64_t row = stats.groups[skipped - 1].end() - 1;
    auto times = journal::read_broker_timeline_timestamps(file, row, 1);
    if (!times) return std::unexpected(read_failure(times.error()));
    previous = times->front();
    pager.add_point(times->front(), row);
    from_row = row + 1;
  }
  for (const auto& [first, n] : timestamp_chunks(file, from_row)) {
    if (pager.done()) break;
    auto times = journal::read_broker_timeline_timestamps(file, first, n);
    if (!times) return std::unexpected(read_failure(times.error()));
    bool more = true;
    for (std::size_t i = 0; i < times->size() && more; ++i) {
      const std::int64_t t = (*times)[i];
      if (previous && t < *previous) ascending = false;
      previous = t;
      more = pager.add_point(t, first + i);
    }
  }
  return pager.finish();
}

// A backward page: it ends before the first row whose bucket starts after the cursor's (that
// bucket's start is the next cursor), or at the end of the timeline, and is read from there
// towards the start. `ascending` turns false when a time goes back.
Result<PerformancePager::Page, RunnerError> backward_page(const journal::BrokerTimelineFile& file,
                                                           const GroupBounds& stats, std::size_t skipped,
                                                           const PerformancePager& pager,
                                                           const std::optional<std::int64_t>& cursor_bucket,
                                                           std::uint64_t limit, bool& ascending) {
  std::uint64_t end = file.rows;
  std::optional<std::int64_t> next_cursor;
  if (cursor_bucket) {
    std::optional<std::int64_t> previous;
    const std::uint64_t from_row = skipped < stats.groups.size() ? stats.groups[skipped].first : file.rows;
    for (const auto& [first, n] : timestamp_chunks(file, from_row)) {
      if (next_cursor) break;
      auto times = journal::read_broker_timeline_timestamps(file, first, n);
      if (!times) return std::unexpected(read_failure(times.error()));
      for (std::size_t i = 0; i < times->size(); ++i) {
        const std::int64_t t = (*times)[i];
        if (previous && t < *previous) ascending = false;
        previous = t;
        if (pager.floor(t) > *cursor_bucket) {
          end = first + i;
          next_cursor = pager.floor(t);
          break;
        }
      }
    }
  }
  BackwardPass pass{file, pager, limit == 0 ? 1 : limit, {}, true, std::nullopt, end};
  if (auto read = pass.read_before(end); !read) return std::unexpected(std::move(read.error()));
  if (!pass.ascending) ascending = false;
  // The groups before the earliest row read are told by their statistics.
  std::size_t reached_group = 0;
  while (reached_group < stats.groups.size() && stats.groups[reached_group].end() <= pass.reached) ++reached_group;
  if (stats.descends_before(std::min(reached_group + 1, stats.groups.size()))) ascending = false;
  PerformancePager::Page kept = pass.finish();
  kept.next_cursor = next_cursor;
  return kept;
}

// One point per kept bucket, its figures folded from the bucket's rows (its last row alone
// when every series takes the last value); a bucket with a non-finite figure is dropped.
Status<RunnerError> add_points(PerformancePage& page, const journal::BrokerTimelineFile& file,
                               const PerformancePager::Page& kept, const PerformanceQuery& query) {
  const std::vector<SeriesSpec> series = column_selection(query.types);
  std::vector<std::string> names;
  names.reserve(series.size());
  for (const auto& wanted : series) names.push_back(wanted.column);
  const bool last_only =
      std::ranges::all_of(series, [](const SeriesSpec& wanted) { return wanted.reduction == Reduction::last; });

  ValueChunk chunk{&file, names, 0, 0, {}};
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
  return {};
}

}  // namespace

Result<PerformancePage, RunnerError> performance_series(const PerformanceQuery& query) {
  PerformancePage page = PerformancePage::make(query.resolution, query.algorithm_id, query.asset_id, query.types);

  if (query.fs == nullptr) return std::unexpected(RunnerError::io("The performance query needs a file system."));
  auto file = journal::describe_broker_timeline(*query.fs, query.timeline);
  if (!file) return std::unexpected(read_failure(file.error()));
  if (auto checked = check_columns(*file, query); !checked) return std::unexpected(std::move(checked.error()));
  if (file->rows == 0) return page;

  PerformancePager pager =
      PerformancePager::window_new(query.direction, query.cursor_ms, query.width_ms, query.limit);
  const std::optional<std::int64_t> cursor_bucket =
      query.cursor_ms ? std::optional<std::int64_t>(pager.floor(*query.cursor_ms)) : std::nullopt;
  const GroupBounds stats = GroupBounds::of(*file);
  const std::size_t skipped = groups_before_cursor(stats, pager, cursor_bucket, query.direction);
  bool ascending = !(skipped > 0 && stats.descends_before(std::min(skipped + 1, stats.groups.size())));
  auto kept = query.direction == Direction::forward
                  ? forward_page(*file, stats, skipped, pager, ascending)
                  : backward_page(*file, stats, skipped, pager, cursor_bucket, query.limit, ascending);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!ascending) {
    kTimeline.warn("Timeline {} is not in ascending time order; buckets were formed from consecutive runs of rows.",
                   query.timeline.string());
  }
  page.prev_cursor_ms = kept->prev_cursor;
  page.next_cursor_ms = kept->next_cursor;

  if (auto added = add_points(page, *file, *kept, query); !added) return std::unexpected(std::move(added.error()));
  if (!page.points.empty()) {
    page.from_ms = page.points.front().bucket_ms;
    page.to_ms = page.points.back().bucket_ms;
  }
  return page;
}

}  // namespace qv::engine::core::runner::queries
