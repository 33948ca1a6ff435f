#include "support/fake_services.h"

#include "support/candle_fixture.h"

namespace qv::engine::quant::data::fixture {

std::optional<sdk::market::Ticker> FakeCatalog::ticker(const sdk::market::TickerId& id) const {
  auto it = tickers_.find(id);
  if (it == tickers_.end()) return std::nullopt;
  return it->second;
}

void FakeBus::publish(const Uuid& topic, const DataEvent& event) {
  std::lock_guard lock(mutex_);
  events_.push_back({topic, event});
}
void FakeBus::publish_run_update(const Uuid& topic, const Uuid& run_id, const std::string& message) {
  std::lock_guard lock(mutex_);
  run_updates_.push_back({topic, run_id, message});
}
// Returns a copy made under the lock, so the caller can walk it while publishing goes on.
std::vector<FakeBus::Published> FakeBus::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<FakeBus::RunUpdate> FakeBus::run_updates() const {
  std::lock_guard lock(mutex_);
  return run_updates_;
}

boost::asio::awaitable<Uuid> FakeDownloads::start_job(sdk::market::TickerId, sdk::quant::Interval, Instant, Instant) {
  std::array<std::uint8_t, 16> bytes{};
  // Ids count up in the last byte: the first job ends in 01, the second in 02. The byte wraps, so
  // ids stay distinct for 256 jobs.
  bytes[15] = static_cast<std::uint8_t>(started.size() + 1);
  const Uuid id(bytes);
  started.push_back(id);
  co_return id;
}

boost::asio::awaitable<Status<qv::engine::data::repository::RepositoryError>> FakeDownloads::download(sdk::market::TickerId, sdk::quant::Interval interval,
                                                                                  Instant start, Instant end,
                                                                                  DataEventSink sink,
                                                                                  std::optional<std::string> token) {
  // Recorded before the refusal check, so a refused download still shows up among the calls.
  downloads.push_back({start, end, sink, token});
  if (refuse) co_return std::unexpected(*refuse);
  // Files go under the constructor's root and ticker, not the ticker passed in, and the requested
  // range does not limit them. The sink is stored but not called here.
  for (const auto& m : deliver) write_month(root_, ticker_, interval, m, rows_per_month, step_ms);
  co_return Status<qv::engine::data::repository::RepositoryError>{};
}

boost::asio::awaitable<void> FakeDownloads::finish_job(Uuid job, std::optional<std::string> error) {
  finished.emplace_back(job, std::move(error));
  co_return;
}

void write_month(const std::filesystem::path& root, const sdk::market::Ticker& ticker, sdk::quant::Interval interval,
                 qv::engine::data::repository::Month month, std::int64_t rows, std::int64_t step_ms) {
  // Milliseconds since the epoch in UTC, the unit candles_from expects. Rows are not cut off at
  // the month's end, so rows times step must fit within it.
  const std::int64_t start =
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::sys_days(month)).time_since_epoch().count();
  write_candle_file(qv::engine::data::repository::month_file_path(root, ticker, interval, month),
                    candles_from(start, static_cast<std::size_t>(rows), step_ms));
}

sdk::market::Ticker test_ticker(std::string market) {
  sdk::market::Ticker t;
  // The id is the same on every call, so adding two of these tickers to one FakeCatalog keeps just
  // the second, even if their markets differ.
  t.id = *Uuid::parse("5d1c8f2a-7b3e-4c9d-a1f0-2e6b8c4d0a11");
  t.symbol = "BTCUSDT";
  t.market = std::move(market);
  t.provider = sdk::market::HistoricalDataProvider::binance;
  return t;
}

}  // namespace qv::engine::quant::data::fixture
