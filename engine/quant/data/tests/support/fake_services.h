#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "quarvelline/engine/quant/data/data_services.h"

namespace qv::engine::quant::data::fixture {

// A catalogue of a few tickers.
class FakeCatalog final : public TickerCatalog {
 public:
  void add(sdk::market::Ticker ticker) { tickers_[ticker.id] = std::move(ticker); }
  std::optional<sdk::market::Ticker> ticker(const sdk::market::TickerId& id) const override;

 private:
  std::map<sdk::market::TickerId, sdk::market::Ticker> tickers_;
};

// Records what was published.
class FakeBus final : public DataEventBus {
 public:
  struct Published {
    Uuid topic;
    DataEvent event;
  };
  void publish(const Uuid& topic, const DataEvent& event) override;
  struct RunUpdate {
    Uuid topic;
    Uuid run_id;
    std::string message;
    friend bool operator==(const RunUpdate&, const RunUpdate&) = default;
  };
  void publish_run_update(const Uuid& topic, const Uuid& run_id, const std::string& message) override;
  std::vector<Published> events() const;
  std::vector<RunUpdate> run_updates() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Published> events_;
  std::vector<RunUpdate> run_updates_;
};

// Stands in for the repository controller and the cloud download: writes the month files it
// is told to deliver, skips the others, or refuses.
class FakeDownloads final : public RepositoryDownloads {
 public:
  FakeDownloads(std::filesystem::path root, sdk::market::Ticker ticker) : root_(std::move(root)), ticker_(std::move(ticker)) {}

  // Months the download delivers (files with one candle per `step_ms` from the month's start).
  std::set<qv::engine::data::repository::Month> deliver;
  std::int64_t rows_per_month = 10;
  std::int64_t step_ms = 60'000;
  std::optional<qv::engine::data::repository::RepositoryError> refuse;

  struct Call {
    Instant start;
    Instant end;
    DataEventSink sink;
    std::optional<std::string> token;
  };
  std::vector<Uuid> started;
  std::vector<Call> downloads;
  std::vector<std::pair<Uuid, std::optional<std::string>>> finished;

  boost::asio::awaitable<Uuid> start_job(sdk::market::TickerId ticker, sdk::quant::Interval interval, Instant start,
                                         Instant end) override;
  boost::asio::awaitable<Status<qv::engine::data::repository::RepositoryError>> download(sdk::market::TickerId ticker, sdk::quant::Interval interval,
                                                                     Instant start, Instant end, DataEventSink sink,
                                                                     std::optional<std::string> token) override;
  boost::asio::awaitable<void> finish_job(Uuid job, std::optional<std::string> error) override;

 private:
  std::filesystem::path root_;
  sdk::market::Ticker ticker_;
};

// Writes the month file of `month` with `rows` candles spaced `step_ms` from its first instant.
void write_month(const std::filesystem::path& root, const sdk::market::Ticker& ticker, sdk::quant::Interval interval,
                 qv::engine::data::repository::Month month, std::int64_t rows, std::int64_t step_ms = 60'000);

sdk::market::Ticker test_ticker(std::string market = "binance");

// Runs a coroutine to its end on the runtime's scheduler and returns its value.
template <class T>
T run(async::Runtime& runtime, boost::asio::awaitable<T> body) {
  return boost::asio::co_spawn(runtime.executor(), std::move(body), boost::asio::use_future).get();
}

}  // namespace qv::engine::quant::data::fixture
