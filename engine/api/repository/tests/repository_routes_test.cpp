// The repository routes over real sockets: the catalogue, download jobs created, listed and
// read, and every refusal of a request.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/wake_signal.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/api/repository/repository_routes.h"
#include "quarvelline/engine/api/routes/route_table.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "support/api_harness.h"
#include "support/job_fixture.h"
#include "support/month_files.h"

namespace qv::engine::api::repository {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using qv::engine::data::repository::DataEvent;
using qv::engine::api::service::testing::member;
using qv::engine::api::service::testing::parsed;
using qv::engine::api::service::testing::Reply;
using qv::engine::core::repository::RepositoryJobState;
using service::Router;
using service::testing::ApiHarness;

using qv::engine::core::repository::fixture::BusEvents;
using qv::engine::core::repository::fixture::kBtcId;

// A download that waits for the test, then says it started and completes; it keeps the token it
// was given. Nothing of it reaches the job before the gate opens, so the job reads the same
// however often the test reads it meanwhile (the tracker applies events on its own time).
class GatedDownloads final : public qv::engine::core::repository::DownloadService {
 public:
  // Records the token before it waits, so a test can read it whether or not the gate has opened.
  // The ticker, interval and range are ignored.
  asio::awaitable<Status<qv::engine::data::repository::RepositoryError>> download(sdk::market::TickerId, sdk::quant::Interval, Instant, Instant,
                                                              qv::engine::quant::data::DataEventSink sink,
                                                              std::optional<std::string> token) override {
    {
      // The lock ends with this block, before the wait: a std::mutex must not stay held across a
      // suspension, after which the coroutine may resume on another thread.
      std::lock_guard lock(mutex_);
      tokens_.push_back(token);
    }
    auto waiting = gate.wait();
    (void)co_await std::move(waiting);  // opened or cancelled, the stand-in goes on as a download would
    // These fixed numbers are where the job's "2 of 2 month(s)" comes from, whatever range the
    // request named.
    qv::engine::quant::data::publish_data_event(sink, DataEvent::requested_message(2, 0, 2));
    qv::engine::quant::data::publish_data_event(sink, DataEvent::complete_message(2, 2, 0, 0));
    co_return Status<qv::engine::data::repository::RepositoryError>{};
  }
  std::vector<std::optional<std::string>> tokens() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can go through it while downloads still
    // add tokens.
    return tokens_;
  }
  async::WakeSignal gate;

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> tokens_;
};

class RepositoryRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ground = qv::engine::core::repository::fixture::job_ground();
    ASSERT_TRUE(ground);
    runtime_ = std::move(ground->runtime);
    root_ = ground->root;
    qv::engine::data::repository::RepositoryParts parts;
    parts.root = root_;
    parts.file_system = &files::real_file_system();
    // A plain pointer into the runtime, which therefore has to outlive the repository.
    parts.blocking = &runtime_->blocking();
    parts.tickers = [this](const sdk::market::TickerId& id) { return tickers_->ticker(id); };
    auto repository = qv::engine::data::repository::DataRepository::open(std::move(parts));
    ASSERT_TRUE(repository);
    qv::engine::core::repository::RepositoryControllerParts c;
    c.repository = *repository;
    c.bus = bus_;
    // Shares the bus and the clock with the controller, so the download events travel over the bus
    // that the controller was given.
    c.data_events = std::make_shared<BusEvents>(bus_, clock_);
    c.tickers = tickers_;
    c.clock = clock_;
    c.random = std::make_shared<SeededRandom>(3);
    c.executor = runtime_->executor();
    c.downloads = downloads_;
    auto controller = qv::engine::core::repository::RepositoryController::create(std::move(c));
    ASSERT_TRUE(controller);
    controller_ = *controller;
    auto handlers = repository_handlers({controller_, clock_});
    ASSERT_TRUE(handlers) << handlers.error().message();
    auto router = std::make_shared<Router>();
    // Mounting through the route table, with only the repository handlers filled in, puts the
    // table's own paths under test as well.
    ASSERT_TRUE(routes::mount(*router, routes::route_table({.repository = std::move(*handlers)})));
    auto server = ApiHarness::start(router);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  // Wakes the downloads still held at the gate, since tests may end with jobs waiting there, and
  // then stops the server. Works after a failed SetUp too: downloads_ is set from construction and
  // resetting an empty server_ does nothing.
  void TearDown() override {
    downloads_->gate.notify_all();
    server_.reset();
  }

  // Goes through authed, so the request carries the harness's token, the same one the download is
  // later expected to receive.
  Reply post(std::string_view body, std::string_view content_type = "application/json") const {
    return server_->authed("POST", "/v1/repository", {{"Content-Type", std::string(content_type)}}, body);
  }
  // Builds the object form. Its arguments go into the JSON unescaped, which lets a case pass text
  // that is no date, such as "yesterday".
  static std::string request_body(std::string_view start = "2024-01-01T00:00:00Z",
                                  std::string_view end = "2024-02-01T00:00:00Z") {
    return R"({"ticker":")" + std::string(kBtcId) + R"(","interval":"1h","start":")" + std::string(start) +
           R"(","end":")" + std::string(end) + R"("})";
  }
  // Blocks until the job's tracker has ended. Open the gate first, or the download never finishes
  // and the join does not return. A failed ASSERT here leaves only this helper, not the test that
  // called it.
  void tracker_ends(const Uuid& id) {
    auto tracker = runtime_->block_on(controller_->tracker(id));
    ASSERT_TRUE(tracker && *tracker);
    auto ended = runtime_->block_on((*tracker)->join());
    ASSERT_TRUE(ended && *ended);
  }

  // Declared first so that it is destroyed last, after the controller and the server that run on
  // it.
  std::unique_ptr<async::Runtime> runtime_;
  fs::path root_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(UtcMillis(std::chrono::seconds(1'780'000'000)));
  core::events::EventBus bus_;
  std::shared_ptr<core::repository::fixture::OneTicker> tickers_ = std::make_shared<core::repository::fixture::OneTicker>();
  std::shared_ptr<GatedDownloads> downloads_ = std::make_shared<GatedDownloads>();
  std::shared_ptr<qv::engine::core::repository::RepositoryController> controller_;
  std::unique_ptr<ApiHarness> server_;
};

// Takes one root through four states: no data, one month file, a catalogue file that cannot be
// read, and a damaged month file. Each step clears the catalogue file of the one before.
TEST_F(RepositoryRoutesTest, ServesTheCatalogueOrItsFailureWithTheCause) {
  Reply empty = server_->authed("GET", "/v1/repository");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(empty.headers.get("Content-Type"), std::optional<std::string_view>("application/json"));

  // Without the cached catalogue the next listing has to look at the month files again. Removing a
  // path that does not exist is no error.
  fs::remove(qv::engine::data::repository::catalog_json_path(root_));
  qv::engine::data::repository::fixture::write_month_file(
      qv::engine::data::repository::month_file_path(root_, tickers_->btc, sdk::quant::Interval::OneDay, std::chrono::year{2024} / 3 / 1), 31);
  Reply one = server_->authed("GET", "/v1/repository");
  EXPECT_EQ(one.status, 200);
  // The size of a Parquet file is not fixed by its 31 records, so the expected text takes it from
  // the disk.
  const auto size = fs::file_size(
      qv::engine::data::repository::month_file_path(root_, tickers_->btc, sdk::quant::Interval::OneDay, std::chrono::year{2024} / 3 / 1));
  EXPECT_EQ(one.body, R"([{"ticker":")" + std::string(kBtcId) +
                          R"(","provider":"binance","symbol":"BTCUSDT","interval":"1d","start":"2024-03-01T00:00:00Z",)"
                          R"("end":"2024-03-31T23:59:59Z","size_in_bytes":)" +
                          std::to_string(size) + R"(,"num_records":31}])");

  fs::remove(qv::engine::data::repository::catalog_json_path(root_));
  // A directory in place of the file makes reading fail whatever rights the test runs with. The
  // file had to go first, as a directory cannot be created over it.
  fs::create_directories(qv::engine::data::repository::catalog_json_path(root_));
  Reply failed = server_->authed("GET", "/v1/repository");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Failed to get repository info: IO Error: Is a directory");
  EXPECT_EQ(failed.headers.get("Content-Type"), std::optional<std::string_view>("text/plain; charset=utf-8"));

  // A month file that cannot be read fails the listing, naming the file, rather than leaving
  // its month out of an answer that looks whole.
  fs::remove_all(qv::engine::data::repository::catalog_json_path(root_));
  const fs::path damaged =
      qv::engine::data::repository::month_file_path(root_, tickers_->btc, sdk::quant::Interval::OneDay, std::chrono::year{2024} / 4 / 1);
  qv::engine::data::repository::fixture::write_text(damaged, "not parquet");
  Reply broken = server_->authed("GET", "/v1/repository");
  EXPECT_EQ(broken.status, 500);
  // Only the start is compared, because what follows the path is the Parquet reader's own wording.
  // The intact March file does not save the listing.
  EXPECT_TRUE(broken.body.starts_with("Failed to get repository info: IO Error: Failed to read number of records from " +
                                      qv::engine::data::repository::quoted_path(damaged) + ": "))
      << broken.body;
  EXPECT_FALSE(fs::exists(qv::engine::data::repository::catalog_json_path(root_))) << "no cache of a half listing";
}

TEST_F(RepositoryRoutesTest, AJobIsCreatedRunningAndReadUntilItCompletes) {
  EXPECT_EQ(server_->authed("GET", "/v1/repository/job").body, "[]");
  Reply created = post(request_body());
  ASSERT_EQ(created.status, 201) << created.body;
  const json::Value body = parsed(created);
  EXPECT_EQ(member(body, "result"), "Success");
  EXPECT_EQ(member(body, "message"), "Task Created");
  // If the reply has no details, a null value stands in for it, so the null result of find is not
  // dereferenced.
  const std::string topic = member(body.as_object().find("details") ? *body.as_object().find("details") : json::Value(),
                                   "topic");
  // The topic is the job's id: the same text is used below in the path and to find the tracker.
  const auto id = Uuid::parse(topic);
  ASSERT_TRUE(id) << created.body;

  // The job's download waits for the test: the job reads running, in the list and on its own.
  Reply listed = server_->authed("GET", "/v1/repository/job");
  ASSERT_EQ(listed.status, 200);
  const json::Value jobs = parsed(listed);
  ASSERT_TRUE(jobs.is_array());
  ASSERT_EQ(jobs.as_array().size(), 1U);
  EXPECT_EQ(member(jobs.as_array()[0], "id"), topic);
  EXPECT_EQ(member(jobs.as_array()[0], "state"), "running");
  // The list and the single read must agree as whole values, which two separate requests can do
  // only because the closed gate keeps the job still.
  EXPECT_EQ(parsed(server_->authed("GET", "/v1/repository/job/" + topic)), jobs.as_array()[0]);

  // The gate has to open before the join, and the join has to come before the read: the tracker
  // applies events on its own time, so an earlier read could still say running.
  downloads_->gate.notify_one();
  tracker_ends(*id);
  Reply done = server_->authed("GET", "/v1/repository/job/" + topic);
  ASSERT_EQ(done.status, 200);
  const json::Value job = parsed(done);
  EXPECT_EQ(member(job, "state"), "completed");
  EXPECT_EQ(member(job, "message"), "Data is ready: 2 of 2 month(s) delivered.");
  // member gives values as text, so a number is compared with "2" and a JSON null with "null".
  EXPECT_EQ(member(job, "completed"), "2");
  EXPECT_EQ(member(job, "total"), "2");
  EXPECT_EQ(member(job, "error"), "null");
  // The download acted with the request's own token.
  ASSERT_EQ(downloads_->tokens().size(), 1U);
  EXPECT_EQ(downloads_->tokens()[0], std::optional<std::string>(server_->token()));
}

// The status tells how far a body got: 415 for the content type, 400 for text that is no JSON, 422
// for JSON of the wrong shape, and 400 again for a well-formed request whose range is too long.
TEST_F(RepositoryRoutesTest, ReadsTheBodyInEitherFormAndRefusesTheRestWithItsText) {
  const std::string ticker(kBtcId);
  // Opens each 422 text. What follows names the field, or the index such as [0] in the array form,
  // where the fault has one.
  const std::string deserialize = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    int status;
    std::string text;  // the start of a refusal's body
  };
  // A start after the end gets 201, as the handler refuses only ranges that are too long and a
  // negative one is not. An unknown ticker gets 201 too, because the job is answered before its
  // download has run. The last case spans 54 years, 19723 days, against the limit of 50 times 366,
  // 18300 days; its text stops after the details, before the rest of the reply.
  const std::vector<Case> cases = {
      {"the object form", request_body(), "application/json", 201, ""},
      {"an extra key", request_body().substr(0, request_body().size() - 1) + R"(,"provider":"binance"})",
       "application/json; charset=utf-8", 201, ""},
      {"the array form", R"([")" + ticker + R"(","1h","2024-01-01T00:00:00Z","2024-02-01T00:00:00+02:00"])",
       "application/vnd.api+json", 201, ""},
      {"a start after the end", request_body("2024-05-01T00:00:00Z", "2024-01-01T00:00:00Z"), "application/json", 201, ""},
      {"a ticker the catalogue lacks",
       R"({"ticker":"11111111-2222-4333-8444-555555555555","interval":"1h","start":"2024-01-01T00:00:00Z","end":"2024-02-01T00:00:00Z"})",
       "application/json", 201, ""},
      {"text/plain", request_body(), "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"not JSON", R"({"ticker":)", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"without interval and end", R"({"ticker":")" + ticker + R"(","start":"2024-01-01T00:00:00Z"})",
       "application/json", 422, deserialize + "missing field `interval` at line 1 column "},
      {"a key twice", R"({"ticker":")" + ticker + R"(","ticker":")" + ticker + R"("})", "application/json", 422,
       deserialize + "duplicate field `ticker`"},
      {"an interval alias", request_body().replace(request_body().find("\"1h\""), 4, "\"1M\""), "application/json", 422,
       deserialize + "interval: unknown variant `1M`, expected one of `1s`, `1m`, `3m`"},
      {"60m", request_body().replace(request_body().find("\"1h\""), 4, "\"60m\""), "application/json", 422,
       deserialize + "interval: unknown variant `60m`, expected one of `1s`"},
      {"a ticker that is no UUID", request_body().replace(request_body().find(ticker), ticker.size(), "abc"),
       "application/json", 422, deserialize + "ticker: UUID parsing failed: "},
      {"an array whose ticker is no UUID", R"(["abc","1h","2024-01-01T00:00:00Z","2024-02-01T00:00:00Z"])",
       "application/json", 422, deserialize + "[0]: UUID parsing failed: "},
      {"a start that is no date", request_body("yesterday"), "application/json", 422,
       deserialize + "start: input contains invalid characters at line 1 column "},
      {"three values", R"([")" + ticker + R"(","1h","2024-01-01T00:00:00Z"])", "application/json", 422,
       deserialize + "invalid length 3, expected struct CreateRepositoryRequest with 4 elements"},
      {"a number", "5", "application/json", 422, deserialize + "invalid type: integer `5`, expected struct CreateRepositoryRequest"},
      {"a range of more than 50 years", request_body("1970-01-01T00:00:00Z", "2024-01-01T00:00:00Z"), "application/json",
       400, R"({"result":"Error","message":"The requested range is longer than 50 years","details":{"end":"2024-01-01T00:00:00Z","most_years":50,"start":"1970-01-01T00:00:00Z"})"},
  };
  // Counts the accepted requests, so that the job list can be checked against it at the end.
  std::size_t created = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = post(c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 201) {
      ++created;
      continue;
    }
    EXPECT_EQ(reply.body.substr(0, c.text.size()), c.text) << reply.body;
  }
  // The jobs are still listed although none has been let through the gate, so the size of the list
  // shows how many requests were registered.
  EXPECT_EQ(parsed(server_->authed("GET", "/v1/repository/job")).as_array().size(), created)
      << "no refused request registers a job";
  // A body beyond the server's limit.
  Reply big = post(std::string(3 * 1024 * 1024, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
}

// Text that is no UUID gives 400 and a UUID without a job gives 404. The first is refused before
// the handler could look up a job, the second by the handler itself.
TEST_F(RepositoryRoutesTest, AJobIdIsAUuidOfAKnownJob) {
  Reply bad = server_->authed("GET", "/v1/repository/job/abc");
  EXPECT_EQ(bad.status, 400);
  const std::string want = "Invalid URL: Cannot parse `id` with value `abc`: UUID parsing failed: ";
  EXPECT_EQ(bad.body.substr(0, want.size()), want);
  // The all-zero UUID is well formed, so it passes the parser and fails only at the lookup.
  Reply unknown = server_->authed("GET", "/v1/repository/job/00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(unknown.status, 404);
  const json::Value body = parsed(unknown);
  EXPECT_EQ(member(body, "result"), "Error");
  EXPECT_EQ(member(body, "message"), "No download job 00000000-0000-0000-0000-000000000000");
  // The handler passes no details here, and the reply shows that as an explicit null.
  EXPECT_EQ(member(body, "details"), "null");
  // Every route wants a token.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/repository"}, {"POST", "/v1/repository"}, {"GET", "/v1/repository/job"},
           {"GET", "/v1/repository/job/00000000-0000-0000-0000-000000000000"}}) {
    SCOPED_TRACE(method + " " + path);
    // Unlike authed, request sends no token. The last path would give 404 and the POST without a
    // body a refusal of its body, so the 401 shows that the token is checked before either.
    EXPECT_EQ(server_->request(method, path).status, 401);
  }
}

}  // namespace
}  // namespace qv::engine::api::repository
