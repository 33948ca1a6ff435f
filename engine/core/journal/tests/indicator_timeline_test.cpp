// The indicator timeline: one column per series under a name the file can hold, rows of the
// wrong shape dropped, parts and merge, and the reader over [from, to).
#include "quarvelline/engine/core/journal/indicator_timeline.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "quarvelline/engine/core/journal/algorithm_journal.h"
#include "support/journal_driver.h"
#include "support/journal_test_support.h"

namespace qv::engine::core::journal {
namespace {

using testing::Driver;
using testing::kAlgo;
using testing::kRun;
using testing::kRunner;
using testing::LogCapture;
using testing::ScratchDir;
namespace fs = std::filesystem;

const std::string kPrefix = kRunner.to_string() + "/" + kRun.to_string();

// The path of the algorithm's own file, not of the timeline. IndicatorTimeline takes this path and
// derives its own from it, so code that reads the timeline must pass it through
// indicator_timeline_path first.
fs::path algorithm_file(const ScratchDir& dir) { return algorithm_file_path(dir.path(), kRunner, kRun, kAlgo); }

// One row as the reader delivers it: the time in milliseconds and the values in the order in which
// the names were asked for.
struct Row {
  std::int64_t t;
  std::vector<double> values;
  // Treats two NaNs at the same position as equal. Series hold NaN until they have enough candles,
  // and with the plain comparison of doubles a row such as {0, {NaN}} would not even equal itself.
  // Sizes are compared first, which keeps the loop within both vectors.
  friend bool operator==(const Row& a, const Row& b) {
    if (a.t != b.t || a.values.size() != b.values.size()) return false;
    for (std::size_t i = 0; i < a.values.size(); ++i) {
      if (!(a.values[i] == b.values[i] || (std::isnan(a.values[i]) && std::isnan(b.values[i])))) return false;
    }
    return true;
  }
};

// Reads [from, to) from whatever recording_files finds for the path, the merged file or the parts,
// and collects the rows in the order they arrive. Without outcome a failed read fails the test; a
// test that expects a failure passes outcome and checks it itself.
std::vector<Row> read_rows(const fs::path& final_path, const std::vector<std::string>& names, std::int64_t from,
                           std::int64_t to, Result<void, RecordingError>* outcome = nullptr) {
  std::vector<Row> rows;
  const auto files = recording_files(qv::files::real_file_system(), final_path);
  auto read = read_indicator_timeline(qv::files::real_file_system(), files.paths, files.merged, names, from, to,
                                      [&](std::int64_t t, std::span<const double> v) {
                                        // The span is only a view, so the values are copied into
                                        // the row that is kept.
                                        rows.push_back({t, std::vector<double>(v.begin(), v.end())});
                                      });
  if (outcome != nullptr) {
    *outcome = read;
  } else {
    EXPECT_TRUE(read) << read.error().message();
  }
  return rows;
}

// Checks the naming rules on their own, without writing a file. The result has one name per
// series, in series order.
TEST(IndicatorColumnsTest, NamesThatCannotBeColumnsAreDisambiguated) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
    std::size_t renamed;
  };
  // Suffixes are the series' position counted from 1. A repeated name gets it, as does
  // "timestamp", which the time column already uses; "Timestamp" passes, so case matters. Empty
  // names and names that are not valid UTF-8 become series#N. In {"a", "a", "a#2"} the second
  // series would become "a#2", but the third already has that name, so it becomes "a#2.2" and the
  // third stays as it was.
  const Case cases[] = {
      {{"sma", "ema", "rsi"}, {"sma", "ema", "rsi"}, 0},
      {{"sma", "sma"}, {"sma", "sma#2"}, 1},
      {{"", "x", ""}, {"series#1", "x", "series#3"}, 2},
      {{"timestamp", "t"}, {"timestamp#1", "t"}, 1},
      {{"a", "a", "a#2"}, {"a", "a#2.2", "a#2"}, 1},
      {{"Timestamp", "sma (14)", "é"}, {"Timestamp", "sma (14)", "é"}, 0},
      {{"ok", "\xff", "sma\xc0\xaf", "\xed\xa0\x80"}, {"ok", "series#2", "series#3", "series#4"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.back());
    const auto columns = indicator_columns(c.names);
    EXPECT_EQ(columns.names, c.want);
    // Only series whose name changed are listed, so for names that all fit the list is empty.
    EXPECT_EQ(columns.renamed.size(), c.renamed);
  }
}

TEST(IndicatorTimelineTest, WritesAPartPer10000RowsAndMergesThemWithTheSeriesAsColumns) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  IndicatorTimeline timeline(kPrefix, algorithm_file(dir), {"sma", "ema", "rsi"}, driver.pool(), PartWrites::kDefaultInFlight,
      files::real_file_system());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One row more than a part holds, so finish has a second part of a single row to merge.
  for (int i = 0; i < 10'001; ++i) {
    // The second series is NaN for rows 0 to 4 and then twice the index.
    const double v[] = {static_cast<double>(i), i < 5 ? nan : 2.0 * i, -1.0 * i};
    timeline.record(testing::at_ms(i), v);
  }
  // Two values for three series: the row is dropped with a warning and the timeline goes on, so
  // the row count below stays at 10,001.
  const double short_row[] = {1.0, 2.0};
  timeline.record(testing::at_ms(20'000), short_row);
  EXPECT_EQ(log.count("EXEC", log::Level::warn,
                      kPrefix + ": indicator set changed shape mid-run (2 series, expected 3); row dropped."),
            1U);
  auto path = driver.run(timeline.finish());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir.path() / "runners" / kRunner.to_string() / kRun.to_string() /
                       (kAlgo.to_string() + ".indicators.parquet"));
  EXPECT_EQ(log.count("EXEC", log::Level::info, kPrefix + ": Merging 2 indicator chunk(s) into " + path->string()), 1U);
  EXPECT_TRUE(list_part_files(qv::files::real_file_system(), *path).empty());

  const auto d = testing::describe(*path);
  EXPECT_EQ(d.at("rows"), 10'001);
  std::vector<std::string> names;
  for (const auto& c : d.at("columns")) {
    names.push_back(c.at("name"));
    // No column is nullable; a value not yet available is stored as NaN, not as null.
    EXPECT_EQ(c.at("nullable"), false);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "sma", "ema", "rsi"}));
  EXPECT_EQ(d.at("columns")[0].at("arrow"), "timestamp[ms, tz=UTC]");
  EXPECT_EQ(d.at("columns")[2].at("arrow"), "double");
  // Column 0 is the timestamp, so column 2 is "ema", and row 4 is its last NaN.
  EXPECT_TRUE(std::isnan(testing::floats(d.at("columns")[2])[4]));

  // Asks for the columns in another order than the file's and expects values in the order asked.
  // The end is excluded: 1,000 and 1,001 are returned, 1,002 is not.
  auto rows = read_rows(*path, {"rsi", "sma"}, 1'000, 1'002);
  EXPECT_EQ(rows, (std::vector<Row>{{1'000, {-1'000, 1'000}}, {1'001, {-1'001, 1'001}}}));
}

// A row taken straight from an indicator set holds the set's values in series order, as the
// same values handed over as a list do; a set of another shape is dropped like a short row.
TEST(IndicatorTimelineTest, RowsFromASetHoldItsValuesInSeriesOrder) {
  namespace ind = sdk::quant::indicators;
  sdk::market::Ticker btc;
  btc.id = kAlgo;
  btc.symbol = "BTCUSDT";
  btc.market = "binance";
  const std::vector<sdk::market::Ticker> tickers = {btc};
  auto built = ind::IndicatorSet::from_declaration(
      R"({"version":1,"indicators":[{"name":"bands","kind":"bollinger"},)"
      R"({"name":"fast","kind":"sma","params":[2]}]})",
      tickers);
  ASSERT_TRUE(built) << built.error().display();
  ind::IndicatorSet set = std::move(*built);
  auto other = ind::IndicatorSet::from_declaration(R"({"version":1,"indicators":[{"name":"fast","kind":"sma","params":[2]}]})", tickers);
  ASSERT_TRUE(other) << other.error().display();
  // The bands make up three series and the average one, so the average is at index 3 of each row.
  ASSERT_EQ(set.series_count(), 4U);

  ScratchDir dir;
  Driver driver;
  LogCapture log;
  std::vector<std::string> names;
  // The names are copied into strings that the timeline and the later read can both use.
  for (std::string_view name : set.names()) names.emplace_back(name);
  IndicatorTimeline timeline(kPrefix, algorithm_file(dir), names, driver.pool(), PartWrites::kDefaultInFlight,
                             files::real_file_system());
  std::vector<Row> want;
  for (int i = 0; i < 24; ++i) {
    sdk::quant::OHLC candle;
    // Closes run 10, 11.5, 13 and then repeat.
    candle.close = 10.0 + (i % 3) * 1.5;
    std::map<sdk::market::TickerId, sdk::quant::OHLC> candles{{btc.id, candle}};
    set.update(candles);
    // The set is recorded and its values are copied after the same update, with nothing in
    // between, so both show the same state. An update between the two would make them differ.
    timeline.record(testing::at_ms(i), set);
    want.push_back({i, set.current_values()});
  }
  // One series where four are expected; the row at 100 would lie inside the window read below, so
  // it would show up there if it were kept.
  timeline.record(testing::at_ms(100), *other);
  EXPECT_EQ(log.count("EXEC", log::Level::warn,
                      kPrefix + ": indicator set changed shape mid-run (1 series, expected 4); row dropped."),
            1U);
  auto path = driver.run(timeline.finish());
  ASSERT_TRUE(path) << path.error().message();
  // Works only because Row counts NaN as equal to NaN, since the first rows hold unset values.
  EXPECT_EQ(read_rows(*path, names, 0, 1'000), want);
  // The values were written as they stood, the bands' and the average's first ones unset.
  EXPECT_TRUE(std::isnan(want[0].values[0]));
  // By the last of the 24 candles the first band has a value.
  EXPECT_FALSE(std::isnan(want[23].values[0]));
  // The average over two candles is set from the second candle on, which is row 1.
  EXPECT_FALSE(std::isnan(want[1].values[3]));
}

// Unlike the test of the naming rules, this one follows renamed series through the warnings, the
// file and the reader.
TEST(IndicatorTimelineTest, SeriesWhoseNamesCannotBeColumnsAreKeptUnderAnotherName) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  IndicatorTimeline timeline(kPrefix, algorithm_file(dir), {"sma", "sma", "timestamp", ""}, driver.pool(), PartWrites::kDefaultInFlight,
      files::real_file_system());
  // The names are settled on construction, before any row is recorded, and callers get them from
  // column_names to read the series back.
  EXPECT_EQ(timeline.column_names(), (std::vector<std::string>{"sma", "sma#2", "timestamp#3", "series#4"}));
  EXPECT_EQ(log.count("EXEC", log::Level::warn, kPrefix + ": indicator series 2 repeats the name \"sma\""), 1U);
  EXPECT_EQ(log.count("EXEC", log::Level::warn, "its values are recorded in column \"series#4\"."), 1U);
  const double v[] = {1, 2, 3, 4};
  timeline.record(testing::at_ms(5), v);
  auto path = driver.run(timeline.finish());
  ASSERT_TRUE(path) << path.error().message();
  // Four different values show that each series stayed in its own column, with the two called
  // "sma" kept apart.
  EXPECT_EQ(read_rows(*path, timeline.column_names(), 0, 10), (std::vector<Row>{{5, {1, 2, 3, 4}}}));
}

// Three timelines in turn use the same path, and each adds a part to those already there.
TEST(IndicatorTimelineTest, ParkLeavesPartsThatTheResumedRunContinues) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  const double v[] = {1.5};
  {
    // The scope ends the first timeline before the next one is opened on its path, as when a run
    // stops and is resumed.
    IndicatorTimeline first(kPrefix, algorithm_file(dir), {"x"}, driver.pool(), PartWrites::kDefaultInFlight,
      files::real_file_system());
    first.record(testing::at_ms(1), v);
    ASSERT_TRUE(driver.run(first.park()));
  }
  EXPECT_EQ(log.count("EXEC", log::Level::info, kPrefix + ": Indicator series parked."), 1U);
  IndicatorTimeline resumed(kPrefix, algorithm_file(dir), {"x"}, driver.pool(), PartWrites::kDefaultInFlight,
      files::real_file_system());
  resumed.record(testing::at_ms(2), v);
  // Writes the only buffered row, so park finds nothing left and adds no empty part: the count
  // below is two, not three.
  resumed.flush_part();
  ASSERT_TRUE(driver.run(resumed.park()));
  // Both parts are read while the run is unmerged, in order.
  EXPECT_EQ(list_part_files(qv::files::real_file_system(), indicator_timeline_path(algorithm_file(dir))).size(), 2U);
  EXPECT_EQ(read_rows(indicator_timeline_path(algorithm_file(dir)), {"x"}, 0, 100),
            (std::vector<Row>{{1, {1.5}}, {2, {1.5}}}));

  // A resumed run with another set of series cannot merge its parts: the layout error, every part kept.
  IndicatorTimeline changed(kPrefix, algorithm_file(dir), {"y"}, driver.pool(), PartWrites::kDefaultInFlight,
      files::real_file_system());
  // This row is still written as a third part before the merge finds that "y" does not match the
  // "x" of the earlier parts. The failed merge deletes nothing, so the recorded data stays on
  // disk.
  changed.record(testing::at_ms(3), v);
  auto merged = driver.run(changed.finish());
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().message().find("indicator chunk "), std::string::npos) << merged.error().message();
  EXPECT_EQ(list_part_files(qv::files::real_file_system(), indicator_timeline_path(algorithm_file(dir))).size(), 3U);
}

// Builds three parts by hand: times 999, 1,000 and 1,999, then 1,500 and 2,000, then 1,001. They
// overlap in time, so the order of the rows read shows how parts are put together.
TEST(IndicatorReaderTest, ReadsTheHalfOpenWindowAndSkipsDamagedParts) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  const fs::path final_path = indicator_timeline_path(algorithm_file(dir));
  IndicatorTimeline timeline(kPrefix, algorithm_file(dir), {"x"}, driver.pool(), PartWrites::kDefaultInFlight,
      files::real_file_system());
  for (std::int64_t t : {999, 1'000, 1'999}) {
    const double v[] = {static_cast<double>(t)};
    timeline.record(testing::at_ms(t), v);
  }
  timeline.flush_part();
  for (std::int64_t t : {1'500, 2'000}) {
    const double v[] = {static_cast<double>(t)};
    timeline.record(testing::at_ms(t), v);
  }
  timeline.flush_part();
  // The value differs from the time here, so this row is easy to tell from the others.
  const double v[] = {3.0};
  timeline.record(testing::at_ms(1'001), v);
  ASSERT_TRUE(driver.run(timeline.park()));

  // 999 lies before the window and 2,000 is its excluded end. Rows come part by part in the order
  // written and are not sorted by time, so 1,500 follows 1,999 and 1,001 comes last.
  EXPECT_EQ(read_rows(final_path, {"x"}, 1'000, 2'000),
            (std::vector<Row>{{1'000, {1'000}}, {1'999, {1'999}}, {1'500, {1'500}}, {1'001, {3}}}));
  // Asking for no series gives no rows, and the read still counts as a success.
  EXPECT_TRUE(read_rows(final_path, {}, 0, 10'000).empty());

  // Parts are numbered from 0, so this is the second one, with 1,500 and 2,000.
  const auto middle = part_file_path(final_path, 1);
  testing::truncate_file(middle, fs::file_size(middle) / 2);
  // Only the damaged part's row, 1,500, is missing; the parts before and after it are still read,
  // and the skip is logged once.
  EXPECT_EQ(read_rows(final_path, {"x"}, 1'000, 2'000),
            (std::vector<Row>{{1'000, {1'000}}, {1'999, {1'999}}, {1'001, {3}}}));
  EXPECT_EQ(log.count("EXEC", log::Level::warn, "Indicator chunk " + middle.string() +
                                                    " could not be read and was skipped; the run it belongs to was "
                                                    "most likely killed mid-write: SerializationError(\""),
            1U);

  // A damaged merged file fails the read instead.
  fs::copy_file(part_file_path(final_path, 0), final_path);
  // The first and third parts are still readable, yet the read fails: once a file exists at the
  // final path it is used instead of the parts, with no falling back to them.
  testing::truncate_file(final_path, 100);
  Result<void, RecordingError> outcome;
  // Passing outcome keeps read_rows from failing the test over the expected error.
  EXPECT_TRUE(read_rows(final_path, {"x"}, 0, 10'000, &outcome).empty());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), RecordingError::Kind::SerializationError);
}

}  // namespace
}  // namespace qv::engine::core::journal
