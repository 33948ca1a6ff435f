/*
 * Downloads the months of one series that the local repository lacks. `download` finds the missing
 * months, submits a manifest for those before the current month and hands the accepted tasks to
 * `watch_tasks`, which polls their states until none is pending, the deadline passes or a request
 * fails. The poll decides how a task ended; the event socket relays events to the sink and wakes
 * the poll early. Both sides share the wake signal and the set of relayed ends, which lets the
 * poll skip announcing an end the socket has already announced.
 */
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include "quarvelline/engine/data/cloud/cloud_data_service.h"

#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "quarvelline/base/async/select.h"
#include "quarvelline/base/async/wake_signal.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/data/repository/repository_layout.h"

namespace qv::engine::data::cloud {
namespace {

namespace asio = boost::asio;
using repository::DataEvent;
using repository::RepositoryError;

constexpr log::Target kLog("REPOSITORY");

struct PendingTask {
  std::string series;
  std::string month;
  // Retryable failures seen so far. It moves with the task when the data plane gives the month a
  // new id, so a rename does not start the count afresh.
  std::uint32_t attempts = 0;
};

// Cancels the socket task on every way out of the watch.
struct SocketGuard {
  // Empty when no socket could be opened, in which case there is nothing to abort.
  std::optional<async::Task<void>> task;
  ~SocketGuard() {
    if (task) task->abort();
  }
};

// The tasks a watch still follows, by task id, and the counts of those that ended.
struct WatchLedger {
  // Holds a task until it ends: the entry is erased in the same step that raises one of the three
  // counts, so no task is both pending and counted.
  std::map<std::string, PendingTask> pending;
  std::uint64_t ready = 0;
  std::uint64_t unavailable = 0;
  std::uint64_t failed = 0;
  // Grows together with `failed`, one entry per failure, and supplies the months named in the
  // final error.
  std::vector<FailedMonth> failed_months;

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    out.reserve(pending.size());
    for (const auto& [id, task] : pending) out.push_back(id);
    return out;
  }
  std::uint64_t completed() const { return ready + unavailable + failed; }

  // A task reported unpublished or failed: it ends, announced unless the socket relayed its end
  // already; one that failed retryably is put into `reask` until it has failed `reasks` times
  // more, and then ends announced.
  void end_without_object(std::map<std::string, PendingTask>::iterator found, const TaskStatus& status,
                          const quant::data::DataEventSink& sink, const RelayedEnds& relayed, std::uint32_t reasks,
                          std::vector<std::string>& reask) {
    // A reference into the map node, so each branch must finish with `task` before it erases
    // `found`. A state that matches no branch, such as in flight, leaves the task pending and
    // unchanged.
    PendingTask& task = found->second;
    if (status.state == task_state::unavailable) {
      if (!relayed.contains(status.task_id)) {
        quant::data::publish_data_event(sink, DataEvent::object_unavailable_message(task.series, task.month, status.reason));
      }
      pending.erase(found);
      ++unavailable;
    } else if (status.state == task_state::failed) {
      if (!relayed.contains(status.task_id)) {
        quant::data::publish_data_event(sink, DataEvent::object_failed_message(task.series, task.month, false, status.reason));
      }
      failed_months.push_back(FailedMonth{task.month, status.reason});
      pending.erase(found);
      ++failed;
    } else if (status.state == task_state::failed_retryable) {
      // With `reasks` at 2, the first failure finds attempts 0 and the second finds 1, and both
      // are asked for again; the third finds 2 and ends the task, logged as failed 3 times.
      if (task.attempts >= reasks) {
        kLog.warn("{} of {} failed {} time(s) and is not asked for again: {}", task.month, task.series,
                  task.attempts + 1, status.reason.value_or("no reason was given"));
        failed_months.push_back(FailedMonth{task.month, status.reason});
        // Sent without looking at `relayed`: the socket does not record a retryable failure there,
        // and what it relayed was marked retryable, so the sink has not yet heard that this month
        // is given up.
        quant::data::publish_data_event(sink, DataEvent::object_failed_message(task.series, task.month, false, status.reason));
        pending.erase(found);
        ++failed;
      } else {
        ++task.attempts;
        // The task stays pending while its id waits here, because `ask_again` looks its month up
        // by that id. An id is listed once even if the reply names the task twice.
        if (std::find(reask.begin(), reask.end(), status.task_id) == reask.end()) reask.push_back(status.task_id);
      }
    }
  }

  // A month of `asked` that the data plane follows under a new task from now on is watched
  // under it.
  void follow_renamed(const std::vector<std::string>& asked, const Accepted& answered) {
    for (const std::string& id : asked) {
      const auto old = pending.find(id);
      // An id that has already left the ledger has nothing to move.
      if (old == pending.end()) continue;
      // Matching by month alone is enough because one watch follows a single series. An id that is
      // already pending is passed over, since taking it would overwrite another entry and lose a
      // task.
      const auto renamed = std::find_if(answered.objects.begin(), answered.objects.end(), [&](const AcceptedObject& o) {
        return o.month == old->second.month && o.task_id != id && !pending.contains(o.task_id);
      });
      // No new id for this month, so it goes on being polled under the old one.
      if (renamed == answered.objects.end()) continue;
      // Copied out first, because erasing `old` destroys the entry it points to.
      PendingTask moved = old->second;
      pending.erase(old);
      pending.insert_or_assign(renamed->task_id, std::move(moved));
    }
  }
};

// Asks the data plane again for the months of the tasks in `reask`, `per` months to a manifest.
asio::awaitable<Status<RepositoryError>> ask_again(const DataPlaneClient& client, const std::string& token,
                                                   const SeriesKey& series, std::size_t per,
                                                   const std::vector<std::string>& reask, WatchLedger& ledger) {
  using Out = Status<RepositoryError>;
  const std::string_view interval_text = series.interval.as_str();
  // `per` must be at least 1 or the loop would not advance. Five ids with `per` at 2 go out as 2,
  // 2 and 1; an empty `reask` sends nothing and succeeds.
  for (std::size_t at = 0; at < reask.size(); at += per) {
    const std::vector<std::string> chunk(reask.begin() + static_cast<std::ptrdiff_t>(at),
                                         reask.begin() + static_cast<std::ptrdiff_t>(std::min(at + per, reask.size())));
    ManifestSeries again{series.ticker.to_string(), std::string(interval_text), {}};
    // `at` throws for an unknown id, so the ids in `reask` must still be pending here. Renames
    // from earlier chunks do not disturb this, as they touch just the ids of their own chunk.
    for (const std::string& id : chunk) again.months.push_back(ledger.pending.at(id).month);
    auto submitting = client.submit_manifest(token, {again});
    auto answered = co_await std::move(submitting);
    // Stops at the first refused manifest; chunks sent before it stay submitted.
    if (!answered) co_return Out(std::unexpect, DataPlaneClient::unavailable_error(std::move(answered.error())));
    kLog.info("{} at {}: {} month(s) asked for again after a retryable failure, {} in flight", series.symbol,
              interval_text, chunk.size(), answered->in_flight);
    ledger.follow_renamed(chunk, *answered);
  }
  co_return Out{};
}

}  // namespace

Result<std::shared_ptr<CloudDataService>> CloudDataService::create(CloudDataParts parts) {
  // The client is not checked here: a service without one can be created, and `download` reports
  // the absence when it is called.
  if (!parts.repository || !parts.tickers || !parts.clock || !parts.random || !parts.executor) {
    return fail("The cloud data service needs its repository, tickers, clock, random source and executor");
  }
  return std::shared_ptr<CloudDataService>(new CloudDataService(std::move(parts)));
}

// Needs a configured client, which `download` checks before calling. Each round polls, settles
// what ended, reports progress, asks again for retryable failures, checks the deadline and then
// waits. The parameters are taken by value so that they live in the coroutine's own frame across
// its suspensions.
asio::awaitable<Result<WatchSummary, RepositoryError>> CloudDataService::watch_tasks(
    quant::data::DataEventSink sink, std::string token, SeriesKey series, Accepted accepted) const {
  using Out = Result<WatchSummary, RepositoryError>;
  const DataPlaneClient& client = *parts_.client;
  async::Timers& timers = client.timers();
  const WatchSettings& settings = parts_.watch;
  const std::string_view interval_text = series.interval.as_str();
  // One deadline for the whole watch, also handed to each `store_object` call; new rounds and
  // repeated requests do not extend it.
  const auto deadline = timers.deadline_after(settings.deadline);
  // Kept at 1 or more so that the progress event does not carry a total of zero.
  const std::uint64_t progress_total = std::max<std::uint64_t>(accepted.total, 1);

  WatchLedger ledger;
  std::vector<std::string> socket_ids;
  // Objects that are ready from the start are entered as pending too: the first poll supplies
  // their URLs and they are stored through the same path. The socket subscribes just to those in
  // flight, whose state can still change.
  for (const AcceptedObject& o : accepted.objects) {
    ledger.pending.insert_or_assign(o.task_id, PendingTask{o.series, o.month, 0});
    if (o.state == task_state::in_flight) socket_ids.push_back(o.task_id);
  }

  async::WakeSignal wake;
  EventSocket socket;
  socket.url = client.events_url();
  socket.token = token;
  socket.sink = sink;
  socket.wake = wake;
  socket.executor = parts_.executor;
  socket.timers = client.shared_timers();
  socket.random = parts_.random;
  socket.settings = settings.socket;
  // Taken before `socket` is moved away below. The shared pointer lets this coroutine read the set
  // that the socket task writes.
  const std::shared_ptr<RelayedEnds> relayed = socket.relayed;
  SocketGuard guard;
  if (!ledger.pending.empty()) {
    auto opening = EventSocket::open(std::move(socket), socket_ids);
    guard.task = co_await std::move(opening);
  }
  // Picked once, from whether the first connection succeeded. If that connection drops later, the
  // socket task reconnects by itself and this interval stays.
  const auto interval = guard.task ? settings.poll_with_socket : settings.poll_without_socket;

  for (;;) {
    if (ledger.pending.empty()) break;
    // The first poll runs before any wait, so objects that are already ready are not held up by
    // the interval.
    auto asking = client.task_statuses(token, ledger.ids());
    auto statuses = co_await std::move(asking);
    if (!statuses) co_return Out(std::unexpect, DataPlaneClient::unavailable_error(std::move(statuses.error())));

    std::vector<std::string> reask;  // task ids, in reply order
    for (const TaskStatus& status : statuses->tasks) {
      const auto found = ledger.pending.find(status.task_id);
      // Skips a status for a task the ledger does not hold, for example a second entry for one
      // that ended earlier in this reply.
      if (found == ledger.pending.end()) continue;
      if (status.state != task_state::ready) {
        ledger.end_without_object(found, status, sink, *relayed, settings.reasks, reask);
        continue;
      }
      // A ready object lacking its key, URL or checksum cannot be stored; it stays pending and is
      // looked at again on the next poll.
      if (!status.key || !status.url || !status.sha256) continue;
      // Objects are stored one after another. `found` stays valid across the suspension because
      // nothing else changes this ledger and map iterators survive until their own entry is
      // erased.
      auto storing =
          store_object(series, found->second.month, *status.key, *status.url, *status.sha256, status.bytes, deadline);
      auto stored = co_await std::move(storing);
      // Counted as ready after the store has succeeded. A failed store leaves the task pending
      // without touching `attempts`, so the deadline is what bounds these retries.
      if (stored) {
        ledger.pending.erase(found);
        ++ledger.ready;
      } else {
        kLog.warn("{}: commit failed, retrying with a fresh URL on the next poll: {}", *status.key,
                  stored.error().message());
      }
    }
    // Unavailable and failed tasks count as completed too: 3 stored and 1 unavailable out of 12
    // reads "4 of 12".
    const std::uint64_t completed = ledger.completed();
    DataEvent::Downloaded progress{fmt::format("Downloading data ({} of {})\u2026", completed, progress_total),
                                   completed, progress_total};
    quant::data::publish_data_event(sink, DataEvent(progress));

    // A setting of 0 would keep `ask_again` on its first chunk for ever, so it is raised to 1.
    const std::size_t per = std::max<std::size_t>(1, settings.months_per_reask);
    auto asking_again = ask_again(client, token, series, per, reask, ledger);
    if (auto asked = co_await std::move(asking_again); !asked) co_return Out(std::unexpect, std::move(asked.error()));
    // Leaves at once when this round ended the last task, instead of sleeping through one more
    // interval or reporting a passed deadline.
    if (ledger.pending.empty()) break;
    if (timers.now() >= deadline) {
      // The cast drops the fraction, so a deadline of 90 seconds is reported as 1 minute.
      co_return Out(std::unexpect, RepositoryError::cloud(fmt::format(
                                       "{} at {}: {} object(s) were still being ingested after {} minutes", series.symbol,
                                       interval_text, ledger.pending.size(),
                                       std::chrono::duration_cast<std::chrono::minutes>(settings.deadline).count())));
    }
    // Ends on whichever comes first, the socket's wake or the interval. Which one it was does not
    // matter, as either leads to a full poll.
    auto waiting = async::select_biased(wake.wait(), timers.sleep_for(interval));
    co_await std::move(waiting);
  }
  // One failed month turns the whole watch into an error, but not before the other tasks have
  // ended, so the months that were ready are already stored. Unavailable months alone do not make
  // it fail.
  if (ledger.failed > 0) {
    co_return Out(std::unexpect, RepositoryError::cloud(summarize_failed_months(series.symbol, interval_text,
                                                                                accepted.total, ledger.failed_months)));
  }
  if (ledger.unavailable > 0) {
    kLog.info("{} at {}: {} month(s) are not published and were not delivered", series.symbol, interval_text,
              ledger.unavailable);
  }
  co_return WatchSummary{accepted.total, ledger.ready, ledger.unavailable, ledger.failed};
}

// The coroutine reads `parts_` after suspending, so the caller must keep the service alive until
// it finishes.
asio::awaitable<Status<RepositoryError>> CloudDataService::download(std::optional<std::string> token,
                                                                    quant::data::DataEventSink sink,
                                                                    sdk::market::TickerId ticker_id,
                                                                    sdk::quant::Interval interval, Instant start,
                                                                    Instant end) const {
  using Out = Status<RepositoryError>;
  if (!parts_.client) {
    co_return Out(std::unexpect, RepositoryError::cloud("no `data_plane` is configured, so there is nothing to download from"));
  }
  if (!token) {
    co_return Out(std::unexpect, RepositoryError::cloud("a cloud download needs the caller's access token; fetch the "
                                                        "range through POST /v1/repository before running"));
  }
  const std::optional<sdk::market::Ticker> ticker = parts_.tickers(ticker_id);
  if (!ticker) co_return Out(std::unexpect, RepositoryError::unknown_ticker(ticker_id));
  const repository::DataRepository& repo = *parts_.repository;
  const std::vector<Month> plan = repository::month_starts_between(start, end);
  // The file probe runs on the repository's blocking pool to keep the coroutine's executor free.
  // The plan and ticker are copied into the task, while the repository is captured by reference.
  auto probing = repo.blocking().spawn([&repo, plan, ticker = *ticker, interval] {
    return repository::missing_months(repo.file_system(), plan, repo.root(), ticker, interval);
  });
  auto probed = co_await probing.join();
  // Two layers can fail: the outer one when the background task itself did not finish, the inner
  // one when probing the files did.
  if (!probed) co_return Out(std::unexpect, RepositoryError::io(std::make_error_code(std::errc::io_error), "background task failed"));
  if (!*probed) co_return Out(std::unexpect, RepositoryError::io(probed->error().code(), probed->error().message()));
  // The cut is the first day of the current month in UTC: on 17 May it is 1 May, so April can be
  // asked for and May cannot.
  const Month limit = repository::first_day_of_month(repository::date_of(Instant(parts_.clock->now_utc())));
  const auto [askable, unpublished] = partition_months_before(**probed, limit);
  const std::string_view interval_text = interval.as_str();
  if (!unpublished.empty()) {
    kLog.info("{} at {}: {} month(s) not asked for, the vendor has not published them yet", ticker->symbol,
              interval_text, unpublished.size());
  }
  if (askable.empty()) {
    kLog.info("Nothing to download for {} at {}", ticker->symbol, interval_text);
    const std::uint64_t months = plan.size();
    const std::uint64_t later = unpublished.size();
    // The sink gets both events even with nothing to fetch. The total here is the whole plan: 6
    // months with 1 unpublished gives 5 ready and 1 unavailable. The path further down counts just
    // the missing months.
    quant::data::publish_data_event(sink, DataEvent::requested_message(months, months - later, 0));
    quant::data::publish_data_event(sink, DataEvent::complete_message(months, months - later, later, 0));
    co_return Out{};
  }
  const std::vector<std::string> asked = month_texts(askable);
  ManifestSeries wanted{ticker_id.to_string(), std::string(interval_text), asked};
  auto submitting = parts_.client->submit_manifest(*token, {wanted});
  auto accepted = co_await std::move(submitting);
  if (!accepted) co_return Out(std::unexpect, DataPlaneClient::unavailable_error(std::move(accepted.error())));
  kLog.info("{} at {}: {} object(s), {} ready, {} in flight, {} unavailable, {} failed", ticker->symbol, interval_text,
            accepted->total, accepted->ready, accepted->in_flight, accepted->unavailable, accepted->failed);
  quant::data::publish_data_event(
      sink, DataEvent::requested_message(unpublished.size() + accepted->total, accepted->ready, accepted->in_flight));
  SeriesKey series{ticker->symbol, ticker_id, interval};

  // The manifest has been submitted by now, so a catalogue error here ends the download with its
  // tasks unwatched. An empty result is no error: the catalogue is then built, after telling the
  // sink.
  auto loading = repo.load_catalog();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(std::unexpect, std::move(loaded.error()));
  if (!*loaded) {
    quant::data::publish_data_event(sink, DataEvent::indexing_message());
    auto building = repo.catalog();
    auto built = co_await std::move(building);
    if (!built) co_return Out(std::unexpect, std::move(built.error()));
  }

  // Only the months asked for are followed: a task for any other month is no object of ours.
  const std::set<std::string> wanted_months(asked.begin(), asked.end());
  std::erase_if(accepted->objects, [&](const AcceptedObject& o) {
    if (wanted_months.contains(o.month)) return false;
    kLog.warn("{} at {}: the data plane opened task {} for {}, which was not asked for; it is not followed",
              ticker->symbol, interval_text, o.task_id, o.month);
    return true;
  });
  const std::uint64_t later = unpublished.size();
  // `accepted` is moved from here, so the closing event takes its numbers from the summary.
  auto watching = watch_tasks(sink, *token, series, std::move(*accepted));
  auto watched = co_await std::move(watching);
  if (!watched) co_return Out(std::unexpect, std::move(watched.error()));
  // Published on success alone; a failed watch returns its error with no completion event. Months
  // held back as unpublished are added to both the total and the unavailable count.
  quant::data::publish_data_event(sink, DataEvent::complete_message(watched->objects + later, watched->ready,
                                                                    later + watched->unavailable, watched->failed));
  co_return Out{};
}

}  // namespace qv::engine::data::cloud
