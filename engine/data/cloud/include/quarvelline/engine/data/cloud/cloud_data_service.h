#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/random.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/engine/data/cloud/client.h"
#include "quarvelline/engine/data/cloud/event_socket.h"
#include "quarvelline/engine/data/cloud/messages.h"
#include "quarvelline/engine/data/cloud/month_plan.h"
#include "quarvelline/engine/data/repository/data_repository.h"
#include "quarvelline/engine/data/repository/repository_error.h"
#include "quarvelline/engine/quant/data/data_services.h"
#include "quarvelline/sdk/market/ticker.h"
#include "quarvelline/sdk/quant/interval.h"

namespace qv::engine::data::cloud {

// The series of one download.
struct SeriesKey {
  std::string symbol;
  sdk::market::TickerId ticker;
  sdk::quant::Interval interval;
};

// The counts of a finished watch.
struct WatchSummary {
  std::uint64_t objects = 0;
  std::uint64_t ready = 0;
  std::uint64_t unavailable = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const WatchSummary&, const WatchSummary&) = default;
};

// The bounds of a watch; each has the engine's value, tests shorten them.
struct WatchSettings {
  std::chrono::milliseconds deadline{30 * 60 * 1000};
  std::chrono::milliseconds poll_without_socket{2000};
  std::chrono::milliseconds poll_with_socket{30000};
  std::uint32_t reasks = 3;           // a month is asked for again this often, then given up
  std::size_t months_per_reask = 64;  // months of one manifest that asks again
  EventSocketSettings socket{};
};

// What the service works with.
struct CloudDataParts {
  std::shared_ptr<const repository::DataRepository> repository;
  // None: no data plane is configured, and downloads are refused.
  std::shared_ptr<const DataPlaneClient> client;
  std::function<std::optional<sdk::market::Ticker>(const sdk::market::TickerId&)> tickers;
  std::shared_ptr<const Clock> clock;   // which months are published yet
  std::shared_ptr<RandomSource> random;  // temporary file names
  boost::asio::any_io_executor executor;  // where the event socket's task runs
  WatchSettings watch{};
};

// The corpus object key's directory and month text: "btc/BTCUSDT-1h-2024-03.parquet" gives
// ("btc", "2024-03").
Result<std::pair<std::string, std::string>, repository::RepositoryError> parse_object_key(std::string_view key);
// Removes catalog.json so that the next read rescans; the outcome is only logged.
void remove_catalog_cache(const repository::DataRepository& repository);

// The cloud data service: fills the missing months of a series from the data plane. A download
// asks for the months that lack a file and can be published, follows the data plane's tasks
// (polling, woken by the event socket) and stores each ready object as a month file.
class CloudDataService {
 public:
  static Result<std::shared_ptr<CloudDataService>> create(CloudDataParts parts);

  const std::shared_ptr<const DataPlaneClient>& client() const { return parts_.client; }

  // The months of [start, end] that have no file, fetched into the repository; progress goes
  // to the sink.
  boost::asio::awaitable<Status<repository::RepositoryError>> download(std::optional<std::string> token,
                                                                       quant::data::DataEventSink sink,
                                                                       sdk::market::TickerId ticker,
                                                                       sdk::quant::Interval interval, Instant start,
                                                                       Instant end) const;

  // Follows the accepted tasks until each is stored, not published or given up, or the
  // watch's deadline passes.
  boost::asio::awaitable<Result<WatchSummary, repository::RepositoryError>> watch_tasks(
      quant::data::DataEventSink sink, std::string token, SeriesKey series, Accepted accepted) const;

  // Fetches one ready object into a temporary file beside its month file (hashing it on the
  // way, at most `bytes` or the client's bound), checks its digest and its Parquet footer,
  // then commits it and records it in the catalogue. Nothing is left behind on failure.
  boost::asio::awaitable<Status<repository::RepositoryError>> store_object(
      SeriesKey series, std::string month, std::string key, std::string url, std::string sha256,
      std::optional<std::uint64_t> bytes,
      async::Timers::TimePoint deadline = async::Timers::TimePoint::max()) const;

 private:
  explicit CloudDataService(CloudDataParts parts) : parts_(std::move(parts)) {}
  boost::asio::awaitable<void> record_in_catalog(const sdk::market::Ticker& ticker, sdk::quant::Interval interval,
                                                 Month month, const std::string& key) const;

  CloudDataParts parts_;
  // The temporary files of the stores in progress: any other one beside a month file was left
  // by a store that did not end (the engine stopped in the middle of it) and is removed.
  struct Temporaries {
    std::mutex mutex;
    std::set<std::filesystem::path> live;
  };
  std::shared_ptr<Temporaries> temporaries_ = std::make_shared<Temporaries>();
};

}  // namespace qv::engine::data::cloud
