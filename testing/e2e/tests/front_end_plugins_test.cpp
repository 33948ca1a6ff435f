// The built web front end in headless Chromium, signed in against the identity stand-in,
// uploading the sample plug-in library that the project builds through the add-algorithm wizard
// of the running engine: its algorithm is listed under "Your algorithms", available, and the
// engine's own lists say the same. Skipped while the engine answers GET /v1/plugin with 404.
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

using FrontEndPluginsTest = FrontEndTest;

TEST_F(FrontEndPluginsTest, UploadTheSamplePluginAndSeeItsAlgorithmListed) {
  const fs::path plugin = QV_SAMPLE_PLUGIN;
  ASSERT_TRUE(fs::exists(plugin)) << plugin;
  ASSERT_NO_FATAL_FAILURE(open_front_end());
  start_engine();
  // Until the engine serves its plug-in routes there is nothing to upload to.
  if (client().get("/v1/plugin").status == 404) GTEST_SKIP() << "the engine serves no plug-in routes yet (GET /v1/plugin answers 404)";

  const std::string algorithm = "SMA cross (C++ sample)";
  json::Object settings = driver_settings(setup_.root / "plugins.png");
  settings.set("plugin", plugin.string());
  settings.set("algorithm", algorithm);

  const auto cases = drive("front_end_plugins.mjs", settings);
  ASSERT_TRUE(cases) << cases.error().message();
  keep_screenshots();
  ASSERT_NO_FATAL_FAILURE(expect_cases(*cases, {"sign in", "upload the sample plug-in", "see its algorithms listed"}));

  const Reply plugins = client().get("/v1/plugin");
  ASSERT_EQ(plugins.status, 200) << plugins.body;
  ASSERT_TRUE(plugins.json().is_array() && plugins.json().as_array().size() == 1) << plugins.body;
  EXPECT_EQ(text_of(plugins.json().as_array()[0], "name"), "sma_cross_cpp") << plugins.body;
  const Reply listed = client().get("/v1/algorithms");
  ASSERT_EQ(listed.status, 200) << listed.body;
  bool available = false;
  const json::Value list = listed.json();
  ASSERT_TRUE(list.is_array()) << listed.body;
  for (const auto& a : list.as_array()) {
    if (text_of(a, "name") == algorithm) available = a.find("available") != nullptr && a.find("available")->is_bool() && a.find("available")->as_bool();
  }
  EXPECT_TRUE(available) << listed.body;
}

}  // namespace
}  // namespace qv::testing::e2e
