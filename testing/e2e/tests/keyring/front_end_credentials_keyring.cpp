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
#include "quarvelline/testing/identity/user_pool.h"
#include "support/browser_driver.h"
#include "support/engine_fixture.h"
#include "support/secret_curl.h"

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;

class FrontEndCredentialsKeyringTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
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
  const fs::path browser = fs::path(QV_SOURCE_DIR) / "testing" / "e2e" / "tests" / "browser";
  const fs::path dist = QV_FRONT_END_EXPORT;
  const std::string missing = missing_for_front_end(dist);
  ASSERT_TRUE(missing.empty()) << missing;

  identity::UserPool* pool = host_user_pool();
  ASSERT_NE(pool, nullptr);

  const std::uint16_t page_port = free_port();
  setup_.allowed_origins = {fmt::format("http://127.0.0.1:{}", page_port)};
  start_engine();
  ASSERT_EQ(present(), std::optional<bool>(false));

  const std::string api_key = "E2EBROWSERAPIKEY0123456789abcdefXYZ";
  const std::string secret = "E2EBROWSERSECRET0123456789abcdefXYZ";
  json::Object settings;
  settings.set("dist", dist.string());
  settings.set("pagePort", page_port);
  settings.set("enginePort", setup_.port);
  settings.set("userPoolId", setup_.user_pool_id);
  settings.set("clientId", "app-1");
  settings.set("poolEndpoint", identity_->base() + "/");
  settings.set("hostedDomain", pool->hosted_domain());
  settings.set("chromium", chromium_path());
  settings.set("apiKey", api_key);
  settings.set("secret", secret);
  const fs::path screenshot = setup_.root / "credentials.png";
  settings.set("screenshot", screenshot.string());
  const fs::path settings_file = setup_.root / "front-end-credentials.json";
  std::ofstream(settings_file) << json::dump(json::Value(std::move(settings)));

  std::optional<bool> after_store;
  auto driven = run_program({"node", (browser / "front_end_credentials.mjs").string(), settings_file.string()}, [&](std::string_view line) {
    const auto seen = read_case_lines(line);
    auto it = seen.find("store Binance credentials");
    if (it != seen.end() && it->second.first) after_store = present();
  });
  // The settings file names the values; it is not the engine's or the browser's to keep.
  fs::remove(settings_file);
  ASSERT_TRUE(driven) << driven.error().message();

  const auto cases = read_case_lines(*driven);
  for (std::string_view c : {"sign in", "store Binance credentials", "find no credential text in storage, the store or any address", "clear them"}) {
    SCOPED_TRACE(c);
    auto it = cases.find(std::string(c));
    ASSERT_NE(it, cases.end()) << *driven;
    EXPECT_TRUE(it->second.first) << it->second.second;
  }
  const char* keep = std::getenv("QV_KEEP_SCREENSHOTS");
  if (keep != nullptr && *keep != '\0') {
    for (const std::string name : {"credentials.png", "credentials.png.failed.png"}) {
      if (fs::exists(setup_.root / name)) fs::copy_file(setup_.root / name, fs::path(keep) / ("front-end-" + name), fs::copy_options::overwrite_existing);
    }
  }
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
