#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/data/repository/data_event.h"
#include "quarvelline/engine/data/repository/repository_error.h"
#include "quarvelline/sdk/market/ticker.h"
#include "quarvelline/sdk/quant/interval.h"

namespace qv::async {
class BlockingPool;
}

namespace qv::engine::quant::data {

// A progress event of one download. Data sources publish only the `failed` kind themselves.
using DataEvent = qv::engine::data::repository::DataEvent;

// The application event bus as downloads publish onto it. A bus without receivers is no error.
class DataEventBus {
 public:
  virtual ~DataEventBus() = default;
  virtual void publish(const Uuid& topic, const DataEvent& event) = 0;
  // A run event of kind `update` of run `run_id` carrying `message`, under `topic`.
  virtual void publish_run_update(const Uuid& topic, const Uuid& run_id, const std::string& message) = 0;
};

// Where the progress events of one download go; a plain value that callers copy.
struct DataEventSink {
  Uuid topic;
  std::shared_ptr<DataEventBus> bus;
  std::optional<Uuid> run_id;
  bool forward_to_run = false;
};

// Forwards the event's message to the run as its update when asked to (and the sink has a
// run), then publishes the event; both under the sink's topic, the update always first.
void publish_data_event(const DataEventSink& sink, const DataEvent& event);

// The instrument catalogue as the data sources look tickers up.
class TickerCatalog {
 public:
  virtual ~TickerCatalog() = default;
  virtual std::optional<sdk::market::Ticker> ticker(const sdk::market::TickerId& id) const = 0;
};

// The repository controller's download jobs and the cloud download, as a historical source
// uses them to make missing month files present.
class RepositoryDownloads {
 public:
  virtual ~RepositoryDownloads() = default;
  // Registers a running job and starts its tracker; answers the job id.
  virtual boost::asio::awaitable<Uuid> start_job(sdk::market::TickerId ticker, sdk::quant::Interval interval, Instant start,
                                                 Instant end) = 0;
  // Fills the missing month files of the range; months that cannot be delivered stay absent
  // without failing the download.
  virtual boost::asio::awaitable<Status<qv::engine::data::repository::RepositoryError>> download(sdk::market::TickerId ticker, sdk::quant::Interval interval,
                                                                        Instant start, Instant end,
                                                                        DataEventSink sink,
                                                                        std::optional<std::string> access_token) = 0;
  // Stops the job's tracker and records its outcome (an error text, or none after success).
  virtual boost::asio::awaitable<void> finish_job(Uuid job, std::optional<std::string> error) = 0;
};

// What the data sources use of the engine's services.
struct DataServices {
  std::shared_ptr<const TickerCatalog> catalog;
  std::filesystem::path repository_root;
  std::shared_ptr<DataEventBus> bus;
  std::shared_ptr<RepositoryDownloads> downloads;
  // The wall clock that says which months are published.
  std::shared_ptr<const Clock> clock;
  // Where file reads and planning run: the runtime's blocking pool, which outlives every run.
  async::BlockingPool* blocking = nullptr;
  // Where the columns of those reads are decoded: the engine's compute arena (none: on the
  // reading thread). Outlives every run.
  compute::ComputeArena* compute = nullptr;
  // What the candle files are read through; required. Outlives every run.
  files::FileSystem* file_system = nullptr;
};

}  // namespace qv::engine::quant::data
