/*
 * Exercises the listing and the single reading of a runner's stored runs against a real temporary
 * folder. The fixture writes one runner with six run folders in different states of completeness,
 * and the tests read that tree through list_runs, read_run_info and load_run_results. A damaged or
 * unfinished run may cost only itself, while a runner folder that cannot be read must fail the
 * whole listing. One test puts a file system that fails on request in front of the real one, and
 * the last checks the JSON of a summary built in memory.
 */
#include "quarvelline/engine/core/runner/records/run_listing.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "support/runner_fixture.h"

namespace qv::engine::core::runner::records {
namespace {

namespace fs = std::filesystem;
using fixture::id;
using log::Level;

const Uuid kRunner = id("aaaaaaaa-0000-4000-8000-000000000001");
// The leading digits rise from 1 to 6, so kDone sorts first; the failure test below counts on its
// info.json being the first one opened.
const Uuid kDone = id("10000000-0000-4000-8000-000000000001");
const Uuid kPaused = id("20000000-0000-4000-8000-000000000002");
const Uuid kNoResults = id("30000000-0000-4000-8000-000000000003");
const Uuid kBadResults = id("40000000-0000-4000-8000-000000000004");
const Uuid kBadInfo = id("50000000-0000-4000-8000-000000000005");
const Uuid kInProgress = id("60000000-0000-4000-8000-000000000006");

ExecutionInfo info_of(const Uuid& run, RunOutcome outcome) {
  ExecutionInfo info;
  info.id = run;
  info.runner = fixture::simulation_runner(kRunner.to_string());
  info.outcome = std::move(outcome);
  info.started_at = fixture::at("2025-01-01T00:00:00Z");
  info.finished_at = fixture::at("2025-01-01T00:01:00Z");
  info.seed = 1;
  return info;
}

// Two recorded decisions give the listing test a figure that can only come from a results file
// that was really read.
RunResults results_of(const Uuid& run) {
  RunResults r;
  r.id = run;
  r.runner = kRunner;
  r.algorithms[id("00000000-0000-4000-8000-0000000000d1")].record_decisions(2);
  return r;
}

class RunListingTest : public ::testing::Test {
 protected:
  // gtest runs this before each test on a new fixture object, so a test starts from its own tree
  // and cannot see what another one changed.
  void SetUp() override {
    fs::create_directories(runner_directory(storage(), kRunner));
    ASSERT_TRUE(save_runner(qv::files::real_file_system(), fixture::simulation_runner(kRunner.to_string()), runner_file_path(storage(), kRunner)))
        << "runner folder";
    put(kDone, Completed{}, true);
    put(kPaused, Paused{}, true);
    put(kNoResults, Failed{"boom"}, false);
    put(kBadResults, Cancelled{}, false);
    // put wrote no results for this run, so this is its only results.json. `x` is no UUID, which
    // makes the results unreadable while info.json stays good.
    fixture::write_file(run_dir(kBadResults) / "results.json", R"({"schema_version":4,"id":"x"})");
    // Valid JSON, but the required `id` is absent, so parsing the record fails.
    fixture::write_file(run_dir(kBadInfo) / "info.json", R"({"schema_version":6})");
    // A run folder without info.json stands for a run that has not ended. The plain file written
    // next checks that entries other than folders are passed over.
    fs::create_directories(run_dir(kInProgress) / "feed");
    fixture::write_file(runner_directory(storage(), kRunner) / "notes.txt", "not a run");
  }

  const fs::path& storage() const { return dir_.path(); }
  fs::path run_dir(const Uuid& run) const { return run_directory(storage(), kRunner, run); }
  void put(const Uuid& run, RunOutcome outcome, bool with_results) {
    ASSERT_TRUE(save_execution_info(files::real_file_system(), info_of(run, std::move(outcome)), run_dir(run)));
    if (with_results) {
      ASSERT_TRUE(save_run_results(files::real_file_system(), results_of(run), run_dir(run)));
    }
  }

  fixture::TempDir dir_{"listing"};
};

TEST_F(RunListingTest, ListsEndedRunsAndLeavesOutDamagedOnes) {
  fixture::LogCapture log;
  auto runs = list_runs(qv::files::real_file_system(), storage(), kRunner);
  ASSERT_TRUE(runs) << runs.error().fmt();
  // The map points into *runs, so runs must stay alive and unchanged for as long as by_id is used.
  std::map<Uuid, const RunSummary*> by_id;
  for (const RunSummary& s : *runs) by_id[s.info.id] = &s;
  // Six run folders less kBadInfo and kInProgress leave four.
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_TRUE(by_id.at(kDone)->results);
  EXPECT_EQ(by_id.at(kDone)->results->algorithms.begin()->second.activity.decisions, 2u);
  EXPECT_EQ(by_id.at(kPaused)->info.outcome, RunOutcome(Paused{}));
  EXPECT_FALSE(by_id.at(kNoResults)->results);
  EXPECT_FALSE(by_id.at(kBadResults)->results);
  EXPECT_FALSE(by_id.contains(kInProgress));
  EXPECT_FALSE(by_id.contains(kBadInfo));

  const fs::path bad_results = run_dir(kBadResults) / "results.json";
  const fs::path bad_info = run_dir(kBadInfo) / "info.json";
  std::size_t warnings = 0;
  for (const auto& line : log.sink().lines()) warnings += line.level == Level::warn ? 1 : 0;
  // One warning is for the bad results and one for the bad info. The unfinished run, the run
  // without results and notes.txt are normal and must add none.
  EXPECT_EQ(warnings, 2u);
  EXPECT_TRUE(log.sink().contains(
      "RUNNER", Level::warn, fmt::format("Ignoring unreadable {}: UUID parsing failed: ", bad_results.string())));
  // Column 20 is the closing brace of the 20-character record, where the reader learns that no
  // `id` will follow.
  EXPECT_TRUE(log.has(Level::warn, fmt::format("Leaving a run out of the listing: Failed to parse {}: missing field "
                                               "`id` at line 1 column 20",
                                               bad_info.string())));
  // Nothing is repaired.
  EXPECT_EQ(fixture::read_file(bad_info), R"({"schema_version":6})");
}

TEST_F(RunListingTest, ReadsSingleRunsWithTheirErrors) {
  auto done = read_run_info(qv::files::real_file_system(), storage(), kRunner, kDone);
  ASSERT_TRUE(done) << done.error().fmt();
  EXPECT_EQ(done->outcome, RunOutcome(Completed{}));

  struct Case {
    Uuid run;
    RunnerError::Kind kind;
    std::string want;
  };
  // The kinds keep two situations apart: no info.json gives NotFound, while one that is present
  // but cannot be parsed gives IOError.
  const Case cases[] = {
      {kInProgress, RunnerError::Kind::NotFound,
       fmt::format("Run {} of runner {} has no recorded result", kInProgress.to_string(), kRunner.to_string())},
      {kBadInfo, RunnerError::Kind::IOError,
       fmt::format("Failed to parse {}: missing field `id` at line 1 column 20", (run_dir(kBadInfo) / "info.json").string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = read_run_info(qv::files::real_file_system(), storage(), kRunner, c.run);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_FALSE(load_run_results(qv::files::real_file_system(), run_dir(kNoResults)));
}

TEST_F(RunListingTest, RunnerWithoutAFolderFailsTheListing) {
  const Uuid other = id("bbbbbbbb-0000-4000-8000-000000000002");
  auto runs = list_runs(qv::files::real_file_system(), storage(), other);
  ASSERT_FALSE(runs);
  // Only the start is compared, because the rest of the text is the reason for the failed read.
  EXPECT_TRUE(runs.error().text().starts_with(
      fmt::format("Failed to read runs directory {}: ", runner_directory(storage(), other).string())))
      << runs.error().text();
  EXPECT_EQ(unknown_runner(other).fmt(), fmt::format("Runner Validation Error: Runner with id {} not found", other.to_string()));
}

TEST_F(RunListingTest, AFailingListingOrReadIsToldWithTheFileAndTheReason) {
  using Op = files::FaultyFileSystem::Op;
  const fs::path folder = runner_directory(storage(), kRunner);
  const fs::path done_info = run_dir(kDone) / "info.json";
  // Each case fills in exactly one of the two texts; an empty error selects the branch that
  // expects a listing and a warning.
  struct Case {
    Op op;
    std::uint64_t nth;
    std::string error;    // the listing fails with this text, or
    std::string warning;  // the first run is left out with this warning
  };
  // Failing to list the folder or to stat an entry ends the listing, since the set of runs is then
  // unknown. Failing to open or read one info.json drops just that run.
  const Case cases[] = {
      {Op::list, 1, fmt::format("Failed to read runs directory {}: Input/output error", folder.string()), ""},
      {Op::stat, 1, fmt::format("Failed to read entry in {}: Input/output error", folder.string()), ""},
      {Op::open, 1, "",
       fmt::format("Leaving a run out of the listing: Failed to read {0}: Failed to open {0}: Input/output error",
                   done_info.string())},
      {Op::read, 1, "",
       fmt::format("Leaving a run out of the listing: Failed to read {0}: Failed to read {0}: Input/output error",
                   done_info.string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    // A new capture and a new faulty file system for each case keep the warnings and call counts
    // of one case out of the next.
    fixture::LogCapture log;
    files::FaultyFileSystem faulty{files::real_file_system()};
    faulty.fail(c.op, c.nth);
    auto runs = list_runs(faulty, storage(), kRunner);
    if (!c.error.empty()) {
      ASSERT_FALSE(runs);
      EXPECT_EQ(runs.error().kind(), RunnerError::Kind::IOError);
      EXPECT_EQ(runs.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(runs) << runs.error().fmt();
    // Four runs can be listed when nothing fails, so losing kDone leaves three.
    EXPECT_EQ(runs->size(), 3u);
    EXPECT_TRUE(std::none_of(runs->begin(), runs->end(), [](const RunSummary& r) { return r.info.id == kDone; }));
    EXPECT_TRUE(log.has(Level::warn, c.warning));
  }
}

TEST_F(RunListingTest, SummariesPutTheInformationMembersBeforeTheResults) {
  RunSummary summary{info_of(kDone, Completed{}), std::nullopt};
  const std::string text = to_json(summary);
  const std::string info = json::to_text(summary.info);
  // Cutting the last character removes the closing brace of the information object. `results` then
  // follows at the same level rather than nested, and is written as null when absent.
  EXPECT_EQ(text, info.substr(0, info.size() - 1) + R"(,"results":null})");
  summary.results = results_of(kDone);
  EXPECT_NE(to_json(summary).find(R"(,"results":{"schema_version":4,)"), std::string::npos);
}

}  // namespace
}  // namespace qv::engine::core::runner::records
