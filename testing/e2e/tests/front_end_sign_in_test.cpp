// The built web front end (an export of this checkout's gui/frontend, made by the build) in headless Chromium,
// signing in against the identity stand-in's user pool and hosted pages and talking to the
// running engine: sign-up with a confirmation code, a session that survives a reload, a token
// refreshed before it expires, sign-out, and the desktop sign-in: its refusals and time-out, and
// a sign-out that also ends the hosted session.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/identity/user_pool.h"
#include "quarvelline/testing/test_ca.h"
#include "support/browser_driver.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;

using FrontEndSignInTest = EngineTest;

TEST_F(FrontEndSignInTest, SignUpReloadRefreshSignOutAndTheDesktopSignInsSentences) {
  const fs::path browser = fs::path(QV_SOURCE_DIR) / "testing" / "e2e" / "tests" / "browser";
  const fs::path dist = QV_FRONT_END_EXPORT;
  ASSERT_TRUE(fs::exists(browser / "node_modules" / "playwright-core")) << "playwright-core is missing under " << browser << ": run scripts/setup";
  ASSERT_TRUE(fs::exists(dist / "index.html")) << dist << " has no export: run scripts/setup (it installs the front end's packages), then build";
  ASSERT_TRUE(fs::exists(chromium_path())) << chromium_path() << " is missing: run scripts/setup";

  // The hosted pages over TLS (the identity client reaches them over https only).
  auto ca = TestCa::create();
  ASSERT_TRUE(ca) << ca.error().message();
  auto certificate = ca->issue({"127.0.0.1"});
  ASSERT_TRUE(certificate) << certificate.error().message();
  PeerServer::Options tls;
  tls.tls = *certificate;
  auto hosted = PeerServer::start(std::move(tls));
  ASSERT_TRUE(hosted) << hosted.error().message();
  auto pool = identity::UserPool::attach(*identity_, **hosted, *key_, identity::UserPool::Options{{"app-1"}});

  const std::uint16_t page_port = free_port();
  setup_.allowed_origins = {fmt::format("http://127.0.0.1:{}", page_port)};
  start_engine();

  const fs::path ca_file = setup_.root / "hosted-ca.pem";
  std::ofstream(ca_file) << ca->certificate_pem();
  json::Object settings;
  settings.set("dist", dist.string());
  settings.set("pagePort", page_port);
  settings.set("enginePort", setup_.port);
  settings.set("userPoolId", setup_.user_pool_id);
  settings.set("clientId", "app-1");
  settings.set("poolEndpoint", identity_->base() + "/");
  settings.set("hostedDomain", pool->hosted_domain());
  settings.set("caFile", ca_file.string());
  settings.set("chromium", chromium_path());
  const fs::path screenshot = setup_.root / "dashboard.png";
  settings.set("screenshot", screenshot.string());
  const fs::path settings_file = setup_.root / "front-end-sign-in.json";
  std::ofstream(settings_file) << json::dump(json::Value(std::move(settings)));

  auto driven = run_program({"node", (browser / "front_end_sign_in.mjs").string(), settings_file.string()});
  ASSERT_TRUE(driven) << driven.error().message();

  const auto cases = read_case_lines(*driven);
  for (std::string_view name : {"sign up, confirm, land on /simulations", "the session survives a reload",
                                "tokens are refreshed before they expire", "sign-out empties the session and the store",
                                "a password sign-in of that account works again",
                                "an unconfirmed account and a wrong password are told apart",
                                "desktop sign-in: a redirect of another attempt is refused", "desktop sign-in: access_denied",
                                "desktop sign-in: the token endpoint refuses", "desktop sign-in: no redirect within five minutes",
                                "desktop sign-in: the hosted pages sign the user in"}) {
    SCOPED_TRACE(name);
    auto it = cases.find(std::string(name));
    ASSERT_NE(it, cases.end()) << *driven;
    EXPECT_TRUE(it->second.first) << it->second.second;
  }
  // The signed-in dashboard was drawn (a blank page compresses to almost nothing).
  ASSERT_TRUE(fs::exists(screenshot));
  EXPECT_GT(fs::file_size(screenshot), 10'000U);
  const char* keep = std::getenv("QV_KEEP_SCREENSHOTS");
  if (keep != nullptr && *keep != '\0') fs::copy_file(screenshot, fs::path(keep) / "front-end-dashboard.png", fs::copy_options::overwrite_existing);
  // The engine saw the pool's tokens and refused none of them.
  EXPECT_GE(pool->calls()["GetTokensFromRefreshToken"], 1U);
  EXPECT_EQ(pool->calls()["oauth2/token"], 2U);
  EXPECT_EQ(pool->calls()["logout"], 1U);
}

}  // namespace
}  // namespace qv::testing::e2e
