// The built web front end in headless Chromium, signed in against the identity stand-in, filling
// the running engine's repository from the data plane stand-in: the held January is shown, the
// download dialog asks for February and March, the job row stands while the data plane's tasks
// are in flight and goes when the job completes, and the months are on disk afterwards.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/file_system.h"
#include "quarvelline/base/files.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/data_plane.h"
#include "quarvelline/testing/identity/user_pool.h"
#include "support/browser_driver.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;

using FrontEndRepositoryTest = EngineTest;

TEST_F(FrontEndRepositoryTest, DownloadTheMissingMonthsAndWatchTheJobToCompletion) {
  const fs::path browser = fs::path(QV_SOURCE_DIR) / "testing" / "e2e" / "tests" / "browser";
  const fs::path dist = QV_FRONT_END_EXPORT;
  const std::string missing = missing_for_front_end(dist);
  ASSERT_TRUE(missing.empty()) << missing;

  identity::UserPool* pool = host_user_pool();
  ASSERT_NE(pool, nullptr);

  // January to March 2024 written by the engine's own writer; February and March move to the
  // data plane, January stays held.
  auto plane = StandInDataPlane::start();
  ASSERT_TRUE(plane) << plane.error().message();
  write_btc_months(3);
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(setup_.data())) {
    if (entry.path().extension() == ".parquet") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 3U);
  const std::vector<std::string> months = {"2024-02", "2024-03"};
  for (std::size_t i = 0; i < months.size(); ++i) {
    auto bytes = files::read_all(files::real_file_system(), files[i + 1]);
    ASSERT_TRUE(bytes) << bytes.error().message();
    (*plane)->serve_object(months[i], std::move(*bytes));
    fs::remove(files[i + 1]);
  }
  // The tasks stay in flight until the page shows the job's row.
  (*plane)->script({PlaneMonth{"2024-02", "in_flight", {PlaneStep::in_flight()}}, PlaneMonth{"2024-03", "in_flight", {PlaneStep::in_flight()}}});
  setup_.data_plane = (*plane)->base_url();
  const std::uint16_t page_port = free_port();
  setup_.allowed_origins = {fmt::format("http://127.0.0.1:{}", page_port)};
  start_engine();

  json::Object settings;
  settings.set("dist", dist.string());
  settings.set("pagePort", page_port);
  settings.set("enginePort", setup_.port);
  settings.set("userPoolId", setup_.user_pool_id);
  settings.set("clientId", "app-1");
  settings.set("poolEndpoint", identity_->base() + "/");
  settings.set("hostedDomain", pool->hosted_domain());
  settings.set("chromium", chromium_path());
  settings.set("start", "2024-02-01");
  settings.set("end", "2024-03-31");
  const fs::path screenshot = setup_.root / "repository.png";
  settings.set("screenshot", screenshot.string());
  const fs::path settings_file = setup_.root / "front-end-repository.json";
  std::ofstream(settings_file) << json::dump(json::Value(std::move(settings)));

  std::atomic<bool> released{false};
  auto driven = run_program({"node", (browser / "front_end_repository.mjs").string(), settings_file.string()}, [&](std::string_view line) {
    const auto seen = read_case_lines(line);
    auto it = seen.find("start a download of the missing months");
    if (it != seen.end() && it->second.first && !released.exchange(true)) {
      (*plane)->script({PlaneMonth{"2024-02", "in_flight", {PlaneStep::ready()}}, PlaneMonth{"2024-03", "in_flight", {PlaneStep::ready()}}});
    }
  });
  ASSERT_TRUE(driven) << driven.error().message();

  const auto cases = read_case_lines(*driven);
  for (std::string_view c : {"sign in", "see the held month", "start a download of the missing months", "watch the job to completion"}) {
    SCOPED_TRACE(c);
    auto it = cases.find(std::string(c));
    ASSERT_NE(it, cases.end()) << *driven;
    EXPECT_TRUE(it->second.first) << it->second.second;
  }
  const char* keep = std::getenv("QV_KEEP_SCREENSHOTS");
  if (keep != nullptr && *keep != '\0') {
    for (const std::string name : {"repository.png", "repository.png.failed.png"}) {
      if (fs::exists(setup_.root / name)) fs::copy_file(setup_.root / name, fs::path(keep) / ("front-end-" + name), fs::copy_options::overwrite_existing);
    }
  }

  // The engine asked the data plane for exactly the two missing months and filed them.
  ASSERT_FALSE((*plane)->manifests().empty());
  for (const auto& month : months) EXPECT_TRUE((*plane)->task_of(month).has_value()) << month;
  EXPECT_FALSE((*plane)->task_of("2024-01").has_value());
  EXPECT_FALSE((*plane)->task_of("2024-04").has_value());
  for (const auto& file : files) EXPECT_TRUE(fs::exists(file)) << file;
  const Reply jobs = client().get("/v1/repository/job");
  ASSERT_EQ(jobs.status, 200) << jobs.body;
  ASSERT_TRUE(jobs.json().is_array() && jobs.json().as_array().size() == 1) << jobs.body;
  EXPECT_EQ(text_of(jobs.json().as_array()[0], "state"), "completed") << jobs.body;
}

}  // namespace
}  // namespace qv::testing::e2e
