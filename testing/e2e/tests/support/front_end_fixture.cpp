/*
 * Runs the front end's browser scripts under node against a test engine and turns what they print
 * into checked cases. open_front_end comes first: it fills hosted_, pool_ and page_port_, which
 * driver_settings reads, and sets the engine's allowed origins. drive then writes the settings to
 * a JSON file, runs the script with that file as its argument and keeps the output in
 * driver_output_. expect_cases shows that output when a case is absent, so it belongs after drive.
 */
#include "support/front_end_fixture.h"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "quarvelline/testing/test_ca.h"
#include "support/browser_driver.h"

namespace qv::testing::e2e {

namespace fs = std::filesystem;

namespace {

fs::path drivers() { return fs::path(QV_SOURCE_DIR) / "testing" / "e2e" / "tests" / "browser"; }

}  // namespace

// Stops at the first gap, so a machine that lacks several things is told of them one run at a
// time.
std::string FrontEndTest::missing_for_front_end() {
  const fs::path dist = QV_FRONT_END_EXPORT;
  if (!fs::exists(drivers() / "node_modules" / "playwright-core")) {
    return fmt::format("playwright-core is missing under {}: run scripts/setup", drivers().string());
  }
  if (!fs::exists(dist / "index.html")) {
    return fmt::format("{} has no export: run scripts/setup (it installs the front end's packages), then build",
                       dist.string());
  }
  if (!fs::exists(chromium_path())) return fmt::format("{} is missing: run scripts/setup", chromium_path());
  return {};
}

void FrontEndTest::open_front_end(const std::vector<std::string>& more_origins) {
  const std::string missing = missing_for_front_end();
  ASSERT_TRUE(missing.empty()) << missing;
  auto ca = TestCa::create();
  ASSERT_TRUE(ca) << ca.error().message();
  auto certificate = ca->issue({"127.0.0.1"});
  ASSERT_TRUE(certificate) << certificate.error().message();
  PeerServer::Options tls;
  tls.tls = *certificate;
  auto hosted = PeerServer::start(std::move(tls));
  ASSERT_TRUE(hosted) << hosted.error().message();
  // Must be set before the pool is attached below, which takes a reference to the server behind
  // hosted_.
  hosted_ = std::move(*hosted);
  hosted_ca_pem_ = ca->certificate_pem();
  pool_ = identity::UserPool::attach(*identity_, *hosted_, *key_, identity::UserPool::Options{{"app-1"}});
  ASSERT_NE(pool_, nullptr);
  page_port_ = free_port();
  setup_.allowed_origins = {fmt::format("http://127.0.0.1:{}", page_port_)};
  setup_.allowed_origins.insert(setup_.allowed_origins.end(), more_origins.begin(), more_origins.end());
}

json::Object FrontEndTest::driver_settings(const fs::path& screenshot) const {
  json::Object settings;
  settings.set("dist", std::string(QV_FRONT_END_EXPORT));
  settings.set("pagePort", page_port_);
  settings.set("enginePort", setup_.port);
  settings.set("userPoolId", setup_.user_pool_id);
  settings.set("clientId", "app-1");
  settings.set("poolEndpoint", identity_->base() + "/");
  settings.set("hostedDomain", pool_->hosted_domain());
  settings.set("chromium", chromium_path());
  settings.set("screenshot", screenshot.string());
  return settings;
}

fs::path FrontEndTest::settings_file(std::string_view driver) const {
  // "login.mjs" gives "login.json" in the test's root, so scripts that differ only in their
  // extension share one settings file.
  return setup_.root / fs::path(std::string(driver)).replace_extension(".json");
}

Result<FrontEndTest::Cases> FrontEndTest::drive(std::string_view driver, const json::Object& settings,
                                                const std::function<void(std::string_view line)>& on_line) {
  const fs::path file = settings_file(driver);
  // The unnamed stream is flushed and closed at the end of this statement, so node finds the whole
  // file when it starts.
  std::ofstream(file) << json::dump(json::Value(settings));
  auto driven = run_program({"node", (drivers() / std::string(driver)).string(), file.string()}, on_line);
  if (!driven) return std::unexpected(driven.error());
  driver_output_ = *driven;
  return read_case_lines(*driven);
}

void FrontEndTest::expect_cases(const Cases& cases, std::initializer_list<std::string_view> names) const {
  for (std::string_view c : names) {
    SCOPED_TRACE(c);
    auto it = cases.find(std::string(c));
    ASSERT_NE(it, cases.end()) << driver_output_;
    if (it->second.first) continue;
    std::string tail;
    if (engine_) {
      const std::vector<std::string> said = messages(engine_->log());
      // Starts 40 messages from the end: 100 messages start at 60, 12 start at 0. The size is
      // unsigned, so subtracting without the comparison would wrap around for a short log.
      for (std::size_t k = said.size() > 40 ? said.size() - 40 : 0; k < said.size(); ++k) tail += said[k] + "\n";
    }
    ADD_FAILURE() << it->second.second << "\nThe engine's last messages:\n" << tail;
    return;
  }
}

void FrontEndTest::keep_screenshots() const {
  const char* keep = std::getenv("QV_KEEP_SCREENSHOTS");
  if (keep == nullptr || *keep == '\0') return;
  std::error_code error;
  // With the error code, a folder that can't be opened gives an empty loop, and a screenshot that
  // can't be copied does not stop the ones after it.
  for (const auto& entry : fs::directory_iterator(setup_.root, error)) {
    if (entry.path().extension() != ".png") continue;
    fs::copy_file(entry.path(), fs::path(keep) / ("front-end-" + entry.path().filename().string()),
                  fs::copy_options::overwrite_existing, error);
  }
}

}  // namespace qv::testing::e2e
