#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/rw_lock.h"
#include "quarvelline/base/async/wake_signal.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/core/events/event_bus.h"
#include "quarvelline/engine/data/cloud/cloud_data_service.h"
#include "quarvelline/engine/core/repository/repository_job.h"
#include "quarvelline/engine/data/repository/data_repository.h"
#include "quarvelline/engine/quant/data/data_services.h"

namespace qv::engine::core::repository {

// Tells a job's tracker that the job ended by another path than its own events.
struct TrackerEnd {
  std::atomic<bool> ended{false};
  async::WakeSignal wake;
  void end() {
    ended.store(true);
    wake.notify_one();
  }
};

// The download of the missing months of one range, as a job's task and the data sources run
// it: its progress goes to the sink, its result is success or the error.
class DownloadService {
 public:
  virtual ~DownloadService() = default;
  virtual boost::asio::awaitable<Status<qv::engine::data::repository::RepositoryError>> download(
      sdk::market::TickerId ticker, sdk::quant::Interval interval, Instant start, Instant end,
      qv::engine::quant::data::DataEventSink sink, std::optional<std::string> access_token) = 0;
};

// A download that never reaches a data plane: without a data plane or the caller's token it
// fails at once, an unknown ticker is the error, a range whose months are on disk (or not
// published yet) is done, and any other range fails for want of a client.
std::shared_ptr<DownloadService> local_downloads(std::shared_ptr<const qv::engine::data::repository::DataRepository> repository,
                                                 std::shared_ptr<const qv::engine::quant::data::TickerCatalog> tickers,
                                                 std::shared_ptr<const Clock> clock, bool data_plane);

// The downloads of the cloud data service: the missing months fetched from the data plane.
std::shared_ptr<DownloadService> cloud_downloads(std::shared_ptr<const qv::engine::data::cloud::CloudDataService> service);

// What the controller works with; every part is required.
struct RepositoryControllerParts {
  std::shared_ptr<const qv::engine::data::repository::DataRepository> repository;
  // The bus the jobs' trackers read their progress from.
  events::EventBus bus;
  // How a download's events reach that bus (each a `DataEvent` payload under the sink's topic).
  std::shared_ptr<qv::engine::quant::data::DataEventBus> data_events;
  std::shared_ptr<const qv::engine::quant::data::TickerCatalog> tickers;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<RandomSource> random;
  // Where the trackers and the download tasks run.
  boost::asio::any_io_executor executor;
  // What fills a range (cloud_downloads in the engine).
  std::shared_ptr<DownloadService> downloads;
};

// The download jobs of the local data repository: each job fills a range of one ticker and
// interval in the background, followed by a tracker that applies the job's progress events from
// the bus to its record. Jobs live in memory only. Also the downloads the data sources of runs
// ask for.
class RepositoryController final : public qv::engine::quant::data::RepositoryDownloads,
                                   public std::enable_shared_from_this<RepositoryController> {
 public:
  static Result<std::shared_ptr<RepositoryController>> create(RepositoryControllerParts parts);

  const qv::engine::data::repository::DataRepository& data_repository() const { return *parts_.repository; }

  // The catalogue of the repository (catalog.json, or a scan).
  boost::asio::awaitable<Result<std::vector<qv::engine::data::repository::RepositoryInfo>, qv::engine::data::repository::RepositoryError>> catalog() const;
  // Every job, running first, each group newest started first.
  boost::asio::awaitable<std::vector<RepositoryJobView>> list_jobs() const;
  boost::asio::awaitable<std::optional<RepositoryJobView>> job(Uuid id) const;

  // Registers a running job and starts its tracker, subscribed before anything of the job is
  // published; answers the job id.
  boost::asio::awaitable<Uuid> start_job(sdk::market::TickerId ticker, sdk::quant::Interval interval, Instant start,
                                         Instant end) override;
  // Starts the job's download as a task of its own (nobody waits for it): its progress goes
  // to the bus under the job id, and at its end the job is finished and old jobs pruned.
  void run_job(Uuid job, sdk::market::TickerId ticker, sdk::quant::Interval interval, Instant start, Instant end,
               std::optional<std::string> access_token);
  // Fills the missing months of a range through the download service.
  boost::asio::awaitable<Status<qv::engine::data::repository::RepositoryError>> download(sdk::market::TickerId ticker, sdk::quant::Interval interval,
                                                                     Instant start, Instant end,
                                                                     qv::engine::quant::data::DataEventSink sink,
                                                                     std::optional<std::string> access_token) override;
  // Finishes the job with its outcome (an error text, or none after success), ends its
  // tracker and prunes old jobs.
  boost::asio::awaitable<void> finish_job(Uuid job, std::optional<std::string> error) override;

  // The tracker of a job whose handle is still held (until the job is pruned), for tests that
  // wait for it to end.
  boost::asio::awaitable<std::optional<async::Task<void>>> tracker(Uuid id) const;

 private:
  struct Tracker {
    std::shared_ptr<TrackerEnd> ended;
    async::Task<void> task;
  };
  using Trackers = std::map<Uuid, Tracker>;

  explicit RepositoryController(RepositoryControllerParts parts) : parts_(std::move(parts)) {}
  Instant now() const { return Instant(parts_.clock->now_utc()); }
  // The job's task: it holds the controller until the download has ended.
  static boost::asio::awaitable<void> run_job_task(std::shared_ptr<RepositoryController> self, Uuid job,
                                                   sdk::market::TickerId ticker, sdk::quant::Interval interval, Instant start,
                                                   Instant end, std::optional<std::string> access_token);
  boost::asio::awaitable<void> run_download(Uuid job, sdk::market::TickerId ticker, sdk::quant::Interval interval,
                                            Instant start, Instant end, std::optional<std::string> access_token);
  // Under the job map's write lock: finish (when present), prune; then the trackers of the
  // finished job and of the pruned ones are told, and the pruned ones' handles dropped.
  boost::asio::awaitable<void> finish_and_prune(Uuid job, JobOutcome outcome);

  RepositoryControllerParts parts_;
  async::RwLock<JobMap> jobs_;
  async::RwLock<Trackers> trackers_;
};

}  // namespace qv::engine::core::repository
