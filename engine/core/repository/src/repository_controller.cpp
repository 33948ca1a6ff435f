/*
 * Keeps the records of download jobs in step with the progress events on a bus, and runs the
 * downloads behind them. Starting a job subscribes to the bus, stores a running record and spawns
 * a tracker; running it spawns a second task that calls the download service and then finishes the
 * record. Both tasks work on one job map under a read-write lock, and the finish reaches the
 * tracker through a TrackerEnd they share. A job has to be started before it is run, since the
 * subscription made at the start is what catches the download's events.
 */
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include "quarvelline/engine/core/repository/repository_controller.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quarvelline/base/async/select.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/data/repository/repository_layout.h"

namespace qv::engine::core::repository {
namespace {

namespace asio = boost::asio;
using qv::engine::data::repository::DataEvent;
using qv::engine::data::repository::RepositoryError;

constexpr log::Target kLog("REPOSITORY");

// Applies an event of the bus to job `id` when it is one of the job's progress events; whether
// it ended the job.
asio::awaitable<bool> apply_to_job(const async::RwLock<JobMap>& jobs, const Clock& clock, const Uuid& id,
                                   const events::Event& event) {
  // The receiver sees the whole bus, so events of other topics are dropped here, before the
  // payload is decoded or the lock taken. False tells the tracker to go on.
  if (event.topic.id != id) co_return false;
  auto decoded = DataEvent::deserialize(event.payload);
  // A payload that does not decode as a DataEvent neither changes nor ends the job.
  if (!decoded) co_return false;
  auto locking = jobs.write();
  auto guard = co_await std::move(locking);
  if (guard) {
    // The job may have been pruned by now; its event then changes nothing.
    const auto found = (*guard)->find(id);
    if (found != (*guard)->end()) found->second.apply_event(*decoded, Instant(clock.now_utc()));
  }
  // The answer comes from the event and not from the record, so a final event stops the tracker
  // even when the job is gone or the lock was not granted.
  co_return decoded->is_final();
}

// Whether job `id` has finished, or is gone.
asio::awaitable<bool> job_ended(const async::RwLock<JobMap>& jobs, const Uuid& id) {
  auto locking = jobs.read();
  auto guard = co_await std::move(locking);
  // A lock that is not granted counts as an ended job, so the tracker stops instead of following a
  // record it cannot read.
  if (!guard) co_return true;
  const auto found = (*guard)->find(id);
  co_return found == (*guard)->end() || found->second.finished();
}

// The tracker of one job: applies the job's events from the bus until one of them ends the
// job, the bus closes, or the job ends by another path (its download task, a data source) and
// says so through `ended`; what is queued by then is applied first. After falling behind the
// bus it reads the job again, since the lost events may have held its end.
asio::awaitable<void> track_job(events::EventReceiver receiver, async::RwLock<JobMap> jobs,
                                std::shared_ptr<const Clock> clock, Uuid id, std::shared_ptr<TrackerEnd> ended) {
  // Empties the queue without waiting. A lag is skipped because the events still kept come after
  // it; any other error, such as an empty queue, ends the drain, and so does a final event.
  const auto drain = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto got = receiver.try_recv();
      if (!got) {
        if (got.error().is_lagged()) continue;
        co_return;
      }
      // apply_to_job takes the event by reference and may suspend on the lock, so got has to stay
      // alive until the await is over.
      auto applying = apply_to_job(jobs, *clock, id, **got);
      if (co_await std::move(applying)) co_return;
    }
  };
  for (;;) {
    // This only waits. The event itself is taken by try_recv further down, so a wait that loses
    // takes no event with it.
    auto waiting = async::select_biased(receiver.ready(), ended->wake.wait());
    co_await std::move(waiting);
    // The flag, not the winner: a wake-up that lost to an event at the same moment is gone.
    if (ended->ended.load()) {
      // A requested event published just before finish_job may still be queued here. Draining it
      // puts its counts into the record, while apply_event keeps the outcome already set.
      auto draining = drain();
      co_await std::move(draining);
      co_return;
    }
    auto got = receiver.try_recv();
    if (!got) {
      // No event can follow on a closed bus. The record is left as it is, so a running job stays
      // running until something else finishes it.
      if (got.error().is_closed()) co_return;
      if (got.error().is_lagged()) {
        auto reading = job_ended(jobs, id);
        if (co_await std::move(reading)) co_return;
      }
      // Reached with an empty queue, or after a lag that left the job still running.
      continue;
    }
    auto applying = apply_to_job(jobs, *clock, id, **got);
    if (co_await std::move(applying)) co_return;
  }
}

// The download of this build (see local_downloads).
class LocalDownloads final : public DownloadService {
 public:
  LocalDownloads(std::shared_ptr<const qv::engine::data::repository::DataRepository> repository,
                 std::shared_ptr<const qv::engine::quant::data::TickerCatalog> tickers, std::shared_ptr<const Clock> clock,
                 bool data_plane)
      : repository_(std::move(repository)), tickers_(std::move(tickers)), clock_(std::move(clock)),
        data_plane_(data_plane) {}

  asio::awaitable<Status<RepositoryError>> download(sdk::market::TickerId ticker, sdk::quant::Interval interval, Instant start,
                                                    Instant end, qv::engine::quant::data::DataEventSink sink,
                                                    std::optional<std::string> access_token) override;

 private:
  std::shared_ptr<const qv::engine::data::repository::DataRepository> repository_;
  std::shared_ptr<const qv::engine::quant::data::TickerCatalog> tickers_;
  std::shared_ptr<const Clock> clock_;
  // When false, each download fails at once, before the ticker or the disk is looked at.
  bool data_plane_;
};

// One download of the missing months of a range:
// 1. without a data plane, or without the caller's token, nothing can be fetched: the error;
// 2. an unknown ticker is the error;
// 3. the months of the range whose files are on disk, and those not published yet (the current
//    month and later ones), need nothing: when no other month is missing, the download
//    announces that it is done (requested, then complete) and succeeds;
// 4. the months left would be asked of the data plane, whose client this build lacks.
asio::awaitable<Status<RepositoryError>> LocalDownloads::download(sdk::market::TickerId ticker, sdk::quant::Interval interval,
                                                                  Instant start, Instant end,
                                                                  qv::engine::quant::data::DataEventSink sink,
                                                                  std::optional<std::string> access_token) {
  // This check comes first, so without a data plane even a range that is wholly on disk ends in
  // the error.
  if (!data_plane_) {
    co_return std::unexpected(RepositoryError::cloud("no `data_plane` is configured, so there is nothing to download from"));
  }
  // This also comes before the disk is looked at: a range with all its files present still fails
  // without a token.
  if (!access_token) {
    co_return std::unexpected(RepositoryError::cloud(
        "a cloud download needs the caller's access token; fetch the range through POST /v1/repository before running"));
  }
  const std::optional<sdk::market::Ticker> found = tickers_->ticker(ticker);
  if (!found) co_return std::unexpected(RepositoryError::unknown_ticker(ticker));
  // An empty plan is not an error: it leaves no month to ask for and ends in the success below
  // with zero counts.
  const std::vector<qv::engine::data::repository::Month> plan = qv::engine::data::repository::month_starts_between(start, end);
  const std::filesystem::path root = repository_->root();
  // The file checks may block, so they run on the repository's blocking pool and not on the
  // executor's threads. The lambda holds copies of the plan, root and ticker but only a pointer to
  // the file system, which has to outlive the task.
  auto probing = repository_->blocking().spawn([fs = &repository_->file_system(), plan, root, ticker = *found, interval] {
    return qv::engine::data::repository::missing_months(*fs, plan, root, ticker, interval);
  });
  auto joined = co_await probing.join();
  // There are two layers of failure: the outer one means the background task did not deliver a
  // result, the inner one is the probe's own file error.
  if (!joined) co_return std::unexpected(RepositoryError::io(std::make_error_code(std::errc::io_error), "background task failed"));
  if (!*joined) {
    co_return std::unexpected(RepositoryError::io(
        joined->error().code(), fmt::format("Failed to look for the month files: {}", joined->error().message())));
  }
  const std::vector<qv::engine::data::repository::Month>& probed = **joined;
  // The current month is the first one not asked for. With the clock at 2025-06-15 the limit is
  // June 2025, so a missing May is askable and a missing June is not.
  const qv::engine::data::repository::Month limit = qv::engine::data::repository::first_day_of_month(qv::engine::data::repository::date_of(Instant(clock_->now_utc())));
  std::vector<qv::engine::data::repository::Month> askable;
  std::uint64_t unpublished = 0;
  for (const qv::engine::data::repository::Month& m : probed) {
    if (m < limit) {
      askable.push_back(m);
    } else {
      ++unpublished;
    }
  }
  const std::string_view interval_text = interval.as_str();
  if (unpublished > 0) {
    kLog.info("{} at {}: {} month(s) not asked for, the vendor has not published them yet", found->symbol, interval_text,
              unpublished);
  }
  // Only missing months before the limit stand in the way of success; unpublished ones are counted
  // and reported but do not fail the download.
  if (askable.empty()) {
    kLog.info("Nothing to download for {} at {}", found->symbol, interval_text);
    const std::uint64_t months = plan.size();
    // Here each missing month is an unpublished one, so months - unpublished is the number on
    // disk: 12 months with 3 unpublished give 9.
    qv::engine::quant::data::publish_data_event(sink, DataEvent::requested_message(months, months - unpublished, 0));
    // This has to follow the requested event, because the tracker stops reading at a final one. It
    // may finish the record before the download task does; the later finish then changes nothing.
    qv::engine::quant::data::publish_data_event(sink, DataEvent::complete_message(months, months - unpublished, unpublished, 0));
    co_return Status<RepositoryError>{};
  }
  // No requested event goes out on this path, so the job's counts stay null.
  co_return std::unexpected(RepositoryError::cloud(
      "downloads from the data plane are not available in this build; put the month files in the data folder"));
}

// The cloud data service as the controller's download.
class CloudDownloads final : public DownloadService {
 public:
  explicit CloudDownloads(std::shared_ptr<const qv::engine::data::cloud::CloudDataService> service)
      : service_(std::move(service)) {}
  asio::awaitable<Status<RepositoryError>> download(sdk::market::TickerId ticker, sdk::quant::Interval interval, Instant start,
                                                    Instant end, qv::engine::quant::data::DataEventSink sink,
                                                    std::optional<std::string> access_token) override {
    // The service takes the same values in another order, with the token and the sink first.
    auto downloading = service_->download(std::move(access_token), std::move(sink), ticker, interval, start, end);
    co_return co_await std::move(downloading);
  }

 private:
  std::shared_ptr<const qv::engine::data::cloud::CloudDataService> service_;
};

}  // namespace

std::shared_ptr<DownloadService> cloud_downloads(std::shared_ptr<const qv::engine::data::cloud::CloudDataService> service) {
  return std::make_shared<CloudDownloads>(std::move(service));
}

std::shared_ptr<DownloadService> local_downloads(std::shared_ptr<const qv::engine::data::repository::DataRepository> repository,
                                                 std::shared_ptr<const qv::engine::quant::data::TickerCatalog> tickers,
                                                 std::shared_ptr<const Clock> clock, bool data_plane) {
  return std::make_shared<LocalDownloads>(std::move(repository), std::move(tickers), std::move(clock), data_plane);
}

Result<std::shared_ptr<RepositoryController>> RepositoryController::create(RepositoryControllerParts parts) {
  // The methods use these pointers without checking them again, so a missing one has to be refused
  // here.
  if (!parts.repository || !parts.data_events || !parts.tickers || !parts.clock || !parts.random || !parts.executor ||
      !parts.downloads) {
    return fail("The repository controller needs its repository, event sink, tickers, clock, random source, executor "
                "and download service");
  }
  // The controller has to be owned by a shared_ptr, because run_job calls shared_from_this.
  return std::shared_ptr<RepositoryController>(new RepositoryController(std::move(parts)));
}

asio::awaitable<Result<std::vector<qv::engine::data::repository::RepositoryInfo>, RepositoryError>> RepositoryController::catalog() const {
  auto reading = parts_.repository->catalog();
  co_return co_await std::move(reading);
}

asio::awaitable<std::vector<RepositoryJobView>> RepositoryController::list_jobs() const {
  auto locking = jobs_.read();
  auto guard = co_await std::move(locking);
  // A lock that is not granted reads the same as having no jobs.
  if (!guard) co_return std::vector<RepositoryJobView>{};
  co_return job_views(**guard);
}

// Null stands for an unknown id, a pruned job and a lock that was not granted alike. The view is a
// copy made under the lock, so it does not follow later changes.
asio::awaitable<std::optional<RepositoryJobView>> RepositoryController::job(Uuid id) const {
  auto locking = jobs_.read();
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::nullopt;
  const auto found = (*guard)->find(id);
  if (found == (*guard)->end()) co_return std::nullopt;
  co_return RepositoryJobView::of(found->first, found->second);
}

// Only records and tracks the job; the download starts with run_job.
asio::awaitable<Uuid> RepositoryController::start_job(sdk::market::TickerId ticker, sdk::quant::Interval interval, Instant start,
                                                      Instant end) {
  const Uuid id = parts_.random->uuid_v4();
  // Subscribing before the id is handed out means that no event published for this job can come
  // before its tracker listens.
  events::EventReceiver receiver = parts_.bus.subscribe();
  {
    // The inner scope gives up the jobs lock before the trackers lock is asked for.
    // finish_and_prune does the same, so neither holds both at once.
    auto locking = jobs_.write();
    auto guard = co_await std::move(locking);
    if (guard) {
      RepositoryJob job;
      job.ticker = ticker;
      job.interval = interval;
      job.start = start;
      job.end = end;
      job.started_at = now();
      (*guard)->insert_or_assign(id, std::move(job));
    }
  }
  auto ended = std::make_shared<TrackerEnd>();
  // The tracker's copy of jobs_ works on the same map, and it shares the clock and ended, so it
  // needs no pointer to the controller.
  async::Task<void> task = async::spawn_on(parts_.executor, track_job(std::move(receiver), jobs_, parts_.clock, id, ended));
  auto locking = trackers_.write();
  auto guard = co_await std::move(locking);
  // finish_and_prune finds the tracker through this entry. The id is returned only afterwards, so
  // a finish by that id can reach the tracker.
  if (guard) (*guard)->insert_or_assign(id, Tracker{ended, std::move(task)});
  co_return id;
}

// Returns at once and gives the caller no handle; the outcome is read from the job's record or its
// events.
void RepositoryController::run_job(Uuid job, sdk::market::TickerId ticker, sdk::quant::Interval interval, Instant start,
                                   Instant end, std::optional<std::string> access_token) {
  async::spawn_on(parts_.executor,
                  run_job_task(shared_from_this(), job, ticker, interval, start, end, std::move(access_token)));
}

// Holds self in its own frame until the download is over, so the controller cannot be destroyed
// while run_download is suspended.
asio::awaitable<void> RepositoryController::run_job_task(std::shared_ptr<RepositoryController> self, Uuid job,
                                                         sdk::market::TickerId ticker, sdk::quant::Interval interval,
                                                         Instant start, Instant end,
                                                         std::optional<std::string> access_token) {
  auto running = self->run_download(job, ticker, interval, start, end, std::move(access_token));
  co_await std::move(running);
}

asio::awaitable<void> RepositoryController::run_download(Uuid job, sdk::market::TickerId ticker, sdk::quant::Interval interval,
                                                         Instant start, Instant end,
                                                         std::optional<std::string> access_token) {
  // The sink names no run and forwards nothing, so the events go out on the job's topic without a
  // run's update.
  const qv::engine::quant::data::DataEventSink sink{job, parts_.data_events, std::nullopt, false};
  auto downloading = download(ticker, interval, start, end, sink, std::move(access_token));
  auto downloaded = co_await std::move(downloading);
  if (downloaded) {
    // The tracker may already have finished the record from the complete event. The call is still
    // needed, to prune and to wake the tracker.
    auto finishing = finish_and_prune(job, JobOutcome::completed());
    co_await std::move(finishing);
    co_return;
  }
  // The job's record says it failed before the log and the job's topic do, so whoever reads the
  // job on hearing of the failure finds it failed.
  const std::string reason = downloaded.error().message();
  auto finishing = finish_and_prune(job, JobOutcome::failed(reason));
  co_await std::move(finishing);
  kLog.error("Repository download job {} failed: {}", job.to_string(), reason);
  // The record is finished by now, so this event is for the topic's other subscribers and changes
  // nothing in the job.
  qv::engine::quant::data::publish_data_event(sink, DataEvent::failed_message(reason));
}

// For whoever ends a job outside its download task. No error means completed; no event is
// published, so the tracker learns of the end through its flag.
asio::awaitable<void> RepositoryController::finish_job(Uuid job, std::optional<std::string> error) {
  auto finishing = finish_and_prune(job, error ? JobOutcome::failed(std::move(*error)) : JobOutcome::completed());
  co_await std::move(finishing);
}

asio::awaitable<void> RepositoryController::finish_and_prune(Uuid job, JobOutcome outcome) {
  std::vector<Uuid> pruned;
  {
    auto locking = jobs_.write();
    auto guard = co_await std::move(locking);
    if (!guard) co_return;
    const auto found = (*guard)->find(job);
    // An id without a record is passed over, and pruning still takes place.
    if (found != (*guard)->end()) found->second.finish(std::move(outcome), now());
    // Jobs that trackers finished from events are counted here too, since apply_event itself does
    // not prune.
    pruned = prune_finished_jobs(**guard);
  }
  auto locking = trackers_.write();
  auto guard = co_await std::move(locking);
  if (!guard) co_return;
  // The tracker is told only after the record is finished, so what it drains then cannot set
  // another outcome. Its entry stays until the job is pruned, which lets tracker() still hand out
  // the task.
  if (const auto found = (*guard)->find(job); found != (*guard)->end()) found->second.ended->end();
  for (const Uuid& id : pruned) {
    const auto found = (*guard)->find(id);
    if (found == (*guard)->end()) continue;
    // The tracker is told to end before its entry goes, or it would wait on for a job that no
    // longer exists. It holds ended itself, so erasing the entry does not pull that away.
    found->second.ended->end();
    (*guard)->erase(found);
  }
}

asio::awaitable<std::optional<async::Task<void>>> RepositoryController::tracker(Uuid id) const {
  auto locking = trackers_.read();
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::nullopt;
  const auto found = (*guard)->find(id);
  if (found == (*guard)->end()) co_return std::nullopt;
  // A copy of the handle, so the caller can join the task without holding the lock.
  co_return found->second.task;
}

// Touches no job record; run_download turns the answer into the job's outcome.
asio::awaitable<Status<RepositoryError>> RepositoryController::download(sdk::market::TickerId ticker,
                                                                        sdk::quant::Interval interval, Instant start,
                                                                        Instant end,
                                                                        qv::engine::quant::data::DataEventSink sink,
                                                                        std::optional<std::string> access_token) {
  auto downloading = parts_.downloads->download(ticker, interval, start, end, std::move(sink), std::move(access_token));
  co_return co_await std::move(downloading);
}

}  // namespace qv::engine::core::repository
