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
#include "quarvelline/testing/identity/user_pool.h"
#include "support/browser_driver.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;

using FrontEndPluginsTest = EngineTest;

TEST_F(FrontEndPluginsTest, UploadTheSamplePluginAndSeeItsAlgorithmListed) {
  const fs::path browser = fs::path(QV_SOURCE_DIR) / "testing" / "e2e" / "tests" / "browser";
  const fs::path dist = QV_FRONT_END_EXPORT;
  const fs::path plugin = QV_SAMPLE_PLUGIN;
  const std::string missing = missing_for_front_end(dist);
  ASSERT_TRUE(missing.empty()) << missing;
  ASSERT_TRUE(fs::exists(plugin)) << plugin;

  identity::UserPool* pool = host_user_pool();
  ASSERT_NE(pool, nullptr);

  const std::uint16_t page_port = free_port();
  setup_.allowed_origins = {fmt::format("http://127.0.0.1:{}", page_port)};
  start_engine();
  // Until the engine serves its plug-in routes there is nothing to upload to.
  if (client().get("/v1/plugin").status == 404) GTEST_SKIP() << "the engine serves no plug-in routes yet (GET /v1/plugin answers 404)";

  const std::string algorithm = "SMA cross (C++ sample)";
  json::Object settings;
  settings.set("dist", dist.string());
  settings.set("pagePort", page_port);
  settings.set("enginePort", setup_.port);
  settings.set("userPoolId", setup_.user_pool_id);
  settings.set("clientId", "app-1");
  settings.set("poolEndpoint", identity_->base() + "/");
  settings.set("hostedDomain", pool->hosted_domain());
  settings.set("chromium", chromium_path());
  settings.set("plugin", plugin.string());
  settings.set("algorithm", algorithm);
  const fs::path screenshot = setup_.root / "plugins.png";
  settings.set("screenshot", screenshot.string());
  const fs::path settings_file = setup_.root / "front-end-plugins.json";
  std::ofstream(settings_file) << json::dump(json::Value(std::move(settings)));

  auto driven = run_program({"node", (browser / "front_end_plugins.mjs").string(), settings_file.string()});
  ASSERT_TRUE(driven) << driven.error().message();
  const auto cases = read_case_lines(*driven);
  for (std::string_view c : {"sign in", "upload the sample plug-in", "see its algorithms listed"}) {
    SCOPED_TRACE(c);
    auto it = cases.find(std::string(c));
    ASSERT_NE(it, cases.end()) << *driven;
    EXPECT_TRUE(it->second.first) << it->second.second;
  }
  const char* keep = std::getenv("QV_KEEP_SCREENSHOTS");
  if (keep != nullptr && *keep != '\0') {
    for (const std::string name : {"plugins.png", "plugins.png.failed.png"}) {
      if (fs::exists(setup_.root / name)) fs::copy_file(setup_.root / name, fs::path(keep) / ("front-end-" + name), fs::copy_options::overwrite_existing);
    }
  }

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
