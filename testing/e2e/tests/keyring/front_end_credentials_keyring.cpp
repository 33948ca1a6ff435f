// The built web front end in headless Chromium storing and clearing Binance credentials through
// the running engine, with a real Secret Service behind it: run only by
// testing/keyring/run_with_keyring.sh, which gives this program (and the engine and browser it
// starts) a private session bus with an unlocked gnome-keyring. The engine reports the
// credentials present between the store and the clear, and nothing the engine or the browser
// left on disk holds them.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "support/browser_driver.h"
#include "support/front_end_fixture.h"
#include "support/secret_curl.h"

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;

class FrontEndCredentialsKeyringTest : public FrontEndTest {
 protected:
  void SetUp() override {
    FrontEndTest::SetUp();
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      ASSERT_NE(value, nullptr) << name << " is not set: run me through run_with_keyring.sh";
      setup_.extra_environment.push_back(std::string(name) + "=" + value);
    }
  }

  // Whether the engine's list says the credentials are stored (none when it cannot be read).
  std::optional<bool> present() const {
    const Reply listed = client().get("/v1/secret");
    const json::Value list = listed.json();
    if (listed.status != 200 || !list.is_array() || list.as_array().empty()) return std::nullopt;
    const json::Value* p = list.as_array()[0].find("present");
    if (p == nullptr || !p->is_bool()) return std::nullopt;
    return p->as_bool();
  }
};

TEST_F(FrontEndCredentialsKeyringTest, StoreFindPresentAndClearFromTheSettingsPage) {
  ASSERT_NO_FATAL_FAILURE(open_front_end());
  start_engine();
  ASSERT_EQ(present(), std::optional<bool>(false));

  const std::string api_key = "E2EBROWSERAPIKEY0123456789abcdefXYZ";
  const std::string secret = "E2EBROWSERSECRET0123456789abcdefXYZ";
  json::Object settings = driver_settings(setup_.root / "credentials.png");
  settings.set("apiKey", api_key);
  settings.set("secret", secret);

  std::optional<bool> after_store;
  const auto cases = drive("front_end_credentials.mjs", settings, [&](std::string_view line) {
    const auto seen = read_case_lines(line);
    auto it = seen.find("store Binance credentials");
    if (it != seen.end() && it->second.first) after_store = present();
  });
  // The settings file names the values; it is not the engine's or the browser's to keep.
  fs::remove(settings_file("front_end_credentials.mjs"));
  ASSERT_TRUE(cases) << cases.error().message();
  keep_screenshots();
  ASSERT_NO_FATAL_FAILURE(expect_cases(*cases, {"sign in", "store Binance credentials",
                                                "find no credential text in storage, the store or any address", "clear them"}));
  EXPECT_EQ(after_store, std::optional<bool>(true));
  EXPECT_EQ(present(), std::optional<bool>(false));
  for (const auto& line : engine().log()) {
    EXPECT_EQ(line.raw.find(api_key), std::string::npos) << line.raw;
    EXPECT_EQ(line.raw.find(secret), std::string::npos) << line.raw;
  }
  EXPECT_FALSE(any_file_holds(setup_.root, api_key));
  EXPECT_FALSE(any_file_holds(setup_.root, secret));
}

}  // namespace
}  // namespace qv::testing::e2e
