// The runner routes served on 127.0.0.1 as the program mounts them, over a runner controller on
// a temporary storage folder with stand-in runs and manual time.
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
#include "support/api_harness.h"
#include "support/controller_fixture.h"

namespace qv::engine::api::runners::testing {

using service::testing::Reply;

// The real file system, refusing every new file and every folder while `refuse` is set.
class RefusingFileSystem final : public files::FileSystem {
 public:
  void refuse(bool on) { refuse_ = on; }

  Result<std::unique_ptr<files::WritableFile>, files::FileError> create(const std::filesystem::path& path) override;
  Status<files::FileError> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status<files::FileError> remove(const std::filesystem::path& path) override;
  Status<files::FileError> remove_all(const std::filesystem::path& path) override;
  Result<std::unique_ptr<files::ReadableFile>, files::FileError> open(const std::filesystem::path& path) override;
  Status<files::FileError> sync_directory(const std::filesystem::path& folder) override;
  Status<files::FileError> sync_file(const std::filesystem::path& path) override;
  Status<files::FileError> create_directories(const std::filesystem::path& folder) override;
  Result<std::vector<std::string>, files::FileError> list(const std::filesystem::path& folder) override;
  Result<files::FileInfo, files::FileError> stat(const std::filesystem::path& path) override;

 private:
  std::atomic<bool> refuse_{false};
};

class RunnerApi {
 public:
  // `file_system` takes the handlers' writes (the real one when null).
  explicit RunnerApi(std::string_view name, files::FileSystem* file_system = nullptr);
  ~RunnerApi();

  core::runner::controller::fixture::ControllerFixture& fixture() { return fixture_; }
  const std::filesystem::path& storage() const { return fixture_.storage(); }

  // Loads the runners stored so far into the controller and starts serving.
  // Fails with the reason when the controller or the server does not come up: ASSERT_TRUE it.
  [[nodiscard]] ::testing::AssertionResult start();

  // One request with a valid bearer token; a body is sent with `content_type` (none when empty).
  Reply call(std::string_view method, std::string_view target, std::string_view body = {},
             std::string_view content_type = "application/json") const;
  // One request with a valid bearer token and exactly these headers and body.
  Reply send(std::string_view method, std::string_view target, const service::testing::Headers& headers,
             std::string_view body = {}) const;
  Reply call_without_token(std::string_view method, std::string_view target, std::string_view body = {}) const;
  std::string token() const { return server_->token(); }

  // POST /v1/runner with `body`; the new id, or none when the answer is not 201.
  std::optional<Uuid> create(std::string_view body) const;
  // GET /v1/runner/{id} parsed, or null.
  json::Value runner_json(const Uuid& id) const;
  // runner.json of the runner as its bytes ("" when missing).
  std::string stored_bytes(const Uuid& id) const;
  std::filesystem::path runner_file(const Uuid& id) const;

  // Exact log line.
  bool logged(std::string_view target, log::Level level, std::string_view message) const;
  // A log line of that target containing `fragment`.
  bool logged_part(std::string_view target, std::string_view fragment) const;
  // Every line logged, joined; for refusals that must leave no trace.
  std::string all_lines() const;
  void clear_log();

 private:
  core::runner::controller::fixture::ControllerFixture fixture_;
  std::shared_ptr<log::CapturingSink> sink_;
  async::BlockingPool blocking_{2};
  SeededRandom seeded_{7};
  files::FileSystem* file_system_;
  std::unique_ptr<service::testing::ApiHarness> server_;
};

// Bodies of the tests.
struct Assets {
  static constexpr std::string_view usd = "00000000-0000-4000-8000-0000000000a1";
  static constexpr std::string_view btc = "00000000-0000-4000-8000-0000000000a2";
  static constexpr std::string_view btc_usd = "00000000-0000-4000-8000-0000000000b1";
};

// A create body of `type` with one USD balance of 1000 and no sources or algorithms.
std::string create_body(std::string_view type = "simulation", std::string_view name = "alpha");
// A historical source over BTCUSD at 1h, and a live one.
std::string historical_source();
std::string live_source();
// An algorithm entry of the built-in buy-and-hold over `sources` (a JSON array text).
std::string algorithm_body(std::string_view sources = "[]");

}  // namespace qv::engine::api::runners::testing
