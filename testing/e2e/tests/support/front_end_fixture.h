// The fixture of the front end's browser tests: the engine fixture with the identity stand-in's
// hosted pages and user pool, the built front end's export, and the port its page is served on
// allowed as an origin; a driver under tests/browser/ run on the settings every driver reads,
// and what its cases said.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/identity/user_pool.h"
#include "quarvelline/testing/peer_server.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {

class FrontEndTest : public EngineTest {
 protected:
  // By case name: whether it passed, and its whole line for the failure message.
  using Cases = std::map<std::string, std::pair<bool, std::string>>;

  // What the machine lacks of what the drivers need (their playwright-core, the front end's
  // export, Chromium), with how to get it; empty when nothing is missing.
  static std::string missing_for_front_end();

  // Before start_engine: checks that nothing the drivers need is missing, starts the hosted
  // pages over TLS (a test authority's certificate for 127.0.0.1) with the user pool of the app
  // "app-1" on them, and allows the page's origin (and `more_origins`). A fatal failure when any
  // of that goes wrong: call it in ASSERT_NO_FATAL_FAILURE.
  void open_front_end(const std::vector<std::string>& more_origins = {});
  identity::UserPool& pool() { return *pool_; }
  // The certificate of the authority the hosted pages' certificate comes from.
  const std::string& hosted_ca_pem() const { return hosted_ca_pem_; }

  // The settings every driver reads (tests/browser/harness.mjs), with `screenshot` as the file
  // a driver writes its screenshot to.
  json::Object driver_settings(const std::filesystem::path& screenshot) const;
  // The file `drive` writes the settings of `driver` to (a test removes it when they hold secrets).
  std::filesystem::path settings_file(std::string_view driver) const;
  // Runs tests/browser/<driver> with node on `settings`: the cases it told, or why it could not
  // run. `on_line` sees each line it prints as it comes.
  Result<Cases> drive(std::string_view driver, const json::Object& settings,
                      const std::function<void(std::string_view line)>& on_line = {});
  // Every named case was told (a fatal failure with the driver's output when one was not: call
  // it in ASSERT_NO_FATAL_FAILURE) and passed (a failure shows the case's line and the engine's
  // last messages; the cases after a failed one are not looked at: the driver skipped them).
  void expect_cases(const Cases& cases, std::initializer_list<std::string_view> names) const;
  // Copies every screenshot the drivers left in the test's folder into the folder that
  // QV_KEEP_SCREENSHOTS names, as "front-end-<its name>" (nothing when it names none).
  void keep_screenshots() const;

  std::uint16_t page_port_ = 0;

 private:
  std::unique_ptr<PeerServer> hosted_;
  std::unique_ptr<identity::UserPool> pool_;  // on identity_ and hosted_: ends first
  std::string hosted_ca_pem_;
  std::string driver_output_;
};

}  // namespace qv::testing::e2e
