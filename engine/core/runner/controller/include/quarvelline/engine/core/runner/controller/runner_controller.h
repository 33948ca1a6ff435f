#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/rw_lock.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/files.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/core/runner/controller/controller_error.h"
#include "quarvelline/engine/core/runner/controller/run_event_payload.h"
#include "quarvelline/engine/core/runner/controller/worker_pool.h"
#include "quarvelline/engine/core/runner/records/execution_info.h"
#include "quarvelline/engine/core/runner/records/runner.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"
#include "quarvelline/engine/core/runner/records/runner_store.h"
#include "quarvelline/engine/core/runner/records/runner_validation.h"
#include "quarvelline/engine/core/runner/run/execution_context.h"
#include "quarvelline/engine/quant/algorithm/factory.h"

namespace qv::engine::core::runner::controller {

using records::Runner;
using records::RunnerError;
using records::RunnerId;
using records::RunnerMap;
using records::RunnerStatus;
using records::RunId;

// How long a run may ignore a stop or a pause before it is abandoned (the default of
// ControllerServices::grace_period), how much longer than that shutdown waits for the runs in
// flight to wind down, and how often it looks.
inline constexpr std::chrono::milliseconds kGracePeriod{30'000};
inline constexpr std::chrono::milliseconds kShutdownMargin{5'000};
inline constexpr std::chrono::milliseconds kShutdownPoll{250};

// Executes one run to its end (the run loop in production, a stand-in in tests): the context,
// the run's control channel, the sink for the run's own events, for a live run the history it
// records its steps into, and the file system every file of the run goes through (the
// controller's, which takes the run's folder back when it abandons the run).
using RunExecutor = std::function<boost::asio::awaitable<Status<RunnerError>>(
    run::ExecutionContext&, run::RunControl, std::shared_ptr<run::RunEventSink>, std::optional<run::LiveHistory>,
    files::FileSystem&)>;

// The steps a live run's history keeps.
inline constexpr std::size_t kLiveHistorySteps = 40'000;

// The run loop over `services`, its events going to the sink it is handed.
RunExecutor loop_executor(run::RunServices services);

// What the controller is built from. Everything is shared with the application state.
struct ControllerServices {
  std::filesystem::path storage;                 // runners live under <storage>/runners
  async::Runtime* runtime = nullptr;             // tasks and the blocking pool
  std::shared_ptr<WorkerPool> pool;              // backtests
  std::shared_ptr<const Clock> clock;            // status and run time stamps
  std::shared_ptr<async::Timers> timers;         // grace periods and the shutdown wait
  std::shared_ptr<RandomSource> random;          // run ids, seeds, the supervisor's select order
  std::shared_ptr<EventPublisher> events;        // may be null
  async::RwLock<quant::algorithm::AlgorithmFactory> factory;  // shared with the plug-in routes
  records::TickerLookup tickers;                  // the instrument catalogue, for the set-up checks
  RunExecutor execute;                           // how a prepared run is executed
  // Every read, listing, removal and write of the runners' and runs' files (required).
  files::FileSystem* file_system = nullptr;
  // How long a run may ignore a stop or a pause before it is abandoned; shutdown waits
  // kShutdownMargin longer for the runs in flight.
  std::chrono::milliseconds grace_period = kGracePeriod;
};

// The live-clocked run in flight of a runner.
struct LiveRun {
  Runner runner;  // a copy
  RunId run_id;
  run::LiveHistory history;  // shared with the run
};

// The registry of runners and of the runs in flight. Built once at start-up and shared for
// the life of the process; every operation is safe from any task. Two locks guard it: the
// run map and the runner map. Code that holds both takes the run map first. A runner has at
// most one run in flight.
struct RecordLine;

class RunnerController : public std::enable_shared_from_this<RunnerController> {
 public:
  // Loads every stored runner (blocking: call it before the runtime serves, or on its
  // blocking pool). A broken runner.json is logged and skipped. Fails only when the runners
  // folder cannot be created or listed.
  static Result<std::shared_ptr<RunnerController>> load(ControllerServices services);

  ~RunnerController();
  RunnerController(const RunnerController&) = delete;
  RunnerController& operator=(const RunnerController&) = delete;

  const std::filesystem::path& storage() const;
  // The compute arena its backtests run on, for the work that runs beside them (queries).
  compute::ComputeArena& compute_arena() const;
  std::filesystem::path runner_file_path(const RunnerId& runner) const;
  std::filesystem::path run_directory(const RunnerId& runner, const RunId& run) const;

  // The runner map. Hold a guard only for look-ups and in-memory changes; never across a
  // file read. Fails only when the waiting task is cancelled.
  boost::asio::awaitable<Result<async::ReadGuard<RunnerMap>, async::WaitError>> read_runners() const;
  boost::asio::awaitable<Result<async::WriteGuard<RunnerMap>, async::WaitError>> write_runners() const;

  // Runner records are written one runner's at a time and different runners' at once, in the
  // order their saves were asked, and need not hold the runner map while they wait for the
  // disk: a save's turn is taken under the map's write lock together with the change it
  // saves, and its write may then wait outside it. A save overtaken by a later one of the same
  // runner that was written first is not written (the later record holds its change too).
  struct RecordTurn {
    std::shared_ptr<RecordLine> line;
    std::uint64_t number = 0;
  };
  // Take it under the runner map's write lock.
  RecordTurn record_turn(const RunnerId& runner) const;
  // Writes `record` as the runner's runner.json in its turn, through `fs` (which must outlive
  // the write), on the blocking pool.
  boost::asio::awaitable<Status<RunnerError>> save_runner(RecordTurn turn, Runner record, files::FileSystem& fs) const;

  // The runs in flight of a runner, possibly none.
  boost::asio::awaitable<std::vector<RunId>> runs_of_runner(RunnerId runner) const;
  // Whether the run is in flight.
  boost::asio::awaitable<bool> is_in_flight(RunId run) const;
  // How many runs' supervisors have not ended yet: a run counts from its launch until its
  // records and its runner's status are saved, after it has left the runs in flight. An
  // abandoned run's supervisor counts until it has ended too, which it may never do.
  std::size_t supervising() const;
  // Of those, the supervisors of abandoned runs, held up where the run was when it was
  // abandoned (a plug-in's step that never returns): their runs are recorded, and shutdown
  // does not wait for them.
  std::size_t left_behind() const;
  // Whether the run is in flight and reads at least one live data source.
  boost::asio::awaitable<bool> has_live_run(RunId run) const;

  // Sets, saves and announces a runner's status (running also stamps last_run_at). Failures
  // are logged; the in-memory change stands.
  boost::asio::awaitable<void> set_runner_status(RunnerId runner, RunnerStatus status, std::optional<RunId> run);
  // Removes the runner's paused run mark and saves the runner. Failures are logged.
  boost::asio::awaitable<void> clear_paused_run(RunnerId runner);

  // Starts a fresh run of a runner: "Runner not found with ID: {}", "Runner is paused: {}",
  // "Runner is already running: {}" or "Failed to get execution context for runner: {}".
  // On success the run is in flight and the runner shows running. `credentials` is handed to
  // the run's context unchanged.
  boost::asio::awaitable<Result<RunId, RunnerControllerError>> start_runner(RunnerId runner,
                                                                           std::optional<std::string> credentials);

  // Resumes a runner's paused run under its own id, seed and step count, from its state.json:
  // "Runner has no paused run: {}" (no such runner, or not paused), "Runner is already
  // running: {}", or "Failed to resume run: {}" around the reason the saved state cannot be
  // read or the run cannot be prepared. The paused run is claimed under the run map's write
  // lock, so two overlapping resumes never launch it twice. The run removes state.json only
  // once it has initialised; a resumed run that fails before that leaves the runner paused in
  // it, its files as they were.
  boost::asio::awaitable<Result<RunId, RunnerControllerError>> resume_runner(RunnerId runner,
                                                                            std::optional<std::string> credentials);

  // Puts a runner back to ready: discards its paused run if it has one, else sets the status.
  // "Runner is already running: {}" while a run of the runner is in flight, and the errors of
  // discard_paused_run.
  boost::asio::awaitable<Status<RunnerControllerError>> reset_runner(RunnerId runner);

  // Removes a runner: its runner.json (through `fs`) and its registry entry; its folder and
  // its runs stay on disk. "Runner not found with ID: {}", "Runner is already running: {}"
  // while it is running or paused or a run of it is in flight, "Failed to delete runner file:
  // {}". Holds both maps' write locks throughout, so nothing starts meanwhile.
  boost::asio::awaitable<Status<RunnerControllerError>> delete_runner(RunnerId runner, files::FileSystem& fs);

  // Asks one run to stop; it ends as cancelled, or is abandoned after the grace period. An
  // abandoned run is recorded as cancelled at once, whatever its thread is held up in: its
  // files are taken from it, its recordings recovered as a killed run's are (merged, and
  // results.json rebuilt from them), and its runner is ready again. "No run in progress with
  // ID: {}".
  boost::asio::awaitable<Status<RunnerControllerError>> stop_run(RunId run);
  // Asks one run to pause; a live run refuses ("Runner {} is live: ..."). The pause grace
  // timer ends a run that ignores it as cancelled.
  boost::asio::awaitable<Status<RunnerControllerError>> pause_run(RunId run);
  // stop_run / pause_run for each run in flight of the runner: "Runner has no run in
  // progress: {}" when it has none. Returns the runs asked.
  boost::asio::awaitable<Result<std::vector<RunId>, RunnerControllerError>> stop_runner(RunnerId runner);
  boost::asio::awaitable<Result<std::vector<RunId>, RunnerControllerError>> pause_runner(RunnerId runner);

  // Throws away a runner's paused run (folder, mark, status back to ready). False when the
  // runner had none. "Runner not found with ID: {}", "Failed to delete run directory: {}".
  boost::asio::awaitable<Result<bool, RunnerControllerError>> discard_paused_run(RunnerId runner);

  // The runs in flight whose runner uses one of the algorithm definitions: (runner, run).
  boost::asio::awaitable<std::vector<std::pair<RunnerId, RunId>>> runs_binding_plugin(
      std::set<sdk::quant::algorithm::AlgorithmId> algorithms) const;

  // The live-clocked run in flight of a runner, or a NotFound error: "Runner with id {} not
  // found", "Runner {} has no run in progress", or the backtest text.
  boost::asio::awaitable<Result<LiveRun, RunnerError>> live_run(RunnerId runner) const;

  // ----- The runs a runner has recorded (run_records.cpp).

  // The information record of one ended run: "Runner with id {} not found" (a validation
  // error) for an unknown runner, then the errors of reading info.json ("Run {} of runner {}
  // has no recorded result" while there is none).
  boost::asio::awaitable<Result<records::ExecutionInfo, RunnerError>> get_run_info(RunnerId runner, RunId run) const;

  // Sets the label and the tags of an ended run's info.json (none leaves a value as it is)
  // and writes the record back atomically through `fs`. Never makes a run folder: a run
  // deleted meanwhile stays deleted ("Run {} of runner {} not found"). Errors: "Runner with id
  // {} not found" (validation), "Failed to read {}: {}", "Failed to parse {}: {}", "Run {} of
  // runner {} is paused; it can be labelled once it has finished" (not found), "Failed to
  // create info.json: {}", "Failed to serialize ExecutionInfo: {}". Holds the run map's read
  // lock and the runner map's write lock throughout, so no deletion overlaps it.
  boost::asio::awaitable<Status<RunnerError>> update_run(RunnerId runner, RunId run, std::optional<std::string> label,
                                                         std::optional<std::vector<std::string>> tags,
                                                         files::FileSystem& fs);

  // Removes an ended run's folder for good: "Runner not found with ID: {}", "Run is still in
  // progress: {}" (the runner's paused run, or any run in flight with that id), "No stored run
  // with ID: {}", "Failed to delete run directory: {}". Holds the run map's write lock from the
  // checks to the end of the removal, so the run cannot start meanwhile.
  boost::asio::awaitable<Status<RunnerControllerError>> delete_run(RunnerId runner, RunId run);

  // Puts the broker settings, data sources and algorithms recorded with a run back into its
  // runner and saves runner.json through `fs`; the runner's own id, name, status, paused run
  // and times stay. The change is made on a copy that replaces the runner only once saved, so
  // a failed restore changes nothing. Errors: "Runner not found with ID: {}", "Runner is
  // already running: {}" (running, paused, or a run of it in flight), "No stored run with ID:
  // {}", "Failed to update runner: {}" around the read, parse or save failure. Returns the
  // restored runner.
  boost::asio::awaitable<Result<Runner, RunnerControllerError>> restore_from_run(RunnerId runner, RunId run,
                                                                                files::FileSystem& fs);

  // stop_run for a run that must belong to `runner`: "No run in progress with ID: {}" also
  // when the run in flight is another runner's.
  boost::asio::awaitable<Status<RunnerControllerError>> stop_run_of(RunnerId runner, RunId run);

  // Stops every run in flight and waits until they have wound down, at most the grace period
  // and kShutdownMargin. Stopped runs finalise as usual, and a run that ignores its stop is
  // abandoned after the grace period; a run still in flight at the deadline (one that began
  // its own finalisation and has not ended it) is left with its recordings unmerged.
  boost::asio::awaitable<void> shutdown();

 private:
  struct State;
  friend struct Internals;
  explicit RunnerController(std::unique_ptr<State> state);
  // set_runner_status without its announcement: false when the runner is gone. `contents`:
  // the runner's folder is not synced after the record's rename.
  boost::asio::awaitable<bool> save_runner_status(RunnerId runner, RunnerStatus status,
                                                  files::Durability durability = files::Durability::synced);
  std::unique_ptr<State> state_;
};

}  // namespace qv::engine::core::runner::controller
