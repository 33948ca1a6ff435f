#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "controller_state.h"
#include "quarvelline/engine/core/runner/records/execution_info.h"

namespace qv::engine::core::runner::controller {

// A run ready to be launched: everything its supervisor owns until it ends. What its end needs
// besides the context is shared with the run's entry in the run map (and goes after the
// context).
struct Launch {
  std::shared_ptr<RunEnd> end;
  std::unique_ptr<run::ExecutionContext> context;
  Runner snapshot;  // the runner as the run was started, recorded in info.json
  std::shared_ptr<RunChannel> channel;
  std::optional<async::WatchReceiver<Signal>> receiver;
  bool live = false;
  std::optional<run::LiveHistory> history;
  bool resumed = false;
};

// The controller's operations that work on its state from outside the class.
struct Internals {
  static RunnerController::State& state(RunnerController& controller) { return *controller.state_; }

  // Hands the run to its supervisor: a task on the runtime for a live run, a job that holds
  // one worker of the pool for a backtest.
  static void launch(std::shared_ptr<RunnerController> self, Launch launch);
  // Puts a run of `runner` into the run map under the run map's write lock, with the runner's
  // record as the run's snapshot: a fresh id for a start, the paused run's for a resume.
  // Refused while a run of the runner is in flight.
  static boost::asio::awaitable<Result<RunId, RunnerControllerError>> claim(RunnerController::State& st,
                                                                           RunnerId runner, bool resume,
                                                                           Launch& launch);
  // Takes a claimed run out of the run map again, when it could not be launched.
  static boost::asio::awaitable<void> release_claim(RunnerController::State& st, RunId run);
  // Creates the folder of a run that starts, before it records anything. It is made durable by
  // the sync of the runner's folder after runner.json is saved as running (show_running), before
  // the start answers: a run the engine never ends, killed before its first part file, is still
  // found at the next start, recovered and listed.
  static boost::asio::awaitable<Status<RunnerError>> make_run_folder(RunnerController::State& st, RunnerId runner,
                                                                      RunId run);
  // Starts writing `record` as the runner's runner.json at `path` in its turn, on the blocking
  // pool's threads for jobs that wait for the device; `fs` outlives the job.
  static async::BlockingJob<Status<RunnerError>> start_save(RunnerController::State& st,
                                                            RunnerController::RecordTurn turn, Runner record,
                                                            std::filesystem::path path, files::FileSystem& fs,
                                                            files::Durability durability);
  // Sets the runner's status to running (stamping last_run_at), announces it and starts its
  // save on the blocking pool; the save's job is for the caller to await. None when the
  // runner is gone (logged).
  static boost::asio::awaitable<std::optional<async::BlockingJob<Status<RunnerError>>>> show_running(
      RunnerController& controller, RunnerId runner, RunId run);
  static boost::asio::awaitable<void> supervise(std::shared_ptr<RunnerController> self, Launch launch);
  // Ends an abandoned run without its context, which its supervisor may hold up for good: the
  // run's folder is taken back (after the writes under way), what its writers left half written
  // and a resumed run's saved state are removed, its recordings are recovered as a killed run's
  // are, info.json records it as cancelled, it leaves the run map and its runner is ready.
  // `from_outside`: called by the grace timer, not by the run's supervisor, which is then left
  // behind.
  static boost::asio::awaitable<void> abandon(std::shared_ptr<RunnerController> self, RunId run,
                                              std::shared_ptr<RunEnd> end, bool from_outside);
  // Sleeps for the grace period, then kills the run if it is still in flight: the run that was
  // asked through `channel`, not a later run under the same id (a paused run resumed).
  static boost::asio::awaitable<void> grace_timer(std::shared_ptr<RunnerController> self, RunId run,
                                                  std::weak_ptr<RunChannel> channel, bool pause);
  // Writes results.json and info.json of a run that has ended. Failures are logged.
  // What save_records leaves going: the ended run's checkpoint being removed, once info.json is
  // in place, beside the runner's save that follows (the removal waits for the checkpoint's
  // writeback); the runner's status is announced once it has ended.
  // `results`: results.json already being written (from the run's figures as its end began,
  // beside its recordings' end); none: it is written here.
  using CheckpointRemoval = std::optional<async::BlockingJob<void>>;
  using ResultsWrite = async::BlockingJob<Result<records::PreparedRecord, RunnerError>>;
  static ResultsWrite write_results(RunnerController::State& st, const run::ExecutionContext& context);
  static boost::asio::awaitable<CheckpointRemoval> save_records(RunnerController::State& st,
                                                               const run::ExecutionContext& context, Runner snapshot,
                                                               const records::RunOutcome& outcome, Instant started_at,
                                                               Instant finished_at, bool resumed,
                                                               std::optional<ResultsWrite> results);
  static boost::asio::awaitable<void> set_paused_run(RunnerController& controller, RunnerId runner, RunId run);
  // Whether `runner` is busy: shown running or paused, or with a run in the run map (claimed
  // but not yet shown running).
  static bool busy(RunnerId runner, const Runner& record, const RunMap& runs) {
    return record.status == RunnerStatus::running || record.status == RunnerStatus::paused ||
           std::any_of(runs.begin(), runs.end(), [&](const auto& entry) { return entry.second.runner == runner; });
  }
  // Removes a run folder with all it holds, on the blocking pool; a folder that is already gone
  // is no error.
  static boost::asio::awaitable<Status<RunnerControllerError>> remove_run_folder(RunnerController::State& st,
                                                                                 std::filesystem::path folder);
};

}  // namespace qv::engine::core::runner::controller
