// Parts, merges and removals of a recorder through a file system that fails one call: the
// failure is reported, what was there before stays whole and no temporary is left.
#include "quarvelline/engine/core/journal/feed_record.h"

#include <gtest/gtest.h>

#include "quarvelline/base/file_system.h"
#include "support/journal_test_support.h"

namespace qv::engine::journal {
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

quant::OHLC minute(std::int64_t index) {
  quant::OHLC c;
  c.open_time = testing::at_ms(1'704'067'200'000 + index * 60'000);
  c.close_time = c.open_time + std::chrono::milliseconds(59'999);
  c.open = c.high = c.low = c.close = 100.0;
  return c;
}

// Records two parts of one candle each, one write at a time so that the calls of the file
// system come in a known order (each part: create, writes, sync, close, rename, folder sync).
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
      {"sync", Op::sync, 2, "IO Error: Failed to write "},
      {"rename", Op::rename, 2, "IO Error: Failed to rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Driver driver;
    LogCapture log;
    files::FaultyFileSystem faulty;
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
  files::FaultyFileSystem faulty;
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
  FeedRecord again(kPrefix, final_path, driver.pool());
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
  files::FaultyFileSystem faulty;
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

}  // namespace
}  // namespace qv::engine::journal
