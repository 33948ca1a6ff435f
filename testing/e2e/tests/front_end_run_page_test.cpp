// The built web front end (an export of this checkout's gui/frontend, made by the build) in headless Chromium,
// signed in against the identity stand-in and reading a finished backtest of the running engine
// on its run page: candles with the orders placed on them, an order picked in the journal
// moving the charts to it, a zoom of the market chart that the net-worth chart follows, and a
// click on the run navigator that moves both charts to that moment; and a run that failed before
// its first step, whose pages show the engine's reason and no route's refusal.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "support/front_end_fixture.h"

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;

using FrontEndRunPageTest = FrontEndTest;

TEST_F(FrontEndRunPageTest, CandlesWithOrdersAJournalPickAndAZoomThatTheNetWorthFollows) {
  // A finished backtest of January 2024 at one minute with the moving-average crossover.
  const MonthSeries series = write_btc_months(1);
  // The page's origin, and the one the fixture's own event socket gives.
  ASSERT_NO_FATAL_FAILURE(open_front_end({"http://localhost:3000"}));
  start_engine();
  const std::string runner = create_runner(series, "Crossover on January");
  ASSERT_FALSE(runner.empty());
  auto socket = subscribe(setup_.port, token(), {runner});
  ASSERT_TRUE(socket);
  const Reply started = client().post("/v1/runner/" + runner + "/operate", "\"start\"");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto run = follow_run(*socket, runner);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->state, "ready");

  // The run placed orders: the page must draw them.
  const Reply listed = client().get("/v1/runner/" + runner + "/run/" + run->run_id);
  ASSERT_EQ(listed.status, 200) << listed.body;

  const fs::path screenshot = setup_.root / "run-page.png";
  json::Object settings = driver_settings(screenshot);
  settings.set("runner", runner);
  settings.set("run", run->run_id);
  settings.set("from", "2024-01-01T00:00:00Z");
  settings.set("to", "2024-02-01T00:00:00Z");

  const auto cases = drive("front_end_run_page.mjs", settings);
  ASSERT_TRUE(cases) << cases.error().message();
  keep_screenshots();
  ASSERT_NO_FATAL_FAILURE(expect_cases(*cases, {"sign in", "open the run page with candles and order markers",
                                                "zoom the market and see the net worth follow",
                                                "pick an order in the journal and see the charts move to it",
                                                "click the navigator and see the charts move there"}));
  ASSERT_TRUE(fs::exists(screenshot));
  EXPECT_GT(fs::file_size(screenshot), 10'000U);
}

TEST_F(FrontEndRunPageTest, AFailedRunShowsTheEnginesReasonAndNoRouteRefusal) {
  // The runner reads January and February 2024, and the repository holds January alone: with no
  // data plane configured the run fails while its data is prepared, before its first step.
  MonthSeries series = write_btc_months(1);
  series.months = 2;
  ASSERT_NO_FATAL_FAILURE(open_front_end({"http://localhost:3000"}));
  start_engine();
  const std::string runner = create_runner(series, "Crossover past the repository");
  ASSERT_FALSE(runner.empty());
  auto socket = subscribe(setup_.port, token(), {runner});
  ASSERT_TRUE(socket);
  const Reply started = client().post("/v1/runner/" + runner + "/operate", "\"start\"");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto run = follow_run(*socket, runner);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->state, "error");

  const Reply read = client().get("/v1/runner/" + runner + "/run/" + run->run_id);
  ASSERT_EQ(read.status, 200) << read.body;
  const json::Value summary = read.json();
  const json::Value* outcome = summary.find("outcome");
  ASSERT_NE(outcome, nullptr) << read.body;
  ASSERT_EQ(text_of(*outcome, "type"), "failed") << read.body;
  const std::string reason = text_of(*outcome, "message");
  // The engine's own words: the month it lacks.
  ASSERT_NE(reason.find("2024-02"), std::string::npos) << reason;

  const fs::path screenshot = setup_.root / "failed-run.png";
  json::Object settings = driver_settings(screenshot);
  settings.set("runner", runner);
  settings.set("run", run->run_id);
  settings.set("reason", reason);
  const auto cases = drive("front_end_failed_run.mjs", settings);
  ASSERT_TRUE(cases) << cases.error().message();
  keep_screenshots();
  ASSERT_NO_FATAL_FAILURE(expect_cases(*cases, {"sign in", "see the reason in the selected run's card and the runs table",
                                                "open the run page and see the reason and what it recorded"}));
  ASSERT_TRUE(fs::exists(screenshot));
}

}  // namespace
}  // namespace qv::testing::e2e
