/*
 * Checks how runner records are written to disk, read back at start-up and cleared of unfinished
 * writes, using real temporary folders. Faults are injected through a file system wrapper that
 * fails a chosen call of a chosen operation and counts calls. The load tests write records
 * straight to disk and then compare the returned runners with the captured log, since a skipped or
 * repaired record shows up only there. The clean-up tests share one planted tree, whose file
 * counts explain the expected numbers.
 */
#include "quarvelline/engine/core/runner/records/runner_store.h"

#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/file_system.h"

#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "support/runner_fixture.h"

namespace qv::engine::core::runner::records {
namespace {

namespace fs = std::filesystem;
using fixture::id;
using log::Level;

constexpr std::string_view kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr std::string_view kC = "cccccccc-0000-4000-8000-000000000003";
constexpr std::string_view kD = "dddddddd-0000-4000-8000-000000000004";
constexpr std::string_view kE = "eeeeeeee-0000-4000-8000-000000000005";
constexpr std::string_view kRun1 = "11111111-0000-4000-8000-000000000001";
constexpr std::string_view kRun2 = "22222222-0000-4000-8000-000000000002";

// The second save goes over an existing file, so this covers replacing as well as creating. Both
// times the bytes on disk must equal to_json of the runner, which ties the stored form to the
// serialiser.
TEST(RunnerStoreTest, SavesPrettyAtomicallyAndFailsIntoARemovedFolder) {
  fixture::TempDir dir("save");
  Runner r = fixture::simulation_runner(kA, "first");
  const fs::path file = runner_file_path(dir.path(), r.id);
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(save_runner(qv::files::real_file_system(), r, file));
  EXPECT_EQ(fixture::read_file(file), to_json(r));
  r.name = "second";
  ASSERT_TRUE(save_runner(qv::files::real_file_system(), r, file));
  EXPECT_EQ(fixture::read_file(file), to_json(r));
  // Only runner.json is left: no temporary file beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // With the parent folder gone the save has to fail: it does not recreate the folder. A caller
  // must therefore create it beforehand, as the test does above.
  fs::remove_all(file.parent_path());
  auto failed = save_runner(qv::files::real_file_system(), r, file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), RunnerError::Kind::IOError);
  EXPECT_TRUE(failed.error().text().starts_with(fmt::format("Failed to write runner {} to disk: ", kA)))
      << failed.error().text();
}

TEST(RunnerStoreTest, AFailedWriteThroughTheSeamKeepsTheOldFile) {
  fixture::TempDir dir("seam");
  Runner r = fixture::simulation_runner(kA, "first");
  const fs::path file = runner_file_path(dir.path(), r.id);
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(save_runner(qv::files::real_file_system(), r, file));
  const std::string before = fixture::read_file(file);
  // These are the stages a save passes through. Whichever one fails, the old record must survive,
  // which holds only if the new content goes to another file and takes the final name in the last
  // of them.
  for (const auto op : {files::FaultyFileSystem::Op::create, files::FaultyFileSystem::Op::write,
                        files::FaultyFileSystem::Op::sync, files::FaultyFileSystem::Op::rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    // A new wrapper for each round starts its call count afresh, so the fault hits the first call
    // of this operation and nothing is carried over from the round before.
    files::FaultyFileSystem faulty{files::real_file_system()};
    faulty.fail(op, 1);
    // The name must differ from the stored one. Saving the same content would leave the file equal
    // to before even if it had been overwritten.
    r.name = "second";
    auto failed = save_runner(faulty, r, file);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with(fmt::format("Failed to write runner {} to disk: ", kA)));
    EXPECT_EQ(fixture::read_file(file), before);
  }
}

TEST(RunnerStoreTest, EmptyStorageCreatesTheRunnersFolder) {
  fixture::TempDir dir("empty");
  fixture::LogCapture log;
  // Neither nested nor storage exists yet, so the load has to create the whole chain of folders
  // and not just the last one.
  const fs::path storage = dir.path() / "nested" / "storage";
  auto runners = load_runners(qv::files::real_file_system(), storage);
  ASSERT_TRUE(runners) << runners.error().message();
  EXPECT_TRUE(runners->empty());
  EXPECT_TRUE(fs::is_directory(storage / "runners"));
  const auto lines = log.sink().lines();
  // front and back are undefined on an empty vector, so this has to stop the test before they are
  // read.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().message, "Loading runners from storage directory: " + storage.string());
  EXPECT_EQ(lines.back().message, "Loaded 0 runners from storage");
  EXPECT_EQ(lines.back().target, "RUNNER");
}

// One load over a tree that mixes sound, repaired and unusable records. A bad record must cost
// only itself: the load still succeeds and returns the others, and the log tells what happened to
// the rest.
TEST(RunnerStoreTest, LoadsATreeWithBrokenMissingAndDuplicateRecords) {
  fixture::TempDir dir("tree");
  fixture::LogCapture log;
  const fs::path storage = dir.path();
  const fs::path runners = runners_directory(storage);
  // The folder name is passed apart from the runner, so a record can be stored under a folder that
  // does not match its id.
  auto put = [&](std::string_view folder, Runner r) {
    fixture::write_file(runners / folder / "runner.json", to_json(r));
  };

  // A: saved as running, comes back ready.
  Runner a = fixture::simulation_runner(kA, "was running");
  a.status = RunnerStatus::running;
  put(kA, a);
  // B: paused and its run kept state.json: stays paused.
  Runner b = fixture::simulation_runner(kB, "paused");
  b.status = RunnerStatus::paused;
  b.paused_run = id(kRun1);
  put(kB, b);
  // The content is a bare object, and the runner still stays paused. For this check it is enough
  // that the state file exists.
  fixture::write_file(run_state_path(run_directory(storage, b.id, id(kRun1))), "{}");
  // C: paused but the state is gone: ready, with a warning.
  Runner c = fixture::simulation_runner(kC, "lost state");
  c.status = RunnerStatus::paused;
  c.paused_run = id(kRun2);
  put(kC, c);
  // D: stored under a folder named otherwise, and again in its own folder (a duplicate).
  Runner d = fixture::simulation_runner(kD, "duplicate");
  d.status = RunnerStatus::error;
  put("renamed", d);
  // The same id now comes from two folders. The result is keyed by id, so the two files yield one
  // entry and a warning.
  put(kD, d);
  // E: saved paused without a paused run: ready without a warning.
  Runner e = fixture::simulation_runner(kE, "paused without run");
  e.status = RunnerStatus::paused;
  put(kE, e);
  // Broken records: not JSON, trailing characters, a missing field. The files stay as they are.
  const std::string trailing = to_json(fixture::simulation_runner(kA)) + "\n x";
  fixture::write_file(runners / "broken-1" / "runner.json", "{ not json");
  fixture::write_file(runners / "broken-2" / "runner.json", trailing);
  fixture::write_file(runners / "broken-3" / "runner.json", R"({"type":"paper"})");
  // Unreadable: a folder where the file belongs, and a file far too large to be a record.
  fs::create_directories(runners / "broken-4" / "runner.json");
  fixture::write_file(runners / "broken-5" / "runner.json", "{");
  // The limit in the expected message is 67108864 bytes, which is 64 << 20. Growing the file to 65
  // << 20, or 68157440 bytes, puts it over by one mebibyte without writing that much text.
  fs::resize_file(runners / "broken-5" / "runner.json", std::uintmax_t{65} << 20);
  // Not runners: a folder without runner.json and a plain file.
  fs::create_directories(runners / "no-record");
  fixture::write_file(runners / "stray.txt", "x");

  auto loaded = load_runners(qv::files::real_file_system(), storage);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // A to E give one entry each: D's two files count once, and the five broken records and the two
  // entries that are no runners add nothing.
  ASSERT_EQ(loaded->size(), 5u);
  EXPECT_EQ(loaded->at(id(kA)).status, RunnerStatus::ready);
  EXPECT_EQ(loaded->at(id(kB)).status, RunnerStatus::paused);
  EXPECT_EQ(loaded->at(id(kB)).paused_run, id(kRun1));
  EXPECT_EQ(loaded->at(id(kC)).status, RunnerStatus::ready);
  EXPECT_FALSE(loaded->at(id(kC)).paused_run);
  // D was saved with an error status. Like the running one, it comes back ready, so a failure from
  // an earlier session does not block a new start.
  EXPECT_EQ(loaded->at(id(kD)).status, RunnerStatus::ready);
  EXPECT_EQ(loaded->at(id(kE)).status, RunnerStatus::ready);

  EXPECT_TRUE(log.has(Level::info, fmt::format("Runner {} is paused in run {}", kB, kRun1)));
  EXPECT_TRUE(log.has(Level::warn,
                      fmt::format("Runner {} claims a paused run with no state on disk; resetting it to ready", kC)));
  // Matching on the id alone is stricter than matching a full message: no warning of whatever
  // wording may mention E.
  EXPECT_FALSE(log.sink().contains("RUNNER", Level::warn, std::string(kE)));
  EXPECT_TRUE(log.has(Level::info, "Loaded 5 runners from storage"));
  // The positions can be counted in the planted text. In "{ not json" the n is the third
  // character, and {"type":"paper"} is 16 characters long, so the missing field is noticed at the
  // closing brace. For broken-2 the text ends before the line number, which depends on how many
  // lines to_json writes.
  const std::pair<std::string, std::string> broken[] = {
      {"broken-1", "Failed to parse runner file: key must be a string at line 1 column 3"},
      {"broken-2", "Failed to parse runner file: trailing characters at line "},
      {"broken-3", "Failed to parse runner file: missing field `id` at line 1 column 16"},
  };
  const fs::path folder_file = runners / "broken-4" / "runner.json";
  EXPECT_TRUE(log.has(Level::error, fmt::format("Skipping {}: Failed to read runner file: Failed to read {}: Is a "
                                                "directory",
                                                folder_file.string(), folder_file.string())));
  const fs::path large = runners / "broken-5" / "runner.json";
  EXPECT_TRUE(log.has(Level::error, fmt::format("Skipping {}: Failed to read runner file: Failed to read {}: file is "
                                                "larger than 67108864 bytes",
                                                large.string(), large.string())));
  for (const auto& [folder, text] : broken) {
    SCOPED_TRACE(folder);
    const fs::path file = runners / folder / "runner.json";
    EXPECT_TRUE(log.sink().contains("RUNNER", Level::error, fmt::format("Skipping {}: {}", file.string(), text)));
  }
  // Loading must not repair or delete a record it cannot read, so that its content can still be
  // rescued by hand.
  EXPECT_EQ(fixture::read_file(runners / "broken-2" / "runner.json"), trailing);
  // The files keep their content until the next save.
  EXPECT_NE(fixture::read_file(runners / kA / "runner.json").find("\"running\""), std::string::npos);
  // The duplicate is reported.
  EXPECT_TRUE(log.sink().contains("RUNNER", Level::warn, fmt::format("Runner {} is stored in both", kD)));
}

// A plain file occupies the name of the folder, so it can be neither created nor listed. Unlike a
// broken record this fails the whole load, because an empty result would look like a storage
// without runners.
TEST(RunnerStoreTest, UnlistableRunnersFolderEndsTheStartUp) {
  fixture::TempDir dir("unlistable");
  fixture::write_file(dir.path() / "runners", "a file where the folder belongs");
  auto loaded = load_runners(qv::files::real_file_system(), dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find((dir.path() / "runners").string()), std::string::npos)
      << loaded.error().message();
}

// What a killed engine leaves under one runner: the writer's temporaries beside the runner's
// record, in a run folder and in its feed folder, among files and folders that must stay.
struct Leftovers {
  // Paths that the clean-up of kA must delete. Their number is the expected return value of a run
  // without faults.
  std::vector<fs::path> temporaries;
  // Paths that must survive, most of them close to the temporary pattern in name or place.
  std::vector<fs::path> kept;
};

// Plants five temporaries in four folders: one beside the record, two in the folder of kRun1, one
// in its feed folder and one in the folder of kRun2. The sync count and the fault table below rest
// on this spread, so a change here changes those numbers.
Leftovers plant_leftovers(const fs::path& storage) {
  const fs::path runner = runner_directory(storage, id(kA));
  const fs::path run = run_directory(storage, id(kA), id(kRun1));
  Leftovers out;
  for (const fs::path& p : {runner / ".runner.json.tmp-41-0", run / ".info.json.tmp-41-1",
                            run / (".x.orders.part-00002.parquet.tmp-41-2"), run / "feed" / ".src.parquet.tmp-41-3",
                            run_directory(storage, id(kA), id(kRun2)) / ".state.json.tmp-7-12"}) {
    fixture::write_file(p, "half a record");
    out.temporaries.push_back(p);
  }
  // The near misses mark the edges of the rule: a name ending in .tmp without numbers, a temporary
  // name without its leading dot, a matching name one folder below feed, and a matching name under
  // another runner. A looser pattern or a full recursive walk would delete one of them.
  for (const fs::path& p : {runner / "runner.json", run / "state.json", run / "x.orders.part-00002.parquet",
                            run / "feed" / "src.parquet", run / "notes.tmp", run / "info.json.tmp-1-2",
                            run / "feed" / "deeper" / ".x.tmp-1-2",
                            runner_directory(storage, id(kB)) / ".runner.json.tmp-41-4"}) {
    fixture::write_file(p, "kept");
    out.kept.push_back(p);
  }
  // The name fits the pattern but belongs to a folder. Matching by name alone is not enough; the
  // entry must also be a file.
  fs::create_directories(run / ".folder.tmp-1-2");
  out.kept.push_back(run / ".folder.tmp-1-2");
  return out;
}

TEST(RunnerStoreTest, RemovesOnlyTheWritersLeftoversUnderTheRunner) {
  fixture::TempDir dir("leftovers");
  fixture::LogCapture log;
  const Leftovers planted = plant_leftovers(dir.path());
  // No fault is set here. The wrapper serves only to count the calls that pass through it.
  files::FaultyFileSystem seam{files::real_file_system()};
  EXPECT_EQ(remove_stale_temporaries(seam, dir.path(), id(kA)), planted.temporaries.size());
  for (const auto& p : planted.temporaries) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(log.has(Level::info, fmt::format("Removed {}, left by a write that never finished", p.string()))) << p;
  }
  for (const auto& p : planted.kept) EXPECT_TRUE(fs::exists(p)) << p;
  // Removals went through the seam, and each folder that lost a file was synced once.
  EXPECT_EQ(seam.calls(files::FaultyFileSystem::Op::remove), planted.temporaries.size());
  // Five files go but only four folders lose one, since the folder of kRun1 held two. Syncing
  // after every removal would give 5 instead.
  EXPECT_EQ(seam.calls(files::FaultyFileSystem::Op::sync_directory), 4u);
  // Nothing is left to remove the next time; a runner without a folder has nothing either.
  EXPECT_EQ(remove_stale_temporaries(seam, dir.path(), id(kA)), 0u);
  EXPECT_EQ(remove_stale_temporaries(seam, dir.path(), id(kC)), 0u);
}

// Lets one file system call fail in each case and checks that the clean-up goes on with what it
// can still reach. It returns a count rather than an error, so a fault shows only in that number
// and in a warning.
TEST(RunnerStoreTest, AFailingFileSystemCostsOnlyTheFilesItFailsOn) {
  using Op = files::FaultyFileSystem::Op;
  struct Case {
    Op op;
    std::uint64_t nth;
    std::size_t removed;  // of the five planted
    std::string_view warning;
  };
  // A failed first listing leaves nothing to work on. A failed second one costs three of five, as
  // many as the folder of kRun1 and its feed hold together. A failed stat or removal costs a
  // single file. A failed sync costs none: the files are already gone, so all five count.
  const Case cases[] = {
      {Op::list, 1, 0, "Failed to look for leftover temporary files: Failed to list "},
      {Op::list, 2, 2, "Failed to look for leftover temporary files: Failed to list "},
      {Op::stat, 1, 4, "Failed to look for leftover temporary files: Failed to stat "},
      {Op::remove, 1, 4, "Failed to remove a leftover temporary file: Failed to remove "},
      {Op::remove, 3, 4, "Failed to remove a leftover temporary file: Failed to remove "},
      {Op::sync_directory, 1, 5, "Failed to sync "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("op {} call {}", static_cast<int>(c.op), c.nth));
    fixture::TempDir dir("leftovers-faults");
    fixture::LogCapture log;
    const Leftovers planted = plant_leftovers(dir.path());
    files::FaultyFileSystem seam{files::real_file_system()};
    seam.fail(c.op, c.nth);
    EXPECT_EQ(remove_stale_temporaries(seam, dir.path(), id(kA)), c.removed);
    EXPECT_TRUE(log.sink().contains("RUNNER", Level::warn, c.warning));
    for (const auto& p : planted.kept) EXPECT_TRUE(fs::exists(p)) << p;
    // What a fault passed over goes at the next start.
    EXPECT_EQ(remove_stale_temporaries(files::real_file_system(), dir.path(), id(kA)), planted.temporaries.size() - c.removed);
  }
}

}  // namespace
}  // namespace qv::engine::core::runner::records
