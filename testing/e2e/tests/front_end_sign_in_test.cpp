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
#include "support/front_end_fixture.h"

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;

using FrontEndSignInTest = FrontEndTest;

TEST_F(FrontEndSignInTest, SignUpReloadRefreshSignOutAndTheDesktopSignInsSentences) {
  // The hosted pages over TLS (the identity client reaches them over https only): the driver
  // trusts their authority.
  ASSERT_NO_FATAL_FAILURE(open_front_end());
  start_engine();

  const fs::path ca_file = setup_.root / "hosted-ca.pem";
  std::ofstream(ca_file) << hosted_ca_pem();
  const fs::path screenshot = setup_.root / "dashboard.png";
  json::Object settings = driver_settings(screenshot);
  settings.set("caFile", ca_file.string());

  const auto cases = drive("front_end_sign_in.mjs", settings);
  ASSERT_TRUE(cases) << cases.error().message();
  keep_screenshots();
  ASSERT_NO_FATAL_FAILURE(expect_cases(*cases, {"sign up, confirm, land on /simulations", "the session survives a reload",
                                "tokens are refreshed before they expire", "sign-out empties the session and the store",
                                "a password sign-in of that account works again",
                                "an unconfirmed account and a wrong password are told apart",
                                "desktop sign-in: a redirect of another attempt is refused", "desktop sign-in: access_denied",
                                "desktop sign-in: the token endpoint refuses", "desktop sign-in: no redirect within five minutes",
                                "desktop sign-in: the hosted pages sign the user in"}));
  // The signed-in dashboard was drawn (a blank page compresses to almost nothing).
  ASSERT_TRUE(fs::exists(screenshot));
  EXPECT_GT(fs::file_size(screenshot), 10'000U);
  // The engine saw the pool's tokens and refused none of them.
  EXPECT_GE(pool().calls()["GetTokensFromRefreshToken"], 1U);
  EXPECT_EQ(pool().calls()["oauth2/token"], 2U);
  EXPECT_EQ(pool().calls()["logout"], 1U);
}

}  // namespace
}  // namespace qv::testing::e2e
