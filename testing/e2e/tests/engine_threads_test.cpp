// The running program's threads, counted from outside while it runs a backtest of a remote
// strategy (whose address names its host) and an instrument sweep at once: every thread is named by its pool, no pool holds
// more threads than its share of the formula (from the cores the process may run on), and the
// process no more than their sum. Run it under `taskset -c 0,1` and on every core: the engine
// inherits the test's affinity mask.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/threads.h"
#include "quarvelline/testing/e2e/candle_months.h"
#include "quarvelline/testing/e2e/client.h"
#include "quarvelline/testing/e2e/patience.h"
#include "quarvelline/testing/strategy_server.h"
#include "quarvelline/testing/thread_census.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRemoteId = "7b0e2c4a-5d61-4f8e-9a3b-2c1d0e9f8a77";
constexpr std::string_view kRemoteSource = "5a1f0c2e-3b4d-4e6f-8a9b-0c1d2e3f4a5b";
// The allocator inside the Arrow library (jemalloc) starts one thread of its own when the library
// is loaded.
constexpr std::string_view kArrowAllocator = "jemalloc_bg_thd";

class EngineThreadsTest : public EngineTest {};

TEST_F(EngineThreadsTest, ARemoteBacktestAndASweepKeepEveryPoolWithinTheFormula) {
  const std::size_t cores = usable_cores();
  const ThreadBudget budget = ThreadBudget::of(cores);
  SCOPED_TRACE(fmt::format("{} cores", cores));

  // January 2024 of one-minute candles on the sweep's four pairs; the remote strategy reads the
  // first of them hourly.
  std::vector<sdk::market::Ticker> tickers;
  for (std::string_view symbol : {"BTCUSDT", "ETHUSDT", "SOLUSDT", "BNBUSDT"}) {
    auto ticker = catalogue_ticker(symbol);
    ASSERT_TRUE(ticker) << ticker.error().message();
    const std::chrono::year_month_day january{std::chrono::year{2024}, std::chrono::January, std::chrono::day{1}};
    auto minutes = write_months(setup_.data(), MonthSeries{*ticker, sdk::quant::Interval::OneMinute, january, 1,
                                                           21 + tickers.size()});
    ASSERT_TRUE(minutes) << minutes.error().message();
    if (tickers.empty()) {
      auto hours = write_months(setup_.data(), MonthSeries{*ticker, sdk::quant::Interval::OneHour, january, 1, 3});
      ASSERT_TRUE(hours) << hours.error().message();
    }
    tickers.push_back(*ticker);
  }

  auto program = StrategyServer::start();
  ASSERT_TRUE(program) << program.error().message();
  start_engine();
  ThreadCensus census(engine().pid());
  census.take();
  // Every step of the remote strategy is taken while its session is open.
  std::size_t remote_steps = 0;
  std::mutex steps_mutex;
  (*program)->handle("step", [&](const ReceivedCall&) {
    census.take();
    std::lock_guard lock(steps_mutex);
    ++remote_steps;
    return StrategyReply::ok(R"({"actions":[]})");
  });

  // The remote strategy's address names its host, so the session looks the name up.
  std::string remote_url = (*program)->ws_url();
  const std::string literal = "127.0.0.1";
  ASSERT_NE(remote_url.find(literal), std::string::npos) << remote_url;
  remote_url.replace(remote_url.find(literal), literal.size(), "localhost");
  const std::string quote = tickers.front().quote.to_string();
  const ApiClient api = client();
  const Reply remote = api.post(
      "/v1/runner",
      fmt::format(R"({{"type":"simulation","name":"remote","initial_balances":[{{"asset":"{}","amount":1000}}],)"
                  R"("primary_quote_asset":"{}","maker_fee":0.001,"taker_fee":0.002,)"
                  R"("data":{{"{}":{{"type":"historical","start":"2024-01-01T00:00:00Z","end":"2024-02-01T00:00:00Z",)"
                  R"("interval":"1h","ticker":"{}"}}}},)"
                  R"("algorithms":[{{"id":"{}","label":"far","parameters":{{"url":"{}"}},"data_sources":["{}"]}}]}})",
                  quote, quote, kRemoteSource, tickers.front().id.to_string(), kRemoteId, remote_url,
                  kRemoteSource));
  ASSERT_EQ(remote.status, 201) << remote.body;
  const std::string crossover = sma_crossover_id().to_string();
  std::string data;
  std::string algorithms;
  for (const auto& t : tickers) {
    const std::string source = Uuid::v5(t.id, "sweep-source").to_string();
    if (!data.empty()) data += ",";
    data += fmt::format(R"("{}":{{"type":"historical","start":"2024-01-01T00:00:00Z","end":"2024-02-01T00:00:00Z",)"
                        R"("interval":"1m","ticker":"{}"}})",
                        source, t.id.to_string());
    if (!algorithms.empty()) algorithms += ",";
    algorithms += fmt::format(R"({{"id":"{}","label":"{}","data_sources":["{}"]}})", crossover, t.symbol, source);
  }
  const Reply sweep = api.post(
      "/v1/runner",
      fmt::format(R"({{"type":"sweep_simulation","name":"sweep","initial_balances":[{{"asset":"{}","amount":10000}}],)"
                  R"("primary_quote_asset":"{}","maker_fee":0.001,"taker_fee":0.001,"data":{{{}}},"algorithms":[{}]}})",
                  quote, quote, data, algorithms));
  ASSERT_EQ(sweep.status, 201) << sweep.body;
  const std::set<std::string> runners{remote.json().as_string(), sweep.json().as_string()};

  auto socket = subscribe(setup_.port, token(), {runners.begin(), runners.end()});
  ASSERT_NE(socket, nullptr);
  for (const std::string& runner : runners) {
    const Reply started = api.post("/v1/runner/" + runner + "/operate", R"("start")");
    ASSERT_EQ(started.status, 200) << started.body;
  }
  // Every event of the two runs takes the census, until both have ended.
  std::map<std::string, std::string> ended;
  const auto deadline = std::chrono::steady_clock::now() + patience(180s);
  while (ended.size() < runners.size()) {
    auto message = socket->next_before(deadline);
    ASSERT_TRUE(message) << "the runs did not end; ended: " << ended.size();
    census.take();
    if (text_of(*message, "type") != "event") continue;
    const std::string topic = text_of(*message, "topic");
    const json::Value& payload = member(*message, "payload");
    if (runners.contains(topic) && text_of(payload, "kind") == "state_change" && member(payload, "run_id").is_string() &&
        text_of(payload, "state") != "running") {
      ended[topic] = text_of(payload, "state");
    }
  }
  census.take();
  census.take();  // the last names of the threads still there
  for (const auto& [runner, state] : ended) EXPECT_EQ(state, "ready") << runner;
  {
    std::lock_guard lock(steps_mutex);
    EXPECT_GT(remote_steps, 0U);
  }

  // Each pool within its share, and nothing else but the main thread and Arrow's allocator's
  // thread: the remote session has no thread of its own.
  const std::map<std::string, std::size_t> shares{
      {"quarvelline", 1},
      {std::string(kArrowAllocator), 1},
      {std::string(thread_names::kTask), budget.tasks},
      {std::string(thread_names::kBlocking), budget.blocking},
      {std::string(thread_names::kFirst), budget.first},
      {std::string(thread_names::kWaiting), budget.waiting},
      {std::string(thread_names::kCompute), budget.compute},
  };
  const auto seen = census.most_by_name();
  const std::string report = census.describe();
  SCOPED_TRACE("most seen:" + report);
  std::printf("%zu cores: at most %zu threads at once (the formula's bound %zu) in %zu samples;%s\n", cores,
              census.most(), 1 + budget.total() + 1, census.taken(), report.c_str());
  EXPECT_GT(census.taken(), 10U);
  for (const auto& [name, most] : seen) {
    const auto share = shares.find(name);
    if (share == shares.end()) {
      ADD_FAILURE() << "a thread of no pool: " << name << " (" << most << ")";
      continue;
    }
    EXPECT_LE(most, share->second) << name;
  }
  EXPECT_EQ(seen.count(std::string(thread_names::kTask)) != 0 ? seen.at(std::string(thread_names::kTask)) : 0,
            budget.tasks);
  EXPECT_GE(seen.count(std::string(thread_names::kCompute)) != 0 ? seen.at(std::string(thread_names::kCompute)) : 0,
            1U);
  EXPECT_LE(census.most(), 1 + budget.total() + 1);

  // The sweep steps in lanes only as the compute threads allow: half of them, at most eight.
  const std::size_t lanes_allowed = std::clamp<std::size_t>(budget.compute / 2, 1, 8);
  const std::regex stepping(R"(Stepping (\d+) instance\(s\) in (\d+) lane\(s\))");
  std::size_t in_lanes = 0;
  for (const std::string& line : messages(engine().log())) {
    std::smatch found;
    if (!std::regex_search(line, found, stepping)) continue;
    ++in_lanes;
    EXPECT_LE(std::stoul(found[2].str()), lanes_allowed) << line;
    EXPECT_GE(lanes_allowed, 2U) << "stepped in lanes on one lane's worth of compute threads: " << line;
  }
  if (lanes_allowed >= 2) {
    EXPECT_EQ(in_lanes, 1U) << "the sweep did not step in lanes";
  }
  (*program)->stop();
}

}  // namespace
}  // namespace qv::testing::e2e
