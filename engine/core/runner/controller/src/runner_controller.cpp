/*
 * Keeps the runners and the runs in flight in two maps behind async read-write locks, and carries
 * out status changes, stops, pauses, discards, deletions and shutdown on them. A record change is
 * made under the runner map's write lock together with taking a numbered turn; the file write then
 * follows on a pool thread, and the turn keeps an older write from replacing a newer one. Where
 * both maps are locked at once, the run map comes first. Stopping and pausing only send a request
 * through the run's channel, and a timer kills and abandons a run that outlasts the grace period.
 */
#include "quarvelline/engine/core/runner/controller/runner_controller.h"
#include "quarvelline/base/async/asio.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internals.h"
#include "quarvelline/engine/core/runner/controller/run_recovery.h"
#include "quarvelline/engine/core/runner/records/run_listing.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store_async.h"

namespace qv::engine::core::runner::controller {

namespace fs = std::filesystem;

// The views point at string literals, so they stay valid for the whole program. A value outside
// the listed enumerators falls through to "Unknown".
std::string_view status_name(RunnerStatus status) {
  switch (status) {
    case RunnerStatus::ready:
      return "Ready";
    case RunnerStatus::running:
      return "Running";
    case RunnerStatus::paused:
      return "Paused";
    case RunnerStatus::stopped:
      return "Stopped";
    case RunnerStatus::error:
      return "Error";
  }
  return "Unknown";
}

// Whole seconds are shown as seconds and the rest as milliseconds, so nothing is rounded away:
// 30000 ms gives "30s", 1500 ms gives "1500ms" and zero gives "0s".
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
  return fmt::format("{}ms", duration.count());
}

// The returned executor holds its own copy of the services and can be called for many runs. The
// file system is passed on by address, so it must outlive the run's execution.
RunExecutor loop_executor(run::RunServices services) {
  return [services = std::move(services)](run::ExecutionContext& context, run::RunControl control,
                                          std::shared_ptr<run::RunEventSink> sink,
                                          std::optional<run::LiveHistory> history, files::FileSystem& file_system) {
    // Each call works on a fresh copy: the sink, history and file system set below belong to one
    // run and must not show up in the next.
    run::RunServices own = services;
    own.events = std::move(sink);
    own.live_history = std::move(history);
    own.file_system = &file_system;
    return run::run_execution(context, std::move(own), std::move(control));
  };
}

RunnerController::RunnerController(std::unique_ptr<State> state) : state_(std::move(state)) {}
RunnerController::~RunnerController() = default;

// Checks the services, reads the runners from storage and tidies up after an earlier engine before
// the controller exists, so no run can start while leftovers are being cleared. The result is held
// by a shared pointer, which stop_run and pause_run rely on when they call shared_from_this.
Result<std::shared_ptr<RunnerController>> RunnerController::load(ControllerServices services) {
  if (services.runtime == nullptr || !services.pool || !services.clock || !services.timers || !services.random ||
      !services.execute || services.file_system == nullptr) {
    return fail(
        "The runner controller needs a runtime, a worker pool, a clock, timers, a random source, an executor and a "
        "file system.");
  }
  // A zero or negative period would leave a run no time to wind down between the request and the
  // kill.
  if (services.grace_period <= std::chrono::milliseconds::zero()) {
    return fail("The runner controller's grace period is {}; it must be positive.", duration_text(services.grace_period));
  }
  auto runners = records::load_runners(*services.file_system, services.storage);
  if (!runners) return fail(std::move(runners.error()));
  // No run has started yet: a temporary file under a runner is what a write cut short by the
  // end of the previous engine left.
  for (const auto& [id, runner] : *runners) {
    records::remove_stale_temporaries(*services.file_system, services.storage, id);
    // Then what is left of a run the previous engine never ended becomes a failed run.
    (void)recover_unfinished_runs(*services.file_system, services.storage, runner);
  }
  // The services are moved away here, so whatever reads them through the parameter has to come
  // before this line.
  auto state = std::make_unique<State>(State{std::move(services), async::RwLock<RunnerMap>(std::move(*runners)),
                                             async::RwLock<RunMap>()});
  // Set after the move, through the state's own services, since the parameter has been emptied.
  state->run_files = &files::RevocableFolders::over(*state->services.file_system);
  return std::shared_ptr<RunnerController>(new RunnerController(std::move(state)));
}

const fs::path& RunnerController::storage() const { return state_->services.storage; }
compute::ComputeArena& RunnerController::compute_arena() const { return state_->services.pool->arena(); }

fs::path RunnerController::runner_file_path(const RunnerId& runner) const {
  return records::runner_file_path(state_->services.storage, runner);
}

fs::path RunnerController::run_directory(const RunnerId& runner, const RunId& run) const {
  return records::run_directory(state_->services.storage, runner, run);
}

boost::asio::awaitable<Result<async::ReadGuard<RunnerMap>, async::WaitError>> RunnerController::read_runners() const {
  return state_->runners.read();
}

boost::asio::awaitable<Result<async::WriteGuard<RunnerMap>, async::WaitError>> RunnerController::write_runners()
    const {
  return state_->runners.write();
}

// Gives a snapshot: a run in it may have ended by the time the caller acts on it. A failed wait
// for the lock gives an empty list, just as a runner without runs does.
boost::asio::awaitable<std::vector<RunId>> RunnerController::runs_of_runner(RunnerId runner) const {
  std::vector<RunId> out;
  auto runs = co_await state_->runs.read();
  if (!runs) co_return out;
  for (const auto& [id, handle] : **runs) {
    if (handle.runner == runner) out.push_back(id);
  }
  co_return out;
}

// A failed wait for the lock answers false, the same as a run that is not in the map.
boost::asio::awaitable<bool> RunnerController::is_in_flight(RunId run) const {
  auto runs = co_await state_->runs.read();
  co_return runs && (*runs)->contains(run);
}

// These two counts are read without taking either map's lock, so they may already differ from what
// the maps show a moment later.
std::size_t RunnerController::supervising() const { return state_->supervision->supervising.load(); }
std::size_t RunnerController::left_behind() const { return state_->supervision->left_behind.load(); }

// False covers three cases: the lock was not obtained, the run is not in flight, or it is in
// flight but not live.
boost::asio::awaitable<bool> RunnerController::has_live_run(RunId run) const {
  auto runs = co_await state_->runs.read();
  if (!runs) co_return false;
  auto found = (*runs)->find(run);
  co_return found != (*runs)->end() && found->second.live;
}

// Both write locks are held until the file is gone and the entry erased, so no run can enter the
// map and no record can change halfway. The file goes first: if its removal fails, the runner
// stays in memory and the caller gets the reason.
boost::asio::awaitable<Status<RunnerControllerError>> RunnerController::delete_runner(RunnerId runner,
                                                                                   files::FileSystem& fs) {
  State& st = *state_;
  // The run map is locked before the runner map, as in reset_runner and runs_binding_plugin.
  // Taking them the other way round here could leave two coroutines waiting for each other.
  auto runs = co_await st.runs.write();
  if (!runs) co_return std::unexpected(RunnerControllerError::runner_not_found(runner));
  auto runners = co_await st.runners.write();
  if (!runners) co_return std::unexpected(RunnerControllerError::runner_not_found(runner));
  auto found = (*runners)->find(runner);
  if (found == (*runners)->end()) co_return std::unexpected(RunnerControllerError::runner_not_found(runner));
  if (Internals::busy(runner, found->second, **runs)) {
    co_return std::unexpected(RunnerControllerError::already_running(runner));
  }
  const fs::path file = runner_file_path(runner);
  // In the record's turn: a save asked before it, still waiting, is not written after it.
  auto removing = st.blocking().spawn([&fs, file, turn = record_turn(runner)]() -> Status<std::string> {
    return turn.line->in_turn(
        turn.number,
        [&]() -> Status<std::string> {
          // A runner whose file is already missing counts as removed, so the deletion still goes
          // on to drop it from memory.
          if (!fs.stat(file)) return {};
          if (auto removed = fs.remove(file); !removed) return std::unexpected(std::string(removed.error().reason()));
          return {};
        },
        Status<std::string>{});
  });
  auto removed = co_await removing.join();
  // Two layers can fail: the outer result tells whether the background job itself ran through, the
  // inner one whether the file could be removed.
  if (!removed) co_return std::unexpected(RunnerControllerError::delete_file_failed(removed.error().message()));
  if (!*removed) co_return std::unexpected(RunnerControllerError::delete_file_failed(removed->error()));
  (*runners)->erase(found);
  co_return Status<RunnerControllerError>{};
}

// Hands out the next number in the runner's own line of record writes. The callers here hold the
// runner map's write lock, so numbers follow the order of the changes: the first change gets 1,
// the next 2, and a write can tell whether it has been overtaken.
RunnerController::RecordTurn RunnerController::record_turn(const RunnerId& runner) const {
  State& st = *state_;
  std::shared_ptr<RecordLine> line;
  {
    // The mutex guards only the lookup and creation of the line. The shared pointer copied out
    // keeps the line alive for jobs that still hold a turn in it.
    std::lock_guard lock(st.record_lines->mutex);
    auto& kept = st.record_lines->lines[runner];
    if (!kept) kept = std::make_shared<RecordLine>();
    line = kept;
  }
  // The counter needs only to be atomic, hence the relaxed order; what puts the numbers in the
  // order of the changes is the lock held by the caller.
  const std::uint64_t number = line->given.fetch_add(1, std::memory_order_relaxed) + 1;
  return RecordTurn{std::move(line), number};
}

// Whoever saves a runner waits for it (a start, a status at the end of a run): the save, a
// write with its syncs, runs on the pool's threads for jobs that wait for the device, never
// behind the part writes of the runs going on.
async::BlockingJob<Status<RunnerError>> Internals::start_save(RunnerController::State& st,
                                                              RunnerController::RecordTurn turn, Runner record,
                                                              fs::path path, files::FileSystem& fs,
                                                              files::Durability durability) {
  // The job owns its copy of the record, the path and the turn, so it does not touch the runner
  // map and needs no lock. The file system is held by reference and must outlive the job.
  return st.blocking().spawn_waiting(
      [&fs, turn = std::move(turn), record = std::move(record), path = std::move(path), durability]() {
        // Stays false when in_turn returns the fallback status without running the write, which is
        // how the job learns that it was overtaken.
        bool written = false;
        auto saved = turn.line->in_turn(
            turn.number,
            [&] {
              written = true;
              return records::save_runner(fs, record, path, durability);
            },
            Status<RunnerError>{});
        // A later save written first holds this change too, but maybe not this save's sync of
        // the runner's folder.
        if (!written && durability == files::Durability::synced) {
          // Example: turns 4 and 5 are both waiting and 5 is written first. Turn 4 then writes
          // nothing, but if its caller asked for a synced save, the folder is synced here before
          // success is reported.
          if (auto synced = fs.sync_directory(path.parent_path()); !synced) {
            return Status<RunnerError>(std::unexpected(RunnerError::io(fmt::format(
                "Failed to write runner {} to disk: {}", record.id.to_string(), synced.error().message()))));
          }
        }
        return saved;
      });
}

// Unlike save_runner_status, this passes a failed save on to the caller. The turn must have been
// taken along with the change that the record holds.
boost::asio::awaitable<Status<RunnerError>> RunnerController::save_runner(RecordTurn turn, Runner record,
                                                                          files::FileSystem& fs) const {
  // The id text and the path are taken first because the record is moved into the job below, while
  // the error message still needs the id.
  const std::string id = record.id.to_string();
  fs::path path = runner_file_path(record.id);
  auto job = Internals::start_save(*state_, std::move(turn), std::move(record), std::move(path), fs,
                                   files::Durability::synced);
  auto joined = co_await job.join();
  if (!joined) {
    co_return std::unexpected(
        RunnerError::io(fmt::format("Failed to write runner {} to disk: background task failed", id)));
  }
  co_return std::move(*joined);
}

namespace {

// The record of `runner` changed by `change` under the runner map's write lock, with its turn
// to be saved; none when the runner is not there or `change` answers false (nothing to save).
template <class Change>
boost::asio::awaitable<std::optional<std::pair<Runner, RunnerController::RecordTurn>>> changed_record(
    const RunnerController& controller, async::RwLock<RunnerMap>& runners, const RunnerId& runner, Change change) {
  // The runner map and the id are held by reference across this wait, so callers must keep both
  // alive until the awaitable has finished.
  auto guard = co_await runners.write();
  if (!guard) co_return std::nullopt;
  auto found = (*guard)->find(runner);
  // The change runs only on a runner that was found, and under the write lock, so it should stay
  // short and must not wait for anything.
  if (found == (*guard)->end() || !change(found->second)) co_return std::nullopt;
  // The copy and the turn are taken under the same lock. Were the turn taken later, two changes
  // could get numbers in the wrong order and the older record would end up on disk.
  co_return std::pair{found->second, controller.record_turn(runner)};
}

}  // namespace

// The record changes in memory under the runner map's lock; its write waits outside it, so
// that the starts and ends of many runs do not wait for each other's disk flushes.
boost::asio::awaitable<void> RunnerController::set_runner_status(RunnerId runner, RunnerStatus status,
                                                                 std::optional<RunId> run) {
  // The event goes out once the save has been tried. True means that the runner was found, so a
  // failed save is logged but the new status, already in memory, is still published.
  const bool found = co_await save_runner_status(runner, status);
  if (found) state_->publish(runner, state_change_payload(StateChange{run, status}));
}

boost::asio::awaitable<bool> RunnerController::save_runner_status(RunnerId runner, RunnerStatus status,
                                                                  files::Durability durability) {
  State& st = *state_;
  auto changing = changed_record(*this, st.runners, runner, [&](Runner& record) {
    kLog.debug("Runner {} is now {}", runner.to_string(), status_name(status));
    record.status = status;
    // Only a change to running moves the time of the last run; pausing, stopping or becoming ready
    // leaves it as it was.
    if (status == RunnerStatus::running) record.last_run_at = st.now();
    return true;
  });
  auto changed = co_await std::move(changing);
  if (!changed) {
    kLog.error("Cannot set status of runner {}: not found", runner.to_string());
    co_return false;
  }
  auto saving = Internals::start_save(st, std::move(changed->second), std::move(changed->first),
                                      runner_file_path(runner), *st.services.file_system, durability);
  // The outer result fails when the background job did, the inner one when the save did. Either is
  // logged here and does not change the answer.
  if (auto saved = co_await saving.join(); !saved || !*saved) {
    kLog.error("Failed to persist status of runner {}: {}", runner.to_string(),
               !saved ? RunnerError::io(fmt::format("Failed to write runner {} to disk: background task failed",
                                                    runner.to_string()))
                            .fmt()
                      : saved->error().fmt());
  }
  co_return true;
}

// Does for the start of a run what set_runner_status does, but hands the save back unfinished, so
// that the caller can go on and join it later. Nothing comes back when the runner is not in the
// map.
boost::asio::awaitable<std::optional<async::BlockingJob<Status<RunnerError>>>> Internals::show_running(
    RunnerController& controller, RunnerId runner, RunId run) {
  RunnerController::State& st = state(controller);
  auto changing = changed_record(controller, st.runners, runner, [&](Runner& record) {
    kLog.debug("Runner {} is now {}", runner.to_string(), status_name(RunnerStatus::running));
    record.status = RunnerStatus::running;
    record.last_run_at = st.now();
    return true;
  });
  auto changed = co_await std::move(changing);
  if (!changed) {
    kLog.error("Cannot set status of runner {}: not found", runner.to_string());
    co_return std::nullopt;
  }
  auto saving = start_save(st, std::move(changed->second), std::move(changed->first),
                           controller.runner_file_path(runner), *st.services.file_system, files::Durability::synced);
  // Published as soon as the save is under way, without waiting for it; the status in memory has
  // already changed.
  st.publish(runner, state_change_payload(StateChange{run, RunnerStatus::running}));
  co_return saving;
}

// Touches only the reference to the paused run; the status is left to the caller, as
// discard_paused_run shows.
boost::asio::awaitable<void> RunnerController::clear_paused_run(RunnerId runner) {
  State& st = *state_;
  auto changing = changed_record(*this, st.runners, runner, [](Runner& record) {
    // Empties the field and reports whether it held a run. If it was empty already, the change
    // answers false and no turn is taken and nothing is written.
    return std::exchange(record.paused_run, std::nullopt).has_value();
  });
  auto changed = co_await std::move(changing);
  if (!changed) co_return;
  auto saving = save_runner(std::move(changed->second), std::move(changed->first), *st.services.file_system);
  if (auto saved = co_await std::move(saving); !saved) {
    kLog.error("Failed to persist runner {} after clearing its paused run: {}", runner.to_string(),
               saved.error().fmt());
  }
}

boost::asio::awaitable<void> Internals::set_paused_run(RunnerController& controller, RunnerId runner, RunId run) {
  RunnerController::State& st = state(controller);
  auto changing = changed_record(controller, st.runners, runner, [&](Runner& record) {
    kLog.debug("Runner {} is now paused in run {}", runner.to_string(), run.to_string());
    // Status and run id change in one step, so no reader of the map and no saved record made here
    // shows a paused runner without the run it is paused in.
    record.status = RunnerStatus::paused;
    record.paused_run = run;
    return true;
  });
  auto changed = co_await std::move(changing);
  if (!changed) {
    kLog.error("Cannot pause runner {}: not found", runner.to_string());
    co_return;
  }
  auto saving = controller.save_runner(std::move(changed->second), std::move(changed->first), *st.services.file_system);
  if (auto saved = co_await std::move(saving); !saved) {
    kLog.error("Failed to persist paused state of runner {}: {}", runner.to_string(), saved.error().fmt());
  }
  // Sent even if the save failed, since the record in memory is paused by then.
  st.publish(runner, state_change_payload(StateChange{run, RunnerStatus::paused}));
}

// Returns once the request is sent, not when the run has ended. A run missing from the map is
// reported as not in progress.
boost::asio::awaitable<Status<RunnerControllerError>> RunnerController::stop_run(RunId run) {
  std::shared_ptr<RunChannel> channel;
  RunnerId runner;
  {
    auto runs = co_await state_->runs.read();
    if (!runs) co_return std::unexpected(RunnerControllerError::no_run_in_progress(run));
    auto found = (*runs)->find(run);
    if (found == (*runs)->end()) co_return std::unexpected(RunnerControllerError::no_run_in_progress(run));
    // The shared pointer is copied out so that the channel can be used after the read lock is
    // released.
    channel = found->second.channel;
    runner = found->second.runner;
  }
  kLog.info("Stopping run {} of runner {}", run.to_string(), runner.to_string());
  channel->stop();
  // The timer gets a shared pointer to the controller, which keeps it alive through the grace
  // period, but only a weak one to the channel, so a run that ends early can let its channel go.
  state_->services.runtime->spawn(Internals::grace_timer(shared_from_this(), run, channel, false));
  co_return Status<RunnerControllerError>{};
}

// Works like stop_run, except that a live run is refused before anything is sent to it.
boost::asio::awaitable<Status<RunnerControllerError>> RunnerController::pause_run(RunId run) {
  std::shared_ptr<RunChannel> channel;
  RunnerId runner;
  {
    auto runs = co_await state_->runs.read();
    if (!runs) co_return std::unexpected(RunnerControllerError::no_run_in_progress(run));
    auto found = (*runs)->find(run);
    if (found == (*runs)->end()) co_return std::unexpected(RunnerControllerError::no_run_in_progress(run));
    runner = found->second.runner;
    if (found->second.live) {
      kLog.info("{}: Refusing to pause run {} \u2014 a live run is stopped, never paused.", runner.to_string(),
                run.to_string());
      co_return std::unexpected(RunnerControllerError::live_not_pausable(runner));
    }
    channel = found->second.channel;
  }
  kLog.info("Pausing run {} of runner {}", run.to_string(), runner.to_string());
  channel->pause();
  // The last argument only picks the wording of the warning: a run that does not pause in time is
  // killed just like one that does not stop.
  state_->services.runtime->spawn(Internals::grace_timer(shared_from_this(), run, channel, true));
  co_return Status<RunnerControllerError>{};
}

// The answer lists the runs that were actually asked. A run that ends between the snapshot and its
// own request is left out, so the list can be empty even though the runner had runs.
boost::asio::awaitable<Result<std::vector<RunId>, RunnerControllerError>> RunnerController::stop_runner(
    RunnerId runner) {
  std::vector<RunId> runs = co_await runs_of_runner(runner);
  if (runs.empty()) co_return std::unexpected(RunnerControllerError::runner_not_running(runner));
  std::vector<RunId> asked;
  for (const RunId& run : runs) {
    if (auto stopped = co_await stop_run(run)) asked.push_back(run);
  }
  co_return asked;
}

boost::asio::awaitable<Result<std::vector<RunId>, RunnerControllerError>> RunnerController::pause_runner(
    RunnerId runner) {
  std::vector<RunId> runs = co_await runs_of_runner(runner);
  if (runs.empty()) co_return std::unexpected(RunnerControllerError::runner_not_running(runner));
  std::vector<RunId> asked;
  for (const RunId& run : runs) {
    auto paused = co_await pause_run(run);
    // A live run ends the call with its error, while a run that merely ended in the meantime is
    // skipped.
    if (!paused && paused.error().kind() == RunnerControllerError::Kind::LiveNotPausable) {
      co_return std::unexpected(paused.error());
    }
    if (paused) asked.push_back(run);
  }
  co_return asked;
}

// Sleeps for the grace period, then kills the run if the same channel is still registered under
// its id.
boost::asio::awaitable<void> Internals::grace_timer(std::shared_ptr<RunnerController> self, RunId run,
                                                    std::weak_ptr<RunChannel> channel, bool pause) {
  RunnerController::State& st = state(*self);
  const std::chrono::milliseconds grace = st.services.grace_period;
  if (auto slept = co_await st.services.timers->sleep_for(grace); !slept) co_return;
  std::shared_ptr<RunEnd> end;
  {
    auto runs = co_await st.runs.read();
    if (!runs) co_return;
    auto found = (*runs)->find(run);
    // A paused run that was resumed meanwhile is in flight again under the same id, with a
    // channel of its own: it was asked nothing, and this timer leaves it be.
    const auto asked = channel.lock();
    // Comparing channels and not just ids matters for resumed runs. With a grace period of 10 s, a
    // run paused at 0 s and resumed at 4 s is in the map again at 10 s, but under a new channel,
    // so it is not killed.
    if (found == (*runs)->end() || !asked || found->second.channel != asked) {
      kLog.debug("Run {} ended within its grace period", run.to_string());
      co_return;
    }
    if (pause) {
      kLog.warn("Run {} did not pause within {}; killing it", run.to_string(), duration_text(grace));
    } else {
      kLog.warn("Run {} did not stop within {}; killing it", run.to_string(), duration_text(grace));
    }
    // The end is copied out only if the kill took effect, so that the abandonment below runs after
    // the read lock has been released.
    if (found->second.channel->kill()) end = found->second.end;
  }
  // The run is abandoned here, whatever its supervisor is held up in; a run not handed to its
  // supervisor yet is abandoned by the supervisor as it starts.
  if (end && end->launched.load() && end->take_abandonment()) co_await Internals::abandon(self, run, end, true);
}

// Asks the runs in flight to stop, then polls until they have wound down or the deadline has
// passed. It returns nothing either way; the log tells which it was.
boost::asio::awaitable<void> RunnerController::shutdown() {
  std::vector<RunId> runs;
  {
    // The ids are copied first because stop_run takes the run map's lock itself and the map can
    // change between requests.
    auto map = co_await state_->runs.read();
    if (!map) co_return;
    for (const auto& [id, handle] : **map) runs.push_back(id);
  }
  // A run that has left the map may still be recording its end: it is waited for quietly.
  SupervisionCounts& supervision = *state_->supervision;
  if (runs.empty() && supervision.waited_for() == 0) co_return;
  if (!runs.empty()) kLog.info("Stopping {} run(s) still in flight", runs.size());
  for (const RunId& run : runs) {
    // A run that ended meanwhile is no longer in the map; nothing to do for it.
    (void)co_await stop_run(run);
  }
  async::Timers& timers = *state_->services.timers;
  // The margin on top of the grace period leaves time for the timers started by stop_run to kill
  // and abandon slow runs before the wait is given up.
  const std::chrono::milliseconds wait = state_->services.grace_period + kShutdownMargin;
  const auto deadline = timers.deadline_after(wait);
  // A run has wound down once its supervisor has ended, status update included, or once it has
  // been abandoned and recorded (its supervisor left behind).
  auto count = [this, &supervision]() -> boost::asio::awaitable<std::size_t> {
    auto map = co_await state_->runs.read();
    // The larger of the two numbers is used because a run can be counted in both: 3 in the map and
    // 2 waited for gives 3, not 5. With an empty map and 1 still recording its end, it gives 1 and
    // the wait goes on.
    co_return std::max<std::size_t>(map ? (*map)->size() : 0, supervision.waited_for());
  };
  for (;;) {
    if (timers.now() < deadline) {
      if (co_await count() == 0) {
        if (!runs.empty()) kLog.info("Every run has wound down");
        co_return;
      }
      if (auto slept = co_await timers.sleep_for(kShutdownPoll); !slept) co_return;
      continue;
    }
    kLog.warn("{} run(s) had not wound down after {}; exiting anyway, and their part files will be left unmerged",
              co_await count(), duration_text(wait));
    co_return;
  }
}

// True means that a paused run was discarded, false that there was none, and an error that the
// runner is unknown or its run folder could not be removed.
boost::asio::awaitable<Result<bool, RunnerControllerError>> RunnerController::discard_paused_run(RunnerId runner) {
  RunId run;
  {
    auto guard = co_await state_->runners.read();
    if (!guard) co_return std::unexpected(RunnerControllerError::runner_not_found(runner));
    auto found = (*guard)->find(runner);
    if (found == (*guard)->end()) co_return std::unexpected(RunnerControllerError::runner_not_found(runner));
    if (found->second.status != RunnerStatus::paused || !found->second.paused_run) co_return false;
    // Only the id is kept, so the lock is free while the folder is removed and when the calls
    // below ask for it in write mode.
    run = *found->second.paused_run;
  }
  const fs::path folder = run_directory(runner, run);
  kLog.info("{}: discarding paused run {}", runner.to_string(), run.to_string());
  // The folder goes before the record changes: if removal fails, the runner still shows as paused
  // with its run id, and the discard can be asked for again.
  auto removed = co_await Internals::remove_run_folder(*state_, folder);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_await clear_paused_run(runner);
  co_await set_runner_status(runner, RunnerStatus::ready, std::nullopt);
  co_return true;
}

boost::asio::awaitable<Status<RunnerControllerError>> RunnerController::reset_runner(RunnerId runner) {
  kLog.trace("Resetting runner {}", runner.to_string());
  // The run map stays read-locked until the status is set, so that no run of the runner starts
  // in between and is then shown as ready.
  auto runs = co_await state_->runs.read();
  if (!runs) co_return std::unexpected(RunnerControllerError::runner_not_found(runner));
  // A runner with a run in flight is refused, as becoming ready would hide that run.
  if (std::any_of((*runs)->begin(), (*runs)->end(), [&](const auto& entry) { return entry.second.runner == runner; })) {
    co_return std::unexpected(RunnerControllerError::already_running(runner));
  }
  auto discarded = co_await discard_paused_run(runner);
  if (!discarded) co_return std::unexpected(discarded.error());
  // A successful discard has already set the runner to ready; doing it again would save and
  // publish the same status twice.
  if (!*discarded) co_await set_runner_status(runner, RunnerStatus::ready, std::nullopt);
  co_return Status<RunnerControllerError>{};
}

// Matches the algorithms in each runner's current record against the given ids. A runner with two
// matching runs appears twice, while a run with several matching algorithms appears once.
boost::asio::awaitable<std::vector<std::pair<RunnerId, RunId>>> RunnerController::runs_binding_plugin(
    std::set<sdk::quant::algorithm::AlgorithmId> algorithms) const {
  std::vector<std::pair<RunnerId, RunId>> out;
  auto runs = co_await state_->runs.read();
  if (!runs) co_return out;
  auto runners = co_await state_->runners.read();
  if (!runners) co_return out;
  for (const auto& [run, handle] : **runs) {
    auto found = (*runners)->find(handle.runner);
    // A run whose runner is not in the map has no record to check, so it is passed over.
    if (found == (*runners)->end()) continue;
    const auto& descriptions = found->second.algorithms;
    if (std::any_of(descriptions.begin(), descriptions.end(),
                    [&](const auto& entry) { return algorithms.contains(entry.second.id); })) {
      out.emplace_back(handle.runner, run);
    }
  }
  co_return out;
}

namespace {
// Used both when the runner is absent and when the lock on the runners could not be obtained, so
// callers cannot tell the two apart.
RunnerError unknown(const RunnerId& runner) {
  return RunnerError::not_found(fmt::format("Runner with id {} not found", runner.to_string()));
}
}  // namespace

boost::asio::awaitable<Result<LiveRun, RunnerError>> RunnerController::live_run(RunnerId runner) const {
  LiveRun live;
  {
    auto guard = co_await state_->runners.read();
    if (!guard) co_return std::unexpected(unknown(runner));
    auto found = (*guard)->find(runner);
    if (found == (*guard)->end()) co_return std::unexpected(unknown(runner));
    // The record is copied and the lock released before the run map is read. Holding it would take
    // the two locks in the opposite order to delete_runner.
    live.runner = found->second;
  }
  auto runs = co_await state_->runs.read();
  std::optional<RunId> backtest;
  if (runs) {
    for (const auto& [id, handle] : **runs) {
      if (handle.runner != runner) continue;
      // Having a history is what marks a run as one the live view can serve.
      if (handle.history) {
        live.run_id = id;
        live.history = *handle.history;
        co_return live;
      }
      // Remembered only for the error message. The search goes on, because a later entry of the
      // same runner may have a history and is then the one returned.
      backtest = id;
    }
  }
  if (backtest) {
    co_return std::unexpected(RunnerError::not_found(fmt::format(
        "Runner {}'s run {} in progress is a backtest; the live view serves live-clocked runs only, and a "
        "backtest's history is read once it ends",
        runner.to_string(), backtest->to_string())));
  }
  // Also reached when the run map's lock could not be obtained, since no run was looked at then.
  co_return std::unexpected(RunnerError::not_found(fmt::format("Runner {} has no run in progress", runner.to_string())));
}

}  // namespace qv::engine::core::runner::controller
