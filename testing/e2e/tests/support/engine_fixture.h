// The fixture of the end-to-end suite: the identity stand-in on 127.0.0.1 issuing tokens, a
// test installation of the engine under a fresh folder, and the built engine started on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/e2e/client.h"
#include "quarvelline/testing/e2e/engine_process.h"
#include "quarvelline/testing/identity.h"

namespace qv::testing::e2e {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the engine on the fixture's installation (again after a stop: same folders, same
  // port). Fails the test when it does not come up.
  EngineProcess& start_engine();
  EngineProcess& engine() { return *engine_; }
  void drop_engine() { engine_.reset(); }

  // An access token of the stand-in; `exp_in` from now (negative: already expired).
  std::string token(std::string_view subject = "alice", std::string_view client_id = "app-1",
                    std::chrono::seconds exp_in = std::chrono::hours(1)) const;
  ApiClient client() const { return ApiClient(setup_.port, token()); }

  std::unique_ptr<IdentityServer> identity_;
  std::optional<SigningKey> key_;
  EngineSetup setup_;
  std::unique_ptr<EngineProcess> engine_;
};

// The messages of the log lines from the first that holds `from` on (all when empty).
std::vector<std::string> messages(const std::vector<LogLine>& lines, std::string_view from = {});
// The index of the first message at or after `start` that holds `fragment`, or npos.
std::size_t find_message(const std::vector<std::string>& messages, std::string_view fragment, std::size_t start = 0);

}  // namespace qv::testing::e2e

namespace qv::testing::e2e {

// What pyarrow and Python's json module make of every record under `folders`.
struct StoredFiles {
  std::map<std::string, std::uint64_t> parquet_rows;  // path -> rows
  std::map<std::string, json::Value> records;         // path -> JSON record
  std::vector<std::string> temporary;                 // leftovers of writers that died
  std::map<std::string, std::string> errors;          // path -> why it cannot be read
};
Result<StoredFiles> read_stored_files(const std::vector<std::filesystem::path>& folders);

}  // namespace qv::testing::e2e
