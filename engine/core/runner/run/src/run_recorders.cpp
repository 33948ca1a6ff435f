/*
 * Opens the recorders of one run on first request, keeps them in maps by algorithm instance or
 * data source, and brings them to one of two ends: finished into final files, or parked for a
 * later resume. While the run goes on, a checkpoint seals the open recorders and leaves the
 * writing of its record to one background job, and both ends wait for that job before they touch
 * the recorders. Row counts join the rows from before a resume with those of the open recorders,
 * so they are taken before the maps are emptied. What a paused run saved has to be taken up before
 * its recorders are opened, since it is read at opening.
 */
#include "run_recorders.h"

#include <exception>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarvelline/base/files.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"

namespace qv::engine::core::runner::run {
namespace {

constexpr log::Target kExec{"EXEC"};

using records::RunnerError;

// The baseline a paused timeline hands back, as state.json keeps it: none before the first
// sample; a base that gives no percentages as 0, which reads back as such a base.
std::optional<double> stored_baseline(const std::optional<journal::TimelineBaseline>& baseline) {
  // Empty here means that the timeline has no baseline at all, which is a different case from a
  // baseline whose value() is empty.
  if (!baseline) return std::nullopt;
  return baseline->value().value_or(0.0);
}

// The inverse of stored_baseline: a stored 2500 becomes a baseline of 2500, a stored 0 goes
// through the same call, and an empty value stays empty, so the timeline opens without a baseline.
std::optional<journal::TimelineBaseline> restored_baseline(std::optional<double> stored) {
  if (!stored) return std::nullopt;
  return journal::TimelineBaseline::of(*stored);
}

// Finishes one recorder into `out`.
template <class Recorder, class Done>
boost::asio::awaitable<void> finish_into(Recorder& recorder, std::optional<Done>& out) {
  // Both parameters are references and the coroutine runs only once awaited, so the recorder and
  // the slot must outlive it. If finish() throws, the slot stays empty.
  out.emplace(co_await recorder.finish());
}

// Launches the tasks on `strand` and waits for every one of them there.
boost::asio::awaitable<void> all_on(boost::asio::any_io_executor strand, std::vector<boost::asio::awaitable<void>> tasks) {
  using Launch =
      decltype(boost::asio::co_spawn(strand, std::declval<boost::asio::awaitable<void>>(), boost::asio::deferred));
  // Deferred launches are only descriptions of the spawns: no task runs until the group below
  // starts them together.
  std::vector<Launch> launches;
  launches.reserve(tasks.size());
  for (auto& task : tasks) launches.push_back(boost::asio::co_spawn(strand, std::move(task), boost::asio::deferred));
  // wait_for_all lets the other tasks go on when one throws, so no task is still using its
  // recorder or slot when this resumes.
  auto [order, errors] = co_await boost::asio::experimental::make_parallel_group(std::move(launches))
                             .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  // The errors stand in the order of the tasks, not of their ends: if tasks 2 and 0 both throw,
  // the one of task 0 is rethrown, even if 2 threw first.
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

// Runs the tasks at once and waits for every one of them. They and the wait share a strand of
// this coroutine's executor: on an executor of several threads the group's launch and a task's
// end would otherwise touch the group's state from two threads at once. A cancellation of the
// waiting coroutine is not handed on to them (they end by themselves, and the wait then ends
// cancelled): Asio hands a cancellation into another executor as a pointer into the spawned
// work's state, which the work's end may free before the pointer is used.
boost::asio::awaitable<void> all_of(std::vector<boost::asio::awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  // The strand still runs on the threads of the caller's executor but never two handlers at once.
  // The heavy work of a merge is on the blocking pool, so the strand does not make the merges wait
  // for one another.
  boost::asio::any_io_executor strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_await boost::asio::co_spawn(strand, all_on(strand, std::move(tasks)),
                                 boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                                     boost::asio::use_awaitable));
}

}  // namespace

// Gives the key under which a recording is counted: its path relative to the run directory, with
// forward slashes. Run::start_checkpoints builds its keys the same way, so the rows from before
// and after a resume meet under one key, such as one beginning with "feed/" for a file in that
// subfolder.
std::string RunRecorders::recording_name(const std::filesystem::path& path) const {
  return path.lexically_relative(records::run_directory(services_.storage, ctx_.runner_id, ctx_.run_id)).generic_string();
}

std::map<std::string, std::uint64_t> RunRecorders::recorded_rows() const {
  // Works on a copy, so repeated calls do not add up. With 100 rows in rows_before_ and 40 from
  // the open recorder the result is 140; a name not yet in the map starts from 0.
  std::map<std::string, std::uint64_t> rows = rows_before_;
  auto add = [&](const std::filesystem::path& path, std::uint64_t recorded) { rows[recording_name(path)] += recorded; };
  for (const auto& [id, timeline] : timelines_) add(timeline.path(), timeline.rows_recorded());
  for (const auto& [id, journal] : journals_) {
    add(journal.decisions.path(), journal.decisions.rows_recorded());
    add(journal.orders.path(), journal.orders.rows_recorded());
    add(journal.account.path(), journal.account.rows_recorded());
  }
  for (const auto& [id, timeline] : indicators_) add(timeline.path(), timeline.rows_recorded());
  for (const auto& [id, feed] : feeds_) add(feed.path(), feed.rows_recorded());
  // A recording without rows has no file: the checkpoint names it not.
  std::erase_if(rows, [](const auto& entry) { return entry.second == 0; });
  return rows;
}

// Returns false, with nothing sealed, while the job of the preceding checkpoint is still running;
// Run::checkpoint_due then asks again some steps later. It does not wait, so a slow device does
// not hold up the steps.
bool RunRecorders::seal(records::RunCheckpoint record) {
  if (checkpointing_ && !checkpointing_->is_finished()) return false;
  checkpointing_.reset();
  std::vector<journal::WriteWatch> watches;
  // Seals that newer ones replace are gathered here but deleted only after the new record is
  // saved, because until then the checkpoint on disk may still count rows held in them.
  std::vector<std::filesystem::path> superseded;
  // Has to be called after the series was sealed, so that the watch covers the write which that
  // seal began.
  auto sealed = [&](journal::PartSeries& series) {
    watches.push_back(series.watch());
    auto gone = series.take_superseded_seals();
    superseded.insert(superseded.end(), std::make_move_iterator(gone.begin()), std::make_move_iterator(gone.end()));
  };
  for (auto& [id, timeline] : timelines_) {
    timeline.seal();
    sealed(timeline.series());
  }
  for (auto& [id, journal] : journals_) {
    journal.seal();
    sealed(journal.decisions.series());
    sealed(journal.orders.series());
    sealed(journal.account.series());
  }
  for (auto& [id, timeline] : indicators_) {
    timeline.seal();
    sealed(timeline.series());
  }
  for (auto& [id, feed] : feeds_) {
    feed.seal();
    sealed(feed.series());
  }
  // Counted after the sealing and before control returns to the run, so the record names just the
  // rows that the gathered watches stand for, and none of a later step.
  record.recordings = recorded_rows();
  // The job owns its record, watches and paths by value, as the recorders go on changing while it
  // runs. The file system is held by pointer and must outlive the job.
  checkpointing_ = services_.blocking->spawn_waiting(
      [fs = services_.file_system, folder = records::run_directory(services_.storage, ctx_.runner_id, ctx_.run_id),
       record = std::move(record), watches = std::move(watches), superseded = std::move(superseded),
       prefix = prefix_]() {
        // A part or seal whose write failed holds rows the checkpoint would count: the last
        // checkpoint stays (the write's failure is the run's at its end).
        for (const journal::WriteWatch& watch : watches) {
          // Blocks a thread of the pool, not the run. Leaving here also leaves the superseded
          // files in place, which the older checkpoint may need.
          if (!watch.wait()) return;
        }
        if (auto saved = records::save_run_checkpoint(*fs, record, folder, files::Durability::unsynced); !saved) {
          kExec.warn("{}: Failed to write the checkpoint after {} steps: {}", prefix, record.steps,
                     saved.error().message());
          // The older record is still the valid one, so the superseded files are not removed.
          return;
        }
        (void)journal::remove_parts(*fs, superseded);
      });
  // True means that the job was handed over, not that the record is on disk: a failure to save it
  // shows up only as a warning in the log.
  return true;
}

// Waits for the background job, if there is one. Without this, a late job could save its older
// counts over the checkpoint that Run::pause or Run::finalize writes to the same folder.
boost::asio::awaitable<void> RunRecorders::settle_checkpoint() {
  if (!checkpointing_) co_return;
  std::optional<async::BlockingJob<void>> writing = std::move(checkpointing_);
  // A moved-from optional still counts as holding a value, so it is emptied by hand; otherwise a
  // later call would wait on a job that is gone.
  checkpointing_.reset();
  (void)co_await writing->join();
}

// Call it before the recorders are opened: journal() and timeline() ask for saved values only when
// they create one. An id already present keeps its first entry.
void RunRecorders::take_up(const RunState& state) {
  for (const auto& [id, algorithm] : state.algorithms) {
    saved_.emplace(id, Saved{algorithm.timeline_baseline, algorithm.journal_sequences});
  }
}

journal::AlgorithmJournal& RunRecorders::journal(const AlgorithmInstanceId& id) {
  auto it = journals_.find(id);
  if (it == journals_.end()) {
    // Made with the first journal and then handed to each later one, so the journals of a run
    // share one set of buffers.
    if (!journal_buffers_) journal_buffers_ = std::make_shared<journal::JournalBuffers>(journal_part_rows());
    it = journals_
             .emplace(id, journal::AlgorithmJournal::open(services_.storage, ctx_.runner_id, ctx_.run_id, id,
                                                          saved_sequences(id), *services_.blocking,
                                                          *services_.file_system, journal_part_rows(),
                                                          journal_buffers_))
             .first;
  }
  return it->second;
}

journal::BrokerTimeline& RunRecorders::timeline(const AlgorithmInstanceId& account) {
  auto timeline = timelines_.find(account);
  if (timeline == timelines_.end()) {
    // The baseline matters only at opening; for an account that is already open the saved value is
    // not read again.
    timeline = opened(timelines_, account, ctx_.runner_id, account, ctx_.run_id, services_.storage,
                      restored_baseline(saved_baseline(account)));
  }
  return timeline->second;
}

journal::IndicatorTimeline& RunRecorders::indicators(const AlgorithmInstanceId& id, AlgorithmInstance& instance) {
  auto timeline = indicators_.find(id);
  if (timeline == indicators_.end()) {
    timeline = opened(indicators_, id, prefix_,
                      journal::algorithm_file_path(services_.storage, ctx_.runner_id, ctx_.run_id, id),
                      instance.algorithm->indicator_names());
  }
  return timeline->second;
}

journal::FeedRecord& RunRecorders::feed(const Uuid& source) {
  auto feed = feeds_.find(source);
  if (feed == feeds_.end()) {
    feed = opened(feeds_, source, prefix_,
                  journal::feed_file_path(services_.storage, ctx_.runner_id, ctx_.run_id, source));
  }
  return feed->second;
}

boost::asio::awaitable<std::optional<RunnerError>> RunRecorders::finish() {
  // No checkpoint is written once the recordings end.
  co_await settle_checkpoint();
  // Taken while the maps are still full, since they are cleared below. Run::finalize reads these
  // counts for the run's last checkpoint after this has returned.
  ended_rows_ = recorded_rows();
  if (ctx_.recordings_end) {
    // Has to be set before finish() is called on the recorders, which is where their series end.
    for (auto& [id, timeline] : timelines_) timeline.series().leave_end_to(ctx_.recordings_end);
    for (auto& [id, journal] : journals_) {
      journal.decisions.series().leave_end_to(ctx_.recordings_end);
      journal.orders.series().leave_end_to(ctx_.recordings_end);
      journal.account.series().leave_end_to(ctx_.recordings_end);
    }
    for (auto& [id, timeline] : indicators_) timeline.series().leave_end_to(ctx_.recordings_end);
    for (auto& [id, feed] : feeds_) feed.series().leave_end_to(ctx_.recordings_end);
  }
  // The recorders merge their parts at once (each on the blocking pool); their outcomes are
  // reported afterwards in the fixed order timelines, journals, indicator series.
  using PathDone = Result<std::filesystem::path, journal::RecordingError>;
  using JournalDone = Result<journal::AlgorithmJournal::Paths, journal::RecordingError>;
  // Sized in advance because the merges hold references to single slots; a vector that grew would
  // move them away. A slot stays empty until its merge has ended.
  std::vector<std::optional<PathDone>> timelines(timelines_.size());
  std::vector<std::optional<JournalDone>> journals(journals_.size());
  std::vector<std::optional<PathDone>> indicators(indicators_.size());
  std::vector<boost::asio::awaitable<void>> merges;
  std::size_t k = 0;
  // Only builds the coroutines; they start in all_of. Slots are paired with recorders by position,
  // which works because the map is not changed between this loop and the one that reports.
  for (auto& [id, timeline] : timelines_) merges.push_back(finish_into(timeline, timelines[k++]));
  k = 0;
  for (auto& [id, journal] : journals_) merges.push_back(finish_into(journal, journals[k++]));
  k = 0;
  for (auto& [id, timeline] : indicators_) merges.push_back(finish_into(timeline, indicators[k++]));
  co_await all_of(std::move(merges));

  std::optional<RunnerError> failure;
  // Keeps the first failure only. If a journal and a feed both fail, both are logged and the
  // journal's error is returned.
  auto hold = [&](const broker::ExecutionContextError& error) {
    if (!failure) failure = RunnerError::broker_adapter(error.message());
  };
  k = 0;
  for (auto& [id, timeline] : timelines_) {
    // The slot is filled by now: had a merge thrown, all_of would have rethrown and this line
    // would not be reached.
    const PathDone& done = *timelines[k++];
    if (done) {
      kExec.info("{}: Broker timeline for algorithm {} written to {}", prefix_, id.to_string(), done->string());
    } else {
      kExec.error("{}: Failed to finalize broker timeline for algorithm {}: {}", prefix_, id.to_string(),
                  done.error().debug());
      hold(done.error());
    }
  }
  timelines_.clear();
  k = 0;
  for (auto& [id, journal] : journals_) {
    const JournalDone& done = *journals[k++];
    if (done) {
      kExec.info("{}: Journal for algorithm {} written to {} and {}", prefix_, id.to_string(), done->decisions.string(),
                 done->orders.string());
    } else {
      kExec.error("{}: Failed to finalize journal for algorithm {}: {}", prefix_, id.to_string(), done.error().debug());
      hold(done.error());
    }
  }
  journals_.clear();
  k = 0;
  for (auto& [id, timeline] : indicators_) {
    const PathDone& done = *indicators[k++];
    if (done) {
      kExec.info("{}: Indicator series for algorithm {} written to {}", prefix_, id.to_string(), done->string());
    } else {
      kExec.error("{}: Failed to finalize indicator series for algorithm {}: {}", prefix_, id.to_string(),
                  done.error().debug());
      hold(done.error());
    }
  }
  indicators_.clear();
  for (auto& [id, feed] : feeds_) {
    // Feeds are finished one after another, after the merges above, so their failures come last in
    // the order of reporting.
    auto done = co_await feed.finish();
    if (done) {
      kExec.info("{}: Received feed of data source {} written to {}", prefix_, id.to_string(), done->string());
    } else {
      kExec.error("{}: Failed to finalize the received feed of data source {}: {}", prefix_, id.to_string(),
                  done.error().debug());
      hold(done.error());
    }
  }
  feeds_.clear();
  co_return failure;
}

// Leaves the parts for the resumed run instead of merging them, and returns what state.json and
// the pause's checkpoint need. A recorder that fails does not stop the others from being parked,
// but the whole call then returns the first error, and Run::pause ends before it writes its
// checkpoint.
boost::asio::awaitable<Result<RunRecorders::Parked, RunnerError>> RunRecorders::park() {
  std::optional<RunnerError> failure;
  auto hold = [&](const journal::RecordingError& error) {
    if (!failure) failure = RunnerError::broker_adapter(error.message());
  };
  co_await settle_checkpoint();
  Parked parked_all;
  // Must come before the maps are cleared, and after the background job has settled.
  parked_all.recordings = recorded_rows();
  for (auto& [id, timeline] : timelines_) {
    auto parked = co_await timeline.park();
    if (parked) {
      // An entry is made even when the baseline is empty. Run::save_instances takes a present
      // entry as it is and falls back to the saved baseline only for ids without one.
      parked_all.baselines.emplace(id, stored_baseline(*parked));
    } else {
      hold(parked.error());
    }
  }
  timelines_.clear();
  for (auto& [id, journal] : journals_) {
    auto parked = co_await journal.park();
    if (parked) {
      // Likewise, an instance whose journal was not opened has no entry here and keeps its saved
      // sequences.
      parked_all.sequences.emplace(id, *parked);
    } else {
      hold(parked.error());
    }
  }
  journals_.clear();
  for (auto& [id, timeline] : indicators_) {
    if (auto parked = co_await timeline.park(); !parked) hold(parked.error());
  }
  indicators_.clear();
  for (auto& [id, feed] : feeds_) {
    if (auto parked = co_await feed.park(); !parked) hold(parked.error());
  }
  feeds_.clear();
  if (failure) co_return std::unexpected(*failure);
  co_return parked_all;
}

// Unlike finish() and park(), this leaves the recorders open and the maps as they are, so the run
// can go on recording afterwards.
boost::asio::awaitable<std::optional<RunnerError>> RunRecorders::checkpoint() {
  // The parts are handed to the pool first, so that they are written side by side; then each
  // recorder's writes are awaited and synced in turn.
  for (auto& [id, timeline] : timelines_) timeline.flush_part();
  for (auto& [id, journal] : journals_) {
    journal.decisions.flush_part();
    journal.orders.flush_part();
    journal.account.flush_part();
  }
  for (auto& [id, timeline] : indicators_) timeline.flush_part();
  for (auto& [id, feed] : feeds_) feed.flush_part();
  std::optional<RunnerError> failure;
  // A failure does not end the loops: the remaining recorders are still awaited, and the first
  // error is the one returned.
  auto hold = [&](const journal::Status& done) {
    if (!done && !failure) failure = RunnerError::broker_adapter(done.error().message());
  };
  for (auto& [id, timeline] : timelines_) hold(co_await timeline.checkpoint());
  for (auto& [id, journal] : journals_) hold(co_await journal.checkpoint());
  for (auto& [id, timeline] : indicators_) hold(co_await timeline.checkpoint());
  for (auto& [id, feed] : feeds_) hold(co_await feed.checkpoint());
  co_return failure;
}

}  // namespace qv::engine::core::runner::run
