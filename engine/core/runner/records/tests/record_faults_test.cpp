// The stored records (runner.json, info.json, results.json) written through a file system that
// fails one step halfway: the error says which record failed, the old file stays whole and no
// temporary is left beside it.
#include <gtest/gtest.h>

#include <functional>

#include "quarvelline/base/file_system.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/engine/core/runner/records/execution_info.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/run_results.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "support/runner_fixture.h"

namespace qv::engine::core::runner::records {
namespace {

namespace fs = std::filesystem;
using Op = files::FaultyFileSystem::Op;
using fixture::id;

constexpr std::string_view kRunner = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kRun = "bbbbbbbb-0000-4000-8000-000000000002";

// One stored record: where it lies under the storage folder, and how a version of it is saved
// (a version number tells the old content from the new). Errors come back as their text.
struct Record {
  const char* name;
  std::function<fs::path(const fs::path& storage)> path;
  std::function<Status<>(files::FileSystem&, const fs::path& storage, int version)> save;
  std::string error;  // how a failed write's message starts
};

std::vector<Record> records() {
  const auto run_dir = [](const fs::path& storage) { return run_directory(storage, id(kRunner), id(kRun)); };
  return {
      {"runner.json", [](const fs::path& s) { return runner_file_path(s, id(kRunner)); },
       [](files::FileSystem& fs, const fs::path& s, int version) -> Status<> {
         Runner r = fixture::simulation_runner(kRunner, fmt::format("version {}", version));
         auto saved = save_runner(fs, r, runner_file_path(s, r.id));
         if (!saved) return fail("{}", saved.error().fmt());
         return {};
       },
       fmt::format("IO Error: Failed to write runner {} to disk: Failed to ", kRunner)},
      {"info.json", [run_dir](const fs::path& s) { return run_dir(s) / "info.json"; },
       [run_dir](files::FileSystem& fs, const fs::path& s, int version) -> Status<> {
         ExecutionInfo info;
         info.id = id(kRun);
         info.runner = fixture::simulation_runner(kRunner);
         info.steps_completed = static_cast<std::uint64_t>(version);
         auto saved = save_execution_info(fs, info, run_dir(s));
         if (!saved) return fail("{}", saved.error().fmt());
         return {};
       },
       "IO Error: Failed to create info.json: Failed to "},
      {"results.json", [run_dir](const fs::path& s) { return run_dir(s) / "results.json"; },
       [run_dir](files::FileSystem& fs, const fs::path& s, int version) -> Status<> {
         RunResults results;
         results.id = id(kRun);
         results.runner = id(kRunner);
         results.schema_version = static_cast<std::uint32_t>(version);
         return save_run_results(fs, results, run_dir(s));
       },
       "Failed to create results.json: Failed to "},
  };
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

TEST(RecordFaultsTest, AFailedStepKeepsTheOldRecordAndLeavesNoTemporary) {
  struct Step {
    const char* name;
    Op op;
    bool short_write;
  };
  const Step steps[] = {
      {"create", Op::create, false}, {"write", Op::write, false}, {"write stops short", Op::write, true},
      {"sync", Op::sync, false},     {"close", Op::close, false}, {"rename", Op::rename, false},
  };
  for (const Record& record : records()) {
    for (const Step& step : steps) {
      SCOPED_TRACE(fmt::format("{}, {}", record.name, step.name));
      fixture::TempDir dir("faults");
      const fs::path file = record.path(dir.path());
      fs::create_directories(file.parent_path());
      ASSERT_TRUE(record.save(files::real_file_system(), dir.path(), 1));
      const std::string old = fixture::read_file(file);

      files::FaultyFileSystem faulty{files::real_file_system()};
      if (step.short_write) {
        faulty.stop_short(1);
      } else {
        faulty.fail(step.op, 1, ENOSPC);
      }
      auto saved = record.save(faulty, dir.path(), 2);
      ASSERT_FALSE(saved);
      EXPECT_TRUE(saved.error().message().starts_with(record.error)) << saved.error().message();
      EXPECT_TRUE(saved.error().message().ends_with("No space left on device")) << saved.error().message();
      EXPECT_EQ(fixture::read_file(file), old);
      EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{record.name});
    }
  }
}

// A run's records go one after another through one file system; the second rename fails: the
// first record is the new one, the second the old one, and nothing else lies in the run folder.
TEST(RecordFaultsTest, TheNthRenameFailsOnlyItsRecord) {
  fixture::TempDir dir("nth");
  const auto all = records();
  const Record& info = all[1];
  const Record& results = all[2];
  ASSERT_TRUE(info.save(files::real_file_system(), dir.path(), 1));
  ASSERT_TRUE(results.save(files::real_file_system(), dir.path(), 1));
  const std::string old_info = fixture::read_file(info.path(dir.path()));
  const std::string old_results = fixture::read_file(results.path(dir.path()));

  files::FaultyFileSystem faulty{files::real_file_system()};
  faulty.fail(Op::rename, 2);
  ASSERT_TRUE(info.save(faulty, dir.path(), 2));
  auto failed = results.save(faulty, dir.path(), 2);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Failed to create results.json: Failed to rename "))
      << failed.error().message();
  EXPECT_TRUE(failed.error().message().ends_with(fmt::format(" to {}: Input/output error",
                                                             results.path(dir.path()).string())))
      << failed.error().message();
  EXPECT_NE(fixture::read_file(info.path(dir.path())), old_info);
  EXPECT_EQ(fixture::read_file(results.path(dir.path())), old_results);
  EXPECT_EQ(entries(info.path(dir.path()).parent_path()), (std::vector<std::string>{"info.json", "results.json"}));
}

// A run directory that cannot be made: the record says so and nothing is written.
TEST(RecordFaultsTest, ARunDirectoryThatCannotBeMadeIsReported) {
  fixture::TempDir dir("mkdir");
  for (const Record& record : records()) {
    if (std::string_view(record.name) == "runner.json") continue;  // the caller makes its folder
    SCOPED_TRACE(record.name);
    files::FaultyFileSystem faulty{files::real_file_system()};
    faulty.fail(Op::create_directories, 1, EACCES);
    auto saved = record.save(faulty, dir.path(), 1);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().ends_with("Failed to create run directory: Permission denied"))
        << saved.error().message();
    EXPECT_EQ(faulty.calls(Op::create), 0u);
    EXPECT_FALSE(fs::exists(record.path(dir.path())));
  }
}

}  // namespace
}  // namespace qv::engine::core::runner::records
