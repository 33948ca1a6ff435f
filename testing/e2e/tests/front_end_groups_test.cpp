// The built web front end (an export of this checkout's gui/frontend, made by the build) in
// headless Chromium, signed in against the identity stand-in and working the algorithm card of
// a multi-account simulation of the running engine: two crossovers picked and grouped onto one
// account (their labels, which hold a "/", refused as members' labels until renamed), then
// ungrouped, with the engine's runner read back through the API after each step
// (by the driver) and once more at the end (here).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "support/front_end_fixture.h"

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;

// The id of the group algorithm, under which several algorithms trade one account.
constexpr std::string_view kGroupAlgorithm = "c4a7d2e9-3f1b-4e68-9a5c-7b2d8e1f0a36";

using FrontEndGroupsTest = FrontEndTest;

TEST_F(FrontEndGroupsTest, GroupTwoAlgorithmsOntoOneAccountAndUngroupThem) {
  // One month of minutes read by two crossovers, each on its own account.
  const MonthSeries series = write_btc_months(1);
  ASSERT_NO_FATAL_FAILURE(open_front_end());
  start_engine();
  const std::string runner = create_runner(series, "Two crossovers", 2);
  ASSERT_FALSE(runner.empty());
  const std::string crossover = sma_crossover_id().to_string();

  json::Object settings = driver_settings(setup_.root / "groups.png");
  settings.set("runnerId", runner);
  settings.set("token", token());
  json::Array labels;
  labels.push_back(json::Value("SMA 10/22"));
  labels.push_back(json::Value("SMA 9/21"));
  settings.set("labels", json::Value(std::move(labels)));
  json::Object renamed;
  renamed.set("SMA 9/21", json::Value("Nine"));
  renamed.set("SMA 10/22", json::Value("Ten"));
  settings.set("renamed", json::Value(std::move(renamed)));
  settings.set("algorithmId", crossover);
  settings.set("groupId", std::string(kGroupAlgorithm));

  const auto cases = drive("front_end_groups.mjs", settings);
  ASSERT_TRUE(cases) << cases.error().message();
  keep_screenshots();
  ASSERT_NO_FATAL_FAILURE(expect_cases(*cases, {"sign in", "open the multi-account simulation", "group the two algorithms", "ungroup"}));

  // Ungrouped, the runner holds two plain crossovers again, under the labels they had as members,
  // each with its own periods and reading the month's source.
  const Reply read = client().get("/v1/runner/" + runner);
  ASSERT_EQ(read.status, 200) << read.body;
  const json::Value record = read.json();
  const json::Value* algorithms = record.find("algorithms");
  ASSERT_TRUE(algorithms != nullptr && algorithms->is_object()) << read.body;
  std::set<std::pair<std::string, double>> held;
  for (const auto& [instance, a] : algorithms->as_object()) {
    SCOPED_TRACE(instance);
    EXPECT_EQ(text_of(a, "id"), crossover) << read.body;
    const json::Value* parameters = a.find("parameters");
    ASSERT_TRUE(parameters != nullptr && parameters->is_object()) << read.body;
    const json::Value* fast = parameters->find("fast_period");
    ASSERT_TRUE(fast != nullptr && fast->is_number()) << read.body;
    held.emplace(text_of(a, "label"), fast->as_double());
    const json::Value* sources = a.find("data_sources");
    ASSERT_TRUE(sources != nullptr && sources->is_array() && sources->as_array().size() == 1) << read.body;
    EXPECT_EQ(sources->as_array()[0].as_string(), sample_source_id(series).to_string()) << read.body;
  }
  EXPECT_EQ(held, (std::set<std::pair<std::string, double>>{{"Nine", 9}, {"Ten", 10}})) << read.body;
}

}  // namespace
}  // namespace qv::testing::e2e
