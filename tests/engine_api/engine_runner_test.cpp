// The running program's runner routes and event socket over HTTP on 127.0.0.1: a runner
// created, read and started by a client, its run followed on the event socket to its end.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/e2e/candle_months.h"
#include "quarvelline/testing/e2e/client.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

class EngineRunnerTest : public EngineTest {
 protected:
  // One generated month of BTCUSDT hourly candles in the data folder, and a create body of a
  // backtest over it with the built-in buy-and-hold.
  std::string backtest_body() {
    auto ticker = catalogue_ticker("BTCUSDT");
    EXPECT_TRUE(ticker) << ticker.error().message();
    if (!ticker) return {};
    MonthSeries series{*ticker, quant::Interval::OneHour, std::chrono::year{2024} / std::chrono::January / 1, 1, 3};
    auto written = write_months(setup_.data(), series);
    EXPECT_TRUE(written) << written.error().message();
    const std::string quote = ticker->quote.to_string();
    return fmt::format(
        R"({{"type":"simulation","name":"alpha","initial_balances":[{{"asset":"{}","amount":1000}}],)"
        R"("primary_quote_asset":"{}","maker_fee":0.001,"taker_fee":0.002,)"
        R"("data":{{"{}":{{"type":"historical","start":"2024-01-01T00:00:00Z","end":"2024-02-01T00:00:00Z",)"
        R"("interval":"1h","ticker":"{}"}}}},)"
        R"("algorithms":[{{"id":"{}","label":"hold","parameters":null,"data_sources":["{}"]}}]}})",
        quote, quote, kSource, ticker->id.to_string(), buy_and_hold_id(), kSource);
  }

  // The built-in buy-and-hold's id, as the algorithms route lists it.
  std::string buy_and_hold_id() const {
    const json::Value list = client().get("/v1/algorithms").json();
    if (list.is_array()) {
      for (const auto& a : list.as_array()) {
        if (text_of(a, "name") == "Buy and Hold") return text_of(a, "id");
      }
    }
    ADD_FAILURE() << "no buy-and-hold in " << json::dump(list);
    return {};
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static constexpr std::string_view kSource = "5a1f0c2e-3b4d-4e6f-8a9b-0c1d2e3f4a5b";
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

}  // namespace
}  // namespace qv::testing::e2e
