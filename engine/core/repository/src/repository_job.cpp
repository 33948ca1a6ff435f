/*
 * Holds the rules by which a job's record takes in events, ends, is pruned and is listed. Events
 * and direct finishes end a job through the same function, where the first call wins. Nothing here
 * locks, so the caller keeps the map's lock for the length of a call.
 */
#include "quarvelline/engine/core/repository/repository_job.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace qv::engine::core::repository {

void RepositoryJob::apply_event(const qv::engine::data::repository::DataEvent& event, Instant now) {
  using qv::engine::data::repository::DataEvent;
  const auto& step = event.value();
  // An event that arrives after the job was finished elsewhere (its task, a data source) still
  // brings its counts, and a completed job still takes its `complete` message; nothing else of
  // a finished job changes, so a failed job keeps saying why it failed.
  const bool completes = std::holds_alternative<DataEvent::Complete>(step);
  // Set before the step is looked at, so that a failure can replace it in finish. A step without a
  // branch below, such as Indexing, brings only this message.
  if (!finished() || (completes && state == RepositoryJobState::completed)) message = event.message();
  if (const auto* requested = std::get_if<DataEvent::Requested>(&step)) {
    // Objects already present count as done: requested_message(12, 9, 0) shows 9 of 12.
    completed = requested->present;
    total = requested->objects;
  } else if (const auto* acquiring = std::get_if<DataEvent::Acquiring>(&step)) {
    completed = acquiring->completed;
    total = acquiring->total;
  } else if (const auto* downloaded = std::get_if<DataEvent::Downloaded>(&step)) {
    completed = downloaded->completed;
    total = downloaded->total;
  } else if (const auto* complete = std::get_if<DataEvent::Complete>(&step)) {
    // Both counts take the number of objects asked for, so a job that ends with some missing still
    // reads 12 of 12.
    completed = complete->objects;
    total = complete->objects;
    finish(JobOutcome::completed(), now);
  } else if (const auto* failed = std::get_if<DataEvent::Failed>(&step)) {
    finish(JobOutcome::failed(failed->reason), now);
  }
}

void RepositoryJob::finish(JobOutcome outcome, Instant now) {
  if (finished_at) return;
  if (outcome.state == RepositoryJobState::failed) {
    message = fmt::format("The download failed: {}", outcome.reason);
    // The reason is moved away only after the message has been built from it.
    error = std::move(outcome.reason);
  }
  state = outcome.state;
  finished_at = now;
}

std::vector<Uuid> prune_finished_jobs(JobMap& jobs) {
  std::vector<std::pair<Instant, Uuid>> finished;
  for (const auto& [id, job] : jobs) {
    if (job.finished_at) finished.emplace_back(*job.finished_at, id);
  }
  std::vector<Uuid> removed;
  if (finished.size() <= kMostFinishedJobs) return removed;
  // Jobs finished at the same instant keep the map's order, by id.
  std::stable_sort(finished.begin(), finished.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // With 257 finished jobs this is 1, so one job goes.
  const std::size_t excess = finished.size() - kMostFinishedJobs;
  for (std::size_t i = 0; i < excess; ++i) {
    jobs.erase(finished[i].second);
    removed.push_back(finished[i].second);
  }
  return removed;
}

RepositoryJobView RepositoryJobView::of(const Uuid& id, const RepositoryJob& job) {
  // The values are matched by position, so their order has to follow the fields of
  // RepositoryJobView.
  return RepositoryJobView{id,  job.ticker,     job.interval,    job.start,     job.end,   job.state,
                           job.error, job.started_at, job.finished_at, job.completed, job.total, job.message};
}

std::vector<RepositoryJobView> job_views(const JobMap& jobs) {
  // Pointers spare copying the records while sorting; they hold because the map does not change
  // meanwhile.
  std::vector<const std::pair<const Uuid, RepositoryJob>*> order;
  order.reserve(jobs.size());
  for (const auto& entry : jobs) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    const bool a_running = a->second.state == RepositoryJobState::running;
    const bool b_running = b->second.state == RepositoryJobState::running;
    if (a_running != b_running) return a_running;
    // Equal start times keep the order of the ids.
    return a->second.started_at > b->second.started_at;
  });
  std::vector<RepositoryJobView> out;
  out.reserve(order.size());
  for (const auto* entry : order) out.push_back(RepositoryJobView::of(entry->first, entry->second));
  return out;
}

}  // namespace qv::engine::core::repository
