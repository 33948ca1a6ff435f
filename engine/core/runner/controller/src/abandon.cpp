// The end of a run that ignored a stop or a pause for its grace period: recorded without its
// context, which its supervisor may never give back.
#include "quarvelline/base/async/asio.h"

#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internals.h"
#include "quarvelline/base/files.h"
#include "quarvelline/engine/core/runner/controller/run_recovery.h"
#include "quarvelline/engine/core/runner/records/execution_info.h"
#include "quarvelline/engine/core/runner/records/run_listing.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/run_results.h"

namespace qv::engine::core::runner::controller {

namespace {

namespace fs = std::filesystem;

// What the writers of the run left under temporary names when their file system was taken from
// them: nothing of the run renames them into place any more.
void remove_leftovers(files::FileSystem& files, const fs::path& folder) {
  for (const fs::path& dir : {folder, folder / "feed"}) {
    auto names = files.list(dir);
    if (!names) continue;
    for (const std::string& name : *names) {
      if (!files::is_temporary_sibling_name(name)) continue;
      if (auto removed = files.remove(dir / name); !removed && removed.error().code() != std::errc::no_such_file_or_directory) {
        kLog.warn("Failed to remove {}: {}", (dir / name).string(), removed.error().message());
      }
    }
  }
}

// A removal that finds nothing to remove is no failure.
void remove_file(files::FileSystem& files, const fs::path& path) {
  if (auto removed = files.remove(path); !removed && removed.error().code() != std::errc::no_such_file_or_directory) {
    kLog.warn("Failed to remove {}: {}", path.string(), removed.error().message());
  }
}

// Records the abandoned run from its folder (blocking).
void record_abandoned(files::FileSystem& files, files::RevocableFolders& run_files, const fs::path& storage,
                      RunEnd& end, const RunId& run, Instant started_at, Instant finished_at) {
  const RunnerId& runner = end.snapshot.id;
  const fs::path folder = records::run_directory(storage, runner, run);
  // From here on nothing the run still does reaches its folder, and no write of it is under way.
  run_files.revoke(folder, "the run was abandoned; nothing of it is written any more");
  remove_leftovers(files, folder);
  // A resumed run abandoned before it took up its saved state ends as cancelled too: the state
  // it was paused with goes, as its resume would have removed it.
  if (end.resumed) {
    remove_file(files, records::run_state_path(folder));
    for (const auto& [instance, description] : end.snapshot.algorithms) {
      remove_file(files, records::algorithm_state_path(storage, runner, instance, run));
    }
  }
  // A resumed run's first end, as its pause recorded it.
  std::optional<records::ExecutionInfo> earlier;
  if (end.resumed) {
    if (auto read = records::read_run_info(files, storage, runner, run)) earlier = std::move(*read);
  }
  // Its recordings as a killed run's are recovered: the run no longer counts as the runner's
  // paused run, whatever the runner as it started said.
  records::Runner as_started = end.snapshot;
  as_started.paused_run.reset();
  std::uint64_t steps = earlier ? earlier->steps_completed : 0;
  for (const RecoveredRun& recovered : recover_unfinished_runs(files, storage, as_started)) {
    if (recovered.run == run) steps = recovered.steps;
  }
  if (!records::load_run_results(files, folder)) {
    records::RunResults results;
    results.id = run;
    results.runner = runner;
    if (auto saved = records::save_run_results(files, results, folder); !saved) {
      kLog.error("Failed to save run results for runner {}: {}", runner.to_string(), saved.error().message());
    }
  }
  records::ExecutionInfo info;
  info.id = run;
  info.runner = end.snapshot;
  info.outcome = records::Cancelled{};
  info.started_at = started_at;
  info.finished_at = finished_at;
  info.steps_completed = steps;
  info.seed = end.seed;
  if (earlier) {
    info.steps_total = earlier->steps_total;
    info.continue_from(*earlier);
  }
  if (auto saved = records::save_execution_info(files, info, folder); !saved) {
    kLog.error("Failed to save execution info for runner {}: {}", runner.to_string(), saved.error().fmt());
  }
}

}  // namespace

boost::asio::awaitable<void> Internals::abandon(std::shared_ptr<RunnerController> self, RunId run,
                                                std::shared_ptr<RunEnd> end, bool from_outside) {
  RunnerController::State& st = state(*self);
  const RunnerId runner = end->snapshot.id;
  kLog.warn("Run {} of runner {} ignored a stop for {} and was killed; its broker timeline was not flushed",
            run.to_string(), runner.to_string(), duration_text(st.services.grace_period));
  const Instant finished_at = st.now();
  const Instant started_at = end->started_at().value_or(finished_at);
  st.publish(runner, run_event_payload(run::RunEvent{run, run::RunEvent::Update{"Saving run results..."}}));
  auto recording = st.blocking().spawn_waiting([fs = st.services.file_system, run_files = st.run_files,
                                                storage = st.services.storage, end, run, started_at, finished_at] {
    record_abandoned(*fs, *run_files, storage, *end, run, started_at, finished_at);
  });
  if (auto recorded = co_await recording.join(); !recorded) {
    kLog.error("Failed to record the end of run {} of runner {}: {}", run.to_string(), runner.to_string(),
               recorded.error().message());
  }
  st.publish(runner, run_event_payload(run::RunEvent{run, run::RunEvent::Update{std::nullopt}}));
  {
    auto runs = co_await st.runs.write();
    if (runs) (*runs)->erase(run);
  }
  co_await self->set_runner_status(runner, RunnerStatus::ready, run);
  // The supervisor held up where the run was is not waited for any more.
  if (from_outside && end->ticket) end->ticket->leave_behind();
}

}  // namespace qv::engine::core::runner::controller
