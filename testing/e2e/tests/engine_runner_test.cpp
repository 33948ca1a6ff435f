// The running program's runner routes and event socket over HTTP on 127.0.0.1: a runner
// created, read and started by a client, its run followed on the event socket to its end.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/e2e/candle_months.h"
#include "quarvelline/testing/e2e/client.h"
#include "quarvelline/testing/e2e/patience.h"
#include "quarvelline/testing/strategy_server.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

class EngineRunnerTest : public EngineTest {
 protected:
  // One generated month of BTCUSDT hourly candles in the data folder, and a create body of a
  // backtest over it with the built-in buy-and-hold (or the algorithm named, with `parameters`).
  std::string backtest_body(sdk::quant::Interval interval = sdk::quant::Interval::OneHour, int months = 1,
                            std::string_view algorithm = "Buy and Hold", std::string_view parameters = "null") {
    auto ticker = catalogue_ticker("BTCUSDT");
    EXPECT_TRUE(ticker) << ticker.error().message();
    if (!ticker) return {};
    MonthSeries series{*ticker, interval, std::chrono::year{2024} / std::chrono::January / 1, months, 3};
    auto written = write_months(setup_.data(), series);
    EXPECT_TRUE(written) << written.error().message();
    const std::string quote = ticker->quote.to_string();
    return fmt::format(
        R"({{"type":"simulation","name":"alpha","initial_balances":[{{"asset":"{}","amount":1000}}],)"
        R"("primary_quote_asset":"{}","maker_fee":0.001,"taker_fee":0.002,)"
        R"("data":{{"{}":{{"type":"historical","start":"2024-01-01T00:00:00Z","end":"2024-{:02}-01T00:00:00Z",)"
        R"("interval":"{}","ticker":"{}"}}}},)"
        R"("algorithms":[{{"id":"{}","label":"hold","parameters":{},"data_sources":["{}"]}}]}})",
        quote, quote, kSource, months + 1, interval.as_str(), ticker->id.to_string(), algorithm_id(algorithm), parameters,
        kSource);
  }

  // The id of the algorithm of that name, as the algorithms route lists it.
  std::string algorithm_id(std::string_view name) const {
    const json::Value list = client().get("/v1/algorithms").json();
    if (list.is_array()) {
      for (const auto& a : list.as_array()) {
        if (text_of(a, "name") == name) return text_of(a, "id");
      }
    }
    ADD_FAILURE() << "no " << name << " in " << json::dump(list);
    return {};
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Sends `head` alone on a fresh connection and returns the answer's status line.
  std::string status_line_of_head(const std::string& head) const {
    RawClient connection(setup_.port);
    if (!connection.send(head)) return {};
    return connection.read_answer(patience(std::chrono::seconds(30))).status_line();
  }

  // The runner's state changes on `socket` until one is `state` (that one last); none when the
  // socket ends or the limit passes first.
  static std::optional<std::vector<std::string>> states_until(EventSocket& socket, std::string_view state) {
    std::vector<std::string> states;
    const auto seen = socket.until([&](const json::Value& m) {
      if (text_of(m, "type") != "event") return false;
      const json::Value& payload = member(m, "payload");
      if (text_of(payload, "kind") != "state_change") return false;
      states.push_back(text_of(payload, "state"));
      return states.back() == state;
    });
    if (!seen) return std::nullopt;
    return states;
  }

  static constexpr std::string_view kSource = "5a1f0c2e-3b4d-4e6f-8a9b-0c1d2e3f4a5b";
};

// Holds the steps of a strategy program while closed: the first step that comes is kept
// unanswered (the run waits on it) until the gate opens.
class StepGate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    held_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }
  // Called by the program for each step.
  void pass() {
    std::unique_lock lock(mutex_);
    if (!closed_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !closed_; });
  }
  // Whether a step is held, within `bound` (a bound for a run that never steps).
  bool await_held(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return held_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool held_ = false;
};

TEST_F(EngineRunnerTest, RunnerIsCreatedReadAndStartedAndItsRunFollowedOnTheEventSocket) {
  start_engine();
  const ApiClient api = client();
  const std::string body = backtest_body();
  ASSERT_FALSE(body.empty());

  const Reply created = api.post("/v1/runner", body);
  ASSERT_EQ(created.status, 201) << created.body;
  ASSERT_EQ(created.body.size(), 38U) << created.body;  // the id as a JSON string
  ASSERT_TRUE(created.body.front() == '"' && created.body.back() == '"') << created.body;
  const std::string id = created.body.substr(1, 36);
  const std::filesystem::path stored = setup_.runners() / id / "runner.json";
  ASSERT_TRUE(std::filesystem::exists(stored));
  const auto on_disk = json::parse_value(read_file(stored));
  ASSERT_TRUE(on_disk) << read_file(stored);
  EXPECT_EQ(text_of(*on_disk, "name"), "alpha");

  const Reply read = api.get("/v1/runner/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  const json::Value runner = read.json();
  EXPECT_EQ(text_of(runner, "name"), "alpha");
  EXPECT_NE(read.body.find(std::string(kSource)), std::string::npos) << read.body;
  const Reply listed = api.get("/v1/runner");
  ASSERT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(id), std::string::npos) << listed.body;

  // Follow the runner on the event socket before starting it.
  auto socket = EventSocket::open(setup_.port, token(), std::string("http://localhost:3000"));
  ASSERT_TRUE(socket) << socket.error().message();
  EXPECT_EQ((*socket)->subprotocol(), "quarvelline.v1");
  const auto welcome = (*socket)->next();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(text_of(*welcome, "type"), "welcome") << json::dump(*welcome);
  ASSERT_TRUE((*socket)->send(R"({"action":"subscribe","topics":[")" + id + R"("]})"));
  const auto subscribed = (*socket)->next();
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(text_of(*subscribed, "type"), "subscribed");
  EXPECT_EQ(json::dump(member(*subscribed, "topics")), R"([")" + id + R"("])");

  const Reply started = api.post("/v1/runner/" + id + "/operate", R"("start")");
  ASSERT_EQ(started.status, 200) << started.body;
  const json::Value answer = started.json();
  EXPECT_EQ(text_of(answer, "result"), "Success") << started.body;
  EXPECT_EQ(text_of(answer, "message"), "Simulation started") << started.body;
  const std::string run = text_of(member(answer, "details"), "context");
  EXPECT_EQ(run.size(), 36U) << started.body;

  // The run's state changes arrive on the runner's topic until it leaves "running".
  std::vector<std::string> states;
  const auto seen = (*socket)->until([&](const json::Value& m) {
    if (text_of(m, "type") != "event") return false;
    const json::Value& payload = member(m, "payload");
    if (text_of(payload, "kind") != "state_change") return false;
    states.push_back(text_of(payload, "state"));
    return states.back() != "running";
  });
  ASSERT_TRUE(seen) << fmt::format("states so far: {}", fmt::join(states, ","));
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "running");
  EXPECT_EQ(states.back(), "ready") << fmt::format("{}", fmt::join(states, ","));

  // The finished run is in the runner's folder, and starting again is allowed.
  EXPECT_TRUE(std::filesystem::exists(setup_.runners() / id / run / "info.json"));
  const Reply again = api.post("/v1/runner/" + id + "/operate", R"("start")");
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST_F(EngineRunnerTest, CreateRefusalsAreTheReadersAndWriteNothing) {
  start_engine();
  const ApiClient api = client();
  const std::string good = backtest_body();
  ASSERT_FALSE(good.empty());
  auto with = [&](std::string_view extra) {
    std::string b = good;
    b.insert(b.size() - 1, extra);
    return b;
  };
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string b = good;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    int status;
    std::string says;  // a part of the plain-text refusal
  };
  const std::vector<Case> cases = {
      {"plain text", good, "text/plain", 415, "Content-Type"},
      {"a trailing value", good + " {}", "application/json", 400, ""},
      {"a capitalised type", replaced(R"("type":"simulation")", R"("type":"Simulation")"), "application/json", 422,
       "unknown variant `Simulation`"},
      {"no type", replaced(R"("type":"simulation",)", ""), "application/json", 422, "missing field `type`"},
      {"a string fee", replaced(R"("maker_fee":0.001)", R"("maker_fee":"0.001")"), "application/json", 422, "expected f64"},
      {"{} as margin", with(R"(,"margin":{})"), "application/json", 422, "leverage_levels"},
      {"an array as data", replaced(R"("data":{)", R"("data":[],"x":{)"), "application/json", 422,
       "invalid type: sequence, expected a map"},
      {"a data key that is no UUID", replaced(std::string(kSource) + "\":{", "abc\":{"), "application/json", 422,
       "UUID parsing failed"},
      {"a name given twice", with(R"(,"name":"again")"), "application/json", 422, "duplicate field `name`"},
      {"the interval 1M", replaced(R"("interval":"1h")", R"("interval":"1M")"), "application/json", 422,
       "unknown variant `1M`"},
      {"historic", replaced(R"("type":"historical")", R"("type":"historic")"), "application/json", 422,
       "unknown variant `historic`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = api.request("POST", "/v1/runner", c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("Content-Type"), std::optional<std::string>("text/plain; charset=utf-8"));
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }
  // Just over 2,097,152 bytes, refused from the announced length (the head alone is sent: a client
  // still sending when the refusal comes may lose the answer to the reset).
  EXPECT_EQ(status_line_of_head(fmt::format("POST /v1/runner HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                            "Content-Type: application/json\r\nContent-Length: 2097153\r\n"
                                            "Connection: close\r\n\r\n",
                                            token())),
            "HTTP/1.1 413 Payload Too Large");

  // Empty balances: the holdings text ends in "nothing.", three errors deep.
  const std::string quote = text_of(*json::parse_value(good), "primary_quote_asset");
  const Reply empty = api.post("/v1/runner", replaced(R"("initial_balances":[{"asset":")" + quote + R"(","amount":1000}])",
                                                      R"("initial_balances":[])"));
  EXPECT_EQ(empty.status, 500) << empty.body;
  EXPECT_EQ(text_of(empty.json(), "message"), "Failed to create runner");
  EXPECT_EQ(text_of(member(empty.json(), "details"), "error"),
            "Failed to create runner: Runner Validation Error: Initial holdings do not include the primary quote asset " +
                quote + ". They hold: nothing.");

  // None of them left a runner or a folder.
  EXPECT_EQ(api.get("/v1/runner").body, "[]");
  EXPECT_TRUE(!std::filesystem::exists(setup_.runners()) || std::filesystem::is_empty(setup_.runners()));
}

TEST_F(EngineRunnerTest, APausedRunIsRefusedANewStartAndIsResumedOrDiscarded) {
  // The run's strategy is a program of the user's, stood in for on 127.0.0.1. It holds a step
  // while the run is paused, so the pause always comes while the run is stepping, however fast
  // the run would otherwise reach its end.
  StepGate gate;
  auto program = qv::testing::StrategyServer::start();
  ASSERT_TRUE(program) << program.error().message();
  (*program)->handle("step", [&gate](const qv::testing::ReceivedCall&) {
    gate.pass();
    return qv::testing::StrategyReply::ok(R"({"actions":[]})");
  });
  // Opened before the program stops, whatever failed: a held step would keep it from ending.
  struct Opener {
    StepGate& gate;
    ~Opener() { gate.open(); }
  } opener{gate};
  start_engine();
  const ApiClient api = client();
  const std::string body =
      backtest_body(sdk::quant::Interval::OneHour, 1, "Remote", fmt::format(R"({{"url":"{}"}})", (*program)->ws_url()));
  ASSERT_FALSE(body.empty());
  const Reply created = api.post("/v1/runner", body);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.body.substr(1, 36);
  const std::string operate = "/v1/runner/" + id + "/operate";
  auto socket = EventSocket::open(setup_.port, token());
  ASSERT_TRUE(socket) << socket.error().message();
  ASSERT_TRUE((*socket)->next());  // the welcome
  ASSERT_TRUE((*socket)->send(R"({"action":"subscribe","topics":[")" + id + R"("]})"));
  ASSERT_TRUE((*socket)->next());  // subscribed

  // Start, then pause while a step is held: the run saves its state and the runner is paused.
  auto pause_a_run = [&]() -> std::string {
    gate.close();
    const Reply started = api.post(operate, R"("start")");
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string run = text_of(member(started.json(), "details"), "context");
    // Paused once it steps (a pause while the run is still setting up cancels it).
    EXPECT_TRUE(gate.await_held(patience(std::chrono::seconds(30)))) << "the run did not step";
    const Reply pausing = api.post(operate, R"("pause")");
    EXPECT_EQ(pausing.status, 202) << pausing.body;
    EXPECT_EQ(text_of(pausing.json(), "message"), "Simulation pausing");
    gate.open();
    const auto states = states_until(**socket, "paused");
    if (!states) {
      std::string lines;
      for (const auto& m : messages(engine().log())) lines += m.substr(0, 300) + "\n";
      ADD_FAILURE() << "the run did not pause:\n" << lines;
    }
    const json::Value runner = api.get("/v1/runner/" + id).json();
    EXPECT_EQ(text_of(runner, "status"), "paused");
    EXPECT_EQ(text_of(runner, "paused_run"), run);
    EXPECT_TRUE(std::filesystem::exists(setup_.runners() / id / run / "state.json"));
    return run;
  };
  const std::string first = pause_a_run();
  ASSERT_FALSE(HasFailure());

  // A new start is refused with the hint; the paused run stays.
  const Reply again = api.post(operate, R"("start")");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(text_of(again.json(), "message"), "Runner is paused");
  EXPECT_EQ(json::dump(member(again.json(), "details")),
            R"({"hint":"resume the paused run, or stop it to discard it, before starting a new one","runner_id":")" + id +
                R"("})");
  EXPECT_TRUE(std::filesystem::exists(setup_.runners() / id / first / "state.json"));

  // A resume carries the same run on to its end; its saved state is gone.
  const Reply resumed = api.post(operate, R"("resume")");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(text_of(resumed.json(), "message"), "Simulation resumed");
  EXPECT_EQ(text_of(member(resumed.json(), "details"), "context"), first);
  ASSERT_TRUE(states_until(**socket, "ready")) << "the resumed run did not end";
  EXPECT_FALSE(std::filesystem::exists(setup_.runners() / id / first / "state.json"));
  EXPECT_TRUE(std::filesystem::exists(setup_.runners() / id / first / "info.json"));
  EXPECT_EQ(text_of(api.get("/v1/runner/" + id).json(), "paused_run"), "");

  // A paused run whose state.json went missing is not resumed and stays paused; a stop then
  // discards it with its folder.
  const std::string second = pause_a_run();
  ASSERT_FALSE(HasFailure());
  std::filesystem::remove(setup_.runners() / id / second / "state.json");
  const Reply lost = api.post(operate, R"("resume")");
  EXPECT_EQ(lost.status, 500) << lost.body;
  EXPECT_EQ(text_of(lost.json(), "message"), "Failed to resume simulation");
  EXPECT_EQ(json::dump(member(lost.json(), "details")),
            json::dump(json::Value("Failed to resume run: Not Found: Run " + second + " of runner " + id + " is not paused")));
  EXPECT_EQ(text_of(api.get("/v1/runner/" + id).json(), "status"), "paused");

  const Reply stopped = api.post(operate, R"("stop")");
  EXPECT_EQ(stopped.status, 202) << stopped.body;
  EXPECT_EQ(text_of(stopped.json(), "message"), "Simulation stopping");
  EXPECT_FALSE(std::filesystem::exists(setup_.runners() / id / second));
  const json::Value after = api.get("/v1/runner/" + id).json();
  EXPECT_EQ(text_of(after, "status"), "ready");
  EXPECT_EQ(json::dump(member(after, "paused_run")), "null");
}

}  // namespace
}  // namespace qv::testing::e2e
