#include "quarvelline/base/files.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "run.h"

namespace qv::engine::core::runner::run {

using records::RunnerError;

boost::asio::awaitable<Status<RunnerError>> Run::finalize(bool cancelled) {
  if (auto failure = co_await recorders_.finish()) co_return std::unexpected(*failure);
  if (cancelled) co_return std::unexpected(RunnerError::cancelled());
  co_return Status<RunnerError>{};
}

// Writes what is buffered and leaves every part for the resumed run, then the instances' own
// states and state.json.
boost::asio::awaitable<Status<RunnerError>> Run::pause() {
  broker::Snapshots snapshots = broker_->save_state();
  auto parked = co_await recorders_.park();
  if (!parked) co_return std::unexpected(parked.error());

  RunState state;
  state.id = ctx_.run_id;
  state.runner = ctx_.runner_id;
  state.paused_at = Instant(services_.clock->now_utc());
  state.steps_completed = ctx_.steps_completed;
  state.steps_total = ctx_.steps_total;
  for (const auto& [id, candle] : ctx_.latest_candles) state.cursors.emplace(id, candle.close_time);
  state.seed = ctx_.seed;
  if (auto saved = save_instances(std::move(snapshots), *parked, state.algorithms); !saved) {
    co_return std::unexpected(saved.error());
  }
  if (auto written = write_run_state(*services_.file_system, services_.storage, state); !written) {
    co_return std::unexpected(written.error());
  }
  kExec.info("{}: Paused after {}/{} steps; state written to {}", prefix_, ctx_.steps_completed,
             format_step_total(ctx_.steps_total), run_state_path(services_.storage, ctx_.runner_id, ctx_.run_id).string());
  publish(RunEvent::Update{});
  broker_.reset();
  co_return std::unexpected(RunnerError::paused());
}

Status<RunnerError> Run::save_instances(broker::Snapshots snapshots, const RunRecorders::Parked& parked,
                                        std::map<AlgorithmInstanceId, AlgorithmState>& algorithms) {
  files::FileSystem& fs = *services_.file_system;
  for (auto& [id, instance] : ctx_.algorithms) {
    auto snapshot = snapshots.find(id);
    if (snapshot == snapshots.end()) {
      kExec.error("{}: Broker has no state to save for algorithm {}", prefix_, id.to_string());
      return std::unexpected(RunnerError::validation(
          fmt::format("Cannot pause: the broker reported no state for algorithm instance {}.", id.to_string())));
    }
    const auto path = records::algorithm_state_path(services_.storage, ctx_.runner_id, id, ctx_.run_id);
    if (auto made = fs.create_directories(path.parent_path()); !made) {
      return std::unexpected(RunnerError::io(fmt::format("Failed to create run directory: {}", made.error().reason())));
    }
    const std::optional<json::Value> captured = instance.algorithm->capture();
    const std::string text = captured ? json::dump(*captured, json::Layout::pretty) : std::string("null");
    if (auto written = files::write_atomic(fs, path, text); !written) {
      return std::unexpected(RunnerError::io(fmt::format("Failed to write {}: {}", path.string(), written.error().message())));
    }
    AlgorithmState& state = algorithms[id];
    if (auto ids = order_ids_.find(id); ids != order_ids_.end()) state.order_ids_drawn = ids->second->drawn();
    state.broker = std::move(snapshot->second);
    snapshots.erase(snapshot);
    if (auto results = ctx_.results.find(id); results != ctx_.results.end()) state.results = results->second;
    // An instance whose recorders this stretch of the run never opened keeps what it came
    // back with.
    auto seq = parked.sequences.find(id);
    state.journal_sequences = seq != parked.sequences.end() ? seq->second : recorders_.saved_sequences(id);
    if (auto base = parked.baselines.find(id); base != parked.baselines.end()) {
      state.timeline_baseline = base->second;
    } else if (recorders_.has_saved(id)) {
      state.timeline_baseline = recorders_.saved_baseline(id);
    }
  }
  return {};
}

}  // namespace qv::engine::core::runner::run
