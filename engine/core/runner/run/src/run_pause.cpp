#include "quarvelline/base/files.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/engine/core/journal/part_files.h"
#include "quarvelline/engine/core/runner/records/run_checkpoint.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "run.h"

namespace qv::engine::core::runner::run {

using records::RunnerError;

namespace {

// The rows of a recording's parts on disk (what a pause leaves: every row in a part).
std::uint64_t rows_in_parts(files::FileSystem& fs, const std::filesystem::path& recording) {
  std::uint64_t rows = 0;
  for (const journal::PartFile& part : journal::list_part_files(fs, recording)) {
    if (auto counted = columnar::count_rows(fs, part.path)) rows += *counted;
  }
  return rows;
}

}  // namespace

records::RunCheckpoint Run::checkpoint_at(std::uint64_t steps) const {
  records::RunCheckpoint checkpoint;
  checkpoint.id = ctx_.run_id;
  checkpoint.runner = ctx_.runner_id;
  checkpoint.steps = steps;
  checkpoint.steps_total = ctx_.steps_total;
  checkpoint.seed = ctx_.seed;
  checkpoint.results = ctx_.results;
  return checkpoint;
}

void Run::checkpoint_due(std::uint64_t steps) {
  // While the last checkpoint's record is still being written, the run asks again this many
  // steps later (or, stepping in lanes, at the end of the next chunk).
  constexpr std::uint64_t kRetrySteps = 256;
  const std::uint64_t next_due = steps + checkpoint_every_ - (steps - checkpoint_from_) % checkpoint_every_;
  // The clock as the progress reads it (every few steps): no reading of its own.
  if (clock_read_at_ - checkpointed_at_ < services_.checkpoint_interval) {
    next_checkpoint_ = next_due;
    return;
  }
  if (!recorders_.seal(checkpoint_at(steps))) {
    next_checkpoint_ = steps + kRetrySteps;
    return;
  }
  kExec.debug("{}: Checkpoint after {} steps", prefix_, steps);
  checkpointed_at_ = clock_read_at_;
  next_checkpoint_ = next_due;
}

boost::asio::awaitable<Status<RunnerError>> Run::start_checkpoints() {
  files::FileSystem* fs = services_.file_system;
  const std::filesystem::path folder = records::run_directory(services_.storage, ctx_.runner_id, ctx_.run_id);
  if (!ctx_.run_state) {
    // A fresh run's first checkpoint: nothing recorded yet. Unsynced, it waits for no device, and
    // is written here on the run's own thread: a hand-over to the blocking pool and back would
    // cost its first step more than the write.
    if (auto written = records::save_run_checkpoint(*fs, checkpoint_at(0), folder, files::Durability::unsynced);
        !written) {
      co_return std::unexpected(RunnerError::io(written.error().message()));
    }
    co_return Status<RunnerError>{};
  }
  // A resumed run goes on from the rows its pause left, which the pause's checkpoint counts;
  // a pause of an earlier build left none, and its parts are counted here.
  auto loading = services_.blocking->spawn_waiting(
      [fs, folder, checkpoint = checkpoint_at(ctx_.steps_completed),
       prefix = prefix_]() mutable -> Result<std::map<std::string, std::uint64_t>, RunnerError> {
        auto saved = records::load_run_checkpoint(*fs, folder);
        if (saved && *saved) return std::move((*saved)->recordings);
        if (!saved) kExec.warn("{}: {}; the rows of the parts on disk are counted instead", prefix, saved.error().message());
        for (const auto& where : {folder, folder / "feed"}) {
          for (const auto& recording : journal::recordings_in(*fs, where)) {
            if (const std::uint64_t rows = rows_in_parts(*fs, recording); rows != 0) {
              checkpoint.recordings.emplace(recording.lexically_relative(folder).generic_string(), rows);
            }
          }
        }
        if (auto written = records::save_run_checkpoint(*fs, checkpoint, folder, files::Durability::synced); !written) {
          return std::unexpected(RunnerError::io(written.error().message()));
        }
        return std::move(checkpoint.recordings);
      });
  auto loaded = co_await loading.join();
  if (!loaded) co_return std::unexpected(RunnerError::io(loaded.error().message()));
  if (!*loaded) co_return std::unexpected(loaded->error());
  recorders_.take_up_rows(std::move(**loaded));
  co_return Status<RunnerError>{};
}

boost::asio::awaitable<Status<RunnerError>> Run::finalize(bool cancelled) {
  if (ctx_.results_final) ctx_.results_final(ctx_);
  if (auto failure = co_await recorders_.finish()) co_return std::unexpected(*failure);
  // Every recording is whole in its final file now: a run the engine does not live to record
  // the end of is recovered whole.
  // Unsynced, as the start's, and written on the run's own thread for the same reason.
  records::RunCheckpoint ended = checkpoint_at(ctx_.steps_completed);
  ended.recordings = recorders_.ended_rows();
  if (auto written = records::save_run_checkpoint(*services_.file_system, ended,
                                                  records::run_directory(services_.storage, ctx_.runner_id, ctx_.run_id),
                                                  files::Durability::unsynced);
      !written) {
    kExec.warn("{}: Failed to write the checkpoint of the run's end: {}", prefix_, written.error().message());
  }
  if (cancelled) co_return std::unexpected(RunnerError::cancelled());
  co_return Status<RunnerError>{};
}

// Writes what is buffered and leaves every part for the resumed run, then the instances' own
// states and state.json.
boost::asio::awaitable<Status<RunnerError>> Run::pause() {
  broker::Snapshots snapshots = broker_->save_state();
  auto parked = co_await recorders_.park();
  if (!parked) co_return std::unexpected(parked.error());
  // The parked parts are durable: the checkpoint that counts their rows is made durable too,
  // before anything names them as a pause.
  {
    records::RunCheckpoint checkpoint = checkpoint_at(ctx_.steps_completed);
    checkpoint.recordings = parked->recordings;
    const auto folder = records::run_directory(services_.storage, ctx_.runner_id, ctx_.run_id);
    if (auto written = records::save_run_checkpoint(*services_.file_system, checkpoint, folder, files::Durability::synced);
        !written) {
      co_return std::unexpected(RunnerError::io(
          fmt::format("Failed to write {}: {}", records::run_checkpoint_path(folder).string(), written.error().message())));
    }
  }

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
