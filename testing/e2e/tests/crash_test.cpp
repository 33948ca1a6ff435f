// Crash consistency: the engine is killed (SIGKILL, no shutdown of any kind) at seeded random
// moments while runs step, merge their part files and write their records; every restart must
// load every runner, every run that recorded its end must be whole and readable, and every run
// the kill cut short must come back as a failed run, listed, its rows merged and readable.
//
// The rounds and the seed come from QV_E2E_CRASH_ROUNDS and QV_E2E_CRASH_SEED when set (the
// seed of a failing round is printed, so it can be replayed).
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv::testing::e2e
