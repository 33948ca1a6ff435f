#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/data/repository/data_event.h"
#include "quarvelline/sdk/market/ids.h"
#include "quarvelline/sdk/quant/interval.h"
#include "quarvelline/sdk/quant/interval_json.h"

namespace qv::engine::core::repository {

enum class RepositoryJobState : std::uint8_t { running, completed, failed };

inline auto json_description(json::type_t<RepositoryJobState>) {
  return json::enumeration<RepositoryJobState>({{RepositoryJobState::running, "running"},
                                                {RepositoryJobState::completed, "completed"},
                                                {RepositoryJobState::failed, "failed"}});
}

// How a job ended: completed, or failed with its reason.
struct JobOutcome {
  RepositoryJobState state = RepositoryJobState::completed;
  std::string reason;  // failed only
  static JobOutcome completed() { return {RepositoryJobState::completed, {}}; }
  static JobOutcome failed(std::string reason) { return {RepositoryJobState::failed, std::move(reason)}; }
};

// One download job: the range asked for and what its progress events last said. Running until
// it finishes once; a finished job never changes its outcome again.
struct RepositoryJob {
  sdk::market::TickerId ticker;
  sdk::quant::Interval interval;
  Instant start{};
  Instant end{};
  RepositoryJobState state = RepositoryJobState::running;
  std::optional<std::string> error;  // the reason of a failed job
  Instant started_at{};
  std::optional<Instant> finished_at;
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
  std::optional<std::string> message;

  bool finished() const { return finished_at.has_value(); }
  // The event's message, its counts, and the end it announces (complete or failed). Once the
  // job has finished, only counts (and a completed job's `complete` message) still change.
  void apply_event(const qv::engine::data::repository::DataEvent& event, Instant now);
  // The first finish wins; later ones change nothing. A failure's message is "The download
  // failed: {reason}".
  void finish(JobOutcome outcome, Instant now);
};

// The jobs by id.
using JobMap = std::map<Uuid, RepositoryJob>;

// Finished jobs kept at most; the earliest finished go first.
inline constexpr std::size_t kMostFinishedJobs = 256;
// Removes the earliest-finished jobs beyond kMostFinishedJobs and answers their ids. Running
// jobs are never removed.
std::vector<Uuid> prune_finished_jobs(JobMap& jobs);

// A job as the routes show it, keys in this order, absent values as null.
struct RepositoryJobView {
  Uuid id;
  sdk::market::TickerId ticker;
  sdk::quant::Interval interval;
  Instant start{};
  Instant end{};
  RepositoryJobState state = RepositoryJobState::running;
  std::optional<std::string> error;
  Instant started_at{};
  std::optional<Instant> finished_at;
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
  std::optional<std::string> message;

  static RepositoryJobView of(const Uuid& id, const RepositoryJob& job);
  friend bool operator==(const RepositoryJobView&, const RepositoryJobView&) = default;
};

inline auto json_description(json::type_t<RepositoryJobView>) {
  using R = RepositoryJobView;
  return json::record<R>("RepositoryJob", json::field("id", &R::id), json::field("ticker", &R::ticker),
                         json::field("interval", &R::interval), json::field("start", &R::start),
                         json::field("end", &R::end), json::field("state", &R::state),
                         json::optional_field("error", &R::error), json::field("started_at", &R::started_at),
                         json::optional_field("finished_at", &R::finished_at),
                         json::optional_field("completed", &R::completed), json::optional_field("total", &R::total),
                         json::optional_field("message", &R::message));
}

// Running jobs first, then finished ones; each group newest started first.
std::vector<RepositoryJobView> job_views(const JobMap& jobs);

}  // namespace qv::engine::core::repository
