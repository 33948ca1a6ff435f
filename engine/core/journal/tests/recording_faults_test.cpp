// Parts, merges and removals of a recorder through a file system that fails one call: the
// failure is reported, what was there before stays whole and no temporary is left.
#include "quarvelline/engine/core/journal/feed_record.h"

#include "quarvelline/columnar/reader.h"
#include "quarvelline/engine/core/journal/algorithm_journal.h"
#include "quarvelline/engine/core/journal/broker_timeline.h"

#include <gtest/gtest.h>

#include "quarvelline/base/file_system.h"
#include "support/journal_driver.h"
#include "support/journal_test_support.h"

namespace qv::engine::core::journal {
namespace {

using Op = files::FaultyFileSystem::Op;
using testing::Driver;
using testing::entries;
using testing::kRun;
using testing::kRunner;
using testing::LogCapture;
using testing::ScratchDir;
namespace fs = std::filesystem;

const Uuid kSource = testing::id("88888888-8888-4888-8888-888888888888");
const std::string kPrefix = kRunner.to_string() + "/" + kRun.to_string();
const std::string kFinal = kSource.to_string() + ".parquet";
const std::string kPart0 = kSource.to_string() + ".part-00000.parquet";
const std::string kPart1 = kSource.to_string() + ".part-00001.parquet";

sdk::quant::OHLC minute(std::int64_t index) {
  sdk::quant::OHLC c;
  c.open_time = testing::at_ms(1'704'067'200'000 + index * 60'000);
  c.close_time = c.open_time + std::chrono::milliseconds(59'999);
  c.open = c.high = c.low = c.close = 100.0;
  return c;
}

// Records two parts of one candle each, one write at a time so that the calls of the file
// system come in a known order (each part: create, writes, close, rename; a part is not synced
// on its own).
void record_two_parts(FeedRecord& feed) {
  for (int i = 0; i < 2; ++i) {
    feed.record(minute(i));
    feed.flush_part();
  }
}

TEST(RecordingFaultsTest, AFailedPartWriteIsReportedAndLeavesTheEarlierPartAndNoTemporary) {
  struct Case {
    const char* name;
    Op op;
    std::uint64_t nth;  // the second part's call
    std::string error;  // how the message starts
  };
  const Case cases[] = {
      {"create", Op::create, 2, "IO Error: Failed to create "},
      {"close", Op::close, 2, "IO Error: Failed to write "},
      {"rename", Op::rename, 2, "IO Error: Failed to rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Driver driver;
    LogCapture log;
    files::FaultyFileSystem faulty{files::real_file_system()};
    faulty.fail(c.op, c.nth, ENOSPC);
    const fs::path final_path = feed_file_path(dir.path(), kRunner, kRun, kSource);
    FeedRecord feed(kPrefix, final_path, driver.pool(), 1, faulty);
    record_two_parts(feed);
    auto finished = driver.run(feed.finish());
    ASSERT_FALSE(finished);
    EXPECT_TRUE(finished.error().message().starts_with(c.error)) << finished.error().message();
    EXPECT_TRUE(finished.error().message().ends_with("No space left on device")) << finished.error().message();
    // Nothing is merged from a recording with a failed part; the written part waits for a retry.
    EXPECT_EQ(entries(final_path.parent_path()), std::vector<std::string>{kPart0});
  }
}

// The merge's own rename fails: no final file, both parts kept, no temporary; a second finish
// through a sound file system merges them.
TEST(RecordingFaultsTest, AFailedMergeKeepsThePartsAndALaterFinishMergesThem) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  files::FaultyFileSystem faulty{files::real_file_system()};
  faulty.fail(Op::rename, 3, ENOSPC);  // after the two parts' renames
  const fs::path final_path = feed_file_path(dir.path(), kRunner, kRun, kSource);
  {
    FeedRecord feed(kPrefix, final_path, driver.pool(), 1, faulty);
    record_two_parts(feed);
    auto finished = driver.run(feed.finish());
    ASSERT_FALSE(finished);
    EXPECT_TRUE(finished.error().message().starts_with("IO Error: Failed to rename ")) << finished.error().message();
    EXPECT_EQ(entries(final_path.parent_path()), (std::vector<std::string>{kPart0, kPart1}));
  }
  FeedRecord again(kPrefix, final_path, driver.pool(), PartWrites::kDefaultInFlight, files::real_file_system());
  auto finished = driver.run(again.finish());
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(entries(final_path.parent_path()), std::vector<std::string>{kFinal});
  EXPECT_EQ(testing::describe(final_path).at("rows"), 2);
}

// A part whose removal fails after a complete merge stays beside the final file with a
// warning; the other part goes.
TEST(RecordingFaultsTest, APartThatCannotBeRemovedIsAWarning) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  files::FaultyFileSystem faulty{files::real_file_system()};
  const fs::path final_path = feed_file_path(dir.path(), kRunner, kRun, kSource);
  FeedRecord feed(kPrefix, final_path, driver.pool(), 1, faulty);
  record_two_parts(feed);
  faulty.fail(Op::remove, 1, EACCES);  // the first part
  auto finished = driver.run(feed.finish());
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(entries(final_path.parent_path()), (std::vector<std::string>{kFinal, kPart0}));
  EXPECT_EQ(log.count("DATASET", log::Level::warn, "Permission denied"), 1U);
  EXPECT_EQ(testing::describe(final_path).at("rows"), 2);
}

// The parts of a long recording are removed a few at a time in parallel; one that cannot be
// removed stays, with its warning, and every other one goes.
TEST(RecordingFaultsTest, OfManyPartsOnlyTheOneThatCannotBeRemovedStays) {
  ScratchDir dir;
  Driver driver;
  LogCapture log;
  files::FaultyFileSystem faulty{files::real_file_system()};
  BrokerTimeline timeline(kRunner, testing::kAlgo, kRun, dir.path(), std::nullopt, driver.pool(), 2, faulty);
  for (int i = 0; i < 170'000; ++i) {
    timeline.record(TimelineSample{testing::at_ms(std::int64_t{i} * 60'000), 1000.0 + i, 0.5 * i, 0.0});
  }
  faulty.fail(Op::remove, 9, EACCES);
  auto finished = driver.run(timeline.finish());
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(faulty.calls(Op::remove), 17U);
  const auto left = entries(finished->parent_path());
  ASSERT_EQ(left.size(), 2U);
  EXPECT_EQ(left[0], finished->filename().string());
  EXPECT_NE(left[1].find(".part-"), std::string::npos) << left[1];
  EXPECT_EQ(log.count("TIMELINE", log::Level::warn, "Failed to remove timeline chunk " + (finished->parent_path() / left[1]).string()),
            1U);
  EXPECT_EQ(testing::describe(*finished).at("rows"), 170'000);
}

// A fresh timeline writes its final file while its parts are written, and only closes it at
// the end; when that file cannot be made or moved into place, the parts are merged instead.
// Either way the run ends with the same file, no part and no temporary. The last part, handed
// over by the finish, goes only into the final file: its own file is written only when the
// parts are merged after all.
TEST(RecordingFaultsTest, TheFinalFileIsTheSameWhetherWrittenAlongTheWayOrMergedFromTheParts) {
  struct Case {
    const char* name;
    std::optional<Op> op;
    std::uint64_t nth;
    std::uint64_t creates;  // files created in all: 3 along the way, two more for a merge
  };
  // One write at a time, each part's rows going into the final file before the part is
  // written: the final file's temporary (create 1), part 0 (create 2, rename 1), part 1
  // (create 3, rename 2), part 2 into the final file alone, the final file's sync (the first:
  // parts have none) and rename (3). A merge writes part 2's file (create 4) and the merged
  // file (create 5).
  const Case cases[] = {
      {"along the way", std::nullopt, 0, 3},
      {"final file not created", Op::create, 1, 5},
      {"final file not moved into place", Op::rename, 3, 5},
      {"final file not synced", Op::sync, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Driver driver;
    LogCapture log;
    files::FaultyFileSystem faulty{files::real_file_system()};
    if (c.op) faulty.fail(*c.op, c.nth, ENOSPC);
    BrokerTimeline timeline(kRunner, testing::kAlgo, kRun, dir.path(), std::nullopt, driver.pool(), 1, faulty);
    for (int i = 0; i < 25'000; ++i) {
      timeline.record(TimelineSample{testing::at_ms(std::int64_t{i} * 60'000), 1000.0 + i, 0.5 * i, 0.0});
    }
    auto finished = driver.run(timeline.finish());
    ASSERT_TRUE(finished) << finished.error().message();
    const fs::path final_path = algorithm_file_path(dir.path(), kRunner, kRun, testing::kAlgo);
    EXPECT_EQ(*finished, final_path);
    EXPECT_EQ(faulty.calls(Op::create), c.creates);
    EXPECT_EQ(entries(final_path.parent_path()), std::vector<std::string>{final_path.filename().string()});
    EXPECT_EQ(log.count("TIMELINE", log::Level::info, "Concatenating 3 timeline chunk(s) into"), 1U);
    auto file = columnar::ParquetFile::open(qv::files::real_file_system(), final_path);
    ASSERT_TRUE(file) << file.error().message();
    // A row group for each part when written along the way, one for them all when merged.
    const std::vector<columnar::RowRange> streamed{{0, 10'000}, {10'000, 10'000}, {20'000, 5'000}};
    const std::vector<columnar::RowRange> merged{{0, 25'000}};
    EXPECT_EQ(file->row_groups(), c.creates == 3 ? streamed : merged);
    auto described = describe_broker_timeline(qv::files::real_file_system(), final_path);
    ASSERT_TRUE(described) << described.error().message();
    auto times = read_broker_timeline_timestamps(*described, 0, described->rows);
    auto values = read_broker_timeline_values(*described, 0, described->rows, {"free", "frozen", "percent"});
    ASSERT_TRUE(times && values);
    ASSERT_EQ(times->size(), 25'000U);
    for (std::size_t i = 0; i < times->size(); ++i) {
      const double free = 1000.0 + static_cast<double>(i);
      const double frozen = 0.5 * static_cast<double>(i);
      ASSERT_EQ((*times)[i], static_cast<std::int64_t>(i) * 60'000) << i;
      ASSERT_EQ((*values)[0][i], free) << i;
      ASSERT_EQ((*values)[1][i], frozen) << i;
      ASSERT_EQ((*values)[2][i], ((frozen + free - 0.0) / 1000.0 - 1.0) * 100.0) << i;
    }
  }
}

// The rows of a part go into the final file before the part is written: when that part's write
// then fails, the final file must not appear with rows that no part on disk holds, nor without
// rows that the run reported lost. The finish fails and the parts that were written stay.
TEST(RecordingFaultsTest, APartThatFailsAfterItsRowsWentIntoTheFinalFileKeepsTheFinalFileAway) {
  struct Case {
    const char* name;
    Op op;
    std::uint64_t nth;  // a call of part 1 (the final file's temporary is create 1)
  };
  const Case cases[] = {
      {"part not created", Op::create, 3},
      {"part not closed", Op::close, 2},
      {"part not moved into place", Op::rename, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Driver driver;
    LogCapture log;
    files::FaultyFileSystem faulty{files::real_file_system()};
    faulty.fail(c.op, c.nth, ENOSPC);
    BrokerTimeline timeline(kRunner, testing::kAlgo, kRun, dir.path(), std::nullopt, driver.pool(), 1, faulty);
    for (int i = 0; i < 25'000; ++i) {
      timeline.record(TimelineSample{testing::at_ms(std::int64_t{i} * 60'000), 1000.0 + i, 0.5 * i, 0.0});
    }
    auto finished = driver.run(timeline.finish());
    ASSERT_FALSE(finished);
    EXPECT_NE(finished.error().message().find("No space left on device"), std::string::npos)
        << finished.error().message();
    const fs::path final_path = algorithm_file_path(dir.path(), kRunner, kRun, testing::kAlgo);
    EXPECT_FALSE(fs::exists(final_path));
    const std::string stem = testing::kAlgo.to_string();
    EXPECT_EQ(entries(final_path.parent_path()),
              (std::vector<std::string>{stem + ".part-00000.parquet", stem + ".part-00002.parquet"}));
    EXPECT_EQ(log.count("TIMELINE", log::Level::error, "Error saving broker timeline chunk"), 1U);
  }
}

}  // namespace
}  // namespace qv::engine::core::journal
