// The built web front end (an export of this checkout's gui/frontend, made by the build) in
// headless Chromium, signed in against the identity stand-in and working one runner of the
// running engine on its own page: a simulation run from its toolbar, its progress watched and
// the finished run opened; and a live simulation over the exchange stand-in whose candle of the
// minute changes in place with every step and gives way to the next minute's when the stand-in
// ends that minute.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/exchange.h"
#include "support/browser_driver.h"
#include "support/front_end_fixture.h"

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;

// The id of the group algorithm, under which several algorithms trade one account.
constexpr std::string_view kGroupAlgorithm = "c4a7d2e9-3f1b-4e68-9a5c-7b2d8e1f0a36";

class FrontEndSimulationTest : public FrontEndTest {
 protected:
  // Starts the identity stand-in's hosted domain and the engine; false (and a failure) when a
  // part is missing.
  bool prepare() {
    open_front_end();
    if (HasFatalFailure()) return false;
    start_engine();
    return true;
  }

  // Runs the driver for one flow; its cases by name.
  Cases drive_flow(std::string_view flow, const std::string& runner_id, const std::string& name, const fs::path& screenshot,
                   const json::Object& extra = {}, const std::function<void(std::string_view line)>& on_line = {}) {
    json::Object settings = driver_settings(screenshot);
    settings.set("flow", std::string(flow));
    settings.set("runnerId", runner_id);
    settings.set("name", name);
    for (const json::Member& m : extra) settings.set(m.name, m.value);
    auto cases = drive("front_end_simulation.mjs", settings, on_line);
    EXPECT_TRUE(cases) << cases.error().message();
    return cases ? *cases : Cases{};
  }
};

TEST_F(FrontEndSimulationTest, PressRunWatchTheProgressAndOpenTheFinishedRun) {
  // Six months of minutes read by two crossovers: long enough for several progress reports.
  const MonthSeries series = write_btc_months(6);
  ASSERT_TRUE(prepare());
  const std::string name = "Toolbar crossover";
  const std::string id = create_runner(series, name, 2);
  ASSERT_FALSE(id.empty());

  const fs::path shot = setup_.root / "simulation.png";
  json::Object extra;
  extra.set("accounts", 2);
  const auto cases = drive_flow("run", id, name, shot, extra);
  keep_screenshots();
  ASSERT_NO_FATAL_FAILURE(expect_cases(cases, {"sign in", "open the simulation", "press Run and watch the progress",
                                               "see the accounts compared in the selected run", "open the finished run"}));

  // The engine recorded the one run the page started, and the page opened that run.
  const Reply runs = client().get("/v1/runner/" + id + "/run");
  ASSERT_EQ(runs.status, 200) << runs.body;
  const json::Value listed = runs.json();
  ASSERT_TRUE(listed.is_array()) << runs.body;
  ASSERT_EQ(listed.as_array().size(), 1U) << runs.body;
  const json::Value& run = listed.as_array()[0];
  auto opened = cases.find("open the finished run");
  ASSERT_NE(opened, cases.end());
  EXPECT_NE(opened->second.second.find(text_of(run, "id")), std::string::npos) << opened->second.second;
  const json::Value* outcome = run.find("outcome");
  ASSERT_NE(outcome, nullptr) << runs.body;
  EXPECT_EQ(text_of(*outcome, "type"), "completed") << runs.body;
}

TEST_F(FrontEndSimulationTest, ALiveCandleChangesInPlaceAndRollsOver) {
  // The exchange stand-in sends every second's and every minute's kline of BTCUSDT as it closes
  // on its clock, which runs a minute behind the wall clock. One group instance reads both, the
  // minutes first (the chart's market), the seconds pacing the run: a step every second carrying
  // the minute's latest price. (Its crossover names the pair once, so it trades one pair however
  // many sources carry it.) Once the page has seen the open candle change in place, the
  // stand-in ends its minute at once, so the next candle begins without waiting for the
  // minute to turn; a minute behind, it never sends a kline the wall clock has not closed.
  auto exchange = StandInExchange::start();
  ASSERT_TRUE(exchange) << exchange.error().message();
  (*exchange)->shift_clock(-std::chrono::minutes(1));
  (*exchange)->script_stream({StreamScript{StreamScript::Open::accept, {}, StreamScript::Then::tick},
                              StreamScript{StreamScript::Open::accept, {}, StreamScript::Then::tick}});
  setup_.live_feed = std::make_pair((*exchange)->stream_base(), (*exchange)->rest_base());
  ASSERT_TRUE(prepare());

  auto ticker = catalogue_ticker("BTCUSDT");
  ASSERT_TRUE(ticker) << ticker.error().message();
  const std::string quote = ticker->quote.to_string();
  const std::string minutes = Uuid::v5(ticker->id, "live-minutes").to_string();
  const std::string seconds = Uuid::v5(ticker->id, "live-seconds").to_string();
  const std::string name = "Live crossover";
  const std::string body = fmt::format(
      R"({{"type": "paper", "name": "{}",
  "initial_balances": [{{"asset": "{}", "amount": 10000}}], "primary_quote_asset": "{}",
  "maker_fee": 0.001, "taker_fee": 0.001,
  "data": {{"{}": {{"type": "live", "ticker": "{}", "interval": "1m", "venue": "binance"}},
           "{}": {{"type": "live", "ticker": "{}", "interval": "1s", "venue": "binance"}}}},
  "algorithms": [{{"id": "{}", "label": "Crossover group", "data_sources": ["{}", "{}"],
                   "parameters": {{"netting": false, "children": [{{"label": "Crossover", "algorithm": "{}",
                     "parameters": {{"fast_period": 3, "slow_period": 5}}, "tickers": ["{}"]}}]}}}}]}})",
      name, quote, quote, minutes, ticker->id.to_string(), seconds, ticker->id.to_string(), kGroupAlgorithm, minutes, seconds,
      sma_crossover_id().to_string(), ticker->id.to_string());
  const Reply created = client().post("/v1/runner", body);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json().as_string();

  const fs::path shot = setup_.root / "live.png";
  json::Object extra;
  extra.set("quote", "USDT");
  std::atomic<bool> ended{false};
  const auto cases = drive_flow("live", id, name, shot, extra, [&](std::string_view line) {
    const auto seen = read_case_lines(line);
    auto it = seen.find("see the open candle change in place");
    if (it != seen.end() && it->second.first && !ended.exchange(true)) (*exchange)->end_bucket(std::chrono::minutes(1));
  });
  keep_screenshots();
  ASSERT_NO_FATAL_FAILURE(expect_cases(cases, {"sign in", "go live", "see the open candle change in place", "see a new candle begin",
                                               "see the net worth history", "pick an order and see the charts centre on it"}));

  // The page's Go live started the paper run, which is still following the market.
  const Reply runner = client().get("/v1/runner/" + id);
  ASSERT_EQ(runner.status, 200) << runner.body;
  EXPECT_EQ(text_of(runner.json(), "status"), "running") << runner.body;
  const Reply stopped = client().post("/v1/runner/" + id + "/operate", "\"stop\"");
  EXPECT_EQ(stopped.status, 202) << stopped.body;
}

}  // namespace
}  // namespace qv::testing::e2e
