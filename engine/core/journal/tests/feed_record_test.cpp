// The feed record: the eleven candle columns, parts and merge, and the span of what was
// received.
#include "quarvelline/engine/core/journal/feed_record.h"

#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "quarvelline/engine/quant/data/binary_dataset.h"
#include "quarvelline/engine/quant/data/candle_columns.h"

#include "support/journal_driver.h"
#include "support/journal_test_support.h"

namespace qv::engine::core::journal {
namespace {

using testing::Driver;
using testing::kRun;
using testing::kRunner;
using testing::LogCapture;
using testing::ScratchDir;
namespace fs = std::filesystem;

// Becomes the file name of every record in these tests: feed/<kSource>.parquet under the run's
// directory.
const Uuid kSource = testing::id("88888888-8888-4888-8888-888888888888");
const std::string kPrefix = kRunner.to_string() + "/" + kRun.to_string();
// Milliseconds since the Unix epoch for 2024-01-01 00:00:00 UTC, the open time of candle 0.
constexpr std::int64_t kJan2024 = 1'704'067'200'000;

// Builds the candle for one minute after kJan2024. Candle 1 opens at +60,000 ms and closes at
// +119,999 ms, so each candle closes 1 ms before the next one opens. Times are whole milliseconds,
// so storing them in millisecond columns loses nothing, and prices follow the index: candle 0
// opens at 100 and closes at 100.5.
sdk::quant::OHLC minute(std::int64_t index) {
  sdk::quant::OHLC c;
  c.open_time = testing::at_ms(kJan2024 + index * 60'000);
  c.close_time = testing::at_ms(kJan2024 + index * 60'000 + 59'999);
  c.open = 100.0 + static_cast<double>(index);
  c.high = c.open + 1;
  c.low = c.open - 1;
  c.close = c.open + 0.5;
  c.volume = 10;
  c.quote_asset_volume = 1000;
  c.number_of_trades = 42;
  c.taker_buy_base_asset_volume = 4;
  c.taker_buy_quote_asset_volume = 400;
  return c;
}

fs::path feed_path(const ScratchDir& dir) { return feed_file_path(dir.path(), kRunner, kRun, kSource); }

// Takes a record through its whole life: record fills parts, finish writes what is left and merges
// them, and the result is checked by schema, by values and through read_feed_span.
TEST(FeedRecordTest, Writes20000CandlesAsTwoPartsAndMergesThemWithTheirElevenColumns) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  // Declared last, so it is destroyed first, before the pool it was given and the scratch
  // directory it writes in.
  FeedRecord feed(kPrefix, feed_path(dir), driver.pool(), PartWrites::kDefaultInFlight, files::real_file_system());
  sdk::quant::OHLC first = minute(0);
  first.open_time += std::chrono::microseconds(900);  // 00:00:00.0009 is stored as 00:00:00.000
  feed.record(first);
  for (int i = 1; i < 20'000; ++i) feed.record(minute(i));
  auto path = driver.run(feed.finish());
  // An ASSERT leaves the test on failure, which keeps the dereferences of path below from touching
  // an error result.
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir.path() / "runners" / kRunner.to_string() / kRun.to_string() / "feed" /
                       (kSource.to_string() + ".parquet"));
  EXPECT_EQ(log.count("DATASET", log::Level::info, kPrefix + ": Feed record " + path->string() + " merged from 2 part(s)"),
            1U);
  // A successful merge removes its parts; only the final file remains.
  EXPECT_TRUE(list_part_files(qv::files::real_file_system(), *path).empty());

  const auto d = testing::describe(*path);
  EXPECT_EQ(d.at("rows"), 20'000);
  const std::pair<const char*, const char*> want[] = {
      {"open_time", "timestamp[ms, tz=UTC]"}, {"open", "double"}, {"high", "double"}, {"low", "double"},
      {"close", "double"}, {"volume", "double"}, {"close_time", "timestamp[ms, tz=UTC]"},
      {"quote_asset_volume", "double"}, {"number_of_trades", "int64"}, {"taker_buy_base_asset_volume", "double"},
      {"taker_buy_quote_asset_volume", "double"}};
  const auto& columns = d.at("columns");
  // Has to be fatal, since the loop indexes eleven columns. The loop also fixes their order, as
  // each is compared with the entry at the same position.
  ASSERT_EQ(columns.size(), 11U);
  for (std::size_t i = 0; i < 11; ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(columns[i].at("name"), want[i].first);
    EXPECT_EQ(columns[i].at("arrow"), want[i].second);
    EXPECT_EQ(columns[i].at("nullable"), false);
  }
  // The 900 microseconds added to the first open time are gone: it is cut down to the millisecond.
  EXPECT_EQ(columns[0].at("values")[0], kJan2024);
  // Column 8 is number_of_trades, and row 19,999 is the last one, which came in with the second
  // part.
  EXPECT_EQ(columns[8].at("values")[19'999], 42);

  auto span = read_feed_span(qv::files::real_file_system(), *path);
  ASSERT_TRUE(span) << span.error().message();
  ASSERT_TRUE(span->has_value());
  EXPECT_EQ((*span)->first, testing::at_ms(kJan2024));
  // The span ends 1 ms after the last candle's close. Candle 19,999 closes at 19,999 * 60,000 +
  // 59,999 = 1,199,999,999 ms after the start, so the end is 1,200,000,000 ms after it, where
  // candle 20,000 would open.
  EXPECT_EQ((*span)->second, testing::at_ms(kJan2024 + 20'000LL * 60'000));
}

// A feed record is a candle file: the candle reader reads it back as recorded, and a trade
// count beyond the signed range is stored as a candle file stores it.
TEST(FeedRecordTest, ReadsBackThroughTheCandleFileReader) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  FeedRecord feed(kPrefix, feed_path(dir), driver.pool(), PartWrites::kDefaultInFlight, files::real_file_system());
  std::vector<sdk::quant::OHLC> recorded;
  for (int i = 0; i < 3; ++i) recorded.push_back(minute(i));
  // Too large for the signed int64 column that holds trade counts.
  recorded[1].number_of_trades = std::numeric_limits<std::uint64_t>::max();
  for (const auto& c : recorded) feed.record(c);
  auto path = driver.run(feed.finish());
  ASSERT_TRUE(path) << path.error().message();

  const auto file = quant::data::BinaryDataSet::open_file(files::real_file_system(), *path);
  ASSERT_TRUE(file.has_value());
  // Reuses the footer that open_file has already read.
  auto candle_file = std::make_shared<const quant::data::CandleFile>(files::real_file_system(), *path, file->footer());
  // The bounds 0 and 3 take in all three recorded candles.
  auto back = quant::data::BinaryDataSet::read_candles(quant::data::CandleChunk{*path, candle_file, 0, 3});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The count is clamped on writing, not wrapped: it comes back as 9,223,372,036,854,775,807, so
  // the expectation is changed before the whole candles are compared.
  recorded[1].number_of_trades = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(*back, recorded);
  std::vector<std::string> names;
  for (const auto& column : file->footer().columns()) names.push_back(column.name);
  std::vector<std::string> want;
  for (const auto& column : quant::data::kCandleColumns) want.emplace_back(column.name);
  // Compares names and order with the reader's own column table, so a change to either side alone
  // fails here.
  EXPECT_EQ(names, want);
}

// Parks instead of finishing, so the span has to come from part files while the caller still
// passes the final path.
TEST(FeedRecordTest, TheSpanOfAPausedRunReadsOnlyItsFirstAndLastPart) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  FeedRecord feed(kPrefix, feed_path(dir), driver.pool(), PartWrites::kDefaultInFlight, files::real_file_system());
  // Fills one part of 10,000 candles and leaves 2,500, which park writes as the second part.
  for (int i = 0; i < 12'500; ++i) feed.record(minute(i));
  ASSERT_TRUE(driver.run(feed.park()));
  EXPECT_EQ(log.count("DATASET", log::Level::info,
                      kPrefix + ": Feed record " + feed_path(dir).string() + " parked with 2 part(s) unmerged"),
            1U);
  auto span = read_feed_span(qv::files::real_file_system(), feed_path(dir));
  ASSERT_TRUE(span) << span.error().message();
  ASSERT_TRUE(span->has_value());
  EXPECT_EQ((*span)->first, testing::at_ms(kJan2024));
  // Candle 12,499 is the last one recorded; the end of its minute is the open time of candle
  // 12,500.
  EXPECT_EQ((*span)->second, minute(12'500).open_time);
}

// The steps share one path and depend on their order: nothing on disk, a record that received
// nothing, a record with one candle, then that same file cut short.
TEST(FeedRecordTest, OneCandleNoCandleAndAnUnreadableFile) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  // Having neither a file nor parts is not an error: the read succeeds with an empty optional.
  auto none = read_feed_span(qv::files::real_file_system(), feed_path(dir));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  FeedRecord idle(kPrefix, feed_path(dir), driver.pool(), PartWrites::kDefaultInFlight, files::real_file_system());
  // Finishing without candles also succeeds, but it only logs a warning and creates no file, so
  // the path is still free for the next record.
  ASSERT_TRUE(driver.run(idle.finish()));
  EXPECT_EQ(log.count("DATASET", log::Level::warn, "has no parts to merge; nothing was received"), 1U);
  EXPECT_FALSE(fs::exists(feed_path(dir)));

  FeedRecord one(kPrefix, feed_path(dir), driver.pool(), PartWrites::kDefaultInFlight, files::real_file_system());
  one.record(minute(0));
  ASSERT_TRUE(driver.run(one.finish()));
  auto span = read_feed_span(qv::files::real_file_system(), feed_path(dir));
  ASSERT_TRUE(span);
  ASSERT_TRUE(span->has_value());
  EXPECT_EQ((*span)->first, testing::at_ms(kJan2024));
  // A single candle is both first and last, and the span still covers its full minute.
  EXPECT_EQ((*span)->second, testing::at_ms(kJan2024 + 60'000));

  // Parquet keeps its footer at the end of the file, so the cut removes it. A damaged file is
  // reported as an error, unlike the absent one above.
  testing::truncate_file(feed_path(dir), 40);
  auto broken = read_feed_span(qv::files::real_file_system(), feed_path(dir));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), RecordingError::Kind::SerializationError);
}

}  // namespace
}  // namespace qv::engine::core::journal
