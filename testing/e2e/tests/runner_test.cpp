// A runner's life as a client lives it with the built engine: set up over HTTP, followed on the
// event socket while it runs, paused and resumed, and found again after a restart.
#include <signal.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

using Runners = EngineTest;

json::Value only_member(const json::Value& object) {
  if (!object.is_object() || object.as_object().size() != 1) return json::Value();
  return object.as_object().begin()->value;
}

std::string only_key(const json::Value& object) {
  if (!object.is_object() || object.as_object().size() != 1) return {};
  return object.as_object().begin()->name;
}

Reply operate(const ApiClient& api, std::string_view runner_id, std::string_view action) {
  return api.post(fmt::format("/v1/runner/{}/operate", runner_id), fmt::format("\"{}\"", action));
}

// The status of runner `id` as GET /v1/runner/{id} gives it.
std::string status_of(const ApiClient& api, std::string_view id) {
  return text_of(api.get("/v1/runner/" + std::string(id)).json(), "status");
}

TEST_F(Runners, SetsUpReadsRenamesAndFollowsASimulationToItsEnd) {
  start_engine();
  const MonthSeries series = write_btc_months(1);
  const ApiClient api = client();
  const std::string id = create_runner(series, "Trend follower");
  ASSERT_FALSE(id.empty());

  // Read back as it was described.
  const Reply got = api.get("/v1/runner/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  const json::Value runner = got.json();
  EXPECT_EQ(text_of(runner, "id"), id);
  EXPECT_EQ(text_of(runner, "type"), "simulation");
  EXPECT_EQ(text_of(runner, "name"), "Trend follower");
  EXPECT_EQ(text_of(runner, "status"), "ready");
  const json::Value& data = member(runner, "data");
  EXPECT_EQ(only_key(data), sample_source_id(series).to_string()) << got.body;
  const json::Value source = only_member(data);
  EXPECT_EQ(text_of(source, "type"), "historical");
  EXPECT_EQ(text_of(source, "interval"), "1m");
  EXPECT_EQ(text_of(source, "ticker"), series.ticker.id.to_string());
  EXPECT_EQ(text_of(source, "start").substr(0, 10), "2024-01-01") << got.body;
  EXPECT_EQ(text_of(source, "end").substr(0, 10), "2024-02-01") << got.body;
  const json::Value algorithm = only_member(member(runner, "algorithms"));
  EXPECT_EQ(text_of(algorithm, "id"), sma_crossover_id().to_string()) << got.body;
  EXPECT_EQ(json::dump(member(algorithm, "parameters")), R"({"fast_period":9,"slow_period":21})");
  ASSERT_TRUE(member(algorithm, "data_sources").is_array());
  EXPECT_EQ(member(algorithm, "data_sources").as_array().size(), 1U);
  const json::Value& config = member(runner, "config");
  EXPECT_EQ(text_of(config, "primary_quote_asset"), series.ticker.quote.to_string()) << got.body;
  ASSERT_EQ(member(config, "initial_holdings").as_object().size(), 1U) << got.body;
  EXPECT_EQ(member(member(config, "initial_holdings"), series.ticker.quote.to_string()).as_double(), 10'000.0);
  // The record on disk is the one served.
  EXPECT_EQ(read_record(setup_.runners() / id / "runner.json"), runner);

  // Listed, and renamed.
  const Reply list = api.get("/v1/runner");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_TRUE(list.json().is_array());
  ASSERT_EQ(list.json().as_array().size(), 1U);
  EXPECT_EQ(text_of(list.json().as_array()[0], "id"), id);
  const Reply renamed = api.patch("/v1/runner/" + id, R"({"type":"simulation","name":"Trend follower, renamed"})");
  EXPECT_EQ(renamed.status, 204) << renamed.body;
  EXPECT_EQ(text_of(api.get("/v1/runner/" + id).json(), "name"), "Trend follower, renamed");
  EXPECT_EQ(text_of(read_record(setup_.runners() / id / "runner.json"), "name"), "Trend follower, renamed");

  // Followed on the runner's topic from the start to the final status.
  auto socket = subscribe(setup_.port, token(), {id});
  ASSERT_NE(socket, nullptr);
  const Reply started = operate(api, id, "start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(text_of(started.json(), "message"), "Simulation started");
  const std::string run_id = text_of(member(started.json(), "details"), "context");
  ASSERT_EQ(run_id.size(), 36U) << started.body;
  const auto run = follow_run(*socket, id);
  ASSERT_TRUE(run) << "no final state change within the limit";
  EXPECT_EQ(run->run_id, run_id);
  EXPECT_EQ(run->state, "ready");

  const auto changes = run->of_kind("state_change");
  ASSERT_GE(changes.size(), 2U);
  EXPECT_EQ(json::dump(changes.front()), R"({"kind":"state_change","run_id":")" + run_id + R"(","state":"running"})");
  EXPECT_EQ(json::dump(changes.back()), R"({"kind":"state_change","run_id":")" + run_id + R"(","state":"ready"})");
  const auto progress = run->of_kind("progress");
  ASSERT_GE(progress.size(), 2U);
  double last = -1.0;
  for (const auto& p : progress) {
    EXPECT_EQ(text_of(p, "run_id"), run_id);
    ASSERT_TRUE(member(p, "value").is_number()) << json::dump(p);
    const double v = member(p, "value").as_double();
    EXPECT_GE(v, last);
    EXPECT_LE(v, 100.0);
    last = v;
  }
  EXPECT_EQ(last, 100.0);
  // The end of a run as a page shows it: saving, the message cleared, then the status.
  const auto& all = run->payloads;
  ASSERT_GE(all.size(), 3U);
  EXPECT_EQ(json::dump(all[all.size() - 3]), R"({"kind":"update","message":"Saving run results...","run_id":")" + run_id + "\"}");
  EXPECT_EQ(json::dump(all[all.size() - 2]), R"({"kind":"update","message":null,"run_id":")" + run_id + "\"}");
  for (const auto& p : all) EXPECT_NE(text_of(p, "kind"), "step") << "a backtest publishes no step snapshots";

  // The run left its records, and the runner is ready again.
  const json::Value info = read_record(run_folder(id, run_id) / "info.json");
  EXPECT_EQ(text_of(member(info, "outcome"), "type"), "completed") << json::dump(info);
  EXPECT_EQ(member(info, "steps_completed"), member(info, "steps_total")) << json::dump(info);
  const json::Value results = read_record(run_folder(id, run_id) / "results.json");
  EXPECT_EQ(text_of(results, "id"), run_id);
  EXPECT_EQ(member(results, "algorithms").as_object().size(), 1U) << json::dump(results);
  const json::Value after = api.get("/v1/runner/" + id).json();
  EXPECT_EQ(text_of(after, "status"), "ready");
  EXPECT_TRUE(member(after, "last_run_at").is_string());
  // Nothing of the run reached the console but the log.
  EXPECT_EQ(engine().standard_error(), "");
}

// Bodies a client gets wrong are refused before anything changes.
TEST_F(Runners, RefusesMalformedBodies) {
  start_engine();
  const MonthSeries series = write_btc_months(1);
  const ApiClient api = client();
  const std::string id = create_runner(series, "Kept as it was");
  ASSERT_FALSE(id.empty());
  const json::Value before = read_record(setup_.runners() / id / "runner.json");

  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    std::string content_type;
    int status;
  };
  const std::vector<Case> cases = {
      {"not JSON", "POST", "/v1/runner", R"({"type": "simulation", "name": )", "application/json", 400},
      {"wrong shape", "POST", "/v1/runner", R"({"type": "simulation", "name": 7})", "application/json", 422},
      {"unknown runner kind", "POST", "/v1/runner", R"({"type": "bogus", "name": "x"})", "application/json", 422},
      {"not declared JSON", "POST", "/v1/runner", runner_description({"x", series, sma_crossover_id()}), "text/plain", 415},
      {"update not JSON", "PATCH", "/v1/runner/" + id, "{", "application/json", 400},
      {"update of the wrong shape", "PATCH", "/v1/runner/" + id, R"({"type":"simulation","name":["a"]})", "application/json",
       422},
      {"operate with an unknown action", "POST", "/v1/runner/" + id + "/operate", "\"Start\"", "application/json", 422},
      {"operate with an object", "POST", "/v1/runner/" + id + "/operate", R"({"action":"start"})", "application/json", 422},
      {"operate with a truncated text", "POST", "/v1/runner/" + id + "/operate", "\"sta", "application/json", 400},
      {"a runner id that is no UUID", "GET", "/v1/runner/not-a-uuid", "", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    const Reply reply = api.request(c.method, c.target, c.body, headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_FALSE(reply.body.empty());
  }
  // Nothing was created, changed or started.
  const Reply list = api.get("/v1/runner");
  ASSERT_TRUE(list.json().is_array());
  EXPECT_EQ(list.json().as_array().size(), 1U) << list.body;
  EXPECT_EQ(read_record(setup_.runners() / id / "runner.json"), before);
  EXPECT_EQ(status_of(api, id), "ready");
  // The engine serves on.
  EXPECT_EQ(api.get("/v1/info").status, 200);
}

// A run paused half-way, carried over a restart of the engine and resumed ends with the results
// of a run that was never interrupted.
TEST_F(Runners, PausedAndResumedRunEndsWithTheResultsOfAnUninterruptedOne) {
  start_engine();
  // A year of minutes read by four crossovers: long enough for progress reports (one every
  // 300 ms) well before the end, even where one crossover runs the year in less than that.
  const MonthSeries series = write_btc_months(12);
  const ApiClient api = client();
  const std::string id = create_runner(series, "Paused half-way", 4);
  ASSERT_FALSE(id.empty());
  auto socket = subscribe(setup_.port, token(), {id});
  ASSERT_NE(socket, nullptr);

  // The reference: one run from start to end.
  const Reply first = operate(api, id, "start");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto whole = follow_run(*socket, id);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->state, "ready");

  // The same set-up again, paused at its first progress report past the start.
  const Reply second = operate(api, id, "start");
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string run_id = text_of(member(second.json(), "details"), "context");
  bool asked = false;
  std::optional<Reply> paused_reply;
  double paused_at = -1.0;
  const auto paused = follow_run(*socket, id, std::chrono::seconds(120), [&](const json::Value& p) {
    if (!asked && text_of(p, "kind") == "progress" && member(p, "value").is_number()) {
      const double v = member(p, "value").as_double();
      if (v > 0.0 && v < 100.0) {
        asked = true;
        paused_at = v;
        paused_reply = operate(api, id, "pause");
      }
    }
    return true;
  });
  ASSERT_TRUE(asked) << "the run reported no progress between 0 and 100 before it ended";
  ASSERT_EQ(paused_reply->status, 202) << paused_reply->body;
  EXPECT_EQ(text_of(paused_reply->json(), "message"), "Simulation pausing");
  ASSERT_TRUE(paused);
  ASSERT_EQ(paused->state, "paused") << "the run ended before the pause took hold (at " << paused_at << "%)";
  EXPECT_EQ(paused->run_id, run_id);

  // Paused: the runner names the run, whose state and information are on disk.
  const json::Value runner = api.get("/v1/runner/" + id).json();
  EXPECT_EQ(text_of(runner, "status"), "paused");
  EXPECT_EQ(text_of(runner, "paused_run"), run_id);
  const auto folder = run_folder(id, run_id);
  EXPECT_TRUE(std::filesystem::exists(folder / "state.json"));
  const json::Value paused_info = read_record(folder / "info.json");
  EXPECT_EQ(text_of(member(paused_info, "outcome"), "type"), "paused") << json::dump(paused_info);
  const std::uint64_t steps_at_pause = member(paused_info, "steps_completed").as_unsigned();
  EXPECT_GT(steps_at_pause, 0U);
  EXPECT_LT(steps_at_pause, member(paused_info, "steps_total").as_unsigned());
  // A new start is refused while the runner is paused.
  const Reply refused = operate(api, id, "start");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(text_of(refused.json(), "message"), "Runner is paused");

  // The pause outlives the engine: stopped and started again, the runner is still paused in it.
  socket.reset();
  engine().signal(SIGTERM);
  ASSERT_EQ(engine().wait().code, 0) << engine().standard_error();
  start_engine();
  EXPECT_TRUE(engine().wait_for_log("Runner " + id + " is paused in run " + run_id, std::chrono::seconds(5)));
  EXPECT_EQ(status_of(api, id), "paused");
  socket = subscribe(setup_.port, token(), {id});
  ASSERT_NE(socket, nullptr);

  // Resumed, it carries on from where it stood to the end.
  const Reply resumed = operate(api, id, "resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(text_of(resumed.json(), "message"), "Simulation resumed");
  EXPECT_EQ(text_of(member(resumed.json(), "details"), "context"), run_id);
  const auto rest = follow_run(*socket, id);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->run_id, run_id);
  ASSERT_EQ(rest->state, "ready");
  const auto progress = rest->of_kind("progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_GE(member(progress.front(), "value").as_double(), paused_at - 1e-3) << "the resumed run started over";
  EXPECT_FALSE(std::filesystem::exists(folder / "state.json"));
  EXPECT_TRUE(member(api.get("/v1/runner/" + id).json(), "paused_run").is_null());

  const json::Value info = read_record(folder / "info.json");
  EXPECT_EQ(text_of(member(info, "outcome"), "type"), "completed") << json::dump(info);
  const json::Value whole_info = read_record(run_folder(id, whole->run_id) / "info.json");
  EXPECT_EQ(member(info, "steps_completed"), member(whole_info, "steps_completed"));
  EXPECT_EQ(member(info, "steps_total"), member(whole_info, "steps_total"));
  const json::Value a = read_record(run_folder(id, whole->run_id) / "results.json");
  const json::Value b = read_record(folder / "results.json");
  ASSERT_TRUE(a.is_object() && b.is_object());
  EXPECT_EQ(json::dump(member(b, "algorithms")), json::dump(member(a, "algorithms")));

  // The merged journals and timelines hold as many rows as the uninterrupted run's, file by file.
  auto files = read_stored_files({run_folder(id, whole->run_id), folder});
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_TRUE(files->errors.empty());
  std::map<std::string, std::uint64_t> rows_a;
  std::map<std::string, std::uint64_t> rows_b;
  for (const auto& [path, rows] : files->parquet_rows) {
    const std::filesystem::path p(path);
    (p.parent_path() == folder ? rows_b : rows_a)[p.filename().string()] = rows;
  }
  EXPECT_FALSE(rows_a.empty());
  EXPECT_EQ(rows_b, rows_a);
}

// SIGTERM while a run is in flight: the run is wound down and recorded, the engine ends in
// order with status 0, and a restart finds the runner and its runs as they were left.
TEST_F(Runners, RestartFindsTheRunnerAndItsRunsAsTheyWere) {
  start_engine();
  const MonthSeries series = write_btc_months(12);
  const ApiClient api = client();
  const std::string id = create_runner(series, "Survives restarts");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(api.patch("/v1/runner/" + id, R"({"type":"simulation","name":"Survives restarts","is_favorite":true})").status,
            204);
  auto socket = subscribe(setup_.port, token(), {id});
  ASSERT_NE(socket, nullptr);
  ASSERT_EQ(operate(api, id, "start").status, 200);
  const auto done = follow_run(*socket, id);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->state, "ready");

  // A second run, interrupted by the stop signal once it is under way: at its first progress
  // report, sent as stepping begins (the next comes 300 ms later, near the end on a fast machine).
  const Reply second = operate(api, id, "start");
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string interrupted = text_of(member(second.json(), "details"), "context");
  bool signalled = false;
  follow_run(*socket, id, std::chrono::seconds(60), [&](const json::Value& p) {
    if (text_of(p, "kind") == "progress" && member(p, "value").is_number() && member(p, "value").as_double() < 100.0) {
      engine().signal(SIGTERM);
      signalled = true;
      return false;
    }
    return true;
  });
  ASSERT_TRUE(signalled);
  socket.reset();
  const EngineProcess::Exit exit = engine().wait();
  EXPECT_FALSE(exit.signalled);
  EXPECT_EQ(exit.code, 0) << engine().standard_error();
  const auto said = messages(engine().log(), "Interrupted");
  const std::size_t shutting = find_message(said, "Shutting down");
  const std::size_t stopping = find_message(said, "Stopping run " + interrupted + " of runner " + id);
  const std::size_t stopped = find_message(said, "Stopped");
  ASSERT_NE(shutting, std::string::npos);
  ASSERT_NE(stopped, std::string::npos);
  const std::size_t wound = find_message(said, "Every run has wound down");
  EXPECT_NE(find_message(said, "Stopping 1 run(s) still in flight"), std::string::npos);
  EXPECT_NE(stopping, std::string::npos);
  EXPECT_NE(wound, std::string::npos);
  EXPECT_LT(shutting, stopping);
  EXPECT_LT(stopping, wound);
  EXPECT_LT(wound, stopped);
  EXPECT_EQ(said.back(), "Stopped");
  EXPECT_EQ(engine().standard_error(), "");

  // What the engine left on disk.
  const json::Value runner_before = read_record(setup_.runners() / id / "runner.json");
  EXPECT_EQ(text_of(runner_before, "status"), "ready") << json::dump(runner_before);
  const json::Value cut = read_record(run_folder(id, interrupted) / "info.json");
  EXPECT_EQ(text_of(member(cut, "outcome"), "type"), "cancelled") << json::dump(cut);
  auto before = read_stored_files({setup_.runners()});
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_TRUE(before->errors.empty());
  EXPECT_TRUE(before->temporary.empty());

  start_engine();
  EXPECT_TRUE(engine().wait_for_log("Loaded 1 runners from storage", std::chrono::seconds(5)));
  const ApiClient again = client();
  const Reply got = again.get("/v1/runner/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json(), runner_before);
  EXPECT_TRUE(member(got.json(), "is_favorite").as_bool());
  auto after = read_stored_files({setup_.runners()});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->records, before->records);
  EXPECT_EQ(after->parquet_rows, before->parquet_rows);

  // And it runs again.
  auto resubscribed = subscribe(setup_.port, token(), {id});
  ASSERT_NE(resubscribed, nullptr);
  ASSERT_EQ(operate(again, id, "start").status, 200);
  const auto third = follow_run(*resubscribed, id);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->state, "ready");
}

}  // namespace
}  // namespace qv::testing::e2e
