// The operate route over a real socket: start, resume, stop, pause and reset of a runner's runs,
// with stand-in runs on manual time.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "quarvelline/engine/core/runner/run/run_state.h"
#include "support/json_member.h"
#include "support/reply_body.h"
#include "support/runner_api.h"

namespace qv::engine::api::runners {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::runner::controller::fixture::Behaviour;
using testing::Reply;
using testing::parse;
using testing::message;
using testing::details;
using testing::RunnerApi;

const Uuid kRunner = *Uuid::parse("00000000-0000-4000-8000-0000000000e1");
const Uuid kPausedRun = *Uuid::parse("00000000-0000-4000-8000-0000000000e2");
const Uuid kUnknown = *Uuid::parse("00000000-0000-4000-8000-0000000000ff");

std::string context_of(const Reply& r) {
  const json::Value body = parse(r.body);
  const json::Value* d = body.find("details");
  const json::Value* context = d ? d->find("context") : nullptr;
  return context && context->is_string() ? context->as_string() : std::string();
}

std::string json_text(std::string_view text) { return json::dump(json::Value(text)); }

// A stored runner paused in kPausedRun, with that run's state.json written in `schema`'s version.
void testing_store_paused(RunnerApi& api, std::uint32_t schema = core::runner::run::RunState::kSchemaVersion) {
  core::runner::records::Runner r = api.fixture().store_runner(kRunner, Behaviour::honour);
  r.status = core::runner::records::RunnerStatus::paused;
  r.paused_run = kPausedRun;
  ASSERT_TRUE(core::runner::records::save_runner(qv::files::real_file_system(), r, core::runner::records::runner_file_path(api.storage(), kRunner)));
  core::runner::run::RunState state;
  state.id = kPausedRun;
  state.runner = kRunner;
  state.steps_completed = 3;
  ASSERT_TRUE(core::runner::run::write_run_state(files::real_file_system(), api.storage(), state));
  if (schema == core::runner::run::RunState::kSchemaVersion) return;
  const fs::path path = core::runner::run::run_state_path(api.storage(), kRunner, kPausedRun);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string bytes = text.str();
  const std::string from = fmt::format("\"schema_version\": {}", core::runner::run::RunState::kSchemaVersion);
  ASSERT_NE(bytes.find(from), std::string::npos) << bytes;
  bytes.replace(bytes.find(from), from.size(), fmt::format("\"schema_version\": {}", schema));
  std::ofstream(path, std::ios::trunc) << bytes;
}

std::string status_in(RunnerApi& api, const Uuid& runner) {
  return testing::member_of(api.runner_json(runner), "status").as_string();
}
std::string paused_run_in(RunnerApi& api, const Uuid& runner) {
  return json::dump(testing::member_of(api.runner_json(runner), "paused_run"));
}

class RunnerOperateTest : public ::testing::Test {
 protected:
  Reply operate(const Uuid& runner, std::string_view action) {
    return api_.call("POST", "/v1/runner/" + runner.to_string() + "/operate", fmt::format("\"{}\"", action));
  }

  // Keeps manual time moving until `done`, so stand-in runs step and end.
  bool settle(const std::function<bool()>& done) {
    return api_.fixture().eventually([&] {
      if (done()) return true;
      if (api_.fixture().timers().pending() > 0) api_.fixture().timers().advance(1s);
      return false;
    });
  }
  bool idle(const Uuid& runner) {
    return settle([&] {
      auto r = api_.fixture().registered(runner);
      // The end's announcement follows the write of the runner's record.
      const auto events = api_.fixture().events().under(runner);
      return api_.fixture().block(api_.fixture().controller().runs_of_runner(runner)).empty() && r &&
             r->status != core::runner::records::RunnerStatus::running && !events.empty() &&
             events.back().find(R"("kind":"state_change")") != std::string::npos &&
             events.back().find(R"("state":"running")") == std::string::npos;
    });
  }

  void store_paused(std::uint32_t schema = core::runner::run::RunState::kSchemaVersion) { testing_store_paused(api_, schema); }
  fs::path run_folder() const { return core::runner::records::run_directory(api_.storage(), kRunner, kPausedRun); }
  fs::path state_file() const { return core::runner::run::run_state_path(api_.storage(), kRunner, kPausedRun); }
  std::string status_of(const Uuid& runner) { return status_in(api_, runner); }
  std::string paused_run_of(const Uuid& runner) { return paused_run_in(api_, runner); }

  RunnerApi api_{"operate"};
};

TEST_F(RunnerOperateTest, StartLaunchesOneRunAndRefusesASecond) {
  api_.fixture().store_runner(kRunner, Behaviour::honour);
  ASSERT_TRUE(api_.start());

  Reply started = operate(kRunner, "start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(message(started), "Simulation started");
  const std::string run = context_of(started);
  ASSERT_TRUE(Uuid::parse(run));
  EXPECT_TRUE(api_.logged("API", log::Level::info, kRunner.to_string() + ": Start requested by alice"));
  EXPECT_TRUE(api_.logged("API", log::Level::trace, "POST /runner/" + kRunner.to_string() + "/operate"));
  EXPECT_EQ(status_of(kRunner), "running");

  // A second start and a resume while the run is in flight.
  for (std::string_view action : {"start", "resume"}) {
    Reply again = operate(kRunner, action);
    EXPECT_EQ(again.status, 409) << action << ": " << again.body;
  }
  Reply again = operate(kRunner, "start");
  EXPECT_EQ(message(again), "Runner is already running");
  EXPECT_EQ(details(again), fmt::format(R"({{"error":"Runner is already running: {}","runner_id":"{}"}})",
                                        kRunner.to_string(), kRunner.to_string()));
  // Reset refuses while the run goes on.
  Reply reset = operate(kRunner, "reset");
  EXPECT_EQ(reset.status, 409) << reset.body;
  EXPECT_EQ(status_of(kRunner), "running");

  Reply stop = operate(kRunner, "stop");
  EXPECT_EQ(stop.status, 202) << stop.body;
  EXPECT_EQ(message(stop), "Simulation stopping");
  EXPECT_EQ(details(stop), fmt::format(R"({{"runner_id":"{}"}})", kRunner.to_string()));
  ASSERT_TRUE(idle(kRunner));
  EXPECT_EQ(status_of(kRunner), "ready");

  // With nothing in flight.
  for (std::string_view action : {"stop", "pause"}) {
    Reply none = operate(kRunner, action);
    EXPECT_EQ(none.status, 404) << action;
    EXPECT_EQ(message(none), "Runner has no run in progress");
  }
  Reply reset_ready = operate(kRunner, "reset");
  EXPECT_EQ(reset_ready.status, 200) << reset_ready.body;
  EXPECT_EQ(message(reset_ready), "Simulation reset");
}

TEST_F(RunnerOperateTest, RefusalsNameWhatIsMissing) {
  ASSERT_TRUE(api_.start());
  auto bare = api_.create(testing::create_body("simulation", "bare"));
  ASSERT_TRUE(bare);
  struct Case {
    Uuid runner;
    std::string action;
    int status;
    std::string message;
    std::string details_start;
  };
  const std::vector<Case> cases = {
      {kUnknown, "start", 500, "Failed to start runner", json_text("Runner not found with ID: " + kUnknown.to_string())},
      {kUnknown, "stop", 500, "Failed to stop simulation", json_text("Runner not found with ID: " + kUnknown.to_string())},
      {kUnknown, "reset", 500, "Failed to reset simulation",
       json_text("Runner not found with ID: " + kUnknown.to_string())},
      {kUnknown, "pause", 404, "Runner has no run in progress", fmt::format(R"({{"runner_id":"{}"}})", kUnknown.to_string())},
      {kUnknown, "resume", 404, "Runner has no paused run", fmt::format(R"({{"runner_id":"{}"}})", kUnknown.to_string())},
      {*bare, "resume", 404, "Runner has no paused run", fmt::format(R"({{"runner_id":"{}"}})", bare->to_string())},
      {*bare, "start", 500, "Failed to start runner",
       fmt::format(R"("Failed to get execution context for runner: Invalid operation: Failed to get execution context for runner {}: )",
                   bare->to_string())},
  };
  for (const auto& c : cases) {
    Reply r = operate(c.runner, c.action);
    EXPECT_EQ(r.status, c.status) << c.action << ": " << r.body;
    EXPECT_EQ(message(r), c.message) << c.action;
    EXPECT_TRUE(details(r).starts_with(c.details_start)) << c.action << ": " << details(r);
  }
  EXPECT_EQ(status_of(*bare), "ready");

  // Bodies that are not an action never reach the handler.
  api_.clear_log();
  const std::string target = "/v1/runner/" + bare->to_string() + "/operate";
  EXPECT_EQ(api_.call("POST", target, R"("Start")").status, 422);
  EXPECT_EQ(api_.call("POST", target, R"("start")", "text/plain").status, 415);
  EXPECT_EQ(api_.call("POST", target, R"("start" "stop")").status, 400);
  EXPECT_FALSE(api_.logged_part("API", "requested by")) << api_.all_lines();
}

TEST_F(RunnerOperateTest, APausedRunnerIsResumedOrDiscardedNeverStartedAnew) {
  store_paused();
  ASSERT_TRUE(api_.start());
  ASSERT_EQ(status_of(kRunner), "paused");

  Reply start = operate(kRunner, "start");
  EXPECT_EQ(start.status, 409) << start.body;
  EXPECT_EQ(message(start), "Runner is paused");
  EXPECT_EQ(details(start),
            fmt::format(R"({{"hint":"resume the paused run, or stop it to discard it, before starting a new one",)"
                        R"("runner_id":"{}"}})",
                        kRunner.to_string()));
  EXPECT_TRUE(fs::exists(state_file()));
  EXPECT_EQ(status_of(kRunner), "paused");

  Reply resumed = operate(kRunner, "resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(message(resumed), "Simulation resumed");
  EXPECT_EQ(context_of(resumed), kPausedRun.to_string());
  EXPECT_TRUE(api_.logged("RUNNER", log::Level::info,
                          fmt::format("{}: resuming run {} from 3 step(s) in", kRunner.to_string(),
                                      kPausedRun.to_string())));
  EXPECT_EQ(paused_run_of(kRunner), "null");
  EXPECT_EQ(status_of(kRunner), "running");
  // The run took its saved state over: state.json goes once it is going, and a second resume
  // finds nothing paused.
  EXPECT_TRUE(api_.fixture().eventually([&] { return !fs::exists(state_file()); }));
  EXPECT_EQ(operate(kRunner, "resume").status, 409);
  // A running runner is not deleted.
  Reply deleted = api_.call("DELETE", "/v1/runner/" + kRunner.to_string());
  EXPECT_EQ(deleted.status, 404);
  EXPECT_EQ(details(deleted), fmt::format(R"({{"error":"Runner is already running: {}","id":"{}"}})",
                                          kRunner.to_string(), kRunner.to_string()));

  EXPECT_EQ(operate(kRunner, "stop").status, 202);
  ASSERT_TRUE(idle(kRunner));
}

TEST(RunnerOperateFaultsTest, AResumeThatCannotReadItsStateKeepsThePausedRun) {
  struct Case {
    std::string name;
    std::uint32_t schema;
    bool remove_state;
    std::string details;
  };
  const std::vector<Case> cases = {
      {"missing", core::runner::run::RunState::kSchemaVersion, true,
       fmt::format("Failed to resume run: Not Found: Run {} of runner {} is not paused", kPausedRun.to_string(),
                   kRunner.to_string())},
      {"version 4", 4, false,
       "Failed to resume run: Runner Validation Error: {path} was written by schema version 4, which this build "
       "cannot resume (it writes version 5)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerApi api("resume-" + std::to_string(c.schema));
    testing_store_paused(api, c.schema);
    ASSERT_TRUE(api.start());  // loads it paused while state.json is there
    const fs::path file = core::runner::run::run_state_path(api.storage(), kRunner, kPausedRun);
    if (c.remove_state) fs::remove(file);

    Reply r = api.call("POST", "/v1/runner/" + kRunner.to_string() + "/operate", R"("resume")");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(message(r), "Failed to resume simulation");
    std::string expected = c.details;
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, file.string());
    EXPECT_EQ(details(r), json_text(expected));
    EXPECT_EQ(status_in(api, kRunner), "paused");
    EXPECT_EQ(paused_run_in(api, kRunner), json_text(kPausedRun.to_string()));
    EXPECT_EQ(fs::exists(file), !c.remove_state);
  }
}

TEST(RunnerOperateFaultsTest, StopAndResetOfAPausedRunnerDiscardTheRun) {
  for (std::string_view action : {"stop", "reset"}) {
    SCOPED_TRACE(action);
    RunnerApi api(fmt::format("discard-{}", action));
    testing_store_paused(api);
    ASSERT_TRUE(api.start());

    Reply reply = api.call("POST", "/v1/runner/" + kRunner.to_string() + "/operate", fmt::format("\"{}\"", action));
    EXPECT_EQ(reply.status, action == "stop" ? 202 : 200) << reply.body;
    EXPECT_EQ(message(reply), action == "stop" ? "Simulation stopping" : "Simulation reset");
    EXPECT_FALSE(fs::exists(core::runner::records::run_directory(api.storage(), kRunner, kPausedRun)));
    EXPECT_EQ(status_in(api, kRunner), "ready");
    EXPECT_EQ(paused_run_in(api, kRunner), "null");
    EXPECT_TRUE(api.fixture().block(api.fixture().controller().runs_of_runner(kRunner)).empty());
  }
}

TEST_F(RunnerOperateTest, APaperRunIsNeverPausedAndAnIgnoredPauseEndsInShutdown) {
  // A paper runner following one live feed, and a simulation whose run ignores its control.
  const Uuid paper = *Uuid::parse("00000000-0000-4000-8000-0000000000e3");
  core::runner::records::Runner p = api_.fixture().store_runner(paper, Behaviour::honour);
  p.type = core::runner::records::RunnerMode::paper;
  const core::runner::records::DataSourceDescription live =
      core::runner::records::LiveDataDescription{p.data.begin()->second.ticker(), sdk::quant::Interval::OneMinute,
                                  quant::data::LiveVenue::Binance};
  p.data.begin()->second = live;
  ASSERT_TRUE(core::runner::records::save_runner(qv::files::real_file_system(), p, core::runner::records::runner_file_path(api_.storage(), paper)));
  api_.fixture().store_runner(kRunner, Behaviour::ignore);
  ASSERT_TRUE(api_.start());

  ASSERT_EQ(operate(paper, "start").status, 200);
  Reply refused = operate(paper, "pause");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(message(refused), "A live run is stopped, never paused");
  EXPECT_EQ(details(refused),
            fmt::format(R"({{"error":"Runner {} is live: a live run is stopped, never paused","runner_id":"{}"}})",
                        paper.to_string(), paper.to_string()));
  EXPECT_EQ(status_of(paper), "running");

  Reply started = operate(kRunner, "start");
  ASSERT_EQ(started.status, 200);
  const std::string run = context_of(started);
  Reply paused = operate(kRunner, "pause");
  EXPECT_EQ(paused.status, 202) << paused.body;
  EXPECT_EQ(message(paused), "Simulation pausing");
  EXPECT_TRUE(api_.logged("RUNNER", log::Level::info, fmt::format("Pausing run {} of runner {}", run, kRunner.to_string())));
  // The run never looks at its control: after the grace period it is told to shut down.
  ASSERT_TRUE(idle(kRunner));
  EXPECT_TRUE(api_.logged("RUNNER", log::Level::warn, fmt::format("Run {} did not pause within 30s; killing it", run)))
      << api_.all_lines();
  EXPECT_EQ(status_of(kRunner), "ready");

  EXPECT_EQ(operate(paper, "stop").status, 202);
  ASSERT_TRUE(idle(paper));
}

TEST_F(RunnerOperateTest, TheCallersTokenIsNeverLoggedStoredOrPublished) {
  api_.fixture().store_runner(kRunner, Behaviour::honour);
  ASSERT_TRUE(api_.start());
  const std::string token = api_.token();
  ASSERT_GT(token.size(), 20u);

  ASSERT_EQ(operate(kRunner, "start").status, 200);
  ASSERT_EQ(operate(kRunner, "stop").status, 202);
  ASSERT_TRUE(idle(kRunner));

  EXPECT_EQ(api_.all_lines().find(token), std::string::npos);
  for (const auto& [topic, payload] : api_.fixture().events().events()) {
    EXPECT_EQ(payload.find(token), std::string::npos) << payload;
  }
  for (const auto& entry : fs::recursive_directory_iterator(api_.storage())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str().find(token), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace qv::engine::api::runners
