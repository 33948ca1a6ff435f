// Preparing a run from a runner's set-up, launching it, and supervising it to its end.
#include "quarvelline/base/async/asio.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "internals.h"
#include "quarvelline/base/async/driven_task.h"
#include "quarvelline/base/async/select.h"
#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/engine/core/runner/records/execution_info.h"
#include "quarvelline/engine/core/runner/records/run_checkpoint.h"
#include "quarvelline/engine/core/runner/records/run_inputs.h"
#include "quarvelline/engine/core/runner/records/run_listing.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/run_results.h"

namespace qv::engine::core::runner::controller {

namespace {

namespace fs = std::filesystem;
using quant::algorithm::AlgorithmFactory;

// The recordings' last round: the run's folders synced once, then the merged parts removed.
// A failed sync leaves every part beside the final files, which recovery and the readers take
// for merged ones.
boost::asio::awaitable<void> complete_recordings(journal::RecordingsEnd& end, async::BlockingPool& pool,
                                                 files::FileSystem& fs, const fs::path& run_dir) {
  auto completed = co_await end.complete(pool, fs, run_dir);
  if (!completed.synced) {
    kLog.error("Failed to sync the recordings of {}; their parts stay: {}", run_dir.string(),
               completed.synced.error().message());
  }
  if (!completed.removed) {
    kLog.warn("Failed to remove the parts of the recordings of {}: {}", run_dir.string(),
              completed.removed.error().message());
    co_return;
  }
  for (const auto& failure : *completed.removed) {
    kLog.warn("Failed to remove {}: {}", failure.path.string(), failure.error.message());
  }
}

// The runner's set-up as a run's context: one unopened source per data provider, one
// instance per algorithm from the factory, checked as a whole before anything runs. Each
// instance is seeded from the run's seed before the check: a check that reaches a plug-in or a
// remote program creates its instance (or opens its session) there, with the seed it keeps for
// the run.
Result<std::unique_ptr<run::ExecutionContext>, RunnerError> prepare_run(const Runner& runner,
                                                                        const AlgorithmFactory& factory,
                                                                        const records::TickerLookup& tickers,
                                                                        std::uint64_t seed) {
  auto context = std::make_unique<run::ExecutionContext>();
  for (const auto& [id, description] : runner.data) {
    if (const auto* live = std::get_if<records::LiveDataDescription>(&description)) {
      context->data_sources.emplace(
          id, run::RunDataSource{quant::data::DataSource(quant::data::live::LiveDataSet(*live)), live->ticker,
                                 live->interval});
    } else {
      const auto& historical = std::get<records::DataSetDescription>(description);
      context->data_sources.emplace(id, run::RunDataSource{quant::data::DataSource(quant::data::DataSet(historical)),
                                                           historical.ticker, historical.interval});
    }
  }
  std::vector<std::unique_ptr<records::AlgorithmCheck>> checks;
  records::RunAlgorithms checked;
  for (const auto& [instance, description] : runner.algorithms) {
    auto created = factory.create(description.id, description.parameters);
    if (!created) return std::unexpected(RunnerError::algorithm_factory(created.error().message()));
    (*created)->set_seed(run::instance_seed(seed, instance));
    std::string label = description.label ? *description.label : (*created)->name();
    checks.push_back(std::make_unique<records::AlgorithmCheck>(**created));
    checked.emplace(instance, records::RunAlgorithm{description.data_sources, checks.back().get()});
    context->algorithms.emplace(instance, run::AlgorithmInstance{instance, std::move(label), description.data_sources,
                                                                 description.parameters, std::move(*created)});
  }
  if (auto sane = records::perform_sanity_checks(runner, runner.data, checked, tickers); !sane) {
    return std::unexpected(sane.error());
  }
  context->runner_id = runner.id;
  context->broker_config = runner.config;
  context->seed = seed;
  return context;
}

bool is_live(const Runner& runner) {
  return std::any_of(runner.data.begin(), runner.data.end(), [](const auto& entry) { return entry.second.is_live(); });
}

// The events a run publishes go out under its runner's id. When it announces its own
// finalisation, the supervisor learns that a kill must no longer cut it short. An abandoned
// run says nothing more: its end has been recorded without it.
class SupervisedSink final : public run::RunEventSink {
 public:
  SupervisedSink(std::shared_ptr<run::RunEventSink> inner, std::weak_ptr<RunChannel> channel)
      : inner_(std::move(inner)), channel_(std::move(channel)) {}

  void publish(const Uuid& topic, const run::RunEvent& event) override {
    auto channel = channel_.lock();
    if (const auto* update = std::get_if<run::RunEvent::Update>(&event.body);
        update && update->message && (*update->message == "Finalizing the runner..." ||
                                      *update->message == "Pausing the runner...")) {
      if (channel) channel->mark_finishing();
    }
    if (channel && channel->abandoned()) return;
    inner_->publish(topic, event);
  }

 private:
  std::shared_ptr<run::RunEventSink> inner_;
  std::weak_ptr<RunChannel> channel_;
};

struct Abandoned {};

// How the run ended, from its own result.
struct Ending {
  records::RunOutcome outcome;
  RunnerStatus status = RunnerStatus::ready;
};

Ending ending_of(const Status<RunnerError>& result, const RunId& run, const RunnerId& runner) {
  if (result) return {records::Completed{}, RunnerStatus::ready};
  switch (result.error().kind()) {
    case RunnerError::Kind::Cancelled:
      kLog.info("Run {} of runner {} was cancelled", run.to_string(), runner.to_string());
      return {records::Cancelled{}, RunnerStatus::ready};
    case RunnerError::Kind::Paused:
      kLog.info("Run {} of runner {} was paused", run.to_string(), runner.to_string());
      return {records::Paused{}, RunnerStatus::paused};
    default:
      break;
  }
  kLog.error("Failed to run runner {}: {}", runner.to_string(), result.error().fmt());
  return {records::Failed{result.error().fmt()}, RunnerStatus::error};
}

}  // namespace

boost::asio::awaitable<Result<RunId, RunnerControllerError>> Internals::claim(RunnerController::State& st,
                                                                            RunnerId runner, bool resume,
                                                                            Launch& launch) {
  auto runs = co_await st.runs.write();
  if (!runs) co_return std::unexpected(RunnerControllerError::runner_not_found(runner));
  auto runners = co_await st.runners.read();
  if (!runners) co_return std::unexpected(RunnerControllerError::runner_not_found(runner));
  auto found = (*runners)->find(runner);
  if (found == (*runners)->end()) {
    if (resume) co_return std::unexpected(RunnerControllerError::no_paused_run(runner));
    kLog.error("Runner with id {} not found", runner.to_string());
    co_return std::unexpected(RunnerControllerError::runner_not_found(runner));
  }
  const Runner& record = found->second;
  if (std::any_of((*runs)->begin(), (*runs)->end(), [&](const auto& entry) { return entry.second.runner == runner; })) {
    co_return std::unexpected(RunnerControllerError::already_running(runner));
  }
  if (resume && (record.status != RunnerStatus::paused || !record.paused_run)) {
    co_return std::unexpected(RunnerControllerError::no_paused_run(runner));
  }
  if (!resume && record.status == RunnerStatus::paused) {
    kLog.warn("{}: refusing to start a paused runner; resume or stop it first", runner.to_string());
    co_return std::unexpected(RunnerControllerError::runner_paused(runner));
  }
  RunId run_id;
  if (resume) {
    run_id = *record.paused_run;
    // Another runner's run under the same id: the paused run cannot be taken up beside it.
    if ((*runs)->contains(run_id)) co_return std::unexpected(RunnerControllerError::already_running(runner));
  } else {
    do {
      run_id = st.services.random->uuid_v4();
    } while ((*runs)->contains(run_id));
  }
  launch.snapshot = record;
  runners->unlock();
  launch.end = std::make_shared<RunEnd>();
  launch.end->snapshot = launch.snapshot;
  launch.end->resumed = resume;
  auto [sender, receiver] = async::make_watch(Signal{});
  launch.channel = std::make_shared<RunChannel>(std::move(sender));
  launch.receiver.emplace(std::move(receiver));
  launch.live = is_live(launch.snapshot);
  launch.resumed = resume;
  if (launch.live) {
    run::LiveHistoryState history(kLiveHistorySteps);
    history.started_at = st.now();
    launch.history.emplace(std::move(history));
  }
  (*runs)->emplace(run_id, RunHandle{launch.channel, runner, launch.live, launch.history, launch.end});
  co_return run_id;
}

boost::asio::awaitable<Status<RunnerError>> Internals::make_run_folder(RunnerController::State& st, RunnerId runner,
                                                                      RunId run) {
  files::FileSystem& file_system = *st.services.file_system;
  const fs::path folder = records::run_directory(st.services.storage, runner, run);
  // The folder's entry sits beside runner.json in the runner's folder: the sync that follows
  // the runner's record saved as running makes both durable at once.
  auto making = st.blocking().spawn_waiting([&file_system, folder]() -> Status<> {
    if (auto made = file_system.create_directories(folder); !made) return fail("{}", made.error().message());
    return {};
  });
  auto made = co_await making.join();
  const std::optional<std::string> why =
      !made ? std::optional(made.error().message()) : !*made ? std::optional(made->error().message()) : std::nullopt;
  if (why) co_return std::unexpected(RunnerError::io(fmt::format("Failed to create run directory: {}", *why)));
  co_return Status<RunnerError>{};
}

boost::asio::awaitable<void> Internals::release_claim(RunnerController::State& st, RunId run) {
  auto runs = co_await st.runs.write();
  if (runs) (*runs)->erase(run);
}

boost::asio::awaitable<Result<RunId, RunnerControllerError>> RunnerController::start_runner(
    RunnerId runner, std::optional<std::string> credentials) {
  State& st = *state_;
  Launch launch;
  // The run is claimed under the run map's write lock: a second start of the same runner
  // finds it there and is refused, and a stop asked while the run is prepared reaches it.
  auto claimed = co_await Internals::claim(st, runner, false, launch);
  if (!claimed) co_return std::unexpected(claimed.error());
  const RunId run_id = *claimed;
  const std::uint64_t seed = st.services.random->next_u64();

  Result<std::unique_ptr<run::ExecutionContext>, RunnerError> prepared = std::unexpected(RunnerError::cancelled());
  {
    auto factory = co_await st.services.factory.read();
    if (factory) prepared = prepare_run(launch.snapshot, **factory, st.services.tickers, seed);
  }
  if (!prepared) {
    kLog.error("{}: Failed to get execution context for runner", runner.to_string());
    co_await Internals::release_claim(st, run_id);
    co_return std::unexpected(RunnerControllerError::prepare_failed(runner, prepared.error()));
  }
  launch.context = std::move(*prepared);
  launch.context->run_id = run_id;
  launch.context->caller_credentials = std::move(credentials);
  launch.context->recordings_end = std::make_shared<journal::RecordingsEnd>();
  launch.end->seed = seed;
  if (auto made = co_await Internals::make_run_folder(st, runner, run_id); !made) {
    co_await Internals::release_claim(st, run_id);
    co_return std::unexpected(RunnerControllerError::prepare_failed(runner, made.error()));
  }

  // The run comes up (its candles read, its instances warmed up) while the runner's record is
  // saved as running; the start answers once that save, which makes the run's folder durable
  // too, is done.
  auto showing = Internals::show_running(*this, runner, run_id);
  auto shown = co_await std::move(showing);
  Internals::launch(shared_from_this(), std::move(launch));
  if (shown) {
    if (auto saved = co_await shown->join(); !saved || !*saved) {
      kLog.error("Failed to persist status of runner {}: {}", runner.to_string(),
                 !saved ? saved.error().message() : saved->error().fmt());
    }
  }
  co_return run_id;
}

boost::asio::awaitable<Result<RunId, RunnerControllerError>> RunnerController::resume_runner(
    RunnerId runner, std::optional<std::string> credentials) {
  State& st = *state_;
  Launch launch;
  // Claiming the paused run in the run map refuses a second resume (and a start) until it ends.
  auto claimed = co_await Internals::claim(st, runner, true, launch);
  if (!claimed) co_return std::unexpected(claimed.error());
  const RunId run_id = *claimed;

  files::FileSystem* fs = st.services.file_system;
  auto loading = st.blocking().spawn([fs, storage = st.services.storage, runner, run_id] {
    auto state = run::load_run_state(*fs, storage, runner, run_id);
    // A record of another run (copied or damaged) would continue someone else's recordings.
    if (state && (state->id != run_id || state->runner != runner)) {
      return Result<run::RunState, RunnerError>(std::unexpected(RunnerError::validation(fmt::format(
          "{} holds the state of run {} of runner {}", run::run_state_path(storage, runner, run_id).string(),
          state->id.to_string(), state->runner.to_string()))));
    }
    return state;
  });
  auto loaded = co_await loading.join();
  Result<run::RunState, RunnerError> state =
      loaded ? std::move(*loaded)
             : Result<run::RunState, RunnerError>(std::unexpected(RunnerError::io("background task failed")));
  if (!state) {
    co_await Internals::release_claim(st, run_id);
    co_return std::unexpected(RunnerControllerError::resume_failed(state.error()));
  }

  Result<std::unique_ptr<run::ExecutionContext>, RunnerError> prepared = std::unexpected(RunnerError::cancelled());
  {
    auto factory = co_await st.services.factory.read();
    if (factory) prepared = prepare_run(launch.snapshot, **factory, st.services.tickers, state->seed);
  }
  if (!prepared) {
    co_await Internals::release_claim(st, run_id);
    co_return std::unexpected(RunnerControllerError::resume_failed(prepared.error()));
  }
  launch.context = std::move(*prepared);
  launch.context->run_id = run_id;
  launch.context->steps_completed = state->steps_completed;
  launch.context->steps_total = state->steps_total;
  launch.context->caller_credentials = std::move(credentials);
  launch.context->recordings_end = std::make_shared<journal::RecordingsEnd>();
  launch.end->seed = state->seed;
  kLog.info("{}: resuming run {} from {} step(s) in", runner.to_string(), run_id.to_string(), state->steps_completed);
  launch.context->run_state = std::move(*state);

  co_await clear_paused_run(runner);
  co_await set_runner_status(runner, RunnerStatus::running, run_id);
  Internals::launch(shared_from_this(), std::move(launch));
  co_return run_id;
}

void Internals::launch(std::shared_ptr<RunnerController> self, Launch launch) {
  RunnerController::State& st = state(*self);
  launch.end->ticket = std::make_shared<SupervisionTicket>(st.supervision);
  launch.end->launched.store(true);
  if (launch.live) {
    st.services.runtime->spawn(supervise(std::move(self), std::move(launch)));
    return;
  }
  // The backtest's own work runs on the pool worker that holds it: the worker drives the
  // supervisor, a task of the run's own (its waits for file jobs, locks and the runtime's tasks
  // resume on the worker), until the supervisor has ended. Where the run offers its turn (between
  // two chunks of candles) the slice ends, and the pool may hand the worker to a backtest waiting
  // for one; the run goes on later on whichever worker takes it up again (one thread drives it at
  // a time). So more backtests than workers take turns instead of the last ones waiting for the
  // first ones to end.
  // The job keeps the supervision counted until its very last step, which uses the runtime.
  // Its task goes before the ticket does, whether the job ends or is dropped unstarted: what
  // the task still holds must not outlive the supervision that shutdown waits for.
  struct Driven {
    std::shared_ptr<SupervisionTicket> ticket;
    std::shared_ptr<RunnerController> self;
    std::optional<async::DrivenTask> task;
  };
  auto driven = std::make_shared<Driven>();
  driven->ticket = launch.end->ticket;
  driven->self = std::move(self);
  driven->task.emplace(supervise(driven->self, std::move(launch)));
  st.services.pool->submit_sliced([driven]() -> bool {
    (void)compute::take_turn_offer();
    auto drove = driven->task->drive([] { return compute::take_turn_offer(); });
    if (!drove) kLog.error("A backtest's supervisor ended on an exception: {}", drove.error().message());
    if (drove && *drove == async::DrivenTask::Driven::paused) return true;
    driven->task.reset();
    // The last reference to the controller is given back on the runtime, never on the pool
    // whose destruction it may start.
    auto keep = std::move(driven->self);
    auto runtime = state(*keep).services.runtime->executor();
    boost::asio::post(runtime, [keep = std::move(keep)] {});
    driven->ticket.reset();
    return false;
  });
}

// Writes results.json and info.json of a run that has ended. Failures are logged.
// The two are written and synced under temporary names side by side. results.json is renamed
// beside the recordings' final files, which the run moved into place without a sync of their
// folder; one sync of the run's folders then keeps them all, the parts merged into the final
// files go, and only then is info.json moved into place with its own folder sync: info.json,
// which says the run ended, never survives a crash without the results and recordings beside
// it, and no part is removed before the file that holds its rows is sure to stay.
// The pool worker that holds the run waits for its records, which wait for the device: they
// run on the pool's threads for such jobs, beside the part writes of the runs still going and
// the records of the runs ending with this one.
Internals::ResultsWrite Internals::write_results(RunnerController::State& st, const run::ExecutionContext& context) {
  records::RunResults results;
  results.id = context.run_id;
  results.runner = context.runner_id;
  results.algorithms = context.results;
  return st.blocking().spawn_waiting(
      [results = std::move(results), run_dir = records::run_directory(st.services.storage, context.runner_id, context.run_id),
       fs = st.services.file_system]() -> Result<records::PreparedRecord, RunnerError> {
        auto prepared = records::prepare_run_results(*fs, results, run_dir);
        if (!prepared) return std::unexpected(RunnerError::io(prepared.error().message()));
        return std::move(*prepared);
      });
}

boost::asio::awaitable<Internals::CheckpointRemoval> Internals::save_records(
    RunnerController::State& st, const run::ExecutionContext& context, Runner snapshot,
    const records::RunOutcome& outcome, Instant started_at, Instant finished_at, bool resumed,
    std::optional<ResultsWrite> results_write) {
  const RunId run_id = context.run_id;
  const RunnerId runner_id = context.runner_id;
  const fs::path run_dir = records::run_directory(st.services.storage, runner_id, run_id);
  ResultsWrite preparing_results = results_write ? std::move(*results_write) : write_results(st, context);

  records::ExecutionInfo info;
  info.id = run_id;
  info.runner = std::move(snapshot);
  info.outcome = outcome;
  info.started_at = started_at;
  info.finished_at = finished_at;
  info.steps_completed = context.steps_completed;
  info.steps_total = context.steps_total;
  info.seed = context.seed;
  auto preparing_info = st.blocking().spawn_waiting(
      [info = std::move(info), run_dir, storage = st.services.storage, resumed,
       fs = st.services.file_system]() mutable -> Result<records::PreparedRecord, RunnerError> {
        // A resumed run keeps what its first end and the user recorded.
        if (resumed) {
          if (auto earlier = records::read_run_info(*fs, storage, info.runner.id, info.id)) info.continue_from(*earlier);
        }
        return records::prepare_execution_info(*fs, info, run_dir);
      });
  auto results_ready = co_await preparing_results.join();
  using Ready = decltype(results_ready);
  const auto commit = [](Ready& ready, files::Durability durability) -> Status<RunnerError> {
    if (!ready) return std::unexpected(RunnerError::io(ready.error().message()));
    if (!*ready) return std::unexpected(ready->error());
    if (auto committed = (*ready)->commit(durability); !committed) {
      return std::unexpected(RunnerError::io(committed.error().message()));
    }
    return {};
  };
  const std::shared_ptr<journal::RecordingsEnd>& end = context.recordings_end;
  auto committing_results = st.blocking().spawn_waiting(
      [commit, results = std::make_shared<Ready>(std::move(results_ready)), shared = end != nullptr] {
        return commit(*results, shared ? files::Durability::contents : files::Durability::synced);
      });
  const auto not_saved = [&](const async::JoinError& error) {
    kLog.error("Failed to save the records of run {} of runner {}: {}", run_id.to_string(), runner_id.to_string(),
               error.message());
  };
  auto results_committed = co_await committing_results.join();
  if (!results_committed) {
    not_saved(results_committed.error());
    co_return std::nullopt;
  }
  if (!*results_committed) {
    kLog.error("Failed to save run results for runner {}: {}", runner_id.to_string(), results_committed->error().fmt());
  }
  if (end) co_await complete_recordings(*end, st.blocking(), *st.services.file_system, run_dir);
  auto info_ready = co_await preparing_info.join();
  auto committing_info = st.blocking().spawn_waiting([commit, info = std::make_shared<Ready>(std::move(info_ready))] {
    return commit(*info, files::Durability::synced);
  });
  auto info_committed = co_await committing_info.join();
  if (!info_committed) {
    not_saved(info_committed.error());
    co_return std::nullopt;
  }
  if (!*info_committed) {
    kLog.error("Failed to save execution info for runner {}: {}", runner_id.to_string(), info_committed->error().fmt());
    co_return std::nullopt;
  }
  // Once info.json says how the run ended, the run's checkpoint has served: a paused run keeps
  // it for its resumption.
  if (std::holds_alternative<records::Paused>(outcome)) co_return std::nullopt;
  co_return st.blocking().spawn_waiting([fs = st.services.file_system, path = records::run_checkpoint_path(run_dir)] {
    if (auto removed = fs->remove(path); !removed && removed.error().code() != std::errc::no_such_file_or_directory) {
      kLog.warn("Failed to remove {}: {}", path.string(), removed.error().reason());
    }
  });
}

boost::asio::awaitable<void> Internals::supervise(std::shared_ptr<RunnerController> self, Launch launch) {
  RunnerController::State& st = state(*self);
  run::ExecutionContext& context = *launch.context;
  const RunId run_id = context.run_id;
  const RunnerId runner_id = context.runner_id;
  const Instant started_at = st.now();
  launch.end->started(started_at);
  // Abandoned before it was launched (its grace period ran out while it was prepared): nothing
  // of it has run, and its end is this supervisor's to record.
  if (launch.channel->abandoned()) {
    if (launch.end->take_abandonment()) co_await abandon(self, run_id, launch.end, false);
    co_return;
  }

  // results.json is written as the run's end begins, beside its recordings' end.
  auto early_results = std::make_shared<std::optional<ResultsWrite>>();
  context.results_final = [&st, early_results](const run::ExecutionContext& ending) {
    early_results->emplace(write_results(st, ending));
  };
  auto sink = std::make_shared<SupervisedSink>(publishing_sink(st.services.events), launch.channel);
  auto drive = [&]() -> boost::asio::awaitable<Status<RunnerError>> {
    co_return co_await st.services.execute(context, launch.channel->control(), sink, launch.history, *st.run_files);
  };
  auto killed = [&]() -> boost::asio::awaitable<Abandoned> {
    // A closed channel (every sender gone) counts as a kill.
    (void)co_await launch.receiver->wait_for([](const Signal& s) { return s.abandoned; });
    co_return Abandoned{};
  };
  std::optional<Status<RunnerError>> ended;
  try {
    auto first = co_await async::select(*st.services.random, drive(), killed());
    if (first.index() == 0) ended = std::move(std::get<0>(first));
  } catch (const std::exception& e) {
    ended = Status<RunnerError>(std::unexpected(RunnerError::io(fmt::format("the run ended on an exception: {}", e.what()))));
  }
  // The kill came first, or came while the run returned: the abandonment records the run (the
  // grace timer's, or this supervisor's own when the timer left it to it).
  if (!ended || !launch.channel->claim_end()) {
    if (launch.end->take_abandonment()) co_await abandon(self, run_id, launch.end, false);
    co_return;
  }
  Ending ending = ending_of(*ended, run_id, runner_id);
  const Instant finished_at = st.now();
  // A resumed run that failed before it took up its saved state (the run removes state.json
  // once it has initialised) is still paused: its records stay as the pause left them, so
  // that it can be resumed again once the cause is mended.
  bool still_paused = false;
  if (launch.resumed && ending.status == RunnerStatus::error) {
    files::FileSystem* fs = st.services.file_system;
    auto looking = st.blocking().spawn([fs, storage = st.services.storage, runner_id, run_id] {
      return run::run_state_file_exists(*fs, storage, runner_id, run_id);
    });
    auto found = co_await looking.join();
    still_paused = found && *found;
    if (still_paused) {
      kLog.warn("Run {} of runner {} failed before it took up its saved state; the runner stays paused in it",
                run_id.to_string(), runner_id.to_string());
      ending = Ending{records::Paused{}, RunnerStatus::paused};
    }
  }

  st.publish(runner_id, run_event_payload(run::RunEvent{run_id, run::RunEvent::Update{"Saving run results..."}}));
  CheckpointRemoval removing;
  if (!still_paused) {
    removing = co_await Internals::save_records(st, context, std::move(launch.snapshot), ending.outcome, started_at,
                                                finished_at, launch.resumed, std::move(*early_results));
  } else if (context.recordings_end) {
    co_await complete_recordings(*context.recordings_end, st.blocking(), *st.services.file_system,
                                 records::run_directory(st.services.storage, runner_id, run_id));
  }
  st.publish(runner_id, run_event_payload(run::RunEvent{run_id, run::RunEvent::Update{std::nullopt}}));

  {
    auto runs = co_await st.runs.write();
    if (runs) (*runs)->erase(run_id);
  }
  if (ending.status == RunnerStatus::paused) {
    co_await set_paused_run(*self, runner_id, run_id);
  } else {
    // The runner is saved while the checkpoint goes; its status is announced once both are done,
    // so that whoever sees the run ended finds nothing of it left behind.
    // After a crash the runner comes back ready whatever its record says (only a pause is
    // kept), and the run's folder was made durable by the start's save: the record need not
    // survive a crash, only never be torn, so the runner's folder is not synced for it.
    const bool found = co_await self->save_runner_status(runner_id, ending.status, files::Durability::contents);
    if (removing) (void)co_await removing->join();
    if (found) st.publish(runner_id, state_change_payload(StateChange{run_id, ending.status}));
  }
}

}  // namespace qv::engine::core::runner::controller
