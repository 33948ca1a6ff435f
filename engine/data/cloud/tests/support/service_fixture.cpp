#include "support/service_fixture.h"

#include "quarvelline/base/time_text.h"
#include "quarvelline/engine/data/repository/repository_layout.h"

namespace qv::engine::data::cloud::fixture {

void CloudServiceTest::SetUp() {
  log_ = std::make_shared<log::CapturingSink>();
  log::install(log_, log::Level::off, {{"REPOSITORY", log::Level::trace}});
  // Made before restart_plane, which serves these bytes under each of its months.
  object_ = month_object(24);
  root_ = repository::fixture::fresh_directory() / "data";
  restart_plane({});
  auto runtime = async::Runtime::create({.workers = 1, .blocking_threads = 2});
  ASSERT_TRUE(runtime);
  runtime_ = std::move(*runtime);
  btc_ = repository::fixture::ticker(kBtcId, "BTCUSDT", "binance");
  repository::RepositoryParts parts;
  parts.root = root_;
  parts.file_system = &file_system_;
  parts.blocking = &runtime_->blocking();
  parts.tickers = [t = btc_](const sdk::market::TickerId& id) -> std::optional<sdk::market::Ticker> {
    if (id == t.id) return t;
    return std::nullopt;
  };
  auto repository = repository::DataRepository::open(std::move(parts));
  ASSERT_TRUE(repository);
  repository_ = std::move(*repository);
  // Mid-January 2025: every month of 2024 can have been published.
  clock_ = std::make_shared<ManualClock>(UtcMillis(std::chrono::milliseconds(1'736'899'200'000)));
}

void CloudServiceTest::restart_plane(testing::DataPlaneOptions options) {
  plane_.reset();
  auto plane = testing::StandInDataPlane::start(options);
  ASSERT_TRUE(plane);
  plane_ = std::move(*plane);
  for (const char* m : {"2024-01", "2024-02", "2024-03", "2024-04", "2024-05", "2024-06"}) plane_->serve_object(m, object_);
}

std::shared_ptr<std::optional<Status<repository::RepositoryError>>> CloudServiceTest::start_download(
    std::string_view from, std::string_view to, std::optional<std::string> token) {
  // Default settings apply here; a test that needs others calls service() with them beforehand.
  if (!service_) service();
  // The month must be well-formed, as the parse result is used unchecked: "2024-03" becomes
  // 2024-03-01T00:00:00Z.
  const auto start = *time_text::parse_rfc3339(std::string(from) + "-01T00:00:00Z");
  const auto end = *time_text::parse_rfc3339(std::string(to) + "-01T00:00:00Z");
  return loop_.start(service_->download(std::move(token), sink(), btc_.id, sdk::quant::Interval::OneHour, start, end));
}

std::size_t CloudServiceTest::poll_waits(std::chrono::milliseconds length) const {
  std::size_t n = 0;
  for (auto d : timers_->sleeps()) n += d == length ? 1U : 0U;
  return n;
}

void CloudServiceTest::TearDown() {
  // Service and client are released first, then the loop runs what is ready while the plane and
  // the runtime's blocking pool still exist.
  service_.reset();
  client_.reset();
  loop_.drain();
  plane_.reset();
  runtime_.reset();
  // Later log lines go to a fresh sink instead of this test's.
  log::install(std::make_shared<log::CapturingSink>(), log::Level::warn);
}

CloudDataService& CloudServiceTest::service(WatchSettings watch, DataPlaneSettings client) {
  // A second call replaces client and service, so a reference from an earlier call must not be
  // used afterwards.
  client_ = *DataPlaneClient::create(plane_->base_url(), loop_.executor(), timers_, client);
  CloudDataParts parts;
  parts.repository = repository_;
  parts.client = client_;
  parts.tickers = [t = btc_](const sdk::market::TickerId& id) -> std::optional<sdk::market::Ticker> {
    if (id == t.id) return t;
    return std::nullopt;
  };
  parts.clock = clock_;
  parts.random = random_;
  parts.executor = loop_.executor();
  parts.watch = watch;
  service_ = *CloudDataService::create(std::move(parts));
  return *service_;
}

std::filesystem::path CloudServiceTest::month_path(int year, unsigned month) const {
  return repository::month_file_path(root_, btc_, sdk::quant::Interval::OneHour,
                                     Month{std::chrono::year(year), std::chrono::month(month), std::chrono::day(1)});
}

std::vector<std::filesystem::path> CloudServiceTest::temporaries() const {
  std::vector<std::filesystem::path> out;
  // The recursive iterator would throw on a missing root.
  if (!std::filesystem::exists(root_)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    if (entry.path().extension() == ".tmp") out.push_back(entry.path());
  }
  return out;
}

TaskStatus CloudServiceTest::ready_status(const std::string& month, testing::PlaneStep step) {
  if (!service_) service();
  // The script has to be in place before the manifest is submitted, and the task can be looked up
  // only after that.
  plane_->script({testing::PlaneMonth{month, "in_flight", {step}}});
  auto accepted = loop_.run(client_->submit_manifest("tok", {ManifestSeries{std::string(kBtcId), "1h", {month}}}));
  EXPECT_TRUE(accepted);
  auto statuses = loop_.run(client_->task_statuses("tok", {*plane_->task_of(month)}));
  EXPECT_TRUE(statuses);
  // EXPECT does not stop the method, so a failed or empty answer returns a default status instead
  // of reading a task that is not there.
  if (!statuses || statuses->tasks.empty()) return {};
  return statuses->tasks.front();
}

}  // namespace qv::engine::data::cloud::fixture
