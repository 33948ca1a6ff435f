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
#include "support/browser_driver.h"
#include "support/front_end_fixture.h"

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;

using FrontEndRepositoryTest = FrontEndTest;

TEST_F(FrontEndRepositoryTest, DownloadTheMissingMonthsAndWatchTheJobToCompletion) {
  ASSERT_NO_FATAL_FAILURE(open_front_end());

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
  start_engine();

  json::Object settings = driver_settings(setup_.root / "repository.png");
  settings.set("start", "2024-02-01");
  settings.set("end", "2024-03-31");

  std::atomic<bool> released{false};
  const auto cases = drive("front_end_repository.mjs", settings, [&](std::string_view line) {
    const auto seen = read_case_lines(line);
    auto it = seen.find("start a download of the missing months");
    if (it != seen.end() && it->second.first && !released.exchange(true)) {
      (*plane)->script({PlaneMonth{"2024-02", "in_flight", {PlaneStep::ready()}}, PlaneMonth{"2024-03", "in_flight", {PlaneStep::ready()}}});
    }
  });
  ASSERT_TRUE(cases) << cases.error().message();
  keep_screenshots();
  ASSERT_NO_FATAL_FAILURE(expect_cases(*cases, {"sign in", "see the held month", "start a download of the missing months",
                                                "watch the job to completion"}));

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
