/*
 * Checks performance queries from the text of the requested types to the finished page. The types
 * choose the columns and how each is reduced; the pager then groups rows into time buckets and
 * keeps those of one page; folding turns each kept bucket into one point or drops it. The first
 * tests take these stages one at a time on small inputs, and the fixture classes then run the
 * whole query on timeline files in a scratch directory. For long or unordered timelines the
 * expected page is not written by hand but worked out from all the rows in memory, so reading
 * fewer rows must not change the answer.
 */
#include "quarvelline/engine/core/runner/queries/performance.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quarvelline/engine/core/runner/queries/performance_query.h"
#include "support/columnar_test_support.h"
#include "support/journal_test_support.h"
#include "support/query_fixtures.h"

namespace qv::engine::core::runner::queries {
namespace {

using testing::TimelineFixtureRow;
using testing::write_timeline;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const Uuid kAlgo = *Uuid::parse("33333333-3333-4333-8333-333333333333");
const Uuid kAsset = *Uuid::parse("44444444-4444-4444-8444-444444444444");

TEST(PerformanceTypes, ParseListsAndRefuseWithTheirMessages) {
  using T = PerformanceType;
  // An empty `error` marks a list that must parse; otherwise `want` is not looked at and the
  // message must match exactly.
  struct Case {
    std::string_view text;
    std::vector<T> want;
    std::string error;
  };
  const std::string expected = "expected one or more of percent, asset, both, liabilities, margin_level, comma-separated";
  const Case cases[] = {
      {"percent", {T::percent}, ""},
      {"asset, margin_level", {T::asset, T::margin_level}, ""},
      {" both ,liabilities", {T::both, T::liabilities}, ""},
      {"percent,,asset", {}, "`percent,,asset` names an empty performance type"},
      {"", {}, "`` names an empty performance type"},
      {"percent, ", {}, "`percent, ` names an empty performance type"},
      {"Percent", {}, "`Percent` is not a performance type; " + expected},
      {"asset, equity ", {}, "`equity` is not a performance type; " + expected},
      {"percent,percent", {}, "`percent` is named twice"},
      {"both,percent", {}, "`both` already names `percent` and `asset`; ask for one or the other"},
      {"asset,both", {}, "`both` already names `percent` and `asset`; ask for one or the other"},
      // The checks run in order: a repeated name is reported before the `both` conflict.
      {"both,asset,asset", {}, "`asset` is named twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_performance_types(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, c.want);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  // The text form joins with a bare comma, although the parser also accepts blanks around the
  // names.
  EXPECT_EQ(performance_types_text(std::vector<T>{T::both, T::liabilities}), "both,liabilities");
  EXPECT_EQ(performance_types_text(std::vector<T>{}), "");
}

TEST(PerformanceTypes, ColumnsAndReductions) {
  using T = PerformanceType;
  const std::vector<T> types = {T::both, T::liabilities};
  // Columns follow the order of the request here, with `both` widened in place to percent and
  // total.
  EXPECT_EQ(collect_type_columns(types), (std::vector<std::string>{"percent", "total", "liabilities"}));
  // The selection is sorted by column name and holds no duplicates: `both` and `asset` each ask
  // for total, yet it appears once. The parser would refuse that pair, so the case can only be
  // reached by a direct call. Point values come in this order, whatever order the types were asked
  // in.
  const auto selection = column_selection(std::vector<T>{T::margin_level, T::both, T::liabilities, T::asset});
  ASSERT_EQ(selection.size(), 4u);
  // The last field is true for margin_level alone, the one series whose positive infinity becomes
  // null instead of dropping the point.
  EXPECT_EQ(selection[0], (SeriesSpec{"liabilities", Reduction::highest, false}));
  EXPECT_EQ(selection[1], (SeriesSpec{"margin_level", Reduction::lowest, true}));
  EXPECT_EQ(selection[2], (SeriesSpec{"percent", Reduction::last, false}));
  EXPECT_EQ(selection[3], (SeriesSpec{"total", Reduction::last, false}));
  const auto page = PerformancePage::make(sdk::quant::Interval::OneHour, kAlgo, kAsset, types);
  // A page without points still names its resolution, types and reductions, and writes its bounds
  // and cursors as null.
  EXPECT_EQ(to_json(page),
            R"({"resolution":"1h","algorithm_id":"33333333-3333-4333-8333-333333333333",)"
            R"("asset_id":"44444444-4444-4444-8444-444444444444","type":"both,liabilities",)"
            R"("reductions":{"liabilities":"highest","percent":"last","total":"last"},"from":null,"to":null,)"
            R"("points":[],"next_cursor":null,"prev_cursor":null})");
}

TEST(PerformanceFolds, ReduceWithinABucketAndTurnIntoPoints) {
  const auto series = timeline_column_names(std::vector<std::string>{"total", "liabilities", "margin_level"});
  struct Case {
    std::string name;
    std::vector<std::vector<double>> rows;  // per row: total, liabilities, margin_level
    // No value means the whole point is dropped, which differs from a point holding a null: one
    // bad series takes the good ones of its bucket with it.
    std::optional<std::vector<std::optional<double>>> want;
  };
  const Case cases[] = {
      {"last, highest, lowest", {{1, 5, 3}, {2, 4, 2}, {3, 6, 4}}, std::vector<std::optional<double>>{3, 6, 2}},
      {"a NaN row is ignored by lowest and highest", {{1, 5, 3}, {2, kNaN, kNaN}}, std::vector<std::optional<double>>{2, 5, 3}},
      {"an old NaN is replaced", {{1, kNaN, kNaN}, {2, 4, 7}}, std::vector<std::optional<double>>{2, 4, 7}},
      {"infinite margin level is null", {{1, 0, kInf}, {2, 0, kInf}}, std::vector<std::optional<double>>{2, 0, std::nullopt}},
      {"NaN total in the last row drops the point", {{1, 0, 1}, {kNaN, 0, 1}}, std::nullopt},
      {"infinite liabilities drop the point", {{1, kInf, 1}}, std::nullopt},
      {"minus infinity margin drops the point", {{1, 0, -kInf}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are written row by row for reading, but the fold takes one vector per series, so
    // the rows are turned into columns first.
    std::vector<std::vector<double>> columns(3);
    for (const auto& row : c.rows) {
      for (std::size_t i = 0; i < 3; ++i) columns[i].push_back(row[i]);
    }
    // Reductions carry over from row to row inside the accumulator, so each bucket must start with
    // a fresh one.
    BucketAccumulator bucket;
    for (std::size_t r = 0; r < c.rows.size(); ++r) fold_point(bucket, series, columns, r);
    auto point = point_values(bucket, series, 3'600'000);
    ASSERT_EQ(point.has_value(), c.want.has_value());
    if (point) {
      EXPECT_EQ(point->bucket_ms, 3'600'000);
      EXPECT_EQ(point->values, *c.want);
    }
  }
  // A bucket that no row was folded into has no last value and so gives no point.
  EXPECT_FALSE(point_values(BucketAccumulator{}, series, 0));

  BucketAccumulator live;
  fold_live_point(live, series, LiveAccountFigures{10, std::nullopt, 2, std::nullopt});
  fold_live_point(live, series, LiveAccountFigures{11, 5.0, 1, 3.0});
  // Total takes the last figure, 11, and liabilities the highest, 2, although it came first. The
  // margin level missing from the first reading is passed over, leaving 3. The percent figures
  // have no part in this, as percent is not among the series.
  EXPECT_EQ(point_values(live, series, 0)->values, (std::vector<std::optional<double>>{11, 2, 3}));
}

// Buckets [0, 10), [10, 20), ... each of one point, through the pager.
PerformancePager::Page page_of(std::int64_t buckets, Direction direction, std::optional<std::int64_t> cursor,
                               std::uint64_t limit) {
  auto pager = PerformancePager::window_new(direction, cursor, 10, limit);
  // Each point lies 3 ms into its bucket, so a start of 40 in the results shows that 43 was
  // rounded down to the bucket width. The second argument is the row number.
  for (std::int64_t b = 0; b < buckets; ++b) {
    // A false return means that the pager needs no further points, and feeding stops before the
    // rows run out.
    if (!pager.add_point(b * 10 + 3, static_cast<std::uint64_t>(b))) break;
  }
  return pager.finish();
}

std::vector<std::int64_t> starts(const PerformancePager::Page& page) {
  std::vector<std::int64_t> out;
  for (const auto& b : page.buckets) out.push_back(b.start_ms);
  return out;
}

TEST(PerformancePager, PagesAndCursors) {
  using D = Direction;
  using V = std::vector<std::int64_t>;
  using O = std::optional<std::int64_t>;
  // `prev` and `next` are starts of the neighbouring buckets outside the page, and are empty when
  // there is none on that side. With cursor 55 and limit 3 going backward, the page is 30, 40, 50,
  // with 20 before it and 60 after it.
  struct Case {
    std::string name;
    D direction;
    O cursor;
    std::uint64_t limit;
    V want;
    O prev, next;
  };
  const Case cases[] = {
      {"forward, first page", D::forward, {}, 3, {0, 10, 20}, {}, 30},
      {"forward from a cursor inside a bucket", D::forward, 47, 3, {40, 50, 60}, 30, 70},
      {"forward reaching the end", D::forward, 80, 3, {80, 90}, 70, {}},
      {"forward, limit 0 counts as 1", D::forward, {}, 0, {0}, {}, 10},
      {"backward, last page", D::backward, {}, 3, {70, 80, 90}, 60, {}},
      {"backward up to the cursor's bucket", D::backward, 55, 3, {30, 40, 50}, 20, 60},
      {"backward from the first bucket", D::backward, 0, 3, {0}, {}, 10},
      {"backward, cursor before everything", D::backward, -100, 3, {}, {}, 0},
      {"forward, cursor after everything", D::forward, 1000, 3, {}, 90, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten buckets, starting at 0 to 90. A cursor outside that range gives an empty page that still
    // points back to the data: 1000 going forward has 90 as its previous cursor.
    auto page = page_of(10, c.direction, c.cursor, c.limit);
    EXPECT_EQ(starts(page), c.want);
    EXPECT_EQ(page.prev_cursor, c.prev);
    EXPECT_EQ(page.next_cursor, c.next);
  }
}

// Forward pages from next_cursor, and backward pages from prev_cursor, concatenate to every
// bucket once, for every limit.
TEST(PerformancePager, PagesConcatenateWithoutGapOrOverlap) {
  const std::int64_t n = 23;
  // The limits run past the 23 buckets, which covers pages that divide them evenly, leave a short
  // last page, or hold everything at once.
  for (std::uint64_t limit = 1; limit <= 25; ++limit) {
    SCOPED_TRACE(limit);
    std::vector<std::int64_t> forward;
    std::optional<std::int64_t> cursor;
    // The smallest limit needs 23 pages, so 100 rounds are enough; the bound ends the loop if a
    // cursor should ever fail to advance.
    for (int guard = 0; guard < 100; ++guard) {
      auto page = page_of(n, Direction::forward, cursor, limit);
      auto s = starts(page);
      forward.insert(forward.end(), s.begin(), s.end());
      if (!page.next_cursor) break;
      cursor = page.next_cursor;
    }
    std::vector<std::int64_t> backward;
    cursor.reset();
    for (int guard = 0; guard < 100; ++guard) {
      auto page = page_of(n, Direction::backward, cursor, limit);
      auto s = starts(page);
      // Backward pages arrive newest first but are ascending inside, so each goes in front of what
      // was gathered. With limit 10 the starts come as 130 to 220, then 30 to 120, then 0 to 20.
      backward.insert(backward.begin(), s.begin(), s.end());
      if (!page.prev_cursor) break;
      cursor = page.prev_cursor;
    }
    std::vector<std::int64_t> all;
    for (std::int64_t b = 0; b < n; ++b) all.push_back(b * 10);
    EXPECT_EQ(forward, all);
    EXPECT_EQ(backward, all);
  }
}

// Gives each test its own timeline path and builds queries against it; a test writes the file
// before it asks.
class PerformanceSeries : public ::testing::Test {
 protected:
  // Must be declared before `timeline`, whose initializer uses it: members are initialized in
  // order of declaration.
  columnar::testing::ScratchDir dir;
  std::filesystem::path timeline = dir / "algo.parquet";

  PerformanceQuery query(std::vector<PerformanceType> types, sdk::quant::Interval resolution, std::optional<std::int64_t> cursor,
                         Direction direction, std::uint64_t limit) {
    // The bucket width is taken from the resolution here, so the two always agree in queries built
    // this way.
    return PerformanceQuery{&qv::files::real_file_system(), timeline, kAlgo, kAsset, std::move(types), resolution, resolution.millis(), cursor,
                            direction, limit};
  }
};

TEST_F(PerformanceSeries, FoldsBucketsOfSeveralRows) {
  // Minutes 0..5, two rows each; resolution 1m.
  std::vector<TimelineFixtureRow> rows;
  // Minute m owns rows 2m and 2m + 1. The first has the higher liabilities and the finite margin
  // level, the second the figures that count as last, so each reduction has to pick the right row.
  for (int m = 0; m < 6; ++m) {
    rows.push_back({m * 60'000, 100.0 + m, 1.0 * m, 5.0 + m, 9.0 - m});
    rows.push_back({m * 60'000 + 30'000, 200.0 + m, 2.0 * m, 4.0, kInf});
  }
  rows[4].total = kNaN;  // minute 2's first row: not its last, so the point stays
  rows[7].total = kNaN;  // minute 3's last row: the point is dropped
  write_timeline(timeline, rows);
  journal::testing::LogCapture logs;
  // The page keeps minutes 1, 2 and 3. Minute 3 is then dropped for its NaN total but still uses
  // up its place under the limit, so two points come back and the next cursor is minute 4, at
  // 240,000.
  auto page = performance_series(query({PerformanceType::both, PerformanceType::liabilities,
                                        PerformanceType::margin_level},
                                       sdk::quant::Interval::OneMinute, 60'000, Direction::forward, 3));
  ASSERT_TRUE(page) << page.error().fmt();
  // Columns: liabilities, margin_level, percent, total.
  ASSERT_EQ(page->points.size(), 2u);
  // Minute 1 has liabilities 6 and 4, of which 6 is the highest, and margin levels 8 and infinity,
  // of which 8 is the lowest. Percent 2 and total 201 come from its second row.
  EXPECT_EQ(page->points[0], (PerformancePoint{60'000, {6.0, 8.0, 2.0, 201.0}}));
  EXPECT_EQ(page->points[1], (PerformancePoint{120'000, {7.0, 7.0, 4.0, 202.0}}));
  EXPECT_EQ(page->prev_cursor_ms, 0);
  EXPECT_EQ(page->next_cursor_ms, 240'000);
  EXPECT_EQ(page->from_ms, 60'000);
  // The end is the start of the last point returned, not of the last bucket read, so the dropped
  // minute 3 does not count.
  EXPECT_EQ(page->to_ms, 120'000);
  // The warning names the row that closes the dropped bucket and is given once. The NaN in row 4
  // causes none, because a later row of its minute replaces it.
  EXPECT_EQ(logs.count("TIMELINE", log::Level::warn, "non-finite figure in the bucket closing at row 7"), 1u);
  EXPECT_EQ(to_json(*page).find(R"("points":[[60000,6.0,8.0,2.0,201.0],[120000,7.0,7.0,4.0,202.0]])") !=
                std::string::npos,
            true)
      << to_json(*page);
  EXPECT_NE(to_json(*page).find(R"("from":"1970-01-01T00:01:00.000Z","to":"1970-01-01T00:02:00.000Z")"),
            std::string::npos);

  // Every row infinite in margin level: null.
  auto margin = performance_series(query({PerformanceType::margin_level}, sdk::quant::Interval::OneMinute, std::nullopt,
                                         Direction::backward, 1));
  ASSERT_TRUE(margin);
  ASSERT_EQ(margin->points.size(), 1u);
  // Only minute 5 fits under the limit. Its margin levels are 9 - 5 = 4 and infinity, and the
  // lowest is 4.
  EXPECT_EQ(margin->points[0], (PerformancePoint{300'000, {4.0}}));
}

TEST_F(PerformanceSeries, RefusalsAndEmptyTimelines) {
  // Leaves out the liabilities and margin_level columns. Asking for one of them is refused, while
  // percent from the same file still works, so the check depends on the requested types.
  write_timeline(timeline, {{0, 1, 0, 0, kInf}}, /*margin=*/false);
  auto refused = performance_series(query({PerformanceType::liabilities}, sdk::quant::Interval::OneMinute, {},
                                          Direction::forward, 10));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(),
            "Runner Validation Error: The timeline of algorithm 33333333-3333-4333-8333-333333333333 was written "
            "before margin existed and holds no liabilities or margin_level columns.");
  EXPECT_TRUE(performance_series(query({PerformanceType::percent}, sdk::quant::Interval::OneMinute, {}, Direction::forward, 10)));

  // The total column is there but percent is not. Even a query for total alone is refused then:
  // the net worth columns are needed together.
  testing::write_fixture(timeline, {testing::times("timestamp", {1}), testing::f64("total", {1.0})});
  auto no_worth = performance_series(query({PerformanceType::asset}, sdk::quant::Interval::OneMinute, {}, Direction::forward, 1));
  ASSERT_FALSE(no_worth);
  EXPECT_EQ(no_worth.error().kind(), records::RunnerError::Kind::ValidationError);
  EXPECT_EQ(no_worth.error().text(),
            "The timeline of algorithm 33333333-3333-4333-8333-333333333333 holds no net worth columns.");

  // A timeline with columns but no rows is a valid, empty page that still states its reductions.
  write_timeline(timeline, {});
  auto empty = performance_series(query({PerformanceType::asset}, sdk::quant::Interval::OneMinute, {}, Direction::forward, 1));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->points.empty());
  EXPECT_EQ(empty->reductions, (std::map<std::string, std::string>{{"total", "last"}}));
  EXPECT_FALSE(empty->next_cursor_ms);

  auto gone = query({PerformanceType::asset}, sdk::quant::Interval::OneMinute, {}, Direction::forward, 1);
  gone.timeline = dir / "gone.parquet";
  auto missing = performance_series(gone);
  ASSERT_FALSE(missing);
  // A file that cannot be opened is an adapter error, unlike a readable file that lacks columns,
  // which is a validation error.
  EXPECT_EQ(missing.error().kind(), records::RunnerError::Kind::BrokerAdapterError);
  EXPECT_NE(missing.error().fmt().find("Broker Adapter Error: IO Error: Failed to open broker timeline"), std::string::npos)
      << missing.error().fmt();

  // A null timestamp is a read failure naming the row.
  testing::write_fixture(timeline, {testing::times("timestamp", {0, std::nullopt}), testing::f64("total", {1.0, 1.0}),
                                    testing::f64("percent", {0.0, 0.0})});
  auto null_time = performance_series(query({PerformanceType::asset}, sdk::quant::Interval::OneMinute, {}, Direction::forward, 5));
  ASSERT_FALSE(null_time);
  EXPECT_NE(null_time.error().fmt().find("null timestamp at row 1"), std::string::npos) << null_time.error().fmt();
}

TEST_F(PerformanceSeries, WeeksAreFixedFromTheEpochAndTimeGoingBackIsAWarning) {
  const std::int64_t week = 604'800'000;
  // The second row is the last millisecond of the first week and the third is the first of the
  // next. The fourth goes back to 10 ms; it does not rejoin the closed first bucket, so start 0
  // appears twice, with totals 2 and 4.
  write_timeline(timeline, {{0, 1, 0, 0, 1}, {week - 1, 2, 0, 0, 1}, {week, 3, 0, 0, 1}, {10, 4, 0, 0, 1}});
  journal::testing::LogCapture logs;
  auto page = performance_series(query({PerformanceType::asset}, sdk::quant::Interval::OneWeek, {}, Direction::forward, 10));
  ASSERT_TRUE(page);
  // 1970-01-01 (a Thursday) starts a bucket; the row back in time opens a bucket of its own.
  ASSERT_EQ(page->points.size(), 3u);
  EXPECT_EQ(page->points[0], (PerformancePoint{0, {2.0}}));
  EXPECT_EQ(page->points[1], (PerformancePoint{week, {3.0}}));
  EXPECT_EQ(page->points[2], (PerformancePoint{0, {4.0}}));
  EXPECT_EQ(logs.count("TIMELINE", log::Level::warn, "is not in ascending time order"), 1u);
}

TEST_F(PerformanceSeries, LargeTimelinePagesAcrossChunks) {
  // 200,000 one-second rows in small row groups; one-minute pages.
  std::vector<TimelineFixtureRow> rows;
  // The total equals the second number, so the value of a point shows which row was taken as the
  // last of its minute.
  for (std::int64_t s = 0; s < 200'000; ++s) rows.push_back({s * 1000, static_cast<double>(s), 0, 0, 1});
  // 50,000 is not a multiple of 60, so the first group ends 20 seconds into a minute and that
  // bucket has to be folded across two groups.
  write_timeline(timeline, rows, true, 50'000);
  // 200,000 seconds are 3,333 full minutes and 20 seconds more; the + 1 counts that short last
  // minute. At 1,000 buckets a page this takes four pages.
  const std::int64_t minutes = 200'000 / 60 + 1;
  std::vector<std::int64_t> seen;
  std::optional<std::int64_t> cursor;
  while (true) {
    auto page = performance_series(query({PerformanceType::asset}, sdk::quant::Interval::OneMinute, cursor,
                                         Direction::forward, 1000));
    ASSERT_TRUE(page);
    for (const auto& p : page->points) {
      seen.push_back(p.bucket_ms);
      // The last minute starts at second 199,980 and ends with the data at 199,999 instead of
      // running its full 59 seconds, hence the minimum.
      const double last_second = static_cast<double>(std::min<std::int64_t>(p.bucket_ms / 1000 + 59, 199'999));
      ASSERT_EQ(p.values[0], last_second);
    }
    if (!page->next_cursor_ms) break;
    cursor = page->next_cursor_ms;
  }
  ASSERT_EQ(static_cast<std::int64_t>(seen.size()), minutes);
  for (std::int64_t i = 0; i < minutes; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i * 60'000);
}

}  // namespace
}  // namespace qv::engine::core::runner::queries

namespace qv::engine::core::runner::queries {
namespace {

// The page every row of a timeline gives when handed to the pager in order and folded: what
// reading only the rows a page needs must give too.
PerformancePage page_of_every_row(const std::vector<TimelineFixtureRow>& rows, const PerformanceQuery& q) {
  // Uses the same pager and fold as the query but has the rows in memory, so a difference between
  // the two pages points to which rows were read from the file.
  PerformancePage page = PerformancePage::make(q.resolution, q.algorithm_id, q.asset_id, q.types);
  if (rows.empty()) return page;
  PerformancePager pager = PerformancePager::window_new(q.direction, q.cursor_ms, q.width_ms, q.limit);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!pager.add_point(rows[i].timestamp_ms, i)) break;
  }
  const PerformancePager::Page kept = pager.finish();
  // Cursors are taken from the pager before folding, so a dropped bucket at the edge of a page
  // does not move them.
  page.prev_cursor_ms = kept.prev_cursor;
  page.next_cursor_ms = kept.next_cursor;
  const std::vector<SeriesSpec> series = column_selection(q.types);
  std::vector<std::vector<double>> columns;
  for (const auto& wanted : series) {
    std::vector<double> values;
    for (const auto& row : rows) {
      values.push_back(wanted.column == "total"         ? row.total
                       : wanted.column == "percent"     ? row.percent
                       : wanted.column == "liabilities" ? row.liabilities
                                                        : row.margin_level);
    }
    // One column for each series, in the same order, because the fold pairs them by index.
    columns.push_back(std::move(values));
  }
  for (const PagerBucket& bucket : kept.buckets) {
    BucketAccumulator accumulator;
    // `last_row` belongs to the bucket, so the loop includes it.
    for (std::uint64_t r = bucket.first_row; r <= bucket.last_row; ++r) fold_point(accumulator, series, columns, r);
    if (auto point = point_values(accumulator, series, bucket.start_ms)) page.points.push_back(std::move(*point));
  }
  if (!page.points.empty()) {
    page.from_ms = page.points.front().bucket_ms;
    page.to_ms = page.points.back().bucket_ms;
  }
  return page;
}

// Adds a comparison of the query with the page of every row, over many combinations of settings,
// to the file handling of its base class.
class PerformanceReads : public PerformanceSeries {
 protected:
  // Every direction, cursor, limit and set of series over the timeline in `rows`.
  void expect_pages_of_every_row(const std::vector<TimelineFixtureRow>& rows, std::vector<std::int64_t> cursors) {
    const std::vector<PerformanceType> type_sets[] = {
        {PerformanceType::asset}, {PerformanceType::both, PerformanceType::liabilities, PerformanceType::margin_level}};
    // Negative stands for no cursor in this list, so tests must pass real cursors of 0 or more.
    cursors.push_back(-1);  // no cursor
    for (const Direction direction : {Direction::forward, Direction::backward}) {
      for (const std::int64_t cursor : cursors) {
        // Limit 0 counts as 1, and the larger limits make pages that can reach over several row
        // groups.
        for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{1000}, std::uint64_t{5000}}) {
          for (const auto& types : type_sets) {
            const auto q = query(types, sdk::quant::Interval::OneMinute,
                                 cursor < 0 ? std::nullopt : std::optional<std::int64_t>(cursor), direction, limit);
            SCOPED_TRACE(fmt::format("{} from {} limit {} types {}",
                                     direction == Direction::forward ? "forward" : "backward", cursor, limit,
                                     performance_types_text(types)));
            auto page = performance_series(q);
            ASSERT_TRUE(page) << page.error().fmt();
            ASSERT_EQ(*page, page_of_every_row(rows, q));
          }
        }
      }
    }
  }
};

TEST_F(PerformanceReads, PagesOfALongTimelineAreThoseOfEveryRow) {
  // 150,000 rows 0 to 50 s apart (several rows share a minute, some minutes have none) in
  // row groups of 70,000 (each read in pieces); liabilities and margin levels vary.
  std::vector<TimelineFixtureRow> rows;
  std::int64_t t = 1'704'067'200'000;
  std::uint64_t state = 12345;
  for (std::size_t i = 0; i < 150'000; ++i) {
    // A fixed seed and unsigned arithmetic, which wraps by definition, produce the same rows on
    // each run, so a failing combination can be repeated.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    t += static_cast<std::int64_t>((state >> 33) % 5) * 12'500;
    const double x = static_cast<double>(i);
    rows.push_back({t, 1000.0 + x, x / 100.0, static_cast<double>((state >> 20) % 7),
                    (state >> 40) % 3 == 0 ? kInf : 1.0 + static_cast<double>((state >> 28) % 11)});
  }
  write_timeline(timeline, rows, true, 70'000);
  const std::int64_t first = rows.front().timestamp_ms;
  const std::int64_t last = rows.back().timestamp_ms;
  const std::int64_t middle = rows[75'000].timestamp_ms;
  // Row 70,000 is the first of the second group. Cursors at this edge and one minute before it
  // test pages whose buckets meet or cross the border between groups.
  const std::int64_t group_edge = rows[70'000].timestamp_ms;
  expect_pages_of_every_row(rows, {first - 3'600'000, first, first + 59'999, middle, middle + 1, group_edge,
                                   group_edge - 60'000, rows[140'000].timestamp_ms, last, last + 3'600'000});
}

TEST_F(PerformanceReads, PagesOfATimelineGoingBackInTimeAreThoseOfEveryRow) {
  // Rows two minutes apart that jump back by an hour every 50 rows, in row groups of 64.
  std::vector<TimelineFixtureRow> rows;
  for (std::int64_t i = 0; i < 600; ++i) {
    // Row 49 is at 41,880,000 ms and row 50 at 34,800,000. Each run of 50 rows starts 20 minutes
    // before the one before it, so runs overlap and the same minutes come back later in the file.
    // With groups of 64 rows the jumps also fall at different places inside the groups.
    const std::int64_t t = 3'600'000 * 10 + i * 120'000 - (i / 50) * 3'600'000 * 2;
    rows.push_back({t, 10.0 + static_cast<double>(i), 1.0, static_cast<double>(i % 5), 2.0});
  }
  write_timeline(timeline, rows, true, 64);
  expect_pages_of_every_row(rows, {0, rows[10].timestamp_ms, rows[49].timestamp_ms, rows[50].timestamp_ms,
                                   rows[300].timestamp_ms, rows[599].timestamp_ms});
  // A backward page that reads a row going back in time says so.
  journal::testing::LogCapture logs;
  // Rows are two minutes apart, so 100 buckets are the last 100 rows, 500 to 599, and the jump
  // back at row 550 is among them.
  auto page = performance_series(query({PerformanceType::asset}, sdk::quant::Interval::OneMinute, std::nullopt,
                                       Direction::backward, 100));
  ASSERT_TRUE(page);
  EXPECT_EQ(logs.count("TIMELINE", log::Level::warn, "is not in ascending time order"), 1u);
}

TEST_F(PerformanceReads, ABackwardLastPageToldByStatisticsOfATimeGoneBack) {
  // The rows the last page reads ascend; an earlier row group's statistics show time going back.
  std::vector<TimelineFixtureRow> rows;
  for (std::int64_t i = 0; i < 1000; ++i) rows.push_back({i * 60'000, 1.0 + static_cast<double>(i), 0, 0, 1});
  // The other times end at 59,940,000, so this one value lifts the maximum of the first group
  // above the start of the second.
  rows[5].timestamp_ms = 10'000'000'000;  // in the first group of 100 rows, above the second group's times
  write_timeline(timeline, rows, true, 100);
  journal::testing::LogCapture logs;
  auto page = performance_series(query({PerformanceType::asset}, sdk::quant::Interval::OneMinute, std::nullopt,
                                       Direction::backward, 10));
  ASSERT_TRUE(page);
  ASSERT_EQ(*page, page_of_every_row(rows, query({PerformanceType::asset}, sdk::quant::Interval::OneMinute, std::nullopt,
                                                 Direction::backward, 10)));
  // The page needs just rows 990 to 999, which ascend. The warning must still come, once, from the
  // time ranges of the groups and without those earlier rows being part of the page.
  EXPECT_EQ(logs.count("TIMELINE", log::Level::warn, "is not in ascending time order"), 1u);
}

}  // namespace
}  // namespace qv::engine::core::runner::queries
