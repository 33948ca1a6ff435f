// The built web front end (an export of this checkout's gui/frontend, made by the build) in
// headless Chromium, signed in against the identity stand-in, on the page of an instrument
// sweep of the running engine whose instruments have drifted apart: one instance was
// reconfigured through the API. The page says the sweep will not run, Repair brings every
// instrument back to the setup, and the engine then runs the sweep.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "support/front_end_fixture.h"

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;

using FrontEndSweepTest = FrontEndTest;

TEST_F(FrontEndSweepTest, TheDriftOfOneInstrumentIsShownAndRepairedAndTheSweepRuns) {
  ASSERT_NO_FATAL_FAILURE(open_front_end({"http://localhost:3000"}));

  // January 2024 of one-minute candles on three pairs quoted in USDT.
  std::vector<sdk::market::Ticker> tickers;
  for (std::string_view symbol : {"BTCUSDT", "ETHUSDT", "SOLUSDT"}) {
    auto ticker = catalogue_ticker(symbol);
    ASSERT_TRUE(ticker) << ticker.error().message();
    auto written = write_months(setup_.data(), MonthSeries{*ticker, sdk::quant::Interval::OneMinute,
                                                           std::chrono::year_month_day{std::chrono::year{2024}, std::chrono::January, std::chrono::day{1}},
                                                           1, 11 + tickers.size()});
    ASSERT_TRUE(written) << written.error().message();
    tickers.push_back(*ticker);
  }
  start_engine();

  // The sweep as the new-simulation page creates it: the crossover with its defaults on every
  // instrument, each instance labelled by its pair.
  const std::string crossover = sma_crossover_id().to_string();
  const std::string quote = tickers.front().quote.to_string();
  std::string data;
  std::string algorithms;
  std::vector<std::string> sources;
  for (const auto& t : tickers) {
    const std::string source = Uuid::v5(t.id, "sweep-source").to_string();
    sources.push_back(source);
    if (!data.empty()) data += ", ";
    data += fmt::format(R"("{}": {{"type": "historical", "start": "2024-01-01T00:00:00Z", "end": "2024-02-01T00:00:00Z", "interval": "1m", "ticker": "{}"}})",
                        source, t.id.to_string());
    if (!algorithms.empty()) algorithms += ", ";
    algorithms += fmt::format(R"({{"id": "{}", "label": "{}", "data_sources": ["{}"]}})", crossover, t.symbol, source);
  }
  const std::string name = "Sweep of three";
  const Reply created = client().post(
      "/v1/runner", fmt::format(R"({{"type": "sweep_simulation", "name": "{}", "initial_balances": [{{"asset": "{}", "amount": 10000}}],
  "primary_quote_asset": "{}", "maker_fee": 0.001, "taker_fee": 0.001, "data": {{{}}}, "algorithms": [{}]}})",
                                name, quote, quote, data, algorithms));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string runner = created.json().as_string();

  // One instrument's instance reconfigured from outside the page.
  auto instances_of = [&]() {
    std::map<std::string, std::vector<std::pair<std::string, json::Value>>> by_source;
    const Reply got = client().get("/v1/runner/" + runner);
    EXPECT_EQ(got.status, 200) << got.body;
    const json::Value record = got.json();
    const json::Value* list = record.find("algorithms");
    if (list == nullptr || !list->is_object()) return by_source;
    for (const auto& member : list->as_object()) {
      const json::Value* reads = member.value.find("data_sources");
      if (reads != nullptr && reads->is_array() && reads->as_array().size() == 1 && reads->as_array()[0].is_string()) {
        by_source[reads->as_array()[0].as_string()].emplace_back(member.name, member.value);
      } else {
        by_source[""].emplace_back(member.name, member.value);
      }
    }
    return by_source;
  };
  auto before = instances_of();
  ASSERT_EQ(before[sources[1]].size(), 1U);
  const std::string odd = before[sources[1]].front().first;
  const Reply changed = client().patch("/v1/runner/" + runner + "/algorithm/" + odd,
                                       R"({"type": "change_parameters", "params": {"fast_period": 4, "slow_period": 12}})");
  ASSERT_EQ(changed.status, 202) << changed.body;
  // The engine agrees that the sweep will not run like this.
  const Reply refused = client().post("/v1/runner/" + runner + "/operate", "\"start\"");
  ASSERT_NE(refused.status, 200) << refused.body;
  EXPECT_NE(refused.body.find("configured differently"), std::string::npos) << refused.body;

  json::Object settings = driver_settings(setup_.root / "sweep.png");
  settings.set("runner", runner);
  settings.set("name", name);

  const auto cases = drive("front_end_sweep.mjs", settings);
  ASSERT_TRUE(cases) << cases.error().message();
  keep_screenshots();
  ASSERT_NO_FATAL_FAILURE(expect_cases(*cases, {"sign in", "see the drift of one instrument", "repair the sweep"}));
  // What follows reads what the repair left.
  if (HasFailure()) return;

  // Every instrument holds one instance of the crossover with its defaults, and nothing else.
  auto after = instances_of();
  EXPECT_EQ(after.count(""), 0U);
  for (const auto& source : sources) {
    SCOPED_TRACE(source);
    ASSERT_EQ(after[source].size(), 1U);
    const json::Value& instance = after[source].front().second;
    EXPECT_EQ(text_of(instance, "id"), crossover);
    const json::Value* parameters = instance.find("parameters");
    EXPECT_TRUE(parameters == nullptr || parameters->is_null() || (parameters->is_object() && parameters->as_object().empty()))
        << json::dump(instance);
  }
  EXPECT_EQ(after[sources[1]].front().first, odd) << "the odd instance is reconfigured, not replaced";

  // And the engine runs the sweep to its end (the repaired instance holds an empty object, the
  // others no parameters: one setup).
  auto socket = subscribe(setup_.port, token(), {runner});
  ASSERT_TRUE(socket);
  const Reply started = client().post("/v1/runner/" + runner + "/operate", "\"start\"");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto run = follow_run(*socket, runner);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->state, "ready");
  const Reply finished = client().get("/v1/runner/" + runner + "/run/" + run->run_id);
  ASSERT_EQ(finished.status, 200) << finished.body;
  const json::Value record = finished.json();
  const json::Value* outcome = record.find("outcome");
  ASSERT_NE(outcome, nullptr) << finished.body;
  EXPECT_EQ(text_of(*outcome, "type"), "completed") << finished.body;
}

}  // namespace
}  // namespace qv::testing::e2e
