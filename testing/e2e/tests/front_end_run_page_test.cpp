// The built web front end (an export of this checkout's gui/frontend, made by the build) in headless Chromium,
// signed in against the identity stand-in and reading a finished backtest of the running engine
// on its run page: candles with the orders placed on them, an order picked in the journal
// moving the charts to it, a zoom of the market chart that the net-worth chart follows, and a
// click on the run navigator that moves both charts to that moment.
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

using FrontEndRunPageTest = EngineTest;

TEST_F(FrontEndRunPageTest, CandlesWithOrdersAJournalPickAndAZoomThatTheNetWorthFollows) {
  const fs::path browser = fs::path(QV_SOURCE_DIR) / "testing" / "e2e" / "tests" / "browser";
  const fs::path dist = QV_FRONT_END_EXPORT;
  const std::string missing = missing_for_front_end(dist);
  ASSERT_TRUE(missing.empty()) << missing;

  identity::UserPool* pool = host_user_pool();
  ASSERT_NE(pool, nullptr);

  // A finished backtest of January 2024 at one minute with the moving-average crossover.
  const MonthSeries series = write_btc_months(1);
  const std::uint16_t page_port = free_port();
  // The page's origin, and the one the fixture's own event socket gives.
  setup_.allowed_origins = {fmt::format("http://127.0.0.1:{}", page_port), "http://localhost:3000"};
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

  json::Object settings;
  settings.set("dist", dist.string());
  settings.set("pagePort", page_port);
  settings.set("enginePort", setup_.port);
  settings.set("userPoolId", setup_.user_pool_id);
  settings.set("clientId", "app-1");
  settings.set("poolEndpoint", identity_->base() + "/");
  settings.set("hostedDomain", pool->hosted_domain());
  settings.set("chromium", chromium_path());
  settings.set("runner", runner);
  settings.set("run", run->run_id);
  settings.set("from", "2024-01-01T00:00:00Z");
  settings.set("to", "2024-02-01T00:00:00Z");
  const fs::path screenshot = setup_.root / "run-page.png";
  settings.set("screenshot", screenshot.string());
  const fs::path settings_file = setup_.root / "front-end-run-page.json";
  std::ofstream(settings_file) << json::dump(json::Value(std::move(settings)));

  auto driven = run_program({"node", (browser / "front_end_run_page.mjs").string(), settings_file.string()});
  ASSERT_TRUE(driven) << driven.error().message();

  const auto cases = read_case_lines(*driven);
  for (std::string_view c : {"sign in", "open the run page with candles and order markers", "zoom the market and see the net worth follow",
                             "pick an order in the journal and see the charts move to it",
                             "click the navigator and see the charts move there"}) {
    SCOPED_TRACE(c);
    auto it = cases.find(std::string(c));
    ASSERT_NE(it, cases.end()) << *driven;
    EXPECT_TRUE(it->second.first) << it->second.second;
  }
  const char* keep = std::getenv("QV_KEEP_SCREENSHOTS");
  if (keep != nullptr && *keep != '\0' && fs::exists(screenshot.string() + ".failed.png")) {
    fs::copy_file(screenshot.string() + ".failed.png", fs::path(keep) / "front-end-run-page-failed.png", fs::copy_options::overwrite_existing);
  }
  ASSERT_TRUE(fs::exists(screenshot));
  EXPECT_GT(fs::file_size(screenshot), 10'000U);
  if (keep != nullptr && *keep != '\0') fs::copy_file(screenshot, fs::path(keep) / "front-end-run-page.png", fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace qv::testing::e2e
