// What a crash of the machine would leave of a backtest at the moment its info.json appears:
// info.json says the run ended, so every record and recording beside it must already survive
// a crash, and no part file may be left over.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "backtest_cases.h"
#include "quarvelline/testing/scratch.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/files.h"

namespace qv::bench::backtest {
namespace {

namespace fs = std::filesystem;
using std::chrono::year;

constexpr std::uint64_t kSeed = 20240101;

// Forwards to a faulty file system (which follows what a crash would take back) and, as a
// run's info.json is about to appear (the rename onto it), notes which files of the run folder
// a crash would take back and which part files are still there.
class EndWatch final : public files::FileSystem {
 public:
  struct Seen {
    std::vector<std::string> not_durable;
    std::vector<std::string> parts;
    std::vector<std::string> files;
  };

  files::FaultyFileSystem& inner() { return inner_; }
  std::vector<Seen> ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
  }

  Result<std::unique_ptr<files::WritableFile>, files::FileError> create(const fs::path& path) override {
    return inner_.create(path);
  }
  Status<files::FileError> rename(const fs::path& from, const fs::path& to) override {
    if (to.filename() == "info.json") look_before_end(to.parent_path());
    return inner_.rename(from, to);
  }
  Status<files::FileError> remove(const fs::path& path) override { return inner_.remove(path); }
  Status<files::FileError> remove_all(const fs::path& path) override { return inner_.remove_all(path); }
  Result<std::unique_ptr<files::ReadableFile>, files::FileError> open(const fs::path& path) override {
    return inner_.open(path);
  }
  Status<files::FileError> sync_directory(const fs::path& folder) override { return inner_.sync_directory(folder); }
  Status<files::FileError> sync_file(const fs::path& path) override { return inner_.sync_file(path); }
  Status<files::FileError> create_directories(const fs::path& folder) override {
    return inner_.create_directories(folder);
  }
  Result<std::vector<std::string>, files::FileError> list(const fs::path& folder) override {
    return inner_.list(folder);
  }
  Result<files::FileInfo, files::FileError> stat(const fs::path& path) override { return inner_.stat(path); }

 private:
  void look_before_end(const fs::path& folder) {
    Seen seen;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = fs::relative(entry.path(), folder).string();
      if (files::is_temporary_sibling_name(entry.path().filename().string())) continue;  // info.json's own
      seen.files.push_back(name);
      if (name.find(".part-") != std::string::npos) seen.parts.push_back(name);
      // The run's last checkpoint goes once info.json is in place: nothing relies on it then.
      if (name == "checkpoint.json") continue;
      if (!inner_.durable(entry.path())) seen.not_durable.push_back(name);
    }
    std::lock_guard lock(mutex_);
    ends_.push_back(std::move(seen));
  }

  files::FaultyFileSystem inner_{files::real_file_system()};
  mutable std::mutex mutex_;
  std::vector<Seen> ends_;
};

// Case A over one month (its journals fill less than a part, its timeline and indicator series
// several) and case B's ten accounts over the same month.
TEST(RunEndDurabilityTest, EverythingBesideInfoJsonSurvivesACrashWhenItAppears) {
  const qv::testing::TempFolder dir("backtest_run_end");
  const auto first = year{2023} / std::chrono::January / std::chrono::day{1};
  auto written = write_series(dir.path() / "data", 0, kSeed, first, 1);
  ASSERT_TRUE(written) << written.error().message();
  auto runtime = async::Runtime::create({2, 2});
  ASSERT_TRUE(runtime) << runtime.error().message();

  CaseSetup a{"A", {0}, {{9, 21}}, false, first, 1};
  CaseSetup b{"B", {0}, {}, true, first, 1};
  for (int k = 0; k < 10; ++k) b.crossovers.emplace_back(5 + k, 20 + 3 * k);
  for (CaseSetup setup : {a, b}) {
    SCOPED_TRACE("case " + setup.name);
    EndWatch watch;
    setup.file_system = &watch;
    auto result = run_case(**runtime, setup, dir.path() / "data", dir.path() / ("storage-" + setup.name), kSeed);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->run_directories.size(), 1u);
    const auto ends = watch.ends();
    ASSERT_EQ(ends.size(), 1u);
    const EndWatch::Seen& end = ends.front();
    EXPECT_TRUE(end.not_durable.empty()) << fmt::format("{}", fmt::join(end.not_durable, ", "));
    EXPECT_TRUE(end.parts.empty()) << fmt::format("{}", fmt::join(end.parts, ", "));
    // results.json and the instances' recordings were there to be looked at.
    EXPECT_NE(std::find(end.files.begin(), end.files.end(), "results.json"), end.files.end())
        << fmt::format("{}", fmt::join(end.files, ", "));
    EXPECT_GE(end.files.size(), 1u + 4u * setup.crossovers.size());
    EXPECT_TRUE(watch.inner().durable(result->run_directories.front() / "info.json"));
    EXPECT_FALSE(fs::exists(result->run_directories.front() / "checkpoint.json"));
    // The run's folder survives with them; the runner's record comes back whole, as it was at
    // the run's start or at its end (both come back ready).
    EXPECT_TRUE(watch.inner().durable(result->run_directories.front()));
    EXPECT_TRUE(watch.inner().whole_after_crash(result->run_directories.front().parent_path() / "runner.json"));
  }
}

}  // namespace
}  // namespace qv::bench::backtest
