/*
 * Brings a run up, hands it to the stepping loop and brings it down again. Bring-up prepares the
 * strategy instances, warms up their indicators, initializes the data sources and then the broker;
 * after that it fixes the step counts, the candle feed, the pacing and the checkpoints. A run with
 * a saved state in ctx_.run_state follows the same path, and each stage puts back its own part:
 * results, order id generators, strategy state, source cursors, broker accounts. Failures, and
 * pause or cancel requests met on the way, travel back as a RunnerError.
 */
#include "run.h"

#include <algorithm>

#include "quarvelline/base/files.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/sdk/quant/seed.h"
#include "warm_up.h"

namespace qv::engine::core::runner::run {

using records::RunnerError;

// Stepping reports a cancel or a pause through the two flags, not as an error, so both still go
// through end(). An error from stepping skips end(), and with it pause() and finalize().
boost::asio::awaitable<Status<RunnerError>> Run::execute() {
  if (auto started = co_await start(); !started) co_return std::unexpected(started.error());
  bool cancelled = false;
  bool paused = false;
  Status<RunnerError> stepped;
  // One lane would gain nothing over the plain loop, so lanes are planned only for two or more.
  // plan_lanes() has to run before step_in_lanes().
  if (const std::size_t count = lane_count(); count > 1) {
    plan_lanes(count);
    stepped = co_await step_in_lanes(cancelled, paused);
  } else {
    stepped = co_await step_one_by_one(cancelled, paused);
  }
  if (!stepped) {
    // A run that fails here ends at once; the checkpoint being written is let finish first.
    co_await recorders_.settle_checkpoint();
    co_return std::unexpected(stepped.error());
  }
  co_return co_await end(cancelled, paused);
}

// The order matters: initialize() fills source_ids_ and broker_, which the counting, the feed and
// the pacing below read, and count_steps() sets the step count that checkpoints and progress start
// from.
boost::asio::awaitable<Status<RunnerError>> Run::start() {
  kExec.info("{}: Starting execution context", prefix_);
  publish(RunEvent::Update{"Starting execution context..."});
  // Tested before anything else, because the clock is read further down without another check.
  if (services_.blocking == nullptr || services_.clock == nullptr) {
    co_return std::unexpected(RunnerError::validation("The run has no blocking pool or clock."));
  }
  // What the paused run had gathered comes back first: a resumed run that pauses again while
  // it comes up still reports its results up to the first pause.
  if (ctx_.run_state) {
    recorders_.take_up(*ctx_.run_state);
    // try_emplace leaves results that are already in the context untouched.
    for (const auto& [id, state] : ctx_.run_state->algorithms) ctx_.results.try_emplace(id, state.results);
  }
  if (auto ready = co_await initialize(); !ready) {
    // A fresh run paused while it comes up has nothing to keep and is cancelled; a resumed one
    // stays paused, its saved state untouched.
    if (ready.error().kind() == RunnerError::Kind::Paused && !ctx_.run_state) {
      co_return std::unexpected(RunnerError::cancelled());
    }
    co_return std::unexpected(ready.error());
  }
  remove_saved_states();
  // A resumed run opens the journal and indicator series of every instance at once: one that
  // records nothing more (its account went bankrupt while paused) still merges the parts it
  // wrote before the pause.
  if (ctx_.run_state) {
    for (auto& [id, instance] : ctx_.algorithms) {
      recorders_.journal(id);
      // An instance without indicator names gets no indicator series.
      if (!instance.algorithm->indicator_names().empty()) recorders_.indicators(id, instance);
    }
  }
  if (auto counted = count_steps(); !counted) co_return std::unexpected(counted.error());
  if (auto checkpointed = co_await start_checkpoints(); !checkpointed) co_return std::unexpected(checkpointed.error());
  feed_.place(source_ids_, ctx_.data_sources);
  // Compared after feed_.place(), which gives the feed its tickers; true only when broker and feed
  // list the same ones.
  broker_places_ = broker_->ticker_ids() == feed_.tickers();
  publish_progress(false);
  progress_at_ = services_.clock->now_steady();
  clock_read_at_ = progress_at_;
  publish(RunEvent::Update{});
  choose_pacing();
  // write_parts_if_due() returns early while the step count equals this one, so a resumed run
  // writes no parts before it has completed a further step.
  steps_at_parts_ = ctx_.steps_completed;
  // Only a run without a live source counts steps to its next checkpoint. With checkpoint_steps at
  // 1000, a run resumed at step 5000 sets next_checkpoint_ to 6000; at 0 the interval is derived
  // from the planned total.
  if (!pacing_) {
    checkpoint_every_ = services_.checkpoint_steps != 0 ? services_.checkpoint_steps
                                                         : journal::part_rows_for_steps(ctx_.steps_total);
    checkpoint_from_ = ctx_.steps_completed;
    next_checkpoint_ = checkpoint_from_ + checkpoint_every_;
    checkpointed_at_ = clock_read_at_;
  }
  // Without an injected source the generator follows from the run's seed, under a label of its own
  // that keeps it apart from the order id generators.
  random_ = services_.random ? services_.random
                             : std::make_shared<SeededRandom>(sdk::quant::derive_seed(ctx_.seed, "run/pacing"));
  co_return Status<RunnerError>{};
}

// Chooses between the two ways down. Only a run that was neither paused nor cancelled reports 100
// percent; the others report the share they reached.
boost::asio::awaitable<Status<RunnerError>> Run::end(bool cancelled, bool paused) {
  if (paused) {
    publish_progress(false);
    publish(RunEvent::Update{"Pausing the runner..."});
  } else {
    if (cancelled) {
      publish_progress(false);
    } else {
      publish_progress(true);
    }
    publish(RunEvent::Update{"Finalizing the runner..."});
  }
  // Round trips the broker still holds are moved into the results before pause() or finalize()
  // runs; later they would be missing from what those work with.
  for (const broker::RoundTrip& trip : broker_->take_round_trips()) {
    results_of(trip.algorithm).record_round_trip(records::ClosedTrip::of(trip));
  }
  if (paused) co_return co_await pause();
  co_return co_await finalize(cancelled);
}

// Reports a percentage when the total is known and a bare step count otherwise. With 250 of 1000
// steps done it publishes 25; a total of 0 gives 0 instead of dividing by zero.
void Run::publish_progress(bool finished) {
  if (finished) {
    publish_body(RunEvent::Progress{100.0F});
  } else if (ctx_.steps_total) {
    const float total = static_cast<float>(*ctx_.steps_total);
    const float done = static_cast<float>(ctx_.steps_completed);
    // Sources over different months can take more steps than the largest count: never past 100.
    publish_body(RunEvent::Progress{total == 0.0F ? 0.0F : std::min(done / total * 100.0F, 100.0F)});
  } else {
    publish_body(RunEvent::Pulse{ctx_.steps_completed});
  }
}

// Picks the shortest interval among the live sources; pacing_ stays empty when there are none,
// which start() takes as a run over history. Intervals of 300, 60 and 60 seconds select the second
// source, since an equal interval does not replace it. pacing_seconds_ is compared only once
// pacing_ is set.
void Run::choose_pacing() {
  for (const Uuid& id : source_ids_) {
    RunDataSource& source = ctx_.data_sources.at(id);
    if (!source.source.live()) continue;
    // The first of the shortest wins.
    if (!pacing_ || source.interval.seconds() < pacing_seconds_) {
      pacing_ = source.interval.bucketing();
      pacing_seconds_ = source.interval.seconds();
    }
  }
}

// Resolves a source id to its ticker in two lookups, the run's sources and then the catalog. A
// null catalog gives the same error as a ticker the catalog does not know.
Result<sdk::market::Ticker, RunnerError> Run::ticker_of(const Uuid& source_id) const {
  const auto& catalog = services_.sources.data.catalog;
  auto source = ctx_.data_sources.find(source_id);
  if (source == ctx_.data_sources.end()) {
    return std::unexpected(RunnerError::validation(fmt::format("Data source with id {} not found.", source_id.to_string())));
  }
  std::optional<sdk::market::Ticker> ticker = catalog ? catalog->ticker(source->second.ticker) : std::nullopt;
  if (!ticker) {
    return std::unexpected(RunnerError::validation(
        fmt::format("Trading pair for data source {} not found in catalog.", source_id.to_string())));
  }
  return *ticker;
}

boost::asio::awaitable<Status<RunnerError>> Run::initialize() {
  kExec.info("{}: Initialising execution context", prefix_);
  publish(RunEvent::Update{"Initializing execution context"});

  // Stage 1: the strategy instances.
  kExec.info("{}: Initialising 1/3: Initialising algorithms", prefix_);
  publish(RunEvent::Update{"Initializing algorithms"});
  if (auto prepared = prepare_algorithms(); !prepared) co_return std::unexpected(prepared.error());
  kExec.info("{}: All algorithms initialized successfully.", prefix_);
  publish(RunEvent::Update{"All algorithms initialized successfully."});
  // Has to follow prepare_algorithms(), because it feeds the indicators of the prepared instances.
  co_await warm_up_indicators();

  // Stage 2: the data sources, once per reference.
  kExec.info("{}: Initializing 2/3: Initializing data sources", prefix_);
  publish(RunEvent::Update{"Initializing data sources"});
  // One entry per use: a source shared by two instances appears twice here until the duplicates
  // are removed at the end.
  std::vector<Uuid> references;
  std::vector<sdk::market::Ticker> run_tickers;
  for (const auto& [id, instance] : ctx_.algorithms) {
    for (const Uuid& source_id : instance.data_sources) {
      references.push_back(source_id);
      auto ticker = ticker_of(source_id);
      if (!ticker) co_return std::unexpected(ticker.error());
      // Tickers are compared by id and keep the order of first use, so sources on A, B and A give
      // the broker A and B.
      const bool known = std::any_of(run_tickers.begin(), run_tickers.end(),
                                     [&](const sdk::market::Ticker& t) { return t.id == ticker->id; });
      if (!known) run_tickers.push_back(std::move(*ticker));
    }
  }
  auto initializing = initialize_sources(references);
  if (auto sources = co_await std::move(initializing); !sources) co_return std::unexpected(sources.error());
  // Catches a request that arrived while the last source was initializing, before a broker is
  // built.
  if (auto request = control_.current()) co_return std::unexpected(*request);

  // Stage 3: the broker.
  if (auto ready = initialize_broker(run_tickers); !ready) co_return std::unexpected(ready.error());

  // Sorting brings equal ids together, which std::unique needs: b, a, b becomes a, b, b and then
  // a, b. It also gives source_ids_ an order that does not depend on the instances.
  std::sort(references.begin(), references.end(),
            [](const Uuid& a, const Uuid& b) { return a.to_string() < b.to_string(); });
  references.erase(std::unique(references.begin(), references.end()), references.end());
  source_ids_ = std::move(references);
  kExec.info("{}: Initialising done", prefix_);
  co_return Status<RunnerError>{};
}

// Each instance gets its seed and its order id generator before prepare(), and its saved state
// only after it. The first failure ends the whole bring-up.
Status<RunnerError> Run::prepare_algorithms() {
  for (auto& [id, instance] : ctx_.algorithms) {
    quant::algorithm::Tickers tickers;
    for (const Uuid& source_id : instance.data_sources) {
      auto ticker = ticker_of(source_id);
      if (!ticker) return std::unexpected(ticker.error());
      tickers.push_back(std::move(*ticker));
    }
    // The run's preparation has seeded the instances it checked already, with this seed; an
    // instance made elsewhere is seeded here, before anything creates it.
    instance.algorithm->set_seed(instance_seed(ctx_.seed, id));
    // A resumed instance hands its generator the number of ids drawn before the pause, for example
    // 42. A fresh one, or one absent from the saved state, starts at 0.
    std::uint64_t drawn = 0;
    if (ctx_.run_state) {
      if (auto saved = ctx_.run_state->algorithms.find(id); saved != ctx_.run_state->algorithms.end()) {
        drawn = saved->second.order_ids_drawn;
      }
    }
    auto ids = std::make_shared<SeededRandom>(sdk::quant::derive_seed(ctx_.seed, fmt::format("orders/{}", id.to_string())),
                                              drawn);
    instance.algorithm->set_order_ids(ids);
    // The run keeps a pointer to the same generator the instance was given, not a second one with
    // a count of its own.
    order_ids_.insert_or_assign(id, std::move(ids));
    if (auto prepared = instance.algorithm->prepare(std::move(tickers)); !prepared) {
      kExec.error("{}: Initialization failed for Algorithm {}: {}", prefix_, instance.algorithm->id().to_string(),
                  prepared.error().message());
      return std::unexpected(RunnerError::algorithm(prepared.error()));
    }
    if (ctx_.run_state) {
      if (auto restored = restore_instance(id, instance); !restored) return std::unexpected(restored.error());
    }
  }
  return {};
}

// Initializes one source after another and looks for a pause or cancel before each, so a request
// waits for one source at most.
boost::asio::awaitable<Status<RunnerError>> Run::initialize_sources(const std::vector<Uuid>& references) {
  kExec.info("{}: Initialising data sources", prefix_);
  for (const Uuid& source_id : references) {
    if (auto request = control_.current()) co_return std::unexpected(*request);
    // at() cannot throw here: ticker_of() has already refused any reference missing from the run's
    // sources.
    auto& source = ctx_.data_sources.at(source_id);
    if (ctx_.run_state) {
      if (auto cursor = ctx_.run_state->cursors.find(source_id); cursor != ctx_.run_state->cursors.end()) {
        // One millisecond past the cursor, so that the candle at the cursor is not read twice:
        // 12:00:00.000 resumes from 12:00:00.001. The start is computed from the saved cursor each
        // time, so a source referenced twice does not move on twice.
        const Instant start = cursor->second + std::chrono::milliseconds(1);
        kExec.info("{}: Data source {} resumes from {}", prefix_, source_id.to_string(), date_time_label(start));
        // A live source keeps its settings: it follows the market from now on.
        if (auto* historical = source.source.historical()) historical->description().start = start;
      }
    }
    // Called apart from the co_await: g++ 12 destroys argument temporaries of a coroutine called
    // inside a co_await expression twice.
    auto initializing = source.source.initialize(ctx_.caller_credentials, progress_sink(), services_.sources);
    auto started = co_await std::move(initializing);
    if (!started) {
      kExec.error("{}: Data source {} initialization failed: {}", prefix_, source_id.to_string(),
                  started.error().message());
      co_return std::unexpected(RunnerError::data_adapter(started.error().message()));
    }
    kExec.info("{}: Data source {} initialized successfully", prefix_, source_id.to_string());
    publish(RunEvent::Update{fmt::format("Data source {} initialized successfully", source_id.to_string())});
    kExec.info("{}: Data source {} initialized", prefix_, source_id.to_string());
    kExec.info("{}: There are {} data elements in data source {}", prefix_,
               format_step_total(source.source.planned_count()), source_id.to_string());
  }
  co_return Status<RunnerError>{};
}

// The adapter is built, initialized and, on a resume, restored as a local value. It becomes
// broker_ only when all of that has succeeded, so a failure leaves no half-restored broker behind.
Status<RunnerError> Run::initialize_broker(const std::vector<sdk::market::Ticker>& run_tickers) {
  kExec.info("{}: Initialising 3/3: Initialise brokers", prefix_);
  std::vector<AlgorithmInstanceId> instances;
  for (const auto& [id, instance] : ctx_.algorithms) instances.push_back(id);
  broker::BrokerAdapter adapter = broker::create_broker(ctx_.broker_config);
  // The orders' stamps take the engine's wall clock; the accounts' time is the candles'.
  if (auto ready = adapter.initialize(ctx_.broker_config, run_tickers, instances, ctx_.seed, services_.start_time,
                                      services_.clock);
      !ready) {
    return std::unexpected(RunnerError::broker_adapter(ready.error().message()));
  }
  if (ctx_.run_state) {
    broker::Snapshots snapshots;
    // The snapshots are copies; ctx_.run_state keeps its own.
    for (const auto& [id, state] : ctx_.run_state->algorithms) snapshots.emplace(id, state.broker);
    if (auto restored = adapter.restore_state(std::move(snapshots)); !restored) {
      return std::unexpected(RunnerError::broker_adapter(restored.error().message()));
    }
    kExec.info("{}: Broker restored from the paused state", prefix_);
  }
  broker_.emplace(std::move(adapter));
  kExec.info("{}: Broker initialised", prefix_);
  return {};
}

// The total is the longest source's count, not the sum, on top of the steps done before a pause:
// sources of 1000 and 800 after 200 steps give 1200. A single source without a planned count
// leaves the total empty, and progress is then published as pulses.
Status<RunnerError> Run::count_steps() {
  std::uint64_t largest = 0;
  bool all_historical = true;
  for (const Uuid& id : source_ids_) {
    auto source = ctx_.data_sources.find(id);
    if (source == ctx_.data_sources.end()) {
      return std::unexpected(RunnerError::validation(fmt::format("Data source with id {} not found.", id.to_string())));
    }
    auto planned = source->second.source.planned_count();
    if (!planned) {
      all_historical = false;
    } else {
      largest = std::max(largest, *planned);
    }
  }
  const std::uint64_t resumed = ctx_.run_state ? ctx_.run_state->steps_completed : 0;
  ctx_.steps_completed = resumed;
  ctx_.steps_total = all_historical ? std::optional<std::uint64_t>(resumed + largest) : std::nullopt;
  return {};
}

// Gives an instance back the state it saved at the pause. A file that cannot be read or a state
// the strategy rejects is an error.
Status<RunnerError> Run::restore_instance(const AlgorithmInstanceId& id, AlgorithmInstance& instance) {
  const auto path = records::algorithm_state_path(services_.storage, ctx_.runner_id, id, ctx_.run_id);
  auto saved = read_optional_json(*services_.file_system, path);
  if (!saved) return std::unexpected(saved.error());
  // No saved state, or a JSON null, is no failure: the instance goes on as prepared.
  if (!*saved || (*saved)->is_null()) return {};
  if (auto restored = instance.algorithm->restore(**saved); !restored) {
    kExec.error("{}: Algorithm {} rejected the state saved at the pause: {}", prefix_, id.to_string(),
                restored.error().message());
    return std::unexpected(RunnerError::algorithm(restored.error()));
  }
  kExec.info("{}: Algorithm {} restored its own state", prefix_, id.to_string());
  // Queued for removal only after the strategy accepted it, so a rejected state stays on disk.
  restored_files_.push_back(path);
  return {};
}

// The saved states a resumed run came up from go only once the whole initialisation has
// succeeded: a later failure must not leave a restored broker beside a fresh strategy.
void Run::remove_saved_states() {
  if (!ctx_.run_state) return;
  files::FileSystem& fs = *services_.file_system;
  restored_files_.push_back(run_state_path(services_.storage, ctx_.runner_id, ctx_.run_id));
  for (const auto& path : restored_files_) {
    // A file that is already gone counts as removed. Any other failure is only logged, and the run
    // goes on.
    if (auto removed = fs.remove(path); !removed && removed.error().code() != std::errc::no_such_file_or_directory) {
      kExec.warn("{}: Failed to remove {}: {}", prefix_, path.string(), removed.error().reason());
    }
  }
  restored_files_.clear();
}

}  // namespace qv::engine::core::runner::run
