// The built web front end (an export of this checkout's gui/frontend, made by the build) in headless Chromium,
// signed in against the identity stand-in and working the running engine through the overview
// and the set-up wizard: a simulation over the local months, listed, filtered and searched,
// duplicated, and the copy deleted in selection mode. The engine's runner list afterwards is
// what the page did.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "support/front_end_fixture.h"

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;

using FrontEndOverviewsTest = FrontEndTest;

TEST_F(FrontEndOverviewsTest, WizardListFilterSearchDuplicateAndDeleteTheCopy) {
  // January and February 2024 of BTCUSDT in the local repository; the wizard picks January.
  const MonthSeries series = write_btc_months(2);
  ASSERT_NO_FATAL_FAILURE(open_front_end());
  start_engine();

  const std::string name = "Wizard crossover";
  const fs::path screenshot = setup_.root / "overview.png";
  json::Object settings = driver_settings(screenshot);
  settings.set("name", name);
  settings.set("start", "2024-01-01");
  settings.set("end", "2024-01-31");

  const auto cases = drive("front_end_overviews.mjs", settings);
  ASSERT_TRUE(cases) << cases.error().message();
  keep_screenshots();
  ASSERT_NO_FATAL_FAILURE(expect_cases(*cases, {"sign in", "create a simulation with the wizard", "see it listed", "filter and search for it",
                                                "duplicate it", "delete the copy in selection mode"}));
  ASSERT_TRUE(fs::exists(screenshot));
  EXPECT_GT(fs::file_size(screenshot), 10'000U);

  // The engine holds the one simulation the wizard made: January 2024 with its last day
  // included (the engine's end is exclusive: February 1 at midnight), the local ticker, and the
  // SMA crossover reading that source.
  const Reply listed = client().get("/v1/runner?type=simulation");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json::Value runners = listed.json();
  ASSERT_TRUE(runners.is_array()) << listed.body;
  ASSERT_EQ(runners.as_array().size(), 1U) << listed.body;
  const json::Value& runner = runners.as_array()[0];
  EXPECT_EQ(text_of(runner, "name"), name);
  const json::Value* data = runner.find("data");
  ASSERT_TRUE(data != nullptr && data->is_object() && data->as_object().size() == 1) << listed.body;
  const json::Value& source = data->as_object().begin()->value;
  EXPECT_EQ(text_of(source, "type"), "historical");
  EXPECT_EQ(text_of(source, "ticker"), series.ticker.id.to_string());
  EXPECT_EQ(text_of(source, "interval"), "1m");
  EXPECT_EQ(text_of(source, "start").substr(0, 19), "2024-01-01T00:00:00") << text_of(source, "start");
  EXPECT_EQ(text_of(source, "end").substr(0, 19), "2024-02-01T00:00:00") << text_of(source, "end");
  const json::Value* algorithms = runner.find("algorithms");
  ASSERT_TRUE(algorithms != nullptr && algorithms->is_object() && algorithms->as_object().size() == 1) << listed.body;
  EXPECT_EQ(text_of(algorithms->as_object().begin()->value, "id"), sma_crossover_id().to_string());
}

}  // namespace
}  // namespace qv::testing::e2e
