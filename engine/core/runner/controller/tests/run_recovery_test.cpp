// Runs that an earlier engine left without an end: what the next start makes of their folders.
#include "quarvelline/engine/core/runner/controller/run_recovery.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/columnar/reader.h"
#include "quarvelline/columnar/writer.h"
#include "quarvelline/engine/core/journal/part_files.h"
#include "quarvelline/engine/core/runner/records/run_checkpoint.h"
#include "quarvelline/engine/core/runner/records/run_listing.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "support/runner_fixture.h"

namespace qv::engine::core::runner::controller {
namespace {

namespace fs = std::filesystem;
using records::fixture::id;
using Op = files::FaultyFileSystem::Op;

const Uuid kRunner = id("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kInstance = id("00000000-0000-4000-8000-0000000000d1");
const Uuid kSource = id("00000000-0000-4000-8000-0000000000e1");
const Uuid kAsset = id("00000000-0000-4000-8000-0000000000f1");
const Uuid kKilled = id("10000000-0000-4000-8000-000000000001");
const Uuid kKilledInMerge = id("20000000-0000-4000-8000-000000000002");
const Uuid kEnded = id("30000000-0000-4000-8000-000000000003");
const Uuid kResumed = id("40000000-0000-4000-8000-000000000004");

// A timeline part of `rows` steps, each worth 100 more than the one before from `first`.
void write_timeline(const fs::path& path, int rows, double first) {
  std::vector<std::int64_t> times;
  std::vector<double> free, frozen, liabilities;
  for (int i = 0; i < rows; ++i) {
    times.push_back(60'000 * i);
    free.push_back(first + 100.0 * i);
    frozen.push_back(0.0);
    liabilities.push_back(0.0);
  }
  columnar::Schema schema{{{"timestamp", columnar::ColumnType::timestamp_ms},
                           {"free", columnar::ColumnType::float64},
                           {"frozen", columnar::ColumnType::float64},
                           {"liabilities", columnar::ColumnType::float64}}};
  const columnar::ColumnValues columns[] = {{std::span<const std::int64_t>(times)}, {std::span<const double>(free)},
                                            {std::span<const double>(frozen)}, {std::span<const double>(liabilities)}};
  ASSERT_TRUE(columnar::write_file(path, schema, columns, columnar::WriterOptions::through(files::real_file_system())));
}

// An orders part: a submission and a fill paying `fee` in kAsset.
void write_orders(const fs::path& path, double fee) {
  const std::vector<std::string> cause{"submitted", "traded"};
  const std::vector<std::string> status{"open", "filled"};
  const std::vector<double> fees{0.0, fee};
  const std::vector<std::uint8_t> fee_valid{0, 1};
  const std::vector<std::string> asset{"", kAsset.to_string()};
  columnar::Schema schema{{{"cause", columnar::ColumnType::utf8},
                           {"status", columnar::ColumnType::utf8},
                           {"fee", columnar::ColumnType::float64, true},
                           {"fee_asset", columnar::ColumnType::utf8, true}}};
  const columnar::ColumnValues columns[] = {{std::span<const std::string>(cause)},
                                            {std::span<const std::string>(status)},
                                            {std::span<const double>(fees), fee_valid},
                                            {std::span<const std::string>(asset), fee_valid}};
  ASSERT_TRUE(columnar::write_file(path, schema, columns, columnar::WriterOptions::through(files::real_file_system())));
}

std::uint64_t rows_of(const fs::path& path) {
  auto rows = columnar::count_rows(files::real_file_system(), path);
  EXPECT_TRUE(rows) << path;
  return rows.value_or(0);
}

std::vector<double> free_of(const fs::path& path) {
  auto file = columnar::ParquetFile::open(files::real_file_system(), path);
  EXPECT_TRUE(file) << path;
  if (!file) return {};
  auto values = file->read_doubles("free", {0, file->row_count()});
  EXPECT_TRUE(values) << path;
  return values.value_or(std::vector<double>{});
}

// 1,000, 1,100, ... : the free collateral of the first `n` steps of the timelines written here.
std::vector<double> steps_worth(int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(1'000.0 + 100.0 * i);
  return out;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool has_part_files(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().find(".part-") != std::string::npos) return true;
  }
  return false;
}

class RunRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = records::fixture::simulation_runner(kRunner.to_string());
    runner_.algorithms.emplace(kInstance, records::AlgorithmDescription{});
    fs::create_directories(records::runner_directory(storage(), kRunner));
    ASSERT_TRUE(records::save_runner(files::real_file_system(), runner_, records::runner_file_path(storage(), kRunner)));
  }

  const fs::path& storage() const { return dir_.path(); }
  fs::path run_dir(const Uuid& run) const { return records::run_directory(storage(), kRunner, run); }
  fs::path timeline(const Uuid& run) const { return run_dir(run) / (kInstance.to_string() + ".parquet"); }
  fs::path orders(const Uuid& run) const { return run_dir(run) / (kInstance.to_string() + ".orders.parquet"); }
  fs::path indicators(const Uuid& run) const { return run_dir(run) / (kInstance.to_string() + ".indicators.parquet"); }
  fs::path part(const fs::path& final_path, int n) const {
    fs::path p = final_path;
    return p.replace_extension(fmt::format("part-{:05}.parquet", n));
  }

  // A backtest killed while stepping: two timeline parts of 3 steps, an orders part, an
  // orders part cut short, and a feed part.
  void killed_while_stepping(const Uuid& run) {
    fs::create_directories(run_dir(run) / "feed");
    write_timeline(part(timeline(run), 0), 3, 1'000.0);
    write_timeline(part(timeline(run), 1), 3, 1'300.0);
    write_orders(part(orders(run), 0), 0.5);
    records::fixture::write_file(part(orders(run), 1), "PAR1 the rest never reached the disk");
    write_timeline(part(run_dir(run) / "feed" / (kSource.to_string() + ".parquet"), 0), 2, 1.0);
  }

  fs::path seal(const fs::path& final_path, int part, int offset) const {
    return journal::seal_file_path(final_path, static_cast<std::uint64_t>(part), static_cast<std::uint64_t>(offset));
  }

  // A backtest killed after its checkpoint at 9 steps: its timeline in two whole parts of 3 steps,
  // the part being written lost but sealed at two checkpoints (2 steps, then 1), and a part
  // written after the checkpoint; an orders part of 2 rows of which the checkpoint counts 1; a
  // feed the checkpoint does not name (written after it); an indicator series whose first part
  // was still being written at the kill (sealed at the checkpoint, 2 steps) while its next
  // part, started later, was written whole first; and what a pause it was killed in had
  // written of its saved states.
  records::RunCheckpoint killed_after_a_checkpoint(const Uuid& run) {
    fs::create_directories(run_dir(run) / "feed");
    write_timeline(part(timeline(run), 0), 3, 1'000.0);
    write_timeline(part(timeline(run), 1), 3, 1'300.0);
    write_timeline(seal(timeline(run), 2, 0), 2, 1'600.0);
    write_timeline(seal(timeline(run), 2, 2), 1, 1'800.0);
    write_timeline(part(timeline(run), 3), 3, 2'000.0);
    write_timeline(seal(timeline(run), 1, 0), 1, 1'300.0);  // of a part written whole since
    write_orders(part(orders(run), 0), 0.5);
    write_timeline(part(run_dir(run) / "feed" / (kSource.to_string() + ".parquet"), 0), 2, 1.0);
    write_timeline(seal(indicators(run), 0, 0), 2, 1'000.0);
    write_timeline(part(indicators(run), 1), 3, 5'000.0);
    records::fixture::write_file(records::run_state_path(run_dir(run)), "{}");
    records::fixture::write_file(records::algorithm_state_path(storage(), kRunner, kInstance, run), "null");
    records::RunCheckpoint checkpoint;
    checkpoint.id = run;
    checkpoint.runner = kRunner;
    checkpoint.steps = 9;
    checkpoint.steps_total = 40;
    checkpoint.seed = 77;
    checkpoint.results[kInstance].record_decisions(4);
    checkpoint.recordings = {{kInstance.to_string() + ".parquet", 9},
                             {kInstance.to_string() + ".orders.parquet", 1},
                             {kInstance.to_string() + ".indicators.parquet", 2}};
    EXPECT_TRUE(records::save_run_checkpoint(files::real_file_system(), checkpoint, run_dir(run),
                                             files::Durability::unsynced));
    return checkpoint;
  }

  records::ExecutionInfo info_of(const Uuid& run) const {
    auto info = records::read_run_info(files::real_file_system(), storage(), kRunner, run);
    EXPECT_TRUE(info) << info.error().fmt();
    return info.value_or(records::ExecutionInfo{});
  }

  records::Runner runner_;
  records::fixture::TempDir dir_{"recovery"};
};

// A killed run reads as the run stopped at its last checkpoint: every recording cut at the rows
// the checkpoint counts (the part being written taken from its seal files, a recording it does
// not name gone), its results the checkpoint's, and nothing of its parts, seals, checkpoint or
// pause left.
TEST_F(RunRecoveryTest, AKilledRunIsCutAtItsLastCheckpoint) {
  const records::RunCheckpoint checkpoint = killed_after_a_checkpoint(kKilled);
  records::fixture::LogCapture log;
  const auto recovered = recover_unfinished_runs(files::real_file_system(), storage(), runner_);
  ASSERT_EQ(recovered.size(), 1U);
  EXPECT_EQ(recovered[0].steps, 9U);
  EXPECT_EQ(free_of(timeline(kKilled)), steps_worth(9));
  EXPECT_EQ(rows_of(orders(kKilled)), 1U);
  EXPECT_EQ(free_of(indicators(kKilled)), steps_worth(2));
  const std::vector<std::string> left = entries(run_dir(kKilled));
  EXPECT_EQ(left, (std::vector<std::string>{kInstance.to_string() + ".indicators.parquet",
                                            kInstance.to_string() + ".orders.parquet", kInstance.to_string() + ".parquet",
                                            "feed", "info.json", "results.json"}));
  EXPECT_TRUE(fs::is_empty(run_dir(kKilled) / "feed"));

  const records::ExecutionInfo info = info_of(kKilled);
  EXPECT_EQ(info.outcome, records::RunOutcome(records::Failed{recovered_run_message(9)}));
  EXPECT_EQ(info.steps_completed, 9U);
  EXPECT_EQ(info.steps_total, std::optional<std::uint64_t>(40));
  EXPECT_EQ(info.seed, std::optional<std::uint64_t>(77));
  auto results = records::load_run_results(files::real_file_system(), run_dir(kKilled));
  ASSERT_TRUE(results);
  EXPECT_EQ(json::to_text(results->algorithms), json::to_text(checkpoint.results));
  EXPECT_TRUE(recover_unfinished_runs(files::real_file_system(), storage(), runner_).empty());
}

// Killed as its end had moved some final files into place: those hold every row of the run, and
// are cut at the checkpoint too; what is left of the others comes from their parts.
TEST_F(RunRecoveryTest, AFinalFileOfAnEndCutShortIsCutAtTheCheckpoint) {
  killed_after_a_checkpoint(kKilledInMerge);
  write_timeline(timeline(kKilledInMerge), 12, 1'000.0);
  const auto recovered = recover_unfinished_runs(files::real_file_system(), storage(), runner_);
  ASSERT_EQ(recovered.size(), 1U);
  EXPECT_EQ(free_of(timeline(kKilledInMerge)), steps_worth(9));
  EXPECT_EQ(rows_of(orders(kKilledInMerge)), 1U);
  EXPECT_FALSE(has_part_files(run_dir(kKilledInMerge)));
}

// Rows a checkpoint counts that are not on disk (a crash of the machine took back parts that
// were never synced): the run is recovered as an earlier build's was, every readable part
// whole and the results rebuilt from them, and says why.
TEST_F(RunRecoveryTest, ACheckpointWhoseRowsAreGoneLeavesTheReadablePartsWhole) {
  killed_after_a_checkpoint(kKilled);
  fs::remove(seal(timeline(kKilled), 2, 0));
  records::fixture::LogCapture log;
  const auto recovered = recover_unfinished_runs(files::real_file_system(), storage(), runner_);
  ASSERT_EQ(recovered.size(), 1U);
  EXPECT_EQ(recovered[0].steps, 9U);  // parts 0, 1 and 3
  EXPECT_EQ(rows_of(orders(kKilled)), 2U);
  EXPECT_FALSE(has_part_files(run_dir(kKilled)));
  EXPECT_FALSE(fs::exists(records::run_checkpoint_path(run_dir(kKilled))));
  EXPECT_FALSE(fs::exists(records::run_state_path(run_dir(kKilled))));
  EXPECT_TRUE(log.sink().contains(
      "RUNNER", log::Level::warn,
      fmt::format("Run {} cannot be recovered at its checkpoint after 9 steps: {}.parquet holds 6 of the 9 rows its "
                  "checkpoint counts; its readable parts are kept whole",
                  kKilled.to_string(), kInstance.to_string())));
  auto results = records::load_run_results(files::real_file_system(), run_dir(kKilled));
  ASSERT_TRUE(results);
  EXPECT_EQ(results->algorithms.at(kInstance).activity.fills, 1U);
}

// A recovery that the file system fails half-way leaves what the next start recovers to the
// same cut; a part that cannot be removed is only told.
TEST_F(RunRecoveryTest, ACheckpointRecoveryCutShortIsDoneAgainAtTheNextStart) {
  struct Case {
    Op op;
    std::uint64_t nth;
    bool recovers;  // at once
  };
  // The first merge's output, the second merge's rename, the results' write, the removal of the
  // checkpoint (after those of the ten parts and seal files and of the two saved states); the
  // removal of a part.
  const Case cases[] = {
      {Op::create, 1, false}, {Op::rename, 2, false}, {Op::create, 4, false}, {Op::remove, 13, false},
      {Op::remove, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("op {} call {}", static_cast<int>(c.op), c.nth));
    fs::remove_all(run_dir(kKilled));
    killed_after_a_checkpoint(kKilled);
    records::fixture::LogCapture log;
    files::FaultyFileSystem faulty{files::real_file_system()};
    faulty.fail(c.op, c.nth);
    EXPECT_EQ(recover_unfinished_runs(faulty, storage(), runner_).size(), c.recovers ? 1U : 0U);
    if (c.recovers) {
      EXPECT_TRUE(log.sink().contains("RUNNER", log::Level::warn, "Failed to remove "));
      EXPECT_EQ(free_of(timeline(kKilled)), steps_worth(9));
      continue;
    }
    EXPECT_FALSE(fs::exists(records::run_info_path(storage(), kRunner, kKilled)));
    const auto again = recover_unfinished_runs(files::real_file_system(), storage(), runner_);
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again[0].steps, 9U);
    EXPECT_EQ(free_of(timeline(kKilled)), steps_worth(9));
    EXPECT_EQ(rows_of(orders(kKilled)), 1U);
    EXPECT_EQ(free_of(indicators(kKilled)), steps_worth(2));
    EXPECT_FALSE(has_part_files(run_dir(kKilled)));
  }
}

TEST_F(RunRecoveryTest, AKilledRunIsMergedRecordedAsFailedAndListed) {
  killed_while_stepping(kKilled);
  records::fixture::LogCapture log;
  const auto recovered = recover_unfinished_runs(files::real_file_system(), storage(), runner_);
  ASSERT_EQ(recovered.size(), 1U);
  EXPECT_EQ(recovered[0].run, kKilled);
  EXPECT_EQ(recovered[0].steps, 6U);

  // Every readable part is in its recording; the torn one is dropped with a log line.
  EXPECT_FALSE(has_part_files(run_dir(kKilled)));
  EXPECT_EQ(rows_of(timeline(kKilled)), 6U);
  EXPECT_EQ(rows_of(orders(kKilled)), 2U);
  EXPECT_EQ(rows_of(run_dir(kKilled) / "feed" / (kSource.to_string() + ".parquet")), 2U);
  EXPECT_TRUE(log.sink().contains("RUNNER", log::Level::warn,
                                  fmt::format("Dropped {}, a part file cut short: ", part(orders(kKilled), 1).string())));
  EXPECT_TRUE(log.has(log::Level::info, fmt::format("Recovered run {} of runner {}: the engine stopped before it "
                                                    "ended; 6 steps recorded",
                                                    kKilled.to_string(), kRunner.to_string())));

  // Its end: failed, saying why and how far the rows go.
  const records::ExecutionInfo info = info_of(kKilled);
  EXPECT_EQ(info.outcome, records::RunOutcome(records::Failed{recovered_run_message(6)}));
  EXPECT_EQ(recovered_run_message(6),
            "The engine stopped before the run ended; what it recorded was recovered at the next start and covers 6 "
            "steps.");
  EXPECT_EQ(info.steps_completed, 6U);
  EXPECT_EQ(info.runner.id, kRunner);
  EXPECT_LE(info.started_at, info.finished_at);

  // Its results, rebuilt from the merged timeline and journal.
  auto results = records::load_run_results(files::real_file_system(), run_dir(kKilled));
  ASSERT_TRUE(results);
  const records::AlgorithmResults& figures = results->algorithms.at(kInstance);
  ASSERT_TRUE(figures.net_worth);
  EXPECT_EQ(figures.net_worth->starting_equity, 1'000.0);
  EXPECT_EQ(figures.net_worth->ending_equity, 1'500.0);
  EXPECT_EQ(figures.activity.orders_submitted, 1U);
  EXPECT_EQ(figures.activity.fills, 1U);
  EXPECT_EQ(figures.activity.orders_filled, 1U);
  EXPECT_EQ(figures.fees_paid.at(kAsset), 0.5);

  // Listed like any failed run, and a second start finds nothing more to do.
  auto listed = records::list_runs(files::real_file_system(), storage(), kRunner);
  ASSERT_TRUE(listed) << listed.error().fmt();
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0].info.id, kKilled);
  EXPECT_TRUE((*listed)[0].results);
  EXPECT_TRUE(recover_unfinished_runs(files::real_file_system(), storage(), runner_).empty());
}

// A run killed before its first part file (a paper run records a part every 10,000 steps) left
// only the folder its start made: it is still recovered and listed, with no steps, started and
// ended at the folder's time.
TEST_F(RunRecoveryTest, ARunKilledBeforeItsFirstPartIsListedAsFailed) {
  fs::create_directories(run_dir(kKilled));
  const auto made = fs::last_write_time(run_dir(kKilled));
  const auto recovered = recover_unfinished_runs(files::real_file_system(), storage(), runner_);
  ASSERT_EQ(recovered.size(), 1U);
  EXPECT_EQ(recovered[0].run, kKilled);
  EXPECT_EQ(recovered[0].steps, 0U);
  const records::ExecutionInfo info = info_of(kKilled);
  EXPECT_EQ(info.outcome, records::RunOutcome(records::Failed{recovered_run_message(0)}));
  EXPECT_EQ(info.steps_completed, 0U);
  EXPECT_EQ(info.started_at, info.finished_at);
  // info.json keeps milliseconds.
  const auto ms = [](auto t) { return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count(); };
  EXPECT_EQ(ms(info.started_at), ms(std::chrono::file_clock::to_sys(made)));
  auto listed = records::list_runs(files::real_file_system(), storage(), kRunner);
  ASSERT_TRUE(listed) << listed.error().fmt();
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0].info.id, kKilled);
}

TEST_F(RunRecoveryTest, WhatAnEndedMergeAlreadyHoldsIsNotMergedTwice) {
  // A merge renamed its final file into place and was killed while removing the parts.
  fs::create_directories(run_dir(kKilledInMerge));
  write_timeline(part(timeline(kKilledInMerge), 1), 3, 1'300.0);
  write_timeline(timeline(kKilledInMerge), 6, 1'000.0);
  const auto recovered = recover_unfinished_runs(files::real_file_system(), storage(), runner_);
  ASSERT_EQ(recovered.size(), 1U);
  EXPECT_EQ(recovered[0].steps, 6U);
  EXPECT_EQ(rows_of(timeline(kKilledInMerge)), 6U);
  EXPECT_FALSE(has_part_files(run_dir(kKilledInMerge)));
}

// An end that moved its final files and results.json into place and was stopped before its
// folder's sync and the parts' removal: a final file holds the parts beside it, even one
// written after the final file's footer (a stream of the parts writes the last part files as
// late as that); results.json stays where it tells what the recordings tell and is rebuilt
// from them where a crash took back a recording renamed beside it.
TEST_F(RunRecoveryTest, AnEndStoppedBeforeItsFolderSyncKeepsWhatItsRecordingsTell) {
  const Uuid kRebuilt = id("50000000-0000-4000-8000-000000000005");
  // What the recordings of a whole end rebuild to: a run of 6 steps with no results.json.
  fs::create_directories(run_dir(kRebuilt));
  write_timeline(timeline(kRebuilt), 6, 1'000.0);
  ASSERT_EQ(recover_unfinished_runs(files::real_file_system(), storage(), runner_).size(), 1U);
  auto rebuilt = records::load_run_results(files::real_file_system(), run_dir(kRebuilt));
  ASSERT_TRUE(rebuilt);
  ASSERT_TRUE(rebuilt->algorithms.at(kInstance).net_worth);
  fs::remove_all(run_dir(kRebuilt));

  struct Case {
    const char* name;
    bool final_there;             // the timeline's final file kept (else only its parts)
    std::uint64_t round_trips;    // what results.json says beyond the recordings
    std::uint64_t want_round_trips;
    std::uint64_t want_steps;
  };
  const Case cases[] = {
      {"every file kept", true, 5, 5, 6},
      {"the final file's rename taken back", false, 5, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(run_dir(kKilledInMerge));
    fs::create_directories(run_dir(kKilledInMerge));
    write_timeline(part(timeline(kKilledInMerge), 0), 3, 1'000.0);
    if (c.final_there) {
      write_timeline(timeline(kKilledInMerge), 6, 1'000.0);
      // Its last part file written after the final file's footer.
      write_timeline(part(timeline(kKilledInMerge), 1), 3, 1'300.0);
      fs::last_write_time(part(timeline(kKilledInMerge), 1),
                          fs::last_write_time(timeline(kKilledInMerge)) + std::chrono::seconds(2));
    }
    records::RunResults written = *rebuilt;
    written.id = kKilledInMerge;
    written.algorithms.at(kInstance).trades.round_trips = c.round_trips;
    ASSERT_TRUE(records::save_run_results(files::real_file_system(), written, run_dir(kKilledInMerge)));

    const auto recovered = recover_unfinished_runs(files::real_file_system(), storage(), runner_);
    ASSERT_EQ(recovered.size(), 1U);
    EXPECT_EQ(recovered[0].steps, c.want_steps);
    EXPECT_EQ(rows_of(timeline(kKilledInMerge)), c.want_steps);
    EXPECT_FALSE(has_part_files(run_dir(kKilledInMerge)));
    auto results = records::load_run_results(files::real_file_system(), run_dir(kKilledInMerge));
    ASSERT_TRUE(results);
    EXPECT_EQ(results->algorithms.at(kInstance).trades.round_trips, c.want_round_trips);
  }
}

TEST_F(RunRecoveryTest, EndedAndPausedRunsAreLeftAndAResumedRunKeepsItsFirstRecord) {
  // An ended run and the runner's paused run stay as they are; a run paused earlier, then
  // resumed and killed, is recovered with its first start, label and seed.
  const Uuid paused = id("50000000-0000-4000-8000-000000000005");
  runner_.paused_run = paused;
  runner_.status = records::RunnerStatus::paused;
  for (const auto& [run, outcome] : {std::pair{kEnded, records::RunOutcome(records::Completed{})},
                                     std::pair{paused, records::RunOutcome(records::Paused{})},
                                     std::pair{kResumed, records::RunOutcome(records::Paused{})}}) {
    records::ExecutionInfo info;
    info.id = run;
    info.runner = runner_;
    info.outcome = outcome;
    info.started_at = records::fixture::at("2025-01-01T00:00:00Z");
    info.finished_at = records::fixture::at("2025-01-01T00:01:00Z");
    info.seed = 7;
    info.label = "first try";
    ASSERT_TRUE(records::save_execution_info(files::real_file_system(), info, run_dir(run)));
    write_timeline(part(timeline(run), 0), 2, 1'000.0);
  }
  const auto recovered = recover_unfinished_runs(files::real_file_system(), storage(), runner_);
  ASSERT_EQ(recovered.size(), 1U);
  EXPECT_EQ(recovered[0].run, kResumed);
  const records::ExecutionInfo resumed = info_of(kResumed);
  EXPECT_TRUE(std::holds_alternative<records::Failed>(resumed.outcome));
  EXPECT_EQ(resumed.started_at, records::fixture::at("2025-01-01T00:00:00Z"));
  EXPECT_EQ(resumed.label, std::optional<std::string>("first try"));
  EXPECT_EQ(resumed.seed, std::optional<std::uint64_t>(7));
  EXPECT_TRUE(fs::exists(part(timeline(kEnded), 0)));
  EXPECT_TRUE(fs::exists(part(timeline(paused), 0)));
  EXPECT_EQ(info_of(paused).outcome, records::RunOutcome(records::Paused{}));
}

TEST_F(RunRecoveryTest, AFailingFileSystemLeavesTheRunAsItWasForTheNextStart) {
  struct Case {
    Op op;
    std::uint64_t nth;
  };
  // The merge's output, a read of a part, the rename of the merged file, the record's write.
  const Case cases[] = {{Op::create, 1}, {Op::read, 3}, {Op::rename, 1}, {Op::create, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("op {} call {}", static_cast<int>(c.op), c.nth));
    fs::remove_all(run_dir(kKilled));
    killed_while_stepping(kKilled);
    records::fixture::LogCapture log;
    files::FaultyFileSystem faulty{files::real_file_system()};
    faulty.fail(c.op, c.nth);
    const auto recovered = recover_unfinished_runs(faulty, storage(), runner_);
    EXPECT_TRUE(recovered.empty());
    EXPECT_TRUE(log.sink().contains("RUNNER", log::Level::error,
                                    fmt::format("Failed to recover run {} of runner {}: ", kKilled.to_string(),
                                                kRunner.to_string())));
    EXPECT_FALSE(fs::exists(records::run_info_path(storage(), kKilled, kKilled)));
    // The next start, with a sound file system, recovers it whole.
    const auto again = recover_unfinished_runs(files::real_file_system(), storage(), runner_);
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again[0].steps, 6U);
    EXPECT_EQ(rows_of(timeline(kKilled)), 6U);
    EXPECT_EQ(rows_of(orders(kKilled)), 2U);
  }
}

}  // namespace
}  // namespace qv::engine::core::runner::controller
