// Crash consistency: the engine is killed (SIGKILL, no shutdown of any kind) at seeded random
// moments while runs step, merge their part files and write their records; every restart must
// load every runner, every run that recorded its end must be whole and readable, and every run
// the kill cut short must come back as a failed run, listed, its rows merged and readable.
//
// The rounds and the seed come from QV_E2E_CRASH_ROUNDS and QV_E2E_CRASH_SEED when set (the
// seed of a failing round is printed, so it can be replayed).
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "quarvelline/base/time_text.h"
#include "quarvelline/testing/e2e/sample_runner.h"
#include "quarvelline/testing/exchange.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

using Crash = EngineTest;
namespace fs = std::filesystem;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// Where in a run the kill lands: a number of progress reports into the stepping, the start of
// the merge of its part files, the writing of its records, just after its end, or while it
// pauses (asked to after that many progress reports) and saves its state.
enum class Moment { stepping, merging, saving, ended, pausing };

std::string_view moment_text(Moment m) {
  switch (m) {
    case Moment::stepping: return "while stepping";
    case Moment::merging: return "while merging";
    case Moment::saving: return "while saving its records";
    case Moment::ended: return "after its end";
    case Moment::pausing: return "while pausing";
  }
  return "";
}

bool reached(Moment m, const json::Value& payload, int& progress_left) {
  const std::string kind = text_of(payload, "kind");
  switch (m) {
    case Moment::stepping:
      // A run that ends its stepping before that many reports is killed as its merge begins.
      return (kind == "progress" && --progress_left <= 0) ||
             (kind == "update" && text_of(payload, "message") == "Finalizing the runner...");
    case Moment::merging: return kind == "update" && text_of(payload, "message") == "Finalizing the runner...";
    case Moment::saving: return kind == "update" && text_of(payload, "message") == "Saving run results...";
    case Moment::ended:
      return kind == "state_change" && member(payload, "run_id").is_string() && text_of(payload, "state") != "running";
    case Moment::pausing:
      // A run that ends before the pause takes hold is killed at its end.
      return (kind == "update" && text_of(payload, "message") == "Pausing the runner...") ||
             (kind == "state_change" && member(payload, "run_id").is_string() && text_of(payload, "state") != "running");
  }
  return false;
}

// What a restarted engine must show of the storage folder after a kill.
void expect_whole(const fs::path& runners_folder, const std::set<std::string>& runners, const StoredFiles& files) {
  // Every record and table that is not a writer's leftover reads, whatever moment the kill hit.
  for (const auto& [path, why] : files.errors) ADD_FAILURE() << path << " is damaged: " << why;
  // A writer's leftovers keep their temporary names (".<name>.tmp-..."), so no reader takes them
  // for a record, and the restarted engine removes them before it serves.
  for (const auto& path : files.temporary) ADD_FAILURE() << path << " was left by a killed writer and is still there";
  for (const auto& runner : runners) {
    const fs::path file = runners_folder / runner / "runner.json";
    EXPECT_TRUE(files.records.contains(file.string())) << file << " is missing";
  }
  // Every run folder has its end recorded: a run the kill cut short is recovered at the restart.
  for (const auto& runner : runners) {
    for (const auto& entry : fs::directory_iterator(runners_folder / runner)) {
      if (!entry.is_directory()) continue;
      EXPECT_TRUE(files.records.contains((entry.path() / "info.json").string()))
          << entry.path() << ": a run folder without info.json after the restart";
    }
  }
  // A run that wrote info.json has ended: its results and its merged journals are all there.
  for (const auto& [path, record] : files.records) {
    const fs::path p(path);
    if (p.filename() != "info.json") continue;
    const fs::path folder = p.parent_path();
    SCOPED_TRACE(folder.string());
    const std::string outcome = text_of(member(record, "outcome"), "type");
    ASSERT_FALSE(outcome.empty()) << json::dump(record);
    if (outcome == "paused") continue;  // keeps its part files for the resume
    EXPECT_TRUE(files.records.contains((folder / "results.json").string())) << "an ended run without results.json";
    const json::Value& algorithms = member(member(record, "runner"), "algorithms");
    ASSERT_TRUE(algorithms.is_object());
    // A recovered run has the recordings its parts made, which the kill may have cut before
    // some had a part.
    const bool recovered = outcome == "failed" && text_of(member(record, "outcome"), "message")
                                                      .starts_with("The engine stopped before the run ended");
    for (const auto& instance : recovered ? json::Object{} : algorithms.as_object()) {
      // The account journal is written only when the account had an event (a spot account of
      // this set-up has none), so it is not asked for.
      for (const std::string kind : {"", ".orders", ".decisions", ".indicators"}) {
        const fs::path table = folder / (instance.name + kind + ".parquet");
        EXPECT_TRUE(files.parquet_rows.contains(table.string())) << table << " is missing from an ended run";
      }
    }
    for (const auto& [table, rows] : files.parquet_rows) {
      if (fs::path(table).parent_path() == folder) {
        EXPECT_EQ(fs::path(table).filename().string().find(".part-"), std::string::npos)
            << table << ": an ended run kept a part file";
      }
    }
  }
}

// The names that appear in watched folders, as the kernel reports them (inotify): a test waits
// for the engine to create a file, an event, rather than for time to pass.
class Creations {
 public:
  Creations() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}
  ~Creations() {
    if (fd_ >= 0) ::close(fd_);
  }
  Creations(const Creations&) = delete;
  Creations& operator=(const Creations&) = delete;

  bool watch(const fs::path& folder) {
    const int wd = fd_ < 0 ? -1 : ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    if (wd < 0) return false;
    folders_[wd] = folder;
    return true;
  }
  // The next name created in a watched folder; none when the deadline passes first.
  std::optional<fs::path> next(std::chrono::steady_clock::time_point deadline) {
    while (queue_.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      alignas(inotify_event) char buffer[16384];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_Q_OVERFLOW) != 0) overflowed_ = true;
        if (event->len > 0 && folders_.contains(event->wd)) queue_.push_back(folders_[event->wd] / event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    fs::path path = std::move(queue_.front());
    queue_.pop_front();
    return path;
  }
  // Whether the kernel's queue of events overflowed, so that some were lost.
  bool overflowed() const { return overflowed_; }

 private:
  int fd_;
  std::map<int, fs::path> folders_;
  std::deque<fs::path> queue_;
  bool overflowed_ = false;
};

// A final recording being written: the temporary of "<name>.parquet" (".<name>.parquet.tmp-..."),
// not that of a part file (".<name>.part-....parquet.tmp-...").
bool final_recording_temporary(const std::string& name) {
  const auto mark = name.rfind(".tmp-");
  if (!name.starts_with(".") || mark == std::string::npos) return false;
  const std::string target = name.substr(1, mark - 1);
  return target.ends_with(".parquet") && target.find(".part-") == std::string::npos;
}

// A final recording ("<name>.parquet", not a part file nor a temporary).
bool final_recording(const std::string& name) {
  return !name.starts_with(".") && name.ends_with(".parquet") && name.find(".part-") == std::string::npos;
}

// Whether the merge of a run folder is unfinished: part files or a final recording's
// temporary are still there.
bool merge_unfinished(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".part-") != std::string::npos || final_recording_temporary(name)) return true;
  }
  return false;
}

// The fixture of the single kills: one run, killed at one moment, found again after a restart.
class CrashOf : public EngineTest {
 protected:
  // The environment of the engine started next: `inherited`, and when `glob` is given the
  // preloaded rename (stall_after_rename.cpp) that holds the thread renaming a file onto a name
  // matching it (and not `exclude`).
  void hold_renames(const std::vector<std::string>& inherited, const std::string& glob = {},
                    const std::string& exclude = {}) {
    setup_.extra_environment = inherited;
    if (glob.empty()) return;
    setup_.extra_environment.push_back(std::string("LD_PRELOAD=") + QV_STALL_AFTER_RENAME);
    setup_.extra_environment.push_back("QV_STALL_RENAME_GLOB=" + glob);
    if (!exclude.empty()) setup_.extra_environment.push_back("QV_STALL_RENAME_EXCLUDE=" + exclude);
    // A sanitizer build's engine wants its runtime first among the loaded libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setup_.extra_environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                                       "verify_asan_link_order=0");
  }

  // What a restarted engine shows of one run the kill cut short: listed as failed with the
  // recovery's text, its info.json written, its recordings merged and readable by pyarrow,
  // and the steps its outcome names covered by its timeline's rows. Gives the timeline's rows.
  std::uint64_t expect_recovered(const std::string& runner, const fs::path& run) {
    SCOPED_TRACE(run.string());
    const std::string run_id = run.filename().string();
    EXPECT_TRUE(engine().wait_for_log(fmt::format("Recovered run {} of runner {}", run_id, runner), std::chrono::seconds(5)));
    const Reply runs = client().get("/v1/runner/" + runner + "/run");
    EXPECT_EQ(runs.status, 200) << runs.body;
    const json::Value listing = runs.json();
    const json::Value* listed = nullptr;
    if (listing.is_array()) {
      for (const auto& r : listing.as_array()) {
        if (text_of(r, "id") == run_id) listed = &r;
      }
    }
    EXPECT_NE(listed, nullptr) << "the recovered run is not listed: " << runs.body;
    if (listed != nullptr) {
      EXPECT_EQ(text_of(member(*listed, "outcome"), "type"), "failed") << json::dump(*listed);
      EXPECT_TRUE(text_of(member(*listed, "outcome"), "message").starts_with("The engine stopped before the run ended"))
          << json::dump(*listed);
    }

    auto files = read_stored_files({run});
    EXPECT_TRUE(files) << files.error().message();
    if (!files) return 0;
    for (const auto& [path, why] : files->errors) ADD_FAILURE() << path << " is damaged: " << why;
    for (const auto& path : files->temporary) ADD_FAILURE() << path << " was left by a killed writer";
    EXPECT_TRUE(files->records.contains((run / "results.json").string())) << "no results.json";
    const auto info = files->records.find((run / "info.json").string());
    EXPECT_NE(info, files->records.end()) << "no info.json";
    std::uint64_t timeline_rows = 0;
    for (const auto& [path, rows] : files->parquet_rows) {
      const fs::path table(path);
      const std::string name = table.filename().string();
      EXPECT_EQ(name.find(".part-"), std::string::npos) << path << ": a part file is left";
      // An instance's timeline is "<instance>.parquet", its journals "<instance>.<kind>.parquet".
      if (table.parent_path() == run && name.find('.') == name.rfind('.')) timeline_rows = std::max(timeline_rows, rows);
    }
    if (info == files->records.end()) return timeline_rows;
    EXPECT_EQ(text_of(member(info->second, "outcome"), "type"), "failed");
    const std::string message = text_of(member(info->second, "outcome"), "message");
    EXPECT_NE(message.find(fmt::format("covers {} steps", timeline_rows)), std::string::npos)
        << message << " (" << timeline_rows << " timeline rows)";
    return timeline_rows;
  }
};

TEST_F(Crash, EngineKilledAtRandomMomentsComesBackWhole) {
  const std::uint64_t seed = setting("QV_E2E_CRASH_SEED", 20261217);
  const std::uint64_t rounds = setting("QV_E2E_CRASH_ROUNDS", 6);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);

  start_engine();
  const MonthSeries series = write_btc_months(6);
  std::set<std::string> runners;
  std::vector<std::string> ids;
  for (const char* name : {"Killed while running", "Killed beside another run"}) {
    const std::string id = create_runner(series, name);
    ASSERT_FALSE(id.empty());
    runners.insert(id);
    ids.push_back(id);
  }

  for (std::uint64_t round = 0; round < rounds; ++round) {
    const auto moment = static_cast<Moment>(std::uniform_int_distribution<int>(0, 4)(random));
    int progress_left = std::uniform_int_distribution<int>(1, 6)(random);
    const auto extra = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40'000)(random));
    const bool both = std::uniform_int_distribution<int>(0, 1)(random) == 1;
    SCOPED_TRACE(fmt::format("seed {}, round {}: killed {} ({} progress reports, then {} us), {}", seed, round,
                             moment_text(moment), progress_left, extra.count(), both ? "two runs" : "one run"));

    auto socket = subscribe(setup_.port, token(), ids);
    ASSERT_NE(socket, nullptr);
    const ApiClient api = client();
    for (std::size_t i = 0; i < (both ? ids.size() : 1); ++i) {
      const Reply started = api.post("/v1/runner/" + ids[i] + "/operate", "\"start\"");
      ASSERT_EQ(started.status, 200) << started.body;
    }
    // Follow the first runner's events to the chosen moment, then let a little more happen.
    bool hit = false;
    bool pause_asked = false;
    follow_run(*socket, ids[0], std::chrono::seconds(120), [&](const json::Value& p) {
      if (moment == Moment::pausing && !pause_asked && text_of(p, "kind") == "progress" && --progress_left <= 0) {
        pause_asked = true;
        const Reply paused = api.post("/v1/runner/" + ids[0] + "/operate", "\"pause\"");
        EXPECT_TRUE(paused.status == 202 || paused.status == 404) << paused.body;  // 404: it had ended
        return true;
      }
      hit = reached(moment, p, progress_left);
      return !hit;
    });
    EXPECT_TRUE(hit) << "the run never reached the moment chosen";
    // Then a little longer, still reading the socket so the engine never waits on it.
    for (const auto until = std::chrono::steady_clock::now() + extra; std::chrono::steady_clock::now() < until;) {
      socket->next_before(until);
    }
    const EngineProcess::Exit exit = engine().kill();
    EXPECT_TRUE(exit.signalled);
    socket.reset();
    // Whatever this kill cut short, a write cut short beside the runner's record and in each of
    // its run folders is there for certain; so is a file that only looks like one, which stays.
    const std::string stale = fmt::format(".runner.json.tmp-4{}-7", round);
    const fs::path first_runner = setup_.runners() / ids[0];
    std::vector<fs::path> planted = {first_runner / stale};
    for (const auto& entry : fs::directory_iterator(first_runner)) {
      if (entry.is_directory()) planted.push_back(entry.path() / fmt::format(".info.json.tmp-4{}-0", round));
    }
    for (const auto& p : planted) std::ofstream(p) << "{\"half\": ";
    const fs::path look_alike = first_runner / "runner.json.tmp-1-2";
    std::ofstream(look_alike) << "kept";

    // Back up: every runner loads, and what the runs left is whole.
    start_engine();
    ASSERT_TRUE(engine().wait_for_log(fmt::format("Loaded {} runners from storage", runners.size()), std::chrono::seconds(5)))
        << "the restarted engine did not load every runner";
    const Reply listed = client().get("/v1/runner");
    ASSERT_EQ(listed.status, 200) << listed.body;
    std::set<std::string> seen;
    const json::Value listing = listed.json();
    ASSERT_TRUE(listing.is_array()) << listed.body;
    for (const auto& r : listing.as_array()) {
      seen.insert(text_of(r, "id"));
      EXPECT_NE(text_of(r, "status"), "running") << "a runner claims a run that died with the engine";
    }
    EXPECT_EQ(seen, runners);
    for (const auto& p : planted) {
      EXPECT_FALSE(fs::exists(p)) << p << " was not removed at the restart";
      EXPECT_TRUE(engine().wait_for_log(fmt::format("Removed {}, left by a write that never finished", p.string()),
                                        std::chrono::seconds(1)))
          << p;
    }
    EXPECT_TRUE(fs::exists(look_alike));
    auto files = read_stored_files({setup_.runners()});
    ASSERT_TRUE(files) << files.error().message();
    expect_whole(setup_.runners(), runners, *files);
    if (HasFatalFailure()) return;
    // Every run is listed, the recovered ones among them.
    for (const auto& id : runners) {
      const Reply runs = client().get("/v1/runner/" + id + "/run");
      ASSERT_EQ(runs.status, 200) << runs.body;
      std::size_t folders = 0;
      for (const auto& entry : fs::directory_iterator(setup_.runners() / id)) folders += entry.is_directory() ? 1U : 0U;
      const json::Value listed_runs = runs.json();
      ASSERT_TRUE(listed_runs.is_array()) << runs.body;
      EXPECT_EQ(listed_runs.as_array().size(), folders) << runs.body;
    }

    // A runner that came back paused has its run's state, and the run resumes to its end.
    for (const auto& r : listing.as_array()) {
      if (text_of(r, "status") != "paused") continue;
      const std::string id = text_of(r, "id");
      const std::string run = text_of(r, "paused_run");
      SCOPED_TRACE("paused run " + run);
      EXPECT_TRUE(files->records.contains((setup_.runners() / id / run / "state.json").string()));
      auto followed = subscribe(setup_.port, token(), {id});
      ASSERT_NE(followed, nullptr);
      const Reply resumed = client().post("/v1/runner/" + id + "/operate", "\"resume\"");
      ASSERT_EQ(resumed.status, 200) << resumed.body;
      const auto rest = follow_run(*followed, id);
      ASSERT_TRUE(rest);
      EXPECT_EQ(rest->run_id, run);
      EXPECT_EQ(rest->state, "ready");
    }
  }
}


// Killed while the run ends its recordings: each recording's final file is written along the
// run under a temporary name and moved into place at the end, results.json is moved into place
// beside them, one sync of the run's folder keeps them all, and only then are the part files
// removed. The kill lands as the first final file appears under its own name (a final file
// beside its parts, the other recordings still under temporary names, no results), or as
// results.json does (every final file beside its parts, the folder not yet synced); never with
// info.json. The engine's thread that moved that file into place is held there (a preloaded
// rename that does not return), so however loaded the machine, the rest of the end cannot
// finish before the kill.
TEST_F(CrashOf, ARunKilledDuringItsFinalMergeIsRecovered) {
  struct Case {
    const char* name;
    std::string held;     // the renames held (a glob under the runners' folder)
    std::string exclude;  // and those not
    bool (*killed_at)(const std::string& name);
  };
  const Case cases[] = {
      {"the first final recording", "[!.]*.parquet", "*.part-*", [](const std::string& name) { return final_recording(name); }},
      {"results.json", "results.json", "", [](const std::string& name) { return name == "results.json"; }},
  };
  // A checkpoint at every part's steps: the run steps its six months in about a second, and
  // with the default interval it would be brought back at its first checkpoint (no steps).
  setup_.extra_environment.push_back("QUARVELLINE_ENGINE_CORE__CHECKPOINT_INTERVAL_MS=0");
  const std::vector<std::string> inherited = setup_.extra_environment;
  const MonthSeries series = write_btc_months(6);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("killed as ") + c.name + " appeared");
    hold_renames(inherited, (setup_.runners() / "*" / "*" / c.held).string(), c.exclude);
    start_engine();
    const std::string id = create_runner(series, "Killed while merging");
    ASSERT_FALSE(id.empty());
    const fs::path runner_folder = setup_.runners() / id;
    Creations created;
    ASSERT_TRUE(created.watch(runner_folder));
    const Reply started = client().post("/v1/runner/" + id + "/operate", "\"start\"");
    ASSERT_EQ(started.status, 200) << started.body;

    const auto deadline = std::chrono::steady_clock::now() + patience(std::chrono::seconds(120));
    fs::path run;
    std::optional<fs::path> merging;
    while (!merging) {
      auto path = created.next(deadline);
      ASSERT_TRUE(path) << "the run's end did not reach " << c.name << " in time";
      if (path->parent_path() == runner_folder) {
        if (!fs::is_directory(*path) || !run.empty()) continue;
        run = *path;
        ASSERT_TRUE(created.watch(run));
        // What the run wrote before the watch began.
        for (const auto& entry : fs::directory_iterator(run)) {
          ASSERT_FALSE(final_recording(entry.path().filename().string())) << entry.path() << ": the end began before the watch";
        }
        continue;
      }
      if (!run.empty() && path->parent_path() == run && c.killed_at(path->filename().string())) merging = path;
    }
    const EngineProcess::Exit exit = engine().kill();
    EXPECT_TRUE(exit.signalled);
    std::string left;
    for (const auto& entry : fs::recursive_directory_iterator(run)) left += "\n  " + entry.path().filename().string();
    SCOPED_TRACE("the run folder held:" + left);
    ASSERT_TRUE(merge_unfinished(run)) << "the merge ended before the kill";
    EXPECT_FALSE(fs::exists(run / "info.json"));

    setup_.extra_environment = inherited;  // the restarted engine merges what was left unheld
    start_engine();
    const std::uint64_t rows = expect_recovered(id, run);
    // The parts written before the kill held most of the run; none of it is lost.
    EXPECT_GE(rows, 10'000U);
    const json::Value listing = client().get("/v1/runner").json();
    ASSERT_TRUE(listing.is_array());
    for (const auto& r : listing.as_array()) EXPECT_EQ(text_of(r, "status"), "ready") << json::dump(r);
    drop_engine();
  }
}

// Whether `name` is an instance's saved state (<instance id>.json) or a broker timeline part
// (<instance id>.part-<n>.parquet, one a part's steps).
bool instance_state_name(const std::string& name) {
  return name.size() == 41 && name.ends_with(".json") && Uuid::parse(name.substr(0, 36)).has_value();
}
bool timeline_part_name(const std::string& name) {
  return name.size() > 36 && Uuid::parse(name.substr(0, 36)).has_value() && name.substr(36).starts_with(".part-") &&
         name.ends_with(".parquet") && name.find(".seal-") == std::string::npos;
}

// Where the kill of a run of several instances lands: some parts into its stepping, just after
// it started, or while it pauses (once the first instance's saved state, or its state.json, is
// in place: the engine's thread that moved it there is held, so the kill lands there however
// loaded the machine).
enum class KillPoint { stepping, early, pausing_instances, pausing_state };

std::string_view kill_point_text(KillPoint k) {
  switch (k) {
    case KillPoint::stepping: return "while stepping";
    case KillPoint::early: return "just after its start";
    case KillPoint::pausing_instances: return "while the pause writes the instances' states";
    case KillPoint::pausing_state: return "once the pause wrote state.json";
  }
  return "";
}

// A run of four instances killed at seeded points of its stepping and of its pause: after the
// restart it reads as the uninterrupted run of the same runner stopped at one step. Every
// recording (timelines, journals, indicator series) is that run's cut at the step the recovered
// run says it covers, a recording with no row by then is absent, its results are those of the
// same set-up run over the candles up to that step, no saved state of a pause is left, and a
// run killed while it paused covers the steps it paused at.
TEST_F(CrashOf, AKilledRunOfSeveralInstancesReadsAsTheUninterruptedRunStoppedAtOneStep) {
  const std::uint64_t seed = setting("QV_E2E_CRASH_SEED", 20261217);
  const std::uint64_t rounds = setting("QV_E2E_CRASH_ROUNDS", 4);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);
  // A checkpoint at every part's steps, however fast the run steps (by default one comes no
  // sooner than a second after the last), so that a kill in the stepping finds some behind it.
  setup_.extra_environment.push_back("QUARVELLINE_ENGINE_CORE__CHECKPOINT_INTERVAL_MS=0");
  const std::vector<std::string> inherited = setup_.extra_environment;

  start_engine();
  const MonthSeries series = write_btc_months(6);
  const std::string id = create_runner(series, "Killed with four instances", 4);
  ASSERT_FALSE(id.empty());
  const fs::path runner_folder = setup_.runners() / id;
  const auto labels_of = [&](const std::string& runner) {
    std::map<std::string, std::string> labels;  // instance -> label
    const json::Value record = client().get("/v1/runner/" + runner).json();
    for (const auto& [instance, description] : member(record, "algorithms").as_object()) {
      labels[instance] = text_of(description, "label");
    }
    return labels;
  };
  const std::map<std::string, std::string> labels = labels_of(id);
  ASSERT_EQ(labels.size(), 4U);
  // Runs `runner` to its end; its run's folder.
  const auto run_to_end = [&](const std::string& runner) -> std::optional<fs::path> {
    auto socket = subscribe(setup_.port, token(), {runner});
    if (socket == nullptr) return std::nullopt;
    const Reply started = client().post("/v1/runner/" + runner + "/operate", "\"start\"");
    EXPECT_EQ(started.status, 200) << started.body;
    const auto followed = follow_run(*socket, runner);
    if (!followed || followed->state != "ready") return std::nullopt;
    return setup_.runners() / runner / followed->run_id;
  };
  const auto reference = run_to_end(id);
  ASSERT_TRUE(reference) << "the uninterrupted run did not end";

  const KillPoint firsts[] = {KillPoint::stepping, KillPoint::pausing_instances, KillPoint::early, KillPoint::pausing_state};
  std::size_t recovered_rounds = 0;
  struct Chosen {
    KillPoint point;
    int parts;
    std::chrono::microseconds extra;
  };
  // A round whose pause came too late is played again with the pause asked sooner.
  std::optional<Chosen> again;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    const bool replayed = again.has_value();
    const Chosen chosen = replayed ? *std::exchange(again, std::nullopt) : [&] {
      const KillPoint drawn = round < std::size(firsts) ? firsts[round]
                                                        : static_cast<KillPoint>(std::uniform_int_distribution<int>(0, 3)(random));
      // Timeline parts come four at a time (one per instance), one a part's steps of the run.
      const int parts = std::uniform_int_distribution<int>(4, 80)(random);
      return Chosen{drawn, parts, std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20'000)(random))};
    }();
    const KillPoint point = chosen.point;
    const int parts = chosen.parts;
    const auto extra = chosen.extra;
    SCOPED_TRACE(fmt::format("seed {}, round {}{}: killed {} ({} timeline parts in, then {} us)", seed, round,
                             replayed ? " (played again, the pause asked sooner)" : "", kill_point_text(point), parts,
                             extra.count()));
    const bool pausing = point == KillPoint::pausing_instances || point == KillPoint::pausing_state;
    // The instance files are named by ids: 36 characters, hyphens at 8, 13, 18 and 23.
    const std::string id_glob = fmt::format(
        "{0}{0}{0}{0}{0}{0}{0}{0}-{0}{0}{0}{0}-{0}{0}{0}{0}-{0}{0}{0}{0}-{0}{0}{0}{0}{0}{0}{0}{0}{0}{0}{0}{0}", "[0-9a-f]");
    const std::string held = point == KillPoint::pausing_state ? "state.json" : id_glob + ".json";
    hold_renames(inherited, pausing ? (runner_folder / "*" / held).string() : std::string());
    start_engine();
    Creations created;
    ASSERT_TRUE(created.watch(runner_folder));
    const Reply started = client().post("/v1/runner/" + id + "/operate", "\"start\"");
    ASSERT_EQ(started.status, 200) << started.body;
    const auto deadline = std::chrono::steady_clock::now() + patience(std::chrono::seconds(120));
    fs::path run;
    std::set<std::string> seen;  // the timeline parts
    std::size_t listed = 0;      // those made before the watch of the run's folder began
    bool paused = false;
    // The run recorded its end (info.json) before the point was reached: a run asked to pause
    // once its stepping is over ends all the same, and so does one that steps to its end
    // before the parts chosen are seen.
    bool ended = false;
    for (bool reached = false; !reached && !ended;) {
      auto path = created.next(deadline);
      ASSERT_TRUE(path) << "the run never reached the point chosen (" << seen.size() << " timeline parts seen, "
                        << listed << " of them made before the run's folder was watched"
                        << (created.overflowed() ? "; the kernel dropped events of the watched folders" : "") << ")";
      std::vector<std::string> names;
      if (run.empty()) {
        if (path->parent_path() != runner_folder || !fs::is_directory(*path)) continue;
        run = *path;
        ASSERT_TRUE(created.watch(run));
        reached = point == KillPoint::early;
        // What the run made before the watch began counts too (a name made in between comes
        // twice, and is counted once).
        if (!reached) {
          for (const auto& entry : fs::directory_iterator(run)) names.push_back(entry.path().filename().string());
          listed = static_cast<std::size_t>(std::count_if(names.begin(), names.end(), timeline_part_name));
        }
      } else if (path->parent_path() == run) {
        names.push_back(path->filename().string());
      }
      for (const std::string& name : names) {
        if (name == "info.json") {
          ended = true;
          break;
        }
        if (pausing && paused) {
          reached = point == KillPoint::pausing_state ? name == "state.json" : instance_state_name(name);
          if (reached) break;
          continue;
        }
        if (!timeline_part_name(name) || !seen.insert(name).second || seen.size() < static_cast<std::size_t>(parts)) {
          continue;
        }
        if (!pausing) {
          reached = true;
          break;
        }
        const Reply pause = client().post("/v1/runner/" + id + "/operate", "\"pause\"");
        // 404: the run had ended.
        ASSERT_TRUE(pause.status == 202 || pause.status == 404) << pause.body;
        ended = pause.status == 404;
        paused = true;
        if (ended) break;
      }
    }
    if (ended) {
      RecordProperty(fmt::format("round_{}_ended_first", round),
                     fmt::format("{} timeline parts seen, {} made before the watch", seen.size(), listed));
    }
    if (pausing && ended) {
      // The pause came after the stepping (the machine held this thread, or the part writes,
      // back): the round is played again with the pause asked at half the parts, down to the
      // first.
      const json::Value info = read_record(run / "info.json");
      ASSERT_NE(text_of(member(info, "outcome"), "type"), "paused") << "a pause held at its state's write recorded its end";
      ASSERT_GT(parts, 1) << "the run ended before a pause asked at its first timeline part took hold";
      RecordProperty(fmt::format("round_{}_pause_too_late_at_parts", round), std::to_string(parts));
      again = Chosen{point, parts / 2, extra};
      --round;
      continue;
    }
    // A kill in the stepping lands a little later still, wherever the run is by then.
    if (!pausing) {
      for (const auto until = std::chrono::steady_clock::now() + extra; std::chrono::steady_clock::now() < until;) {
        (void)created.next(until);
      }
    }
    const EngineProcess::Exit exit = engine().kill();
    EXPECT_TRUE(exit.signalled);
    std::optional<std::uint64_t> paused_at;
    if (pausing) {
      // The engine is reaped and its output read to the end: what it said before the kill is
      // all in the log now.
      const std::vector<std::string> said = messages(engine().log());
      const std::size_t at = find_message(said, "Run was paused after ");
      ASSERT_NE(at, std::string::npos) << "the run paused without saying at which step";
      paused_at = std::strtoull(said[at].c_str() + said[at].find("after ") + 6, nullptr, 10);
    }
    if (fs::exists(run / "info.json")) {
      // The run ended before the kill: nothing to recover this round.
      ASSERT_FALSE(pausing) << "a pause held at its state's write recorded its end";
      continue;
    }

    hold_renames(inherited);
    start_engine();
    ASSERT_TRUE(engine().wait_for_log(fmt::format("Recovered run {} of runner {}", run.filename().string(), id),
                                      std::chrono::seconds(20)));
    ++recovered_rounds;
    const json::Value info = read_record(run / "info.json");
    ASSERT_EQ(text_of(member(info, "outcome"), "type"), "failed") << json::dump(info);
    const std::uint64_t steps = member(info, "steps_completed").as_unsigned();
    SCOPED_TRACE(fmt::format("recovered at {} steps", steps));
    RecordProperty(fmt::format("round_{}_steps", round), std::to_string(steps));
    EXPECT_NE(text_of(member(info, "outcome"), "message").find(fmt::format("covers {} steps", steps)), std::string::npos)
        << json::dump(info);
    if (paused_at) {
      EXPECT_EQ(steps, *paused_at) << "a run killed while it paused covers the steps it paused at";
    }
    // Nothing the run kept for a pause or a checkpoint is left.
    for (const auto& entry : fs::recursive_directory_iterator(run)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".part-"), std::string::npos) << entry.path();
      EXPECT_FALSE(instance_state_name(name) || name == "state.json" || name == "checkpoint.json") << entry.path();
    }
    auto compared = compare_cut(*reference, run, steps);
    ASSERT_TRUE(compared) << compared.error().message();
    for (const auto& problem : member(*compared, "problems").as_array()) ADD_FAILURE() << problem.as_string();
    if (steps > 0) {
      EXPECT_FALSE(member(*compared, "files").as_array().empty());
    }

    // Its results are those of the set-up run over the candles of those steps (one a minute).
    const json::Value results = read_record(run / "results.json");
    ASSERT_TRUE(member(results, "algorithms").is_object()) << json::dump(results);
    if (steps == 0) {
      // Nothing happened yet: no net worth, no decision, no order.
      for (const auto& [instance, figures] : member(results, "algorithms").as_object()) {
        EXPECT_TRUE(member(figures, "net_worth").is_null()) << json::dump(figures);
        EXPECT_EQ(member(member(figures, "activity"), "decisions").as_unsigned(), 0U) << json::dump(figures);
        EXPECT_EQ(member(member(figures, "activity"), "orders_submitted").as_unsigned(), 0U) << json::dump(figures);
      }
      continue;
    }
    SampleRunner shorter{"Stopped where the killed run stops", series, sma_crossover_id()};
    shorter.instances = 4;
    std::string body = runner_description(shorter);
    const std::string end = month_start_text(series.first, series.months);
    const auto start_time = std::chrono::sys_days(series.first.year() / series.first.month() / std::chrono::day{1});
    const std::string cut_end = time_text::format_rfc3339(
        std::chrono::sys_time<std::chrono::milliseconds>(start_time + std::chrono::minutes(steps)));
    body.replace(body.find(end), end.size(), cut_end);
    const Reply made = client().post("/v1/runner", body);
    ASSERT_EQ(made.status, 201) << made.body << "\n" << body;
    const std::string stopped = made.json().as_string();
    const auto stopped_run = run_to_end(stopped);
    ASSERT_TRUE(stopped_run) << "the run over the first " << steps << " candles did not end";
    const std::map<std::string, std::string> stopped_labels = labels_of(stopped);
    const json::Value want = read_record(*stopped_run / "results.json");
    ASSERT_EQ(member(read_record(*stopped_run / "info.json"), "steps_completed").as_unsigned(), steps);
    for (const auto& [instance, label] : labels) {
      SCOPED_TRACE(label);
      std::string other;
      for (const auto& [o, l] : stopped_labels) {
        if (l == label) other = o;
      }
      EXPECT_EQ(json::dump(member(member(results, "algorithms"), instance)),
                json::dump(member(member(want, "algorithms"), other)));
    }
  }
  EXPECT_GT(recovered_rounds, 0U) << "no round killed a run before its end";
}

// Killed while a paper run follows the market (its live source is the exchange stand-in, which
// sends closed klines of the minutes just gone): listed as failed after the restart, its files
// readable, and the steps it took before it first waited for the market are all there: it
// writes what its recorders hold as parts before that wait (and every hour after).
TEST_F(CrashOf, APaperRunKilledWhileItFollowsTheMarketIsRecovered) {
  auto exchange = StandInExchange::start();
  ASSERT_TRUE(exchange) << exchange.error().message();
  constexpr std::int64_t kMinute = 60'000;
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t bucket = now_ms / kMinute * kMinute;
  std::vector<ExchangeKline> history;
  for (std::int64_t k = 300; k >= 1; --k) {
    const std::int64_t open = bucket - k * kMinute;
    history.push_back(ExchangeKline{open, open + kMinute - 1, true, k % 2 == 0 ? "100.5" : "101.5"});
  }
  (*exchange)->serve_klines(history);
  std::vector<std::string> frames;
  for (std::size_t k = history.size() - 3; k < history.size(); ++k) frames.push_back(kline_frame(history[k]));
  (*exchange)->script_stream({StreamScript{StreamScript::Open::accept, frames, StreamScript::Then::hold}});
  setup_.live_feed = std::make_pair((*exchange)->stream_base(), (*exchange)->rest_base());
  start_engine();

  auto ticker = catalogue_ticker("BTCUSDT");
  ASSERT_TRUE(ticker) << ticker.error().message();
  const std::string quote = ticker->quote.to_string();
  const std::string source = Uuid::v5(ticker->id, "paper-source").to_string();
  const std::string body = fmt::format(
      R"({{"type": "paper", "name": "Killed while trading on paper",
  "initial_balances": [{{"asset": "{}", "amount": 10000}}], "primary_quote_asset": "{}",
  "maker_fee": 0.001, "taker_fee": 0.001,
  "data": {{"{}": {{"type": "live", "ticker": "{}", "interval": "1m", "venue": "binance"}}}},
  "algorithms": [{{"id": "{}", "parameters": {{"fast_period": 3, "slow_period": 5}}, "data_sources": ["{}"]}}]}})",
      quote, quote, source, ticker->id.to_string(), sma_crossover_id().to_string(), source);
  const Reply created = client().post("/v1/runner", body);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json().as_string();

  auto socket = subscribe(setup_.port, token(), {id});
  ASSERT_NE(socket, nullptr);
  const Reply started = client().post("/v1/runner/" + id + "/operate", "\"start\"");
  ASSERT_EQ(started.status, 200) << started.body;
  // The run steps once the klines sent have arrived and the minute they wait for has begun.
  std::string run_id;
  std::vector<std::string> kinds;
  const auto followed = follow_run(*socket, id, std::chrono::seconds(150), [&](const json::Value& p) {
    kinds.push_back(text_of(p, "kind"));
    if (member(p, "run_id").is_string()) run_id = text_of(p, "run_id");
    return text_of(p, "kind") != "step";
  });
  ASSERT_TRUE(followed) << "the paper run never stepped; events: " << fmt::format("{}", fmt::join(kinds, ", "));
  ASSERT_TRUE(followed->run_id.empty()) << "the paper run ended: " << followed->state;
  // Its first wait for the market follows the steps the klines sent gave; their rows are on
  // disk before it.
  const auto written = engine().wait_for_log("Recorded rows written as parts after ");
  ASSERT_TRUE(written) << "the paper run wrote no parts before it waited";
  const std::string& said = written->message;
  const std::uint64_t steps = std::strtoull(said.c_str() + said.rfind("after ") + 6, nullptr, 10);
  ASSERT_GE(steps, 1U) << said;
  RecordProperty("steps_written", std::to_string(steps));
  const EngineProcess::Exit exit = engine().kill();
  EXPECT_TRUE(exit.signalled);
  socket.reset();
  ASSERT_FALSE(run_id.empty()) << "no event named the run";
  const fs::path run = setup_.runners() / id / run_id;
  ASSERT_TRUE(fs::is_directory(run));
  EXPECT_FALSE(fs::exists(run / "info.json"));

  start_engine();
  // Rows after those parts were still in memory at the kill (the next write was due an hour
  // later): the recovered run has exactly the steps written, in its timeline, its indicator
  // series and the feed it received, each read by pyarrow.
  EXPECT_EQ(expect_recovered(id, run), steps);
  auto files = read_stored_files({run});
  ASSERT_TRUE(files) << files.error().message();
  std::map<std::string, std::uint64_t> rows;
  for (const auto& [path, count] : files->parquet_rows) {
    const fs::path table(path);
    const std::string name = table.filename().string();
    if (table.parent_path() == run / "feed") rows["feed"] += count;
    if (name.ends_with(".indicators.parquet")) rows["indicators"] += count;
  }
  EXPECT_EQ(rows["feed"], steps) << "the received feed";
  EXPECT_EQ(rows["indicators"], steps) << "the crossover's indicator series";
  const json::Value runner = client().get("/v1/runner/" + id).json();
  EXPECT_EQ(text_of(runner, "status"), "ready") << json::dump(runner);
}

}  // namespace
}  // namespace qv::testing::e2e
