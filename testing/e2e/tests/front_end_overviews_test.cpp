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
#include "quarvelline/testing/identity/user_pool.h"
#include "support/browser_driver.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;

using FrontEndOverviewsTest = EngineTest;

TEST_F(FrontEndOverviewsTest, WizardListFilterSearchDuplicateAndDeleteTheCopy) {
  const fs::path browser = fs::path(QV_SOURCE_DIR) / "testing" / "e2e" / "tests" / "browser";
  const fs::path dist = QV_FRONT_END_EXPORT;
  const std::string missing = missing_for_front_end(dist);
  ASSERT_TRUE(missing.empty()) << missing;

  identity::UserPool* pool = host_user_pool();
  ASSERT_NE(pool, nullptr);

  // January and February 2024 of BTCUSDT in the local repository; the wizard picks January.
  const MonthSeries series = write_btc_months(2);
  const std::uint16_t page_port = free_port();
  setup_.allowed_origins = {fmt::format("http://127.0.0.1:{}", page_port)};
  start_engine();

  const std::string name = "Wizard crossover";
  json::Object settings;
  settings.set("dist", dist.string());
  settings.set("pagePort", page_port);
  settings.set("enginePort", setup_.port);
  settings.set("userPoolId", setup_.user_pool_id);
  settings.set("clientId", "app-1");
  settings.set("poolEndpoint", identity_->base() + "/");
  settings.set("hostedDomain", pool->hosted_domain());
  settings.set("chromium", chromium_path());
  settings.set("name", name);
  settings.set("start", "2024-01-01");
  settings.set("end", "2024-01-31");
  const fs::path screenshot = setup_.root / "overview.png";
  settings.set("screenshot", screenshot.string());
  const fs::path settings_file = setup_.root / "front-end-overviews.json";
  std::ofstream(settings_file) << json::dump(json::Value(std::move(settings)));

  auto driven = run_program({"node", (browser / "front_end_overviews.mjs").string(), settings_file.string()});
  ASSERT_TRUE(driven) << driven.error().message();

  const auto cases = read_case_lines(*driven);
  for (std::string_view c : {"sign in", "create a simulation with the wizard", "see it listed", "filter and search for it",
                             "duplicate it", "delete the copy in selection mode"}) {
    SCOPED_TRACE(c);
    auto it = cases.find(std::string(c));
    ASSERT_NE(it, cases.end()) << *driven;
    EXPECT_TRUE(it->second.first) << it->second.second;
  }
  const char* keep = std::getenv("QV_KEEP_SCREENSHOTS");
  if (keep != nullptr && *keep != '\0' && fs::exists(screenshot.string() + ".failed.png")) {
    fs::copy_file(screenshot.string() + ".failed.png", fs::path(keep) / "front-end-overview-failed.png", fs::copy_options::overwrite_existing);
  }
  ASSERT_TRUE(fs::exists(screenshot));
  EXPECT_GT(fs::file_size(screenshot), 10'000U);
  if (keep != nullptr && *keep != '\0') fs::copy_file(screenshot, fs::path(keep) / "front-end-overview.png", fs::copy_options::overwrite_existing);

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
