// A repository download as a client starts it: the engine fills the missing months of a range
// from the data plane stand-in, and the job's events arrive on the event socket.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "quarvelline/base/file_system.h"
#include "quarvelline/base/files.h"
#include "quarvelline/testing/data_plane.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

using RepositoryDownload = EngineTest;

// The month files of the installation's repository, in path order (month order for one series).
std::vector<std::filesystem::path> month_files(const std::filesystem::path& data) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    if (entry.path().extension() == ".parquet") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(RepositoryDownload, MissingMonthsComeFromTheDataPlaneAndTheJobCompletes) {
  auto plane = StandInDataPlane::start();
  ASSERT_TRUE(plane);
  // The months' objects are Parquet files the engine's own writer made.
  const MonthSeries series = write_btc_months(2);
  std::vector<std::string> months = {"2024-01", "2024-02"};
  const std::vector<std::filesystem::path> files = month_files(setup_.data());
  ASSERT_EQ(files.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    auto bytes = files::read_all(files::real_file_system(), files[i]);
    ASSERT_TRUE(bytes);
    (*plane)->serve_object(months[i], std::move(*bytes));
    std::filesystem::remove(files[i]);
  }
  // The tasks stay in flight until the test has subscribed to the job.
  (*plane)->script({PlaneMonth{"2024-01", "in_flight", {PlaneStep::in_flight()}},
                    PlaneMonth{"2024-02", "in_flight", {PlaneStep::in_flight()}}});
  setup_.data_plane = (*plane)->base_url();
  start_engine();
  const ApiClient api = client();
  const Reply created = api.post("/v1/repository", fmt::format(R"({{"ticker":"{}","interval":"1m","start":"2024-01-01T00:00:00Z","end":"2024-02-29T23:59:59Z"}})",
                                                                 series.ticker.id.to_string()));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string topic = text_of(member(created.json(), "details"), "topic");
  ASSERT_FALSE(topic.empty()) << created.body;
  auto socket = subscribe(setup_.port, api.token(), {topic});
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(engine().wait_for_log("2 object(s), 0 ready, 2 in flight"));
  (*plane)->script({PlaneMonth{"2024-01", "in_flight", {PlaneStep::ready()}},
                    PlaneMonth{"2024-02", "in_flight", {PlaneStep::ready()}}});
  const auto seen = socket->until([](const json::Value& m) {
    return text_of(member(m, "payload"), "kind") == "complete";
  }, std::chrono::seconds(60));
  ASSERT_TRUE(seen);
  EXPECT_EQ(text_of(member(seen->back(), "payload"), "message"), "Data is ready: 2 of 2 month(s) delivered.");
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(std::filesystem::exists(files[i])) << files[i];
  // The token went to the data plane's own routes, never to object storage.
  for (const auto& r : (*plane)->all_requests()) {
    EXPECT_EQ(r.headers.get("Authorization").value_or("") == "Bearer " + api.token(), !r.target.starts_with("/objects"))
        << r.target;
  }
  const Reply job = api.get("/v1/repository/job/" + topic);
  ASSERT_EQ(job.status, 200) << job.body;
}

// A manifest the data plane reads and never answers, twice in a row, the first time on a
// connection kept alive from an earlier download: the engine's own rule is one retry after a
// connection failure, so the data plane sees exactly two manifests and the job fails; the HTTP
// client never sends the POST again by itself.
TEST_F(RepositoryDownload, AManifestDroppedTwiceIsSentTwiceAndTheJobFails) {
  auto plane = StandInDataPlane::start();
  ASSERT_TRUE(plane);
  const MonthSeries series = write_btc_months(2);
  const std::vector<std::filesystem::path> files = month_files(setup_.data());
  ASSERT_EQ(files.size(), 2U);
  auto january = files::read_all(files::real_file_system(), files[0]);
  ASSERT_TRUE(january);
  (*plane)->serve_object("2024-01", std::move(*january));
  for (const auto& file : files) std::filesystem::remove(file);
  // January stays in flight until the test has subscribed to its job.
  (*plane)->script({PlaneMonth{"2024-01", "in_flight", {PlaneStep::in_flight()}}});
  setup_.data_plane = (*plane)->base_url();
  start_engine();
  const ApiClient api = client();
  auto start_job = [&](std::string_view from, std::string_view to) {
    const Reply created = api.post("/v1/repository", fmt::format(R"({{"ticker":"{}","interval":"1m","start":"{}","end":"{}"}})",
                                                                   series.ticker.id.to_string(), from, to));
    EXPECT_EQ(created.status, 201) << created.body;
    return text_of(member(created.json(), "details"), "topic");
  };

  // A first download leaves the engine's connections to the data plane kept alive.
  const std::string first = start_job("2024-01-01T00:00:00Z", "2024-01-31T23:59:59Z");
  ASSERT_FALSE(first.empty());
  auto socket = subscribe(setup_.port, api.token(), {first});
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(engine().wait_for_log("1 object(s), 0 ready, 1 in flight"));
  (*plane)->script({PlaneMonth{"2024-01", "in_flight", {PlaneStep::ready()}}});
  const auto done = socket->until([](const json::Value& m) {
    return text_of(member(m, "payload"), "kind") == "complete";
  }, std::chrono::seconds(60));
  ASSERT_TRUE(done) << "the first download did not complete";
  ASSERT_EQ((*plane)->manifests().size(), 1U);

  (*plane)->drop_next_manifests(2);
  const std::string second = start_job("2024-02-01T00:00:00Z", "2024-02-29T23:59:59Z");
  ASSERT_FALSE(second.empty());
  const auto failed = engine().wait_for_log("Repository download job " + second + " failed: ");
  ASSERT_TRUE(failed) << "the second download did not fail";
  EXPECT_NE(failed->message.find("The data plane could not be reached: " + (*plane)->base_url() + "/v1/manifest: "),
            std::string::npos) << failed->message;
  EXPECT_NE(failed->message.find("(data_plane_unavailable)"), std::string::npos) << failed->message;
  EXPECT_EQ((*plane)->manifests().size(), 3U) << "two attempts for the second download, never a third";
  const auto retried = engine().wait_for_log("/v1/manifest: retrying once after a connection failure");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->level, "DEBUG");
  const Reply job = api.get("/v1/repository/job/" + second);
  EXPECT_EQ(text_of(job.json(), "state"), "failed") << job.body;
}

TEST_F(RepositoryDownload, ABacktestWaitingForAMissingMonthShowsTheDownloadOnItsRunner) {
  auto plane = StandInDataPlane::start();
  ASSERT_TRUE(plane);
  // A backtest over January and February. January (and March, where the range ends) are on
  // disk; February only at the data plane, whose task stays in flight until the runner's
  // subscriber has seen the run wait for it.
  MonthSeries series = write_btc_months(3);
  series.months = 2;
  const std::vector<std::filesystem::path> files = month_files(setup_.data());
  ASSERT_EQ(files.size(), 3U);
  auto february = files::read_all(files::real_file_system(), files[1]);
  ASSERT_TRUE(february);
  (*plane)->serve_object("2024-02", std::move(*february));
  std::filesystem::remove(files[1]);
  (*plane)->script({PlaneMonth{"2024-02", "in_flight", {PlaneStep::in_flight()}}});
  setup_.data_plane = (*plane)->base_url();
  start_engine();
  const ApiClient api = client();
  const std::string id = create_runner(series, "waits for February");
  ASSERT_FALSE(id.empty());
  auto socket = subscribe(setup_.port, api.token(), {id});
  ASSERT_NE(socket, nullptr);

  const Reply started = api.post("/v1/runner/" + id + "/operate", "\"start\"");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string run_id = text_of(member(started.json(), "details"), "context");
  bool released = false;
  std::vector<std::string> followed;  // what the runner's topic brought, for a failure's message
  const auto run = follow_run(*socket, id, std::chrono::seconds(120), [&](const json::Value& payload) {
    followed.push_back(json::dump(payload));
    // The download's first event reaches the runner's topic while the month is still in
    // flight: only then does the data plane let it be ready.
    if (!released && text_of(payload, "kind") == "requested") {
      released = true;
      (*plane)->script({PlaneMonth{"2024-02", "in_flight", {PlaneStep::ready()}}});
    }
    return true;
  });
  const auto told = [&] {
    std::string out = fmt::format("the runner's topic brought:\n{}\nthe engine logged:\n", fmt::join(followed, "\n"));
    for (const auto& line : engine().log()) out += line.raw + "\n";
    return out;
  };
  ASSERT_TRUE(run) << "no final state change within the limit; " << told();
  ASSERT_TRUE(released) << "the runner's topic saw no download event while the run waited; " << told();
  EXPECT_EQ(run->run_id, run_id);
  EXPECT_EQ(run->state, "ready");
  EXPECT_TRUE(std::filesystem::exists(files[1]));

  // Each progress event of the download comes under the runner's topic, right after the run's
  // own update carrying its message.
  const std::vector<std::string> download_kinds = {"requested", "downloaded", "complete"};
  std::vector<std::string> seen;
  const auto& payloads = run->payloads;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::string kind = text_of(payloads[i], "kind");
    if (std::find(download_kinds.begin(), download_kinds.end(), kind) == download_kinds.end()) continue;
    seen.push_back(kind);
    ASSERT_GT(i, 0U);
    EXPECT_EQ(text_of(payloads[i - 1], "kind"), "update") << json::dump(payloads[i - 1]);
    EXPECT_EQ(text_of(payloads[i - 1], "run_id"), run_id);
    EXPECT_EQ(text_of(payloads[i - 1], "message"), text_of(payloads[i], "message"));
  }
  EXPECT_EQ(seen.front(), "requested");
  EXPECT_EQ(seen.back(), "complete");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "downloaded"), seen.end());
  const auto complete = std::find_if(payloads.begin(), payloads.end(),
                                     [](const json::Value& p) { return text_of(p, "kind") == "complete"; });
  ASSERT_NE(complete, payloads.end());
  EXPECT_EQ(text_of(*complete, "message"), "Data is ready: 1 of 1 month(s) delivered.");
  // The run stepped only once its data was there: its first progress comes after the download.
  const auto first_progress = std::find_if(payloads.begin(), payloads.end(),
                                           [](const json::Value& p) { return text_of(p, "kind") == "progress"; });
  EXPECT_GT(first_progress, complete);
}

}  // namespace
}  // namespace qv::testing::e2e
