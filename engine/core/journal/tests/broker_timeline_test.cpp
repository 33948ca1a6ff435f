// The broker timeline: its seven columns, the baseline of "percent" (set once, kept across a
// pause even when it is undefined), parts and merge, and the windowed reader.
#include "quarvelline/engine/core/journal/broker_timeline.h"

#include <cmath>
#include <limits>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quarvelline/columnar/writer.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/engine/core/journal/algorithm_journal.h"
#include "quarvelline/engine/core/journal/indicator_timeline.h"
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

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The log lines checked below begin with this run and algorithm path.
const std::string kPrefix = kRunner.to_string() + "/" + kRun.to_string() + "/" + kAlgo.to_string();

TimelineSample sample(std::int64_t ms, double free, double frozen, double liabilities) {
  return TimelineSample{testing::at_ms(ms), free, frozen, liabilities};
}

// Uses the same ids and directory on each call, so a second timeline in one test meets the files
// that the first one left. Passing a baseline is how a test resumes a parked run.
BrokerTimeline timeline(const ScratchDir& dir, Driver& driver, std::optional<TimelineBaseline> baseline = {}) {
  return BrokerTimeline(kRunner, kAlgo, kRun, dir.path(), baseline, driver.pool(), PartWrites::kDefaultInFlight,
                        files::real_file_system());
}

TEST(BrokerTimelineTest, RowsFollowTheBaselineOfTheFirstSample) {
  struct Case {
    const char* what;
    TimelineSample s;
    double total, percent, margin_level;
  };
  const auto base = TimelineBaseline::of(1000.0);
  // Total is free + frozen - liabilities, and percent is its change from 1000: 50 + 50 - 40 = 60
  // gives (60 / 1000 - 1) * 100 = -94. The margin level is (50 + 50) / 40 = 2.5, and infinity
  // where the liabilities are zero or NaN.
  const Case cases[] = {
      {"first sample", sample(0, 1000, 0, 0), 1000, 0, kInf},
      {"gain", sample(1, 900, 200, 0), 1100, 10, kInf},
      {"borrowed", sample(2, 50, 50, 40), 60, -94, 2.5},
      {"nan liabilities", sample(3, 10, 0, kNaN), kNaN, kNaN, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rows = timeline_rows(std::span(&c.s, 1), base);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].timestamp_ms, unix_ms(c.s.timestamp));
    // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
    if (std::isnan(c.total)) {
      EXPECT_TRUE(std::isnan(rows[0].total));
      EXPECT_TRUE(std::isnan(rows[0].percent));
    } else {
      EXPECT_EQ(rows[0].total, c.total);
      // A tolerance is needed because 1100 / 1000 - 1 is not exact in binary floating point.
      EXPECT_NEAR(rows[0].percent, c.percent, 1e-12);
    }
    EXPECT_EQ(rows[0].margin_level, c.margin_level);
  }
  // No percentage can be formed from a zero, infinite or NaN start, so the baseline is undefined
  // and percent becomes NaN rather than an infinity or an error.
  for (double undefined : {0.0, -0.0, kInf, -kInf, kNaN}) {
    EXPECT_FALSE(TimelineBaseline::of(undefined).defined());
    const auto s = sample(0, 5, 0, 0);
    EXPECT_TRUE(std::isnan(timeline_rows(std::span(&s, 1), TimelineBaseline::of(undefined))[0].percent));
  }
  // The smallest positive double still counts as a worth: the limit is zero itself, not some small
  // threshold.
  EXPECT_TRUE(TimelineBaseline::of(std::numeric_limits<double>::denorm_min()).defined());

  broker::SimulatedBrokerState state;
  state.timestamp = testing::at_ms(77);
  state.net_worth.free_collateral = 10;
  state.net_worth.frozen_collateral = 2;
  state.total_liabilities = 3;
  EXPECT_EQ(TimelineSample::of(state), sample(77, 10, 2, 3));
}

TEST(BrokerTimelineTest, WritesTheSevenColumnsAsPyarrowReadsThem) {
  ScratchDir dir;
  Driver driver;
  auto t = timeline(dir, driver);
  // The first sample (which sets the baseline) straight from a broker state, the next as a sample.
  broker::SimulatedBrokerState state;
  // One nanosecond short of the next millisecond, so the expected 1704067200123 shows that the
  // time is cut off, where rounding would give 124 at the end.
  state.timestamp = sdk::quant::Instant(std::chrono::nanoseconds(1'704'067'200'123'999'999LL));
  // The frozen collateral and the liabilities keep their defaults; the expected total of 1000 and
  // the infinite margin level depend on both being zero.
  state.net_worth.free_collateral = 1000;
  t.record(state);
  t.record(sample(1'704'067'260'000, 50, 50, 40));
  auto path = driver.run(t.finish());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, algorithm_file_path(dir.path(), kRunner, kRun, kAlgo));

  const auto d = testing::describe(*path);
  const auto& columns = d.at("columns");
  const char* names[] = {"timestamp", "free", "frozen", "total", "percent", "liabilities", "margin_level"};
  ASSERT_EQ(columns.size(), 7U);
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(columns[i].at("name"), names[i]);
    // No column is nullable, so undefined percents have to be stored as NaN values.
    EXPECT_EQ(columns[i].at("nullable"), false);
    EXPECT_EQ(columns[i].at("arrow"), i == 0 ? "timestamp[ms, tz=UTC]" : "double");
    EXPECT_EQ(columns[i].at("codecs"), nlohmann::json::array({"ZSTD"}));
  }
  EXPECT_EQ(columns[0].at("values"), nlohmann::json::array({1704067200123LL, 1704067260000LL}));
  EXPECT_EQ(testing::floats(columns[3]), (std::vector<double>{1000, 60}));
  EXPECT_EQ(testing::floats(columns[4]), (std::vector<double>{0, -94}));
  // Infinity has to survive the trip through the file as an ordinary double.
  EXPECT_EQ(testing::floats(columns[6]), (std::vector<double>{kInf, 2.5}));
}

TEST(BrokerTimelineTest, AWorthlessStartWarnsOnceAndStaysUndefinedAcrossAPause) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  auto first = timeline(dir, driver);
  first.record(sample(0, 0, 0, 0));
  // Worth 100, yet it must not become the baseline: the first sample has settled that, even with
  // an undefined result.
  first.record(sample(1, 100, 0, 0));
  auto parked = driver.run(first.park());
  ASSERT_TRUE(parked) << parked.error().message();
  // Having a value that is not defined() differs from having none: the first says that the run
  // started worthless, the second would let the resumed timeline take a baseline from its own
  // first sample.
  ASSERT_TRUE(parked->has_value());
  EXPECT_FALSE((*parked)->defined());
  EXPECT_EQ(log.count("TIMELINE", log::Level::warn,
                      kPrefix + ": The portfolio was worth 0 when the run started; the percent column will be undefined."),
            1U);

  // The resumed timeline keeps the undefined baseline instead of taking its first sample.
  auto resumed = timeline(dir, driver, *parked);
  // Would give a defined baseline of 200, and a percent of 0, if the parked one were ignored.
  resumed.record(sample(2, 200, 0, 0));
  auto path = driver.run(resumed.finish());
  ASSERT_TRUE(path);
  const auto file = describe_broker_timeline(qv::files::real_file_system(), *path);
  ASSERT_TRUE(file) << file.error().message();
  auto percent = read_broker_timeline_values(*file, 0, file->rows, {"percent"});
  ASSERT_TRUE(percent);
  // Two rows from before the pause and one from after it.
  ASSERT_EQ((*percent)[0].size(), 3U);
  for (double p : (*percent)[0]) EXPECT_TRUE(std::isnan(p));
  // Still one warning over both timelines, so resuming does not repeat it.
  EXPECT_EQ(log.count("TIMELINE", log::Level::warn, "The portfolio was worth"), 1U);

  const struct {
    double total;
    const char* text;
  } texts[] = {{-0.0, "-0"}, {kInf, "inf"}, {-kInf, "-inf"}, {kNaN, "NaN"}};
  for (const auto& c : texts) {
    LogCapture lines;
    auto t = timeline(dir, driver);
    // Frozen is -0.0 because -0.0 + 0.0 is +0.0; with a positive zero here the "-0" case would
    // lose its sign. The warning is expected from the record call itself, as these timelines are
    // not finished.
    t.record(sample(0, c.total, -0.0, 0));
    EXPECT_EQ(lines.count("TIMELINE", log::Level::warn, std::string("worth ") + c.text + " when"), 1U) << c.text;
  }
}

TEST(BrokerTimelineTest, APauseAfter12000SamplesKeepsPartsAndPercentsOfTheFirstStart) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  auto first = timeline(dir, driver);
  // The first sample is worth 1000, which fixes the baseline for both halves of the run.
  for (int i = 0; i < 12'000; ++i) first.record(sample(i, 1000 + i, 0, 0));
  auto parked = driver.run(first.park());
  ASSERT_TRUE(parked);
  EXPECT_EQ(log.count("TIMELINE", log::Level::info, kPrefix + ": Broker timeline parked with 2 part(s) unmerged."), 1U);
  const fs::path final_path = algorithm_file_path(dir.path(), kRunner, kRun, kAlgo);
  EXPECT_EQ(list_part_files(qv::files::real_file_system(), final_path).size(), 2U);

  auto resumed = timeline(dir, driver, *parked);
  // Numbering goes on after the parked parts 0 and 1, so the resumed timeline does not overwrite
  // them.
  EXPECT_EQ(resumed.next_part(), 2U);
  for (int i = 12'000; i < 25'000; ++i) resumed.record(sample(i, 1000 + i, 0, 0));
  EXPECT_EQ(resumed.next_part(), 3U);
  auto path = driver.run(resumed.finish());
  ASSERT_TRUE(path);
  EXPECT_TRUE(list_part_files(qv::files::real_file_system(), final_path).empty());
  // Four chunks: the two parked parts, the one started while the 13,000 later rows came in, and
  // the remainder that finish writes.
  EXPECT_EQ(log.count("TIMELINE", log::Level::info, kPrefix + ": Concatenating 4 timeline chunk(s) into "), 1U);
  const auto file = describe_broker_timeline(qv::files::real_file_system(), *path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->rows, 25'000U);
  auto values = read_broker_timeline_values(*file, 24'999, 1, {"percent", "total"});
  ASSERT_TRUE(values);
  // The last row is worth 1000 + 24,999 = 25,999, or about 2499.9 percent above the start of 1000.
  // Had the resumed timeline taken its own first sample, worth 13,000, as the baseline, this would
  // be about 100.
  EXPECT_DOUBLE_EQ((*values)[0][0], (25'999.0 / 1000.0 - 1.0) * 100.0);
  EXPECT_EQ((*values)[1][0], 25'999.0);
}

// The parts of a recording that streams into its final file are encoded once, as that file's
// row groups: ZSTD, as the final file. The parts of a resumed recording, which no stream takes,
// are the run's temporaries alone and stored uncompressed. The file they are all merged into
// at the end is ZSTD, and it holds the same values.
TEST(BrokerTimelineTest, StreamedPartsAreZstdOthersUncompressedAndTheMergedFileZstd) {
  ScratchDir dir;
  Driver driver;
  // Collects the codecs of all columns in a set, so equality with a one-element set proves that no
  // column chunk used another codec.
  auto codecs_of = [](const fs::path& path) {
    std::set<std::string> codecs;
    const auto described = testing::describe(path);
    for (const auto& column : described.at("columns")) {
      for (const auto& codec : column.at("codecs")) codecs.insert(codec.get<std::string>());
    }
    return codecs;
  };
  auto first = timeline(dir, driver);
  // Multiples of 0.25 of this size are exact in binary, which allows the exact comparison at the
  // end.
  for (int i = 0; i < 12'000; ++i) first.record(sample(i, 1000 + i, 0.25 * i, 0));
  ASSERT_TRUE(driver.run(first.park()));
  const fs::path final_path = algorithm_file_path(dir.path(), kRunner, kRun, kAlgo);
  auto parts = list_part_files(qv::files::real_file_system(), final_path);
  ASSERT_EQ(parts.size(), 2U);
  for (const auto& part : parts) EXPECT_EQ(codecs_of(part.path), std::set<std::string>{"ZSTD"});
  // Resumed without the parked baseline, which does not matter here: only free and frozen are read
  // back, and they do not depend on it.
  auto resumed = timeline(dir, driver);
  for (int i = 12'000; i < 13'000; ++i) resumed.record(sample(i, 1000 + i, 0.25 * i, 0));
  ASSERT_TRUE(driver.run(resumed.park()));
  parts = list_part_files(qv::files::real_file_system(), final_path);
  ASSERT_EQ(parts.size(), 3U);
  // Index 2 is the resumed timeline's part, as the listing puts the two earlier ones first.
  EXPECT_EQ(codecs_of(parts[2].path), std::set<std::string>{"UNCOMPRESSED"});
  // Finishing after a park is allowed on the same object; it merges the parts of both timelines,
  // 12,000 + 1,000 rows.
  auto path = driver.run(resumed.finish());
  ASSERT_TRUE(path);
  EXPECT_EQ(codecs_of(*path), std::set<std::string>{"ZSTD"});
  auto file = describe_broker_timeline(qv::files::real_file_system(), *path);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->rows, 13'000U);
  auto values = read_broker_timeline_values(*file, 0, file->rows, {"free", "frozen"});
  ASSERT_TRUE(values);
  for (std::size_t i = 0; i < 13'000; ++i) {
    // ASSERT stops at the first wrong row instead of reporting up to 13,000 of them.
    ASSERT_EQ((*values)[0][i], 1000.0 + static_cast<double>(i)) << i;
    ASSERT_EQ((*values)[1][i], 0.25 * static_cast<double>(i)) << i;
  }
}

// The recorders that fill a row a step hand a part over whenever the rows the bounds name are
// in their buffer, so that a short run's last part, which its end waits for, is small; the
// final file (written along the run) has a row group for each part, the last one included.
TEST(BrokerTimelineTest, ATimelineAndItsIndicatorSeriesWriteAPartPerTheRowsTheBoundsName) {
  struct Case {
    std::size_t rows;  // per part
    int samples;
    std::uint64_t parts_along;  // started before the finish
  };
  // In the last case each row fills a part, so all three parts start along the way and no
  // remainder is left for finish. In the others the count covers full parts alone: 4,500 samples
  // start two, and the rows beyond them wait for the finish.
  for (const Case c : {Case{kPartRows, 25'000, 2}, Case{part_rows_for_steps(44'640), 44'640, 16},
                       Case{kFewestPartRows, 4'500, 2}, Case{1, 3, 3}}) {
    SCOPED_TRACE(c.rows);
    ScratchDir dir;
    Driver driver;
    // Both recorders get the same bounds, made for two that share them.
    const WriteBounds bounds = WriteBounds::shared_by(2).with_rows(c.rows);
    BrokerTimeline broker(kRunner, kAlgo, kRun, dir.path(), std::nullopt, driver.pool(), bounds,
                          files::real_file_system());
    IndicatorTimeline indicators(kRunner.to_string() + "/" + kRun.to_string(),
                                 algorithm_file_path(dir.path(), kRunner, kRun, kAlgo), {"fast", "slow"}, driver.pool(),
                                 bounds, files::real_file_system());
    for (int i = 0; i < c.samples; ++i) {
      broker.record(sample(i, 1000 + i, 0, 0));
      const double values[] = {static_cast<double>(i), -1.0 * i};
      indicators.record(testing::at_ms(i), values);
    }
    // Has to be read before finish, which may start one more part for the remaining rows.
    EXPECT_EQ(broker.next_part(), c.parts_along);
    std::vector<columnar::RowRange> groups;
    // Builds the expected row groups: consecutive ranges of c.rows, the last cut to what remains.
    // One row per part and three samples give {0,1}, {1,1} and {2,1}.
    for (std::uint64_t first = 0; first < static_cast<std::uint64_t>(c.samples); first += c.rows) {
      groups.push_back({first, std::min<std::uint64_t>(c.rows, static_cast<std::uint64_t>(c.samples) - first)});
    }
    auto broker_path = driver.run(broker.finish());
    auto indicators_path = driver.run(indicators.finish());
    ASSERT_TRUE(broker_path);
    ASSERT_TRUE(indicators_path);
    for (const fs::path& path : {*broker_path, *indicators_path}) {
      SCOPED_TRACE(path.filename().string());
      auto file = columnar::ParquetFile::open(files::real_file_system(), path);
      ASSERT_TRUE(file);
      // Comparing the ranges, not just their number, shows that neither file merged or split parts
      // on the way into its row groups.
      EXPECT_EQ(file->row_groups(), groups);
      EXPECT_TRUE(list_part_files(files::real_file_system(), path).empty());
    }
    auto timestamps = read_broker_timeline_timestamps(*describe_broker_timeline(files::real_file_system(), *broker_path),
                                                      0, static_cast<std::uint64_t>(c.samples));
    ASSERT_TRUE(timestamps);
    ASSERT_EQ(timestamps->size(), static_cast<std::size_t>(c.samples));
    // Each timestamp equals its row index, so a part written out of order would show at once.
    for (int i = 0; i < c.samples; ++i) ASSERT_EQ((*timestamps)[static_cast<std::size_t>(i)], i) << i;
  }
}

TEST(BrokerTimelineTest, NothingRecordedWritesNoFileAndAnExistingFileIsLeftAlone) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  auto idle = timeline(dir, driver);
  auto path = driver.run(idle.finish());
  ASSERT_TRUE(path);
  // Finishing without samples succeeds and still returns the path, so a caller cannot take the
  // returned path as proof that a file exists.
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_EQ(log.count("TIMELINE", log::Level::warn, kPrefix + ": Broker timeline for recorded no states; nothing to write."),
            1U);

  auto first = timeline(dir, driver);
  first.record(sample(0, 1, 0, 0));
  ASSERT_TRUE(driver.run(first.finish()));
  auto again = timeline(dir, driver);
  // This timeline recorded nothing either, but now a final file is there; finish reports it as
  // already merged instead of warning that there is nothing to write.
  ASSERT_TRUE(driver.run(again.finish()));
  EXPECT_EQ(log.count("TIMELINE", log::Level::warn, kPrefix + ": Broker timeline was already merged into "), 1U);
}

TEST(BrokerTimelineReaderTest, ReadsAWindowOfALongFile) {
  ScratchDir dir;
  Driver driver;
  auto t = timeline(dir, driver);
  // The timestamp is the row number, so the values read back tell which rows the window really
  // covered.
  for (int i = 0; i < 100'000; ++i) t.record(sample(i, 1, 0, 0));
  auto path = driver.run(t.finish());
  ASSERT_TRUE(path);
  auto file = describe_broker_timeline(qv::files::real_file_system(), *path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->rows, 100'000U);
  EXPECT_EQ(file->columns,
            (std::vector<std::string>{"timestamp", "free", "frozen", "total", "percent", "liabilities", "margin_level"}));
  // 65,536 + 34,464 = 100,000, so the window ends exactly on the last row, which must still be
  // accepted.
  auto times = read_broker_timeline_timestamps(*file, 65'536, 34'464);
  ASSERT_TRUE(times) << times.error().message();
  ASSERT_EQ(times->size(), 34'464U);
  EXPECT_EQ(times->front(), 65'536);
  EXPECT_EQ(times->back(), 99'999);
  // Ends at 101,000, past the 100,000 rows. The reader refuses the whole window rather than
  // returning the 1,000 rows that exist.
  auto outside = read_broker_timeline_timestamps(*file, 99'000, 2'000);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), RecordingError::Kind::SerializationError);
}

TEST(BrokerTimelineReaderTest, RefusesMissingFilesNullsAndColumnsOfTheWrongType) {
  ScratchDir dir;
  auto missing = describe_broker_timeline(qv::files::real_file_system(), dir / "absent.parquet");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), RecordingError::Kind::IoError);
  // The text after the path is the system's own reason for the failed open, which open_recording
  // places behind its prefix.
  EXPECT_EQ(missing.error().message(),
            "IO Error: Failed to open broker timeline " + (dir / "absent.parquet").string() + ": No such file or directory");

  // A timeline written by another tool: a null in "total", text in "free", no null timestamp.
  const columnar::Schema schema{{{"timestamp", columnar::ColumnType::timestamp_ms, true},
                                 {"free", columnar::ColumnType::utf8, false},
                                 {"total", columnar::ColumnType::float64, true}}};
  const std::vector<std::int64_t> times{1, 2, 3};
  // 1 marks a present value and 0 a null, so row 1 is null in both columns that use this mask.
  const std::vector<std::uint8_t> one_null{1, 0, 1};
  const std::vector<std::string> text{"a", "b", "c"};
  // The 0.0 only fills the place of the null; the NaN in row 2 is a present value.
  const std::vector<double> totals{1.0, 0.0, kNaN};
  const columnar::ColumnValues columns[] = {{std::span<const std::int64_t>(times), one_null},
                                            {std::span<const std::string>(text)},
                                            {std::span<const double>(totals), one_null}};
  ASSERT_TRUE(columnar::write_file(dir / "other.parquet", schema, columns, columnar::WriterOptions::through(files::real_file_system())));
  auto file = describe_broker_timeline(qv::files::real_file_system(), dir / "other.parquet");
  // Describing succeeds although the columns are unusable as a timeline: types and nulls are
  // checked when values are read.
  ASSERT_TRUE(file);
  auto nulls = read_broker_timeline_values(*file, 0, 3, {"total"});
  ASSERT_FALSE(nulls);
  // One null and not two, so the NaN was not counted.
  EXPECT_EQ(nulls.error().message(), "Serialization error: column total has 1 null values");
  auto texts = read_broker_timeline_values(*file, 0, 3, {"free"});
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error().kind(), RecordingError::Kind::SerializationError);
  auto times_read = read_broker_timeline_timestamps(*file, 0, 3);
  ASSERT_FALSE(times_read);
  // Rows count from 0, so the second of the three timestamps is row 1.
  EXPECT_EQ(times_read.error().message(), "Serialization error: null timestamp at row 1");
  // A column that the file lacks is an error, not a column of NaN.
  auto absent = read_broker_timeline_values(*file, 0, 3, {"margin_level"});
  ASSERT_FALSE(absent);
  // NaN is a value, not a null.
  auto window = read_broker_timeline_values(*file, 2, 1, {"total"});
  // The same column was refused above; this window starts at row 2 and leaves out the null in row
  // 1, so the null check covers only the rows asked for.
  ASSERT_TRUE(window);
  EXPECT_TRUE(std::isnan((*window)[0][0]));
}

}  // namespace
}  // namespace qv::engine::core::journal
