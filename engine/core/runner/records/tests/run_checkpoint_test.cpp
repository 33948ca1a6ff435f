// A run's checkpoint record: what it holds, how durably it is written, and what a reader makes
// of one that is missing, damaged or of another layout.
#include "quarvelline/engine/core/runner/records/run_checkpoint.h"

#include <gtest/gtest.h>

#include "support/runner_fixture.h"

namespace qv::engine::core::runner::records {
namespace {

using fixture::id;
namespace fs = std::filesystem;

RunCheckpoint sample() {
  RunCheckpoint checkpoint;
  checkpoint.id = id("00000000-0000-4000-8000-0000000000f1");
  checkpoint.runner = id("00000000-0000-4000-8000-0000000000f2");
  checkpoint.steps = 20'000;
  checkpoint.steps_total = 525'600;
  checkpoint.seed = 18'446'744'073'709'551'615ULL;
  AlgorithmResults& figures = checkpoint.results[id("00000000-0000-4000-8000-0000000000d1")];
  figures.record_decisions(3);
  figures.record_state_sample(StateSample{sdk::quant::Holding{9'500.0, 0.0}, 0.0, false, std::nullopt});
  checkpoint.recordings = {{"00000000-0000-4000-8000-0000000000d1.parquet", 20'000},
                           {"00000000-0000-4000-8000-0000000000d1.orders.parquet", 7},
                           {"feed/00000000-0000-4000-8000-0000000000e1.parquet", 20'000}};
  return checkpoint;
}

TEST(RunCheckpointTest, WritesAndReadsBackEveryFigure) {
  fixture::TempDir dir("checkpoint");
  const fs::path run = dir.path() / "runners" / "r" / "run";  // made by the write
  ASSERT_TRUE(save_run_checkpoint(files::real_file_system(), sample(), run, files::Durability::unsynced));
  auto read = load_run_checkpoint(files::real_file_system(), run);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(*read);
  EXPECT_EQ(json::to_text(**read, json::Layout::pretty), json::to_text(sample(), json::Layout::pretty));
  EXPECT_EQ((*read)->recordings.at("feed/00000000-0000-4000-8000-0000000000e1.parquet"), 20'000U);
  EXPECT_EQ((*read)->seed, 18'446'744'073'709'551'615ULL);  // every digit, through no float
  EXPECT_EQ(run_checkpoint_path(run), run / "checkpoint.json");

  // A run without one has none; one that does not read, or of another layout, is refused.
  EXPECT_FALSE(*load_run_checkpoint(files::real_file_system(), dir.path() / "elsewhere"));
  struct Case {
    std::string_view text;
    std::string_view says;
  };
  const Case cases[] = {
      {"{\"schema_version\": 1, \"id\": ", "Failed to parse"},
      {R"({"schema_version": 2, "id": "00000000-0000-4000-8000-0000000000f1", "runner": "00000000-0000-4000-8000-0000000000f2",
          "steps": 1, "seed": 1, "results": {}, "recordings": {}})",
       "was written by schema version 2, which this build cannot read (it writes version 1)."},
      {R"({"schema_version": 1, "id": "00000000-0000-4000-8000-0000000000f1", "runner": "00000000-0000-4000-8000-0000000000f2",
          "steps": 1, "seed": 1, "results": {}, "recordings": {"a.parquet": -1}})",
       "Failed to parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fixture::write_file(run / "checkpoint.json", c.text);
    auto refused = load_run_checkpoint(files::real_file_system(), run);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(c.says), std::string::npos) << refused.error().message();
    EXPECT_NE(refused.error().message().find((run / "checkpoint.json").string()), std::string::npos);
  }
}

// A checkpoint is as durable as the rows it counts: synced after a pause or a live run's hourly
// write, which sync them, and not along a backtest, whose parts are not synced either.
TEST(RunCheckpointTest, IsSyncedOnlyWhenAsked) {
  fixture::TempDir dir("checkpoint-durable");
  for (const auto durability : {files::Durability::synced, files::Durability::unsynced}) {
    SCOPED_TRACE(static_cast<int>(durability));
    files::FaultyFileSystem faulty{files::real_file_system()};
    ASSERT_TRUE(save_run_checkpoint(faulty, sample(), dir.path(), durability));
    EXPECT_EQ(faulty.durable(dir.path() / "checkpoint.json"), durability == files::Durability::synced);
    EXPECT_EQ(faulty.calls(files::FaultyFileSystem::Op::sync) > 0, durability == files::Durability::synced);
  }
  // A write that fails leaves the checkpoint there before.
  files::FaultyFileSystem failing{files::real_file_system()};
  failing.fail(files::FaultyFileSystem::Op::rename, 1);
  RunCheckpoint later = sample();
  later.steps = 30'000;
  auto failed = save_run_checkpoint(failing, later, dir.path(), files::Durability::unsynced);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("Failed to create checkpoint.json: "), std::string::npos);
  EXPECT_EQ((*load_run_checkpoint(files::real_file_system(), dir.path()))->steps, 20'000U);
}

}  // namespace
}  // namespace qv::engine::core::runner::records
