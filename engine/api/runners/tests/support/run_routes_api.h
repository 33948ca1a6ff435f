// The routes over runs and live runs served on 127.0.0.1, over a runner controller on a
// temporary storage folder with stand-in runs and manual time, and the fixture catalogue.
#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/api/service/router.h"
#include "quarvelline/engine/core/runner/records/execution_info.h"
#include "support/api_harness.h"
#include "support/controller_fixture.h"

namespace qv::engine::api::runners::testing {

class RunRoutesApi {
 public:
  // `file_system` takes the handlers' writes (the real one when null).
  explicit RunRoutesApi(std::string_view name, files::FileSystem* file_system = nullptr);
  ~RunRoutesApi();

  core::runner::controller::fixture::ControllerFixture& fixture() { return fixture_; }
  const std::filesystem::path& storage() const { return fixture_.storage(); }
  // The local data repository's folder (below the storage folder's parent).
  std::filesystem::path repository() const { return storage().parent_path() / "repository"; }

  // Loads the runners stored so far into the controller and starts serving.
  // Fails with the reason when the controller or the server does not come up: ASSERT_TRUE it.
  [[nodiscard]] ::testing::AssertionResult start();

  service::testing::Reply call(std::string_view method, std::string_view target, std::string_view body = {},
                           std::string_view content_type = "application/json") const;
  service::testing::Reply get(std::string_view target) const { return call("GET", target); }

  // A reply body parsed (null when it is not JSON).
  static json::Value parsed(const service::testing::Reply& reply);
  // `details` of an error body as compact JSON text.
  static std::string details(const service::testing::Reply& reply);

  bool logged(std::string_view target, log::Level level, std::string_view message) const;
  bool logged_part(std::string_view target, std::string_view fragment) const;

 private:
  core::runner::controller::fixture::ControllerFixture fixture_;
  std::shared_ptr<log::CapturingSink> sink_;
  async::BlockingPool blocking_{2};
  files::FileSystem* file_system_;
  std::unique_ptr<service::testing::ApiHarness> server_;
};

// Writes info.json (and nothing else) of a run that ended with `outcome`, recording `setup`.
void write_run_record(const std::filesystem::path& storage, const Uuid& runner, const Uuid& run,
                      const qv::engine::core::runner::records::Runner& setup, qv::engine::core::runner::records::RunOutcome outcome = qv::engine::core::runner::records::Completed{});

}  // namespace qv::engine::api::runners::testing
