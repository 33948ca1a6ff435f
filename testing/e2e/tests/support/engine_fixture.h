// The fixture of the end-to-end suite: the identity stand-in on 127.0.0.1 issuing tokens, a
// test installation of the engine under a fresh folder, and the built engine started on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/e2e/candle_months.h"
#include "quarvelline/testing/e2e/client.h"
#include "quarvelline/testing/e2e/engine_process.h"
#include "quarvelline/testing/e2e/sample_runner.h"
#include "quarvelline/testing/identity/identity.h"

namespace qv::testing::e2e {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the engine on the fixture's installation (again after a stop: same folders, same
  // port). Fails the test when it does not come up.
  EngineProcess& start_engine();
  EngineProcess& engine() { return *engine_; }
  // Ends the engine (killed when it still runs); a sanitizer's report in what it wrote to its
  // standard error fails the test.
  void drop_engine();

  // An access token of the stand-in; `exp_in` from now (negative: already expired).
  std::string token(std::string_view subject = "alice", std::string_view client_id = "app-1",
                    std::chrono::seconds exp_in = std::chrono::hours(1)) const;
  ApiClient client() const { return ApiClient(setup_.port, token()); }

  // `months` generated months of BTCUSDT one-minute candles from January 2024, written into the
  // installation's repository (months already there are kept).
  MonthSeries write_btc_months(int months, std::uint64_t seed = 7);
  // The id of the SMA crossover as the engine lists it (GET /v1/algorithms).
  Uuid sma_crossover_id() const;
  // Creates a simulation runner over `series` with `instances` crossovers (POST /v1/runner) and
  // returns its id; an empty text (and a test failure) when the engine refuses it.
  std::string create_runner(const MonthSeries& series, std::string name, int instances = 1);
  // The folder of one run and the file of a record in it.
  std::filesystem::path run_folder(std::string_view runner_id, std::string_view run_id) const {
    return setup_.runners() / std::string(runner_id) / std::string(run_id);
  }
  // A JSON record of the storage folder as a user's tools read it (null when it cannot be).
  json::Value read_record(const std::filesystem::path& file) const;

  std::unique_ptr<identity::IdentityServer> identity_;
  std::optional<identity::SigningKey> key_;
  EngineSetup setup_;
  std::unique_ptr<EngineProcess> engine_;
};

// The payloads of one topic's events as a client follows a run on the event socket.
struct FollowedRun {
  std::vector<json::Value> payloads;  // every payload of the topic, in arrival order
  std::string run_id;                 // the run the final state change names
  std::string state;                  // the runner's status it ends in ("ready", "paused", "error")
  // The payloads of one kind ("progress", "update", ...).
  std::vector<json::Value> of_kind(std::string_view kind) const;
};

// Opens the event socket with `token`, checks the welcome and subscribes to `topics`, checking
// the "subscribed" answer. Fails the test (and gives none) when any of that goes wrong.
std::unique_ptr<EventSocket> subscribe(std::uint16_t port, std::string_view token, const std::vector<std::string>& topics);

// Follows the events of runner `runner_id` until a state change names a run and a status other
// than running; none when the limit (scaled: patience.h) passes or the socket ends first.
// `on_payload` sees every payload as it comes (a test pauses or kills there) and ends the wait
// when it returns false.
using PayloadWatch = std::function<bool(const json::Value& payload)>;
std::optional<FollowedRun> follow_run(EventSocket& socket, std::string_view runner_id,
                                      std::chrono::milliseconds limit = std::chrono::seconds(120),
                                      const PayloadWatch& on_payload = {});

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

// Runs a program (found on PATH, no shell) and gives what it wrote on its standard output;
// fails when it cannot start or ends with a failure. `on_line` sees each whole line of that
// output as it arrives (a test answers a driver's progress there).
Result<std::string> run_program(std::vector<std::string> args,
                                const std::function<void(std::string_view line)>& on_line = {});

// The suite's HTTP/2 client (support/h2_client.py: prior knowledge, no TLS) on `port` with
// these arguments; its JSON account of what the engine answered.
Result<json::Value> h2_client(std::uint16_t port, const std::vector<std::string>& arguments);

// What support/compare_cut.py finds comparing the recordings of a run recovered after a kill
// (`recovered`, its folder) with those of the same runner's run to its end (`reference`) cut at
// the `steps` the recovered run covers: {"files": [names compared], "problems": [texts]}.
Result<json::Value> compare_cut(const std::filesystem::path& reference, const std::filesystem::path& recovered,
                                std::uint64_t steps);

// The rows of one DuckDB query over the stored Parquet files (numbers, texts, null; times as
// milliseconds since the epoch), as an array of arrays.
Result<json::Value> query_tables(const std::string& sql);

}  // namespace qv::testing::e2e
