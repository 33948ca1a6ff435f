/*
 * Checks how parquet candle files are cut into chunks, read back into candles and written, using
 * real files that the fixture keeps in a fresh directory. Most tests follow one path: write a
 * file, let plan_window turn files and a half-open time window into a ChunkPlan, compare its row
 * spans, then read the chunks. Files come from the fixture's writer or, for stored forms it does
 * not produce, from pyarrow scripts. Planning and reading also report disorder through the log, so
 * the fixture installs a capturing sink that tests query after the call and replace between cases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/quant/data/binary_dataset.h"
#include "support/candle_fixture.h"

namespace qv::engine::quant::data {
namespace {

using fixture::candles_from;
using fixture::write_candle_file;
using ::testing::HasSubstr;

// Milliseconds, the unit that at() takes. The candles from candles_from lie this far apart, so row
// i of a file that starts at kJan opens at kJan + i * kMinute.
constexpr std::int64_t kMinute = 60'000;
// 2024-01-01T00:00:00Z
constexpr std::int64_t kJan = 1'704'067'200'000;

Instant at(std::int64_t ms) { return Instant(std::chrono::milliseconds(ms)); }

// The part of a chunk that the plans are compared by. Equality serves the vector comparisons, and
// the stream operator lets a failed one print {4, 2} as [4+2].
struct Span {
  std::uint64_t first;
  std::uint64_t count;
  friend bool operator==(const Span&, const Span&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Span& s) { return os << "[" << s.first << "+" << s.count << "]"; }
};

// Drops the path and the footer of each chunk. First rows are counted within their own file, so in
// a plan over several files they start again at 0, and a test that cares which file a span belongs
// to has to check the path itself.
std::vector<Span> spans(const ChunkPlan& plan) {
  std::vector<Span> out;
  for (const auto& c : plan.chunks) out.push_back({c.first_row, c.row_count});
  return out;
}

// Gives each test a directory and a log capture of its own. The level is debug because the
// planner's summary line, which one test looks for, is logged at debug.
class CandleFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::fresh_directory("candle-file");
    log_ = std::make_shared<log::CapturingSink>();
    log::install(log_, log::Level::debug);
  }
  void TearDown() override {
    // Swaps in a new sink at warn, so lines logged after this test no longer reach the capture it
    // held.
    log::install(std::make_shared<log::CapturingSink>(), log::Level::warn);
    std::filesystem::remove_all(dir_);
  }

  // The file at `path` with its footer read, as a data set's plan shares it; none when it
  // cannot be opened.
  static std::shared_ptr<const CandleFile> opened(const std::filesystem::path& path) {
    auto file = BinaryDataSet::open_file(files::real_file_system(), path);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one. The null return below takes its place, and callers that go on to
    // use the pointer may check it first.
    EXPECT_TRUE(file.has_value()) << file.error().message();
    if (!file) return nullptr;
    return std::make_shared<const CandleFile>(files::real_file_system(), path, file->footer());
  }

  // Starts an empty capture. Tests that run several cases need it before each one, or a warning
  // from an earlier case would still be found and answer for the present one.
  void fresh_log() {
    log_ = std::make_shared<log::CapturingSink>();
    log::install(log_, log::Level::debug);
  }

  std::filesystem::path dir_;
  std::shared_ptr<log::CapturingSink> log_;
};

TEST_F(CandleFileTest, CutsRowGroupsIntoBoundedChunks) {
  struct Case {
    std::string name;
    std::size_t rows;
    std::size_t row_group_rows;
    std::uint64_t max_rows;
    std::vector<Span> want;
  };
  // A chunk ends on a row group's border when groups are packed: with groups of 2 and a limit of
  // 5, two groups make 4 rows and a third would make 6, so the chunk closes at 4 and not at 5.
  // Only a group longer than the limit is split inside, as 21 rows at a limit of 5 give four
  // chunks of 5 and one of 1.
  const Case cases[] = {
      // Row groups of 6, 6 and 3 rows with chunks of at most 4: split at multiples of 4 from
      // each group's first row; no two neighbours fit together.
      {"groups larger than a chunk", 15, 6, 4, {{0, 4}, {4, 2}, {6, 4}, {10, 2}, {12, 3}}},
      // Small row groups are packed up to the limit.
      {"small groups packed", 10, 2, 5, {{0, 4}, {4, 4}, {8, 2}}},
      {"one group below the limit", 7, 7, 8, {{0, 7}}},
      {"one large group", 21, 21, 5, {{0, 5}, {5, 5}, {10, 5}, {15, 5}, {20, 1}}},
      {"a limit of 0 counts as 1", 3, 3, 0, {{0, 1}, {1, 1}, {2, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / (c.name + ".parquet");
    write_candle_file(path, candles_from(kJan, c.rows), c.row_group_rows);
    // The window ends 1'000 minutes after the first row, far past the longest case of 21 rows, so
    // time cuts nothing and the spans depend on row groups and the limit alone.
    auto plan = BinaryDataSet::plan_window(files::real_file_system(), {path}, at(kJan), at(kJan + 1'000 * kMinute), c.max_rows);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(spans(*plan), c.want);
    EXPECT_EQ(plan->total, c.rows);
    for (const auto& chunk : plan->chunks) {
      EXPECT_EQ(chunk.path, path);
      // Compares pointers, not contents. OhlcStream::prefetch_next_file releases a file when the
      // next chunk carries a different footer pointer, so chunks of one file must share one object
      // or the file would be released between them.
      EXPECT_EQ(chunk.footer, plan->chunks.front().footer);  // one footer per file
    }
  }
}

// A short first chunk: the rest of its piece follows as a chunk of its own, the other chunks
// are those of the plain plan, and first_chunk gives the same first chunk for the first file.
TEST_F(CandleFileTest, AShortFirstChunkLeavesTheRestOfThePlanAlone) {
  const auto january = dir_ / "january.parquet";
  const auto february = dir_ / "february.parquet";
  write_candle_file(january, candles_from(kJan, 10), 4);
  // February opens in the minute after January's last row, and its 6 rows form row groups of 4 and
  // 2. Those are the two spans {0, 4} and {4, 2} that end each expected plan.
  write_candle_file(february, candles_from(kJan + 10 * kMinute, 6), 4);
  std::vector<BinaryDataSet::FilePlan> files;
  for (const auto& path : {january, february}) {
    // The two flags mark the first and the last file of the window, the ones that its start and
    // its end may cut. The start at minute 1 drops January's row 0, and the end lies past
    // February's rows.
    auto planned = BinaryDataSet::plan_file(files::real_file_system(), path, path == january, path == february, at(kJan + 1 * kMinute),
                                            at(kJan + 1'000 * kMinute));
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    files.push_back(std::move(*planned));
  }
  struct Case {
    std::string name;
    // The length wished for the first chunk, 0 for no wish. It can only shorten: a wish of 2 cuts
    // the piece [1, 4) into {1, 2} and {3, 1}, while a wish of 8 leaves {1, 3}, because the chunk
    // is not extended into the next piece.
    std::uint64_t first_rows;
    std::vector<Span> want;  // January's chunks, then February's
  };
  // January keeps rows 1..9 of row groups of 4: pieces [1, 4), [4, 8), [8, 10).
  const Case cases[] = {
      {"none asked", 0, {{1, 3}, {4, 4}, {8, 2}, {0, 4}, {4, 2}}},
      {"shorter than the first piece", 2, {{1, 2}, {3, 1}, {4, 4}, {8, 2}, {0, 4}, {4, 2}}},
      {"one row", 1, {{1, 1}, {2, 2}, {4, 4}, {8, 2}, {0, 4}, {4, 2}}},
      {"as long as the first piece", 3, {{1, 3}, {4, 4}, {8, 2}, {0, 4}, {4, 2}}},
      {"longer than the first piece", 8, {{1, 3}, {4, 4}, {8, 2}, {0, 4}, {4, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkPlan plan = BinaryDataSet::assemble(files, 4, c.first_rows);
    EXPECT_EQ(spans(plan), c.want);
    // 9 rows of January and 6 of February. The total must not depend on where the first chunk is
    // cut.
    EXPECT_EQ(plan.total, 15u);
    ASSERT_EQ(plan.chunks.size(), c.want.size());
    for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
      // The last two chunks are February's in each case, so the index is measured from the end: of
      // six chunks, 0 to 3 belong to January and 4 and 5 to February.
      EXPECT_EQ(plan.chunks[i].path, i + 2 < plan.chunks.size() ? january : february);
    }
    // Works from the first file's plan alone, before the others are known. OhlcStream::install
    // takes over a read started ahead only if its path, first row and row count equal those of the
    // plan's front chunk, so the two calculations have to agree or the early read is thrown away.
    const auto first = BinaryDataSet::first_chunk(files.front(), 4, c.first_rows);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((Span{first->first_row, first->row_count}), c.want.front());
  }
}

TEST_F(CandleFileTest, PlansTheWindowAcrossMonthFiles) {
  // Three months of ten candles each, one minute apart from the first of the month.
  const std::int64_t feb = 1'706'745'600'000;
  // 2024-03-01T00:00:00Z, 29 days after feb because 2024 is a leap year. The gaps between the
  // months hold no candles.
  const std::int64_t mar = 1'709'251'200'000;
  const auto jan_path = dir_ / "jan.parquet";
  const auto feb_path = dir_ / "feb.parquet";
  const auto mar_path = dir_ / "mar.parquet";
  write_candle_file(jan_path, candles_from(kJan, 10), 4);
  write_candle_file(feb_path, candles_from(feb, 10), 4);
  write_candle_file(mar_path, candles_from(mar, 10), 4);

  struct Case {
    std::string name;
    std::vector<std::filesystem::path> files;
    // A row is kept when start <= open time < end. One millisecond past minute 3 therefore drops
    // that row and begins at minute 4, leaving 6 + 10 + 10 = 26 rows, and an end equal to March's
    // first open time leaves March with none.
    std::int64_t start;
    std::int64_t end;
    std::uint64_t total;
    std::optional<std::int64_t> first_open;  // open time of the first planned row
  };
  const std::vector<std::filesystem::path> all{jan_path, feb_path, mar_path};
  const Case cases[] = {
      {"whole range", all, kJan, mar + 10 * kMinute, 30, kJan},
      {"start inside the first file, row at start kept", all, kJan + 3 * kMinute, mar + 10 * kMinute, 27,
       kJan + 3 * kMinute},
      {"start between rows", all, kJan + 3 * kMinute + 1, mar + 10 * kMinute, 26, kJan + 4 * kMinute},
      {"end is exclusive", all, kJan, mar + 5 * kMinute, 25, kJan},
      {"start after the first file's rows", all, kJan + 10 * kMinute, mar + 10 * kMinute, 20, feb},
      {"end at the last file's first row", all, kJan, mar, 20, kJan},
      {"one file is first and last", {feb_path}, feb + 2 * kMinute, feb + 7 * kMinute, 5, feb + 2 * kMinute},
      {"no files", {}, kJan, mar, 0, std::nullopt},
      {"empty window", {jan_path}, kJan + kMinute, kJan + kMinute, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = BinaryDataSet::plan_window(files::real_file_system(), c.files, at(c.start), at(c.end), 4);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->total, c.total);
    std::uint64_t sum = 0;
    for (const auto& chunk : plan->chunks) {
      // A file from which the window keeps nothing must add no chunk at all, rather than one of 0
      // rows. The upper bound is the limit of 4 given to plan_window.
      EXPECT_GE(chunk.row_count, 1u);
      EXPECT_LE(chunk.row_count, 4u);
      sum += chunk.row_count;
    }
    EXPECT_EQ(sum, c.total);
    if (c.first_open) {
      ASSERT_FALSE(plan->chunks.empty());
      // Row counts alone would also fit a plan shifted by some rows. Reading the first chunk shows
      // that its row number points at the candle the window begins with.
      auto candles = BinaryDataSet::read_candles(plan->chunks.front());
      ASSERT_TRUE(candles.has_value()) << candles.error().message();
      EXPECT_EQ(candles->front().open_time, at(*c.first_open));
    }
  }
  // Comes from the case without files, which is planned as an empty result and not refused. The
  // capture is kept through the whole loop here, so the line can be looked for at the end.
  EXPECT_TRUE(log_->contains("DATASET", log::Level::debug, "Planned 0 candle(s) across 0 segment(s) from 0 file(s)."));
}

// A binary search for the cuts needs ascending times. Without them the plan still takes one
// unbroken range of rows, from the first that reaches the start to the last that lies before the
// end.
TEST_F(CandleFileTest, FallsBackToALinearScanWhenTimesAreNotAscending) {
  // Open times (minutes): 0 1 5 3 4 4 6 — one step back; equal neighbours at 4.
  std::vector<sdk::quant::OHLC> candles;
  for (std::int64_t m : {0, 1, 5, 3, 4, 4, 6}) candles.push_back(fixture::minute_candle(kJan + m * kMinute));
  const auto path = dir_ / "shuffled.parquet";
  write_candle_file(path, candles);
  // Window [3, 6): first value >= 3 is at index 2 (the 5), last value < 6 at index 5.
  auto plan = BinaryDataSet::plan_window(files::real_file_system(), {path}, at(kJan + 3 * kMinute), at(kJan + 6 * kMinute), 100);
  ASSERT_TRUE(plan.has_value());
  // Rows 2 to 5, holding minutes 5, 3, 4 and 4. Row 6 opens at minute 6, which the exclusive end
  // leaves out.
  EXPECT_EQ(spans(*plan), (std::vector<Span>{{2, 4}}));
  const auto warnings = log_->lines();
  const auto count = std::count_if(warnings.begin(), warnings.end(), [&](const log::CapturingSink::Line& l) {
    return l.level == log::Level::warn &&
           l.message == fmt::format("open_time is not ascending in {}; falling back to a linear scan.", path.string());
  });
  // The file is both first and last, so its times matter for the start and for the end, yet the
  // warning must come once and not once per cut.
  EXPECT_EQ(count, 1);
}

TEST_F(CandleFileTest, TimesAreReadOnlyWhereTheStatisticsLeaveACutOpen) {
  // Out-of-order times show whether a file's times were read: reading them warns. Statistics
  // that place every row inside the window leave the file whole without a read.
  std::vector<sdk::quant::OHLC> candles;
  for (std::int64_t m : {2, 3, 7, 5, 6, 4, 8}) candles.push_back(fixture::minute_candle(kJan + m * kMinute));
  const auto path = dir_ / "shuffled.parquet";
  write_candle_file(path, candles);
  struct Case {
    std::string name;
    std::int64_t start_minute;
    std::int64_t end_minute;
    std::vector<Span> want;
    bool read;
  };
  // The file's times run from minute 2 to minute 8. The window [2, 9) holds them all, since 8 lies
  // before the exclusive end, so no read is needed. With a start of 3 the earliest row may have to
  // go, and the times are read: row 1 is the first to reach minute 3, giving {1, 6}. With an end
  // of 8 only row 6 is dropped, giving {0, 6}.
  const Case cases[] = {
      {"inside the window", 0, 60, {{0, 7}}, false},
      {"at the window's bounds", 2, 9, {{0, 7}}, false},
      {"start inside the file", 3, 60, {{1, 6}}, true},
      {"end inside the file", 0, 8, {{0, 6}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_log();
    auto plan = BinaryDataSet::plan_window(files::real_file_system(), {path}, at(kJan + c.start_minute * kMinute), at(kJan + c.end_minute * kMinute),
                                           100);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(spans(*plan), c.want);
    EXPECT_EQ(log_->contains("DATASET", log::Level::warn, "not ascending"), c.read);
  }
  // A middle file is never cut, whatever its statistics say.
  const auto before = dir_ / "before.parquet";
  const auto after = dir_ / "after.parquet";
  // Two rows well before the shuffled file and, on the next line, two well after it, so that it is
  // neither the first nor the last file of the window.
  write_candle_file(before, candles_from(kJan - 10 * kMinute, 2));
  write_candle_file(after, candles_from(kJan + 20 * kMinute, 2));
  fresh_log();
  auto plan = BinaryDataSet::plan_window(files::real_file_system(), {before, path, after}, at(kJan - 10 * kMinute), at(kJan + 60 * kMinute), 100);
  ASSERT_TRUE(plan.has_value());
  // 2 + 7 + 2 rows, the shuffled file whole.
  EXPECT_EQ(plan->total, 11u);
  EXPECT_FALSE(log_->contains("DATASET", log::Level::warn, "not ascending"));
}

// A file the statistics let the plan leave whole is still reported when its rows are read
// out of time order: the candles reach the run as the file holds them.
TEST_F(CandleFileTest, RowsOutOfTimeOrderAreReportedWhenRead) {
  std::vector<sdk::quant::OHLC> shuffled;
  for (std::int64_t m : {2, 3, 7, 5, 6, 4, 8}) shuffled.push_back(fixture::minute_candle(kJan + m * kMinute));
  const auto path = dir_ / "shuffled.parquet";
  write_candle_file(path, shuffled);
  const auto ordered = dir_ / "ordered.parquet";
  write_candle_file(ordered, candles_from(kJan, 7));
  // OhlcStream::next logs the same words when one chunk begins earlier than the previous one
  // ended. No stream takes part here, so in this test the line has to come from read_candles.
  const std::string warning =
      fmt::format("open_time is not ascending in {}; its candles reach the run out of time order.", path.string());
  // Counts any warning about the order, the planner's linear scan message included, so that a
  // count of 0 after planning rules out both kinds.
  const auto warnings = [&] {
    const auto lines = log_->lines();
    return std::count_if(lines.begin(), lines.end(), [&](const log::CapturingSink::Line& l) {
      return l.level == log::Level::warn && l.message.find("not ascending") != std::string::npos;
    });
  };
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::uint64_t max_rows;
    bool warned;
  };
  // read_candles is given one chunk at a time, so the case in chunks of 3 relies on a step back
  // that lies within a single chunk, such as the one from minute 6 to minute 4.
  const Case cases[] = {
      {"one chunk", path, 100, true},
      {"in chunks, the disorder inside one", path, 3, true},
      {"in order", ordered, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_log();
    auto plan = BinaryDataSet::plan_window(files::real_file_system(), {c.file}, at(kJan), at(kJan + 60 * kMinute), c.max_rows);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(warnings(), 0) << "the statistics spare reading the times";
    for (const auto& chunk : plan->chunks) {
      auto read = BinaryDataSet::read_candles(chunk);
      ASSERT_TRUE(read.has_value()) << read.error().message();
    }
    EXPECT_EQ(log_->contains("DATASET", log::Level::warn, warning), c.warned);
    EXPECT_EQ(warnings() > 0, c.warned);
  }
}

// Both cuts compare times and not row numbers, so rows that share an open time fall on the same
// side of a cut.
TEST_F(CandleFileTest, EqualTimesAtACutStayOrGoTogether) {
  std::vector<sdk::quant::OHLC> candles;
  for (std::int64_t m : {0, 1, 2, 2, 3}) candles.push_back(fixture::minute_candle(kJan + m * kMinute));
  const auto path = dir_ / "equal.parquet";
  write_candle_file(path, candles);
  struct Case {
    std::int64_t start_minute;
    std::int64_t end_minute;
    std::vector<Span> want;
  };
  // Rows 2 and 3 both open at minute 2. A start of 2 keeps both and gives {2, 3}, an end of 2
  // drops both and gives {0, 2}, and an end of 3 keeps both and drops only row 4, giving {0, 4}.
  const Case cases[] = {{2, 10, {{2, 3}}}, {0, 2, {{0, 2}}}, {0, 3, {{0, 4}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("[{}, {})", c.start_minute, c.end_minute));
    auto plan = BinaryDataSet::plan_window(files::real_file_system(), {path}, at(kJan + c.start_minute * kMinute),
                                           at(kJan + c.end_minute * kMinute), 100);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(spans(*plan), c.want);
  }
  // Equal neighbours count as ascending; only a step back is reported.
  EXPECT_FALSE(log_->contains("DATASET", log::Level::warn, "not ascending"));
}

TEST_F(CandleFileTest, ReadsAChunksRowsInFileOrder) {
  const auto path = dir_ / "month.parquet";
  const auto written = candles_from(kJan, 25);
  // Row groups of 10 do not fit the chunk limit of 8 used below, so some reads have to begin in
  // the middle of a group.
  write_candle_file(path, written, 10);
  auto plan = BinaryDataSet::plan_window(files::real_file_system(), {path}, at(kJan), at(kJan + 25 * kMinute), 8);
  ASSERT_TRUE(plan.has_value());
  std::vector<sdk::quant::OHLC> read;
  for (const auto& chunk : plan->chunks) {
    auto candles = BinaryDataSet::read_candles(chunk);
    ASSERT_TRUE(candles.has_value()) << candles.error().message();
    EXPECT_EQ(candles->size(), chunk.row_count);
    read.insert(read.end(), candles->begin(), candles->end());
  }
  // Comparing the joined rows with the written ones catches a row lost, repeated or moved at a
  // chunk's border.
  EXPECT_EQ(read, written);
  auto count = BinaryDataSet::count_records(files::real_file_system(), path);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 25u);
}

TEST_F(CandleFileTest, AcceptsOtherStoredFormsAndRefusesBadColumns) {
  // Files written from outside with pyarrow: other timestamp units, integer prices, 32-bit and
  // unsigned trade counts, nullable columns without nulls, extra columns; and the faults.
  struct Case {
    std::string name;
    std::string columns;  // Python: the dict of arrays handed to pa.table
    // Compared with the start of the message. For the missing column only the prefix is given, so
    // the rest of that message is free to change.
    std::string error;    // empty: three rows read, checked below
  };
  const std::string t = "[1704067200000, 1704067260000, 1704067320000]";
  const std::string ct = "[1704067259999, 1704067319999, 1704067379999]";
  // Builds the Python for one case: the canonical columns, then the case's own statement, which
  // replaces, adds or deletes an entry of cols. The lines of the raw string begin at the margin
  // because indentation has meaning in Python.
  auto base_columns = [&](const std::string& changes) {
    return fmt::format(R"(
cols = dict(
  open_time=pa.array({0}, pa.timestamp('ms', tz='UTC')),
  open=pa.array([1.0, 2.0, 3.0]), high=pa.array([1.5, 2.5, 3.5]), low=pa.array([0.5, 1.5, 2.5]),
  close=pa.array([1.25, 2.25, 3.25]), volume=pa.array([10.0, 20.0, 30.0]),
  close_time=pa.array({1}, pa.timestamp('ms', tz='UTC')),
  quote_asset_volume=pa.array([100.0, 200.0, 300.0]), number_of_trades=pa.array([1, 2, 3], pa.int64()),
  taker_buy_base_asset_volume=pa.array([5.0, 6.0, 7.0]), taker_buy_quote_asset_volume=pa.array([8.0, 9.0, 10.0]))
{2}
)",
                       t, ct, changes);
  };
  // The nanosecond times carry 999'999 ns beyond the millisecond and must still read back as the
  // plain millisecond, so the excess is cut off and not rounded up. Rows in messages count from 0:
  // the null at row 2 is the third value, which the row group size of 2 places first in the second
  // group, so the number does not restart with the group.
  const Case cases[] = {
      {"canonical", base_columns(""), ""},
      {"nanoseconds", base_columns(fmt::format(
           "cols['open_time'] = pa.array([v * 1000000 + 999999 for v in {}], pa.timestamp('ns', tz='UTC'))", t)), ""},
      {"microseconds without zone", base_columns(fmt::format(
           "cols['close_time'] = pa.array([v * 1000 for v in {}], pa.timestamp('us'))", ct)), ""},
      {"bare int64 times", base_columns(fmt::format("cols['open_time'] = pa.array({}, pa.int64())", t)), ""},
      {"int32 and unsigned trades", base_columns("cols['number_of_trades'] = pa.array([1, 2, 3], pa.int32())"), ""},
      {"uint64 trades", base_columns("cols['number_of_trades'] = pa.array([1, 2, 3], pa.uint64())"), ""},
      {"integer prices", base_columns("cols['open'] = pa.array([1, 2, 3], pa.int64())"), ""},
      {"extra columns ignored", base_columns("cols['ignore'] = pa.array(['a', 'b', 'c'])"), ""},
      {"null close at row 2", base_columns("cols['close'] = pa.array([1.25, 2.25, None])"),
       "Binary Dataset Error: null value in column close at row 2"},
      {"missing column", base_columns("del cols['volume']"), "Binary Dataset Error: "},
      {"negative trades", base_columns("cols['number_of_trades'] = pa.array([1, -1, 3], pa.int32())"),
       "Binary Dataset Error: negative number_of_trades: -1"},
      {"time beyond the calendar",
       base_columns("cols['open_time'] = pa.array([1, 2, 9223372036854775807], pa.int64())"),
       "Binary Dataset Error: open_time is not a valid timestamp: 9223372036854775807"},
  };
  // One interpreter writes every file.
  std::string script = "import pyarrow as pa, pyarrow.parquet as pq\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each case assigns cols anew, so a change made for one file does not carry over to the next.
    // The group size of 2 spreads the three rows over two row groups.
    script += fmt::format("{}\npq.write_table(pa.table(cols), '{}', row_group_size=2)\n", cases[i].columns,
                          (dir_ / fmt::format("outside-{}.parquet", i)).string());
  }
  fixture::run_python(script);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto path = dir_ / fmt::format("outside-{}.parquet", i);
    auto file = BinaryDataSet::open_file(files::real_file_system(), path);
    // Must hold for the faulty files as well, even the one that lacks a column: the fault is
    // reported by the read and not by opening the file.
    ASSERT_TRUE(file.has_value()) << file.error().message();
    auto candles = BinaryDataSet::read_candles(
        CandleChunk{path, std::make_shared<const CandleFile>(files::real_file_system(), path, file->footer()), 0, 3});
    if (!c.error.empty()) {
      ASSERT_FALSE(candles.has_value());
      EXPECT_THAT(candles.error().message(), ::testing::StartsWith(c.error));
      EXPECT_EQ(candles.error().kind(), engine::data::repository::DataSourceError::Kind::binary_dataset);
      continue;
    }
    ASSERT_TRUE(candles.has_value()) << candles.error().message();
    ASSERT_EQ(candles->size(), 3u);
    // The last row is the only one in the second row group, so these checks also show that the
    // columns stay aligned across the groups.
    const auto& last = candles->back();
    EXPECT_EQ(last.open_time, at(1'704'067'320'000));
    EXPECT_EQ(last.close_time, at(1'704'067'379'999));
    EXPECT_EQ(last.open, 3.0);
    EXPECT_EQ(last.close, 3.25);
    EXPECT_EQ(last.number_of_trades, 3u);
    EXPECT_EQ(last.taker_buy_quote_asset_volume, 10.0);
  }
}

TEST_F(CandleFileTest, ReadOnAnArenaGivesTheSerialCandlesAndItsFirstFault) {
  // Chunks long enough to hold faults far apart in several columns: the candles are those of a
  // read on one thread, and of faults in several columns the first row's decides (of one row's
  // faults, the first column's).
  constexpr std::size_t kRows = 3 * 8'192 + 100;
  struct Case {
    std::string name;
    std::string changes;  // Python over the lists t, ct and n
    std::string error;    // empty: every candle as read on one thread
  };
  // Row order decides first: the bad time in row 9000 wins over the negative count in row 20000.
  // Within row 12000 both close_time and number_of_trades are bad, and close_time wins as the
  // earlier column; the fault in row 15000 comes too late to matter.
  const Case cases[] = {
      {"clean", "", ""},
      {"faults in two pieces", "t[9000] = 9223372036854775807\nn[20000] = -7",
       "Binary Dataset Error: open_time is not a valid timestamp: 9223372036854775807"},
      {"two faults of one row", "n[12000] = -5\nct[12000] = -9223372036854775807\nn[15000] = -6",
       "Binary Dataset Error: close_time is not a valid timestamp: -9223372036854775807"},
      {"a fault in the last row", fmt::format("n[{}] = -3", kRows - 1), "Binary Dataset Error: negative number_of_trades: -3"},
  };
  std::string script = "import pyarrow as pa, pyarrow.parquet as pq\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The changes are placed after the lists and before the arrays made from them, so they can
    // simply overwrite list entries. The prices are multiples of 0.5, which a double holds
    // exactly, and differ from row to row, so a misplaced row shows up in the comparison.
    script += fmt::format(R"(
t = [{0} + k * 60000 for k in range({1})]
ct = [v + 59999 for v in t]
n = [k % 977 for k in range({1})]
{2}
f = [float(k) * 0.5 for k in range({1})]
pq.write_table(pa.table(dict(open_time=pa.array(t, pa.int64()), open=f, high=f, low=f, close=f, volume=f,
  close_time=pa.array(ct, pa.int64()), quote_asset_volume=f, number_of_trades=pa.array(n, pa.int64()),
  taker_buy_base_asset_volume=f, taker_buy_quote_asset_volume=f)), '{3}')
)",
                          kJan, kRows, cases[i].changes, (dir_ / fmt::format("pieces-{}.parquet", i)).string());
  }
  fixture::run_python(script);
  const auto arena = compute::ComputeArena::create(4);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto path = dir_ / fmt::format("pieces-{}.parquet", i);
    const CandleChunk chunk{path, opened(path), 0, kRows};
    CandleBuffer alone;
    CandleBuffer beside;
    // A null arena gives the read on one thread that serves as the reference. Each read has its
    // own buffer, so neither can pass on candles left by the other.
    auto one_thread = BinaryDataSet::read_candles_into(chunk, alone, nullptr);
    auto on_arena = BinaryDataSet::read_candles_into(chunk, beside, arena.get());
    if (!c.error.empty()) {
      ASSERT_FALSE(one_thread.has_value());
      ASSERT_FALSE(on_arena.has_value());
      EXPECT_EQ(on_arena.error().message(), c.error);
      EXPECT_EQ(on_arena.error().message(), one_thread.error().message());
      EXPECT_EQ(on_arena.error().kind(), engine::data::repository::DataSourceError::Kind::binary_dataset);
      continue;
    }
    ASSERT_TRUE(one_thread.has_value()) << one_thread.error().message();
    ASSERT_TRUE(on_arena.has_value()) << on_arena.error().message();
    ASSERT_EQ(beside.size(), kRows);
    ASSERT_EQ(alone.size(), kRows);
    for (std::size_t k = 0; k < kRows; ++k) {
      const sdk::quant::OHLC a = alone.candle(k);
      const sdk::quant::OHLC b = beside.candle(k);
      // ASSERT stops at the first row that differs instead of reporting thousands of them.
      ASSERT_TRUE(a.open_time == b.open_time && a.close_time == b.close_time && a.open == b.open && a.high == b.high &&
                  a.low == b.low && a.close == b.close && a.volume == b.volume &&
                  a.quote_asset_volume == b.quote_asset_volume && a.number_of_trades == b.number_of_trades &&
                  a.taker_buy_base_asset_volume == b.taker_buy_base_asset_volume &&
                  a.taker_buy_quote_asset_volume == b.taker_buy_quote_asset_volume)
          << "row " << k;
    }
    // Two reads that agree could both be wrong, so the last row is also checked against the
    // formulas of the script.
    EXPECT_EQ(beside.candle(kRows - 1).open_time, at(kJan + static_cast<std::int64_t>(kRows - 1) * kMinute));
    EXPECT_EQ(beside.candle(kRows - 1).number_of_trades, (kRows - 1) % 977);
  }
}

TEST_F(CandleFileTest, AFileThatCannotBeOpenedIsAnIoError) {
  const auto path = dir_ / "absent.parquet";
  auto opened = BinaryDataSet::open_file(files::real_file_system(), path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), engine::data::repository::DataSourceError::Kind::io);
  EXPECT_EQ(opened.error().message(),
            fmt::format("IO Error: Failed to open data file {}: No such file or directory", path.string()));
  // The cause from the file system stays attached to the error and is not only copied into its
  // text.
  ASSERT_TRUE(opened.error().source().has_value());

  const auto garbage = dir_ / "garbage.parquet";
  {
    // The block closes the stream, and so flushes the text to disk, before plan_window opens the
    // file.
    std::ofstream out(garbage);
    out << "not a parquet file at all";
  }
  auto bad = BinaryDataSet::plan_window(files::real_file_system(), {garbage}, at(kJan), at(kJan + kMinute), 10);
  ASSERT_FALSE(bad.has_value());
  // This file exists and can be opened, so the failure is about its content and must not be
  // reported as io.
  EXPECT_EQ(bad.error().kind(), engine::data::repository::DataSourceError::Kind::binary_dataset);
}

// pyarrow writes an empty month as one row group of no rows whose chunks hold only an empty
// dictionary page (data page offset 0). That is a file of no candles.
TEST_F(CandleFileTest, AnEmptyMonthWrittenByPyarrowHoldsNoCandles) {
  const auto jan = dir_ / "jan.parquet";
  const auto feb = dir_ / "feb.parquet";
  const auto mar = dir_ / "mar.parquet";
  write_candle_file(jan, candles_from(kJan, 3));
  constexpr std::int64_t kMar = 1'709'251'200'000;  // 2024-03-01T00:00:00Z
  write_candle_file(mar, candles_from(kMar, 2));
  // The assert at the end of the script confirms that pyarrow really wrote the layout described
  // above. Without it the test could pass on an ordinary empty file and show nothing.
  fixture::run_python(fmt::format(R"(
import pyarrow as pa, pyarrow.parquet as pq
ts = pa.timestamp('ms')
schema = pa.schema([('open_time', ts, False), ('open', pa.float64(), False), ('high', pa.float64(), False),
  ('low', pa.float64(), False), ('close', pa.float64(), False), ('volume', pa.float64(), False),
  ('close_time', ts, False), ('quote_asset_volume', pa.float64(), False), ('number_of_trades', pa.int64(), False),
  ('taker_buy_base_asset_volume', pa.float64(), False), ('taker_buy_quote_asset_volume', pa.float64(), False)])
pq.write_table(schema.empty_table(), '{}')
m = pq.ParquetFile('{}').metadata
assert m.num_row_groups == 1 and m.row_group(0).column(0).data_page_offset == 0
)",
                                  feb.string(), feb.string()));
  auto rows = BinaryDataSet::count_records(files::real_file_system(), feb);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(*rows, 0u);

  // February is first and last here, so both cuts meet a file without rows; the next plan puts it
  // in the middle, where it must add nothing to the 3 + 2 rows around it.
  auto alone = BinaryDataSet::plan_window(files::real_file_system(), {feb}, at(kJan), at(kMar), 10);
  ASSERT_TRUE(alone.has_value()) << alone.error().message();
  EXPECT_EQ(alone->total, 0u);
  EXPECT_TRUE(alone->chunks.empty());

  auto around = BinaryDataSet::plan_window(files::real_file_system(), {jan, feb, mar}, at(kJan), at(kMar + 10 * kMinute), 10);
  ASSERT_TRUE(around.has_value()) << around.error().message();
  EXPECT_EQ(around->total, 5u);
  std::vector<sdk::quant::OHLC> read;
  for (const auto& chunk : around->chunks) {
    auto candles = BinaryDataSet::read_candles(chunk);
    ASSERT_TRUE(candles.has_value()) << candles.error().message();
    read.insert(read.end(), candles->begin(), candles->end());
  }
  auto want = candles_from(kJan, 3);
  for (const auto& c : candles_from(kMar, 2)) want.push_back(c);
  EXPECT_EQ(read, want);
}

TEST_F(CandleFileTest, WritesTheCanonicalFormAndSaturatesTradeCountsBeyondInt64) {
  const auto path = dir_ / "month.parquet";
  const auto candles = candles_from(kJan, 5);
  // The qualified name is the writer under test. Unqualified, write_candle_file means the
  // fixture's helper, brought in by the using declaration above.
  ASSERT_TRUE(data::write_candle_file(path, candles, columnar::WriterOptions::through(files::real_file_system())).has_value());
  auto file = BinaryDataSet::open_file(files::real_file_system(), path);
  ASSERT_TRUE(file.has_value());
  std::vector<std::string> names;
  for (const auto& column : file->footer().columns()) names.push_back(column.name + ":" + column.physical_type);
  EXPECT_THAT(names, ::testing::ElementsAre("open_time:INT64", "open:DOUBLE", "high:DOUBLE", "low:DOUBLE",
                                            "close:DOUBLE", "volume:DOUBLE", "close_time:INT64",
                                            "quote_asset_volume:DOUBLE", "number_of_trades:INT64",
                                            "taker_buy_base_asset_volume:DOUBLE", "taker_buy_quote_asset_volume:DOUBLE"));
  auto back = BinaryDataSet::read_candles(CandleChunk{path, opened(path), 0, 5});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, candles);
  // A chunk is read through its file, which knows the file system to read it through.
  auto without_file = BinaryDataSet::read_candles(CandleChunk{path, nullptr, 0, 5});
  ASSERT_FALSE(without_file.has_value());
  EXPECT_EQ(without_file.error().message(),
            "Binary Dataset Error: Failed to read " + path.string() + ": the chunk has no candle file to read it through");

  // The count is stored signed, as a run's feed record stores it: what lies beyond the
  // signed range is written as its largest value, and the file is written all the same.
  constexpr auto kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  struct Case {
    std::uint64_t count;
    std::uint64_t stored;
  };
  // The fourth case is the first value that a signed 64-bit count cannot hold. Stored bit for bit
  // it would read back as negative, and the reader refuses negative counts.
  const Case cases[] = {
      {0, 0}, {kSignedMax - 1, kSignedMax - 1}, {kSignedMax, kSignedMax}, {kSignedMax + 1, kSignedMax},
      {std::numeric_limits<std::uint64_t>::max(), kSignedMax},
  };
  auto counted = candles;
  // There are as many cases as candles, five of each. A further case needs a further candle, or
  // this loop runs past the end.
  for (std::size_t i = 0; i < std::size(cases); ++i) counted[i].number_of_trades = cases[i].count;
  ASSERT_TRUE(data::write_candle_file(path, counted, columnar::WriterOptions::through(files::real_file_system())).has_value());
  // The path now holds a new file, so its footer is read again; one read before the rewrite would
  // describe the old contents.
  auto stored = BinaryDataSet::read_candles(CandleChunk{path, opened(path), 0, 5});
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].count);
    auto want = counted[i];
    want.number_of_trades = cases[i].stored;
    EXPECT_EQ((*stored)[i], want);
  }
}

TEST_F(CandleFileTest, AReusedBufferKeepsItsAllocationsAndHoldsOnlyTheNewChunk) {
  const auto path = dir_ / "month.parquet";
  const auto candles = candles_from(kJan, 100);
  write_candle_file(path, candles);
  const auto shared = opened(path);
  ASSERT_NE(shared, nullptr);

  CandleBuffer buffer;
  ASSERT_TRUE(BinaryDataSet::read_candles_into(CandleChunk{path, shared, 0, 40}, buffer).has_value());
  // Columns 0 and 4 are open_time and close, one of each stored number type. Their addresses show
  // whether a later read allocated anew.
  const void* times_at = std::get<std::vector<std::int64_t>>(buffer.columns()[0].values).data();
  const void* closes_at = std::get<std::vector<double>>(buffer.columns()[4].values).data();
  ASSERT_TRUE(BinaryDataSet::read_candles_into(CandleChunk{path, shared, 40, 40}, buffer).has_value());
  // The second chunk has 40 rows like the first, so it fits the room already there and the address
  // has to stay the same.
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(buffer.columns()[0].values).data(), times_at);
  EXPECT_EQ(std::get<std::vector<double>>(buffer.columns()[4].values).data(), closes_at);
  EXPECT_EQ(buffer.candles(), std::vector<sdk::quant::OHLC>(candles.begin() + 40, candles.begin() + 80));
  ASSERT_TRUE(BinaryDataSet::read_candles_into(CandleChunk{path, shared, 80, 20}, buffer).has_value());
  // Only 20 rows follow a chunk of 40, so the buffer must shrink as well; the tail of the longer
  // chunk may not remain behind the new rows.
  EXPECT_EQ(buffer.candles(), std::vector<sdk::quant::OHLC>(candles.begin() + 80, candles.end()));
  // A read that fails leaves no candles behind.
  EXPECT_FALSE(BinaryDataSet::read_candles_into(CandleChunk{path, shared, 90, 20}, buffer).has_value());
  // The refused chunk asks for rows 90 to 109 of a file of 100. The buffer still held 20 candles
  // from the read before, and these have to be gone too.
  EXPECT_TRUE(buffer.empty());
}

// Room given for the longest chunk of a plan: shorter and longer months that follow each
// other in one buffer never move it.
// Where a column's values lie (candle columns hold numbers only).
const void* values_at(const columnar::ColumnData& column) {
  // The lambda is compiled for each type the variant can hold, so text columns need a branch
  // although candles have none: there data is a member and not a function. The explicit return
  // type gives the branches the one result type that std::visit requires.
  return std::visit(
      [](const auto& values) -> const void* {
        if constexpr (std::is_same_v<std::decay_t<decltype(values)>, columnar::StringColumn>) {
          return values.data.data();
        } else {
          return values.data();
        }
      },
      column.values);
}

TEST_F(CandleFileTest, ABufferGivenRoomForTheLongestChunkIsNeverMoved) {
  const auto path = dir_ / "months.parquet";
  const auto candles = candles_from(kJan, 100);
  write_candle_file(path, candles);
  const auto shared = opened(path);
  ASSERT_NE(shared, nullptr);

  CandleBuffer buffer;
  // Makes room for 60 rows, the longest piece below, before anything is read. The stream's
  // read_file does the same with the longest chunk of its plan, so that its buffers keep their
  // memory from one file to the next.
  BinaryDataSet::reserve(buffer, 60);
  // The columns exist as soon as room is reserved, which is why their addresses can be noted
  // before the first read.
  ASSERT_EQ(buffer.columns().size(), 11u);
  std::vector<const void*> columns_at;
  for (const auto& column : buffer.columns()) {
    columns_at.push_back(values_at(column));
  }
  struct Piece {
    std::uint64_t first;
    std::uint64_t rows;
  };
  // The pieces grow from 30 to 60 rows and then shrink to 10. Without the reserve, the second
  // would outgrow what the first had needed.
  for (const Piece piece : {Piece{0, 30}, Piece{30, 60}, Piece{90, 10}}) {
    SCOPED_TRACE(piece.first);
    ASSERT_TRUE(BinaryDataSet::read_candles_into(CandleChunk{path, shared, piece.first, piece.rows}, buffer).has_value());
    for (std::size_t i = 0; i < buffer.columns().size(); ++i) {
      EXPECT_EQ(values_at(buffer.columns()[i]), columns_at[i]);
    }
    const auto begin = candles.begin() + static_cast<std::ptrdiff_t>(piece.first);
    EXPECT_EQ(buffer.candles(), std::vector<sdk::quant::OHLC>(begin, begin + static_cast<std::ptrdiff_t>(piece.rows)));
  }
}

}  // namespace
}  // namespace qv::engine::quant::data
