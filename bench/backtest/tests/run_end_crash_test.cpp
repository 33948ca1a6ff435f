// What a crash of the machine at each point of a backtest's end leaves, and what the next start
// makes of it: a run that ended (info.json there, every recording whole beside it) or a run
// that recovery brings back whole (every recording readable, no part left, its results and steps
// recorded), never a torn one. The end is followed through a file system that notes, before
// every rename, folder sync and series of removals in the run's folder from the first final
// recording's rename on, what each file holds and whether its contents and its name would
// survive a crash; each such moment is then replayed as the worlds a crash may leave (every
// name that was not synced kept, or lost, or one of them alone lost or kept; contents not
// synced torn, or whole as a kill of the process alone leaves them) and recovered.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "backtest_cases.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/files.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/engine/core/journal/part_files.h"
#include "quarvelline/engine/core/runner/controller/run_recovery.h"
#include "quarvelline/engine/core/runner/records/run_listing.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "quarvelline/testing/scratch.h"

namespace qv::bench::backtest {
namespace {

namespace fs = std::filesystem;
using std::chrono::year;
namespace records = engine::core::runner::records;
namespace journal = engine::core::journal;

constexpr std::uint64_t kSeed = 20240101;

// One file of the run's folder at a moment of its end.
struct Seen {
  std::string bytes;
  std::int64_t modified_ns = 0;
  bool whole = true;  // its contents would survive a crash
  bool named = true;  // its name would
};

// The run's folder at one moment: the files there, and those removed (or replaced by a rename)
// since their folder's last sync, which a crash may bring back.
struct Moment {
  std::string before;  // the operation about to run
  std::map<std::string, Seen> files;
  std::map<std::string, Seen> gone;
};

bool is_final_recording(const fs::path& path) {
  const std::string name = path.filename().string();
  return path.extension() == ".parquet" && name.find(".part-") == std::string::npos &&
         !files::is_temporary_sibling_name(name);
}

// Forwards to a faulty file system and keeps the moments of the end of the one run it is
// told the folder of once that folder appears.
class EndMoments final : public files::FileSystem {
 public:
  explicit EndMoments(fs::path storage) : storage_(std::move(storage)) {}

  std::vector<Moment> moments() const {
    std::lock_guard lock(mutex_);
    return moments_;
  }
  // The moment after the last operation (the end as the case left it).
  void look(std::string what) {
    std::lock_guard lock(mutex_);
    if (folder_) moments_.push_back(moment(std::move(what)));
  }

  Result<std::unique_ptr<files::WritableFile>, files::FileError> create(const fs::path& path) override {
    std::lock_guard lock(mutex_);
    auto made = inner_.create(path);
    if (made) named_[path] = false;
    return made;
  }
  Status<files::FileError> rename(const fs::path& from, const fs::path& to) override {
    std::lock_guard lock(mutex_);
    if (!folder_ && is_final_recording(to) && to.parent_path().parent_path().parent_path() == runners()) {
      folder_ = to.parent_path();
    }
    if (inside(to)) {
      moments_.push_back(moment("rename onto " + relative(to)));
      last_removal_ = false;
      if (fs::exists(to)) gone_[relative(to)] = seen(to);
    }
    auto renamed = inner_.rename(from, to);
    if (renamed) {
      named_.erase(from);
      named_[to] = false;
    }
    return renamed;
  }
  Status<files::FileError> remove(const fs::path& path) override {
    std::lock_guard lock(mutex_);
    if (inside(path)) {
      if (!last_removal_) moments_.push_back(moment("removals from " + relative(path)));
      last_removal_ = true;
      if (fs::is_regular_file(path)) gone_[relative(path)] = seen(path);
    }
    return inner_.remove(path);
  }
  Status<files::FileError> remove_all(const fs::path& path) override { return inner_.remove_all(path); }
  Result<std::unique_ptr<files::ReadableFile>, files::FileError> open(const fs::path& path) override {
    return inner_.open(path);
  }
  Status<files::FileError> sync_directory(const fs::path& folder) override {
    std::lock_guard lock(mutex_);
    if (inside(folder / "x")) {
      moments_.push_back(moment("sync of " + relative(folder / "x")));
      last_removal_ = false;
    }
    auto synced = inner_.sync_directory(folder);
    if (synced) {
      for (auto& [path, named] : named_) {
        if (path.parent_path() == folder) named = true;
      }
      if (folder_) {
        std::erase_if(gone_, [&](const auto& entry) { return (*folder_ / entry.first).parent_path() == folder; });
      }
    }
    return synced;
  }
  Status<files::FileError> sync_file(const fs::path& path) override { return inner_.sync_file(path); }
  Status<files::FileError> create_directories(const fs::path& folder) override {
    std::lock_guard lock(mutex_);
    std::vector<fs::path> fresh;
    for (fs::path level = folder; !level.empty() && level != level.root_path(); level = level.parent_path()) {
      if (fs::exists(level)) break;
      fresh.push_back(level);
    }
    auto made = inner_.create_directories(folder);
    if (made) {
      for (const auto& level : fresh) named_[level] = false;
    }
    return made;
  }
  Result<std::vector<std::string>, files::FileError> list(const fs::path& folder) override {
    return inner_.list(folder);
  }
  Result<files::FileInfo, files::FileError> stat(const fs::path& path) override { return inner_.stat(path); }

 private:
  fs::path runners() const { return records::runners_directory(storage_); }
  bool inside(const fs::path& path) const {
    if (!folder_) return false;
    const auto [end, _] = std::mismatch(folder_->begin(), folder_->end(), path.begin(), path.end());
    return end == folder_->end();
  }
  std::string relative(const fs::path& path) const { return path.lexically_relative(*folder_).generic_string(); }
  bool name_kept(const fs::path& path) const {
    // Every level up to the run's folder, whose own name the start made durable.
    for (fs::path level = path; level != *folder_ && !level.empty(); level = level.parent_path()) {
      if (auto it = named_.find(level); it != named_.end() && !it->second) return false;
    }
    return true;
  }
  Seen seen(const fs::path& path) const {
    Seen out;
    std::ifstream in(path, std::ios::binary);
    out.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      out.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    }
    out.whole = inner_.whole_after_crash(path);
    out.named = name_kept(path);
    return out;
  }
  Moment moment(std::string what) const {
    Moment out;
    out.before = std::move(what);
    for (const auto& entry : fs::recursive_directory_iterator(*folder_)) {
      if (!entry.is_regular_file() || files::is_temporary_sibling_name(entry.path().filename().string())) continue;
      out.files[relative(entry.path())] = seen(entry.path());
    }
    out.gone = gone_;
    return out;
  }

  fs::path storage_;
  files::FaultyFileSystem inner_{files::real_file_system()};
  mutable std::mutex mutex_;
  std::optional<fs::path> folder_;
  std::map<fs::path, bool> named_;  // made or renamed here: whether the name was synced since
  std::map<std::string, Seen> gone_;
  bool last_removal_ = false;
  std::vector<Moment> moments_;
};

// What a crash may leave of a moment's files.
struct World {
  std::string name;
  std::set<std::string> lost;    // names not synced that the crash takes back
  bool removals_lost = false;    // the removals not synced too
  bool torn = true;              // contents not synced come back cut in half
  std::optional<std::string> also_torn;  // this file torn even where its contents were synced
};

std::vector<World> worlds_of(const Moment& moment) {
  std::set<std::string> unsynced;
  for (const auto& [name, file] : moment.files) {
    if (!file.named) unsynced.insert(name);
  }
  std::vector<World> out{{"every name kept, contents as a kill leaves them", {}, false, false, std::nullopt},
                         {"every name kept, unsynced contents torn", {}, false, true, std::nullopt},
                         {"every name kept but the removals, unsynced contents torn", {}, true, true, std::nullopt},
                         {"every unsynced name lost", unsynced, true, true, std::nullopt},
                         {"every name kept, only the checkpoint torn", {}, false, false, std::string("checkpoint.json")}};
  for (const std::string& name : unsynced) {
    if (name.find(".part-") != std::string::npos) continue;  // the parts' names go together
    out.push_back({"only " + name + " lost", {name}, false, true, std::nullopt});
    std::set<std::string> others = unsynced;
    others.erase(name);
    out.push_back({"only " + name + " kept", others, true, true, std::nullopt});
  }
  return out;
}

void put(const fs::path& path, const Seen& file, bool torn) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::size_t size = torn ? file.bytes.size() / 2 : file.bytes.size();
    out.write(file.bytes.data(), static_cast<std::streamsize>(size));
  }
  const timespec at{static_cast<time_t>(file.modified_ns / 1'000'000'000),
                    static_cast<long>(file.modified_ns % 1'000'000'000)};
  const timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Lays the world out as the run's folder `folder`.
void lay_out(const Moment& moment, const World& world, const fs::path& folder) {
  const auto torn = [&](const std::string& name, const Seen& file) {
    return (world.torn && !file.whole) || world.also_torn == name;
  };
  for (const auto& [name, file] : moment.files) {
    if (!world.lost.contains(name)) put(folder / name, file, torn(name, file));
  }
  // What a removal or a rename onto an existing name took away comes back where the crash
  // takes the removal, or the new name, back.
  for (const auto& [name, file] : moment.gone) {
    const bool replaced = moment.files.contains(name);
    const bool back = replaced ? world.lost.contains(name) : world.removals_lost;
    if (back && file.named) put(folder / name, file, torn(name, file));
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint64_t rows_of(const fs::path& path) {
  auto rows = columnar::count_rows(files::real_file_system(), path);
  EXPECT_TRUE(rows) << path << ": " << (rows ? "" : rows.error().message());
  return rows ? *rows : 0;
}

std::vector<std::string> pieces_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.find(".part-") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST(RunEndCrashTest, ACrashAtAnyPointOfTheEndLeavesARunThatEndedOrIsRecoveredWhole) {
  const qv::testing::TempFolder dir("backtest_run_end_crash");
  const auto first = year{2023} / std::chrono::January / std::chrono::day{1};
  auto written = write_series(dir.path() / "data", 0, kSeed, first, 1);
  ASSERT_TRUE(written) << written.error().message();
  auto runtime = async::Runtime::create({2, 2});
  ASSERT_TRUE(runtime) << runtime.error().message();

  const fs::path storage = dir.path() / "storage";
  CaseSetup setup{"A", {0}, {{9, 21}}, false, first, 1};
  EndMoments moments(storage);
  setup.file_system = &moments;
  auto result = run_case(**runtime, setup, dir.path() / "data", storage, kSeed);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->run_directories.size(), 1u);
  moments.look("nothing: the end is over");
  const fs::path run_folder = result->run_directories.front();
  const fs::path runner_file = run_folder.parent_path() / "runner.json";
  const fs::path relative_run = run_folder.lexically_relative(storage);

  // What the uninterrupted run left: every recording's rows.
  std::map<std::string, std::uint64_t> full;
  for (const fs::path& where : {run_folder, run_folder / "feed"}) {
    for (const fs::path& recording : journal::recordings_in(files::real_file_system(), where)) {
      full[recording.lexically_relative(run_folder).generic_string()] = rows_of(recording);
    }
  }
  ASSERT_GE(full.size(), 4u);
  const std::string timeline = [&] {
    for (const auto& [name, rows] : full) {
      if (name.find('.') == name.rfind('.')) return name;  // <instance>.parquet
    }
    return std::string();
  }();
  ASSERT_FALSE(timeline.empty());
  const std::string results_of_run = read_text(run_folder / "results.json");

  const std::vector<Moment> seen = moments.moments();
  // The final files' renames, results.json's and info.json's, the syncs and the removals.
  ASSERT_GE(seen.size(), 6u);
  std::size_t worlds = 0;
  for (std::size_t m = 0; m < seen.size(); ++m) {
    const Moment& moment = seen[m];
    for (const World& world : worlds_of(moment)) {
      SCOPED_TRACE(fmt::format("before {} (moment {}), {}", moment.before, m, world.name));
      ++worlds;
      const fs::path image = dir.path() / "image";
      fs::remove_all(image);
      const fs::path folder = image / relative_run;
      fs::create_directories(folder);
      fs::copy_file(runner_file, folder.parent_path() / "runner.json");
      lay_out(moment, world, folder);
      const bool ended = fs::exists(folder / "info.json");
      const bool results_there = fs::exists(folder / "results.json");

      auto runners = records::load_runners(files::real_file_system(), image);
      ASSERT_TRUE(runners) << runners.error().message();
      ASSERT_EQ(runners->size(), 1u);
      const records::Runner& runner = runners->begin()->second;
      const auto recovered = engine::core::runner::controller::recover_unfinished_runs(files::real_file_system(),
                                                                                       image, runner);
      if (ended) {
        // The end survived: whatever else came back, every recording and results.json did, whole.
        EXPECT_TRUE(recovered.empty());
        for (const auto& [name, rows] : full) {
          EXPECT_EQ(rows_of(folder / name), rows) << name;
        }
      } else {
        ASSERT_EQ(recovered.size(), 1u);
        EXPECT_TRUE(pieces_in(folder).empty()) << fmt::format("{}", fmt::join(pieces_in(folder), ", "));
        auto info = records::read_run_info(files::real_file_system(), image, runner.id, recovered.front().run);
        ASSERT_TRUE(info) << info.error().fmt();
        EXPECT_TRUE(std::holds_alternative<records::Failed>(info->outcome));
        // The steps it covers are those of its timeline, and no recording holds more rows
        // than the run recorded.
        const std::uint64_t steps = fs::exists(folder / timeline) ? rows_of(folder / timeline) : 0;
        EXPECT_EQ(info->steps_completed, steps);
        // Results of the whole run only beside the whole of the recordings they tell of (the
        // timeline and the journals; the indicator series is no part of them).
        bool whole = true;
        for (const auto& [name, rows] : full) {
          if (name.find(".indicators.") != std::string::npos) continue;
          whole = whole && fs::exists(folder / name) && rows_of(folder / name) == rows;
        }
        if (!whole) {
          EXPECT_NE(read_text(folder / "results.json"), results_of_run);
        } else if (results_there) {
          // Beside recordings that ended whole, the run's own results stay as they were.
          EXPECT_EQ(read_text(folder / "results.json"), results_of_run);
        }
        for (const auto& [name, rows] : full) {
          if (fs::exists(folder / name)) {
            EXPECT_LE(rows_of(folder / name), rows) << name;
          }
        }
      }
      EXPECT_TRUE(records::load_run_results(files::real_file_system(), folder).has_value());
    }
  }
  EXPECT_GE(worlds, seen.size() * 4);
}

}  // namespace
}  // namespace qv::bench::backtest
