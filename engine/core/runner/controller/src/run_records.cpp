// What the controller does with the runs a runner has recorded: reading, relabelling and
// deleting their records, restoring a runner's set-up from one of them, and stopping one run
// of one runner.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internals.h"
#include "quarvelline/base/files.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/engine/core/runner/records/run_listing.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/core/runner/records/runner_store_async.h"

namespace qv::engine::core::runner::controller {

namespace fs = std::filesystem;

namespace {

// The largest info.json read back: a bound on what a damaged or foreign file can make the
// engine allocate, far above what a runner with thousands of instruments records.
constexpr std::size_t kMaxInfoBytes = std::size_t{64} << 20;

// Reads and parses an info.json.
Result<records::ExecutionInfo, RunnerError> read_info(files::FileSystem& fs, const fs::path& path) {
  // The limit passed here is 64 << 20, that is 67,108,864 bytes. A failed read and a failed parse
  // both come back as an io error, so a caller that must tell a missing file from a damaged one
  // has to look for the file first, as restore_from_run does.
  auto bytes = files::read_all(fs, path, kMaxInfoBytes);
  if (!bytes) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to read {}: {}", path.string(), bytes.error().message())));
  }
  auto info = records::execution_info_from_json(*bytes);
  if (!info) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to parse {}: {}", path.string(), info.error().message())));
  }
  return std::move(*info);
}

// Replaces an existing run's info.json in one rename. The run folder is never made here: a
// folder that is gone fails the temporary file's creation.
Status<RunnerError> rewrite_info(files::FileSystem& fs, const fs::path& path, const records::ExecutionInfo& info) {
  const std::string text = json::to_text(info, json::Layout::pretty);
  // The text goes to the guard's temporary path and is written, synced and closed before the
  // commit renames it over info.json. Renaming before the sync could leave the final name on
  // contents that a crash loses. Each early return comes before the commit, so the old info.json
  // is still in place.
  files::TempFileGuard guard(fs, path);
  auto file = fs.create(guard.path());
  if (!file) return std::unexpected(RunnerError::io(fmt::format("Failed to create info.json: {}", file.error().reason())));
  const auto serialize_failed = [](const files::FileError& e) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to serialize ExecutionInfo: {}", e.reason())));
  };
  if (auto written = (*file)->write(text); !written) return serialize_failed(written.error());
  if (auto synced = (*file)->sync(); !synced) return serialize_failed(synced.error());
  if (auto closed = (*file)->close(); !closed) return serialize_failed(closed.error());
  if (auto committed = guard.commit(); !committed) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to create info.json: {}", committed.error().reason())));
  }
  return {};
}

// Used by update_run for a folder that is gone, so that the caller gets a not-found error and not
// an io error about a temporary file.
RunnerError run_not_found(const RunnerId& runner, const RunId& run) {
  return RunnerError::not_found(fmt::format("Run {} of runner {} not found", run.to_string(), runner.to_string()));
}

}  // namespace

// Looks the runner up only to refuse an unknown one. The read lock ends with the block, before the
// file is read, so a slow disk does not hold up those who want to change the runner map.
boost::asio::awaitable<Result<records::ExecutionInfo, RunnerError>> RunnerController::get_run_info(RunnerId runner,
                                                                                                RunId run) const {
  {
    auto guard = co_await state_->runners.read();
    if (!guard || !(*guard)->contains(runner)) co_return std::unexpected(records::unknown_runner(runner));
  }
  const fs::path storage = state_->services.storage;
  files::FileSystem& fs = *state_->services.file_system;
  // The job owns copies of the path and the ids but only a reference to the file system, which
  // must outlive it.
  auto job = state_->blocking().spawn(
      [&fs, storage, runner, run] { return records::read_run_info(fs, storage, runner, run); });
  auto joined = co_await job.join();
  // Two results are nested here: the outer one fails when the background task itself did, the
  // inner one carries what read_run_info answered.
  if (!joined) co_return std::unexpected(RunnerError::io(fmt::format("Run info read task failed: {}", joined.error().message())));
  co_return std::move(*joined);
}

// Reads info.json, changes the given fields and writes the whole record back. An absent argument
// leaves its field as recorded, while an empty one replaces it: tags given as an empty list remove
// every tag, tags not given keep them. Both locks stay held until the rewrite has ended.
boost::asio::awaitable<Status<RunnerError>> RunnerController::update_run(RunnerId runner, RunId run,
                                                                       std::optional<std::string> label,
                                                                       std::optional<std::vector<std::string>> tags,
                                                                       files::FileSystem& fs) {
  State& st = *state_;
  // The run map first (the order of the two locks), so that no deletion of the run overlaps.
  auto runs = co_await st.runs.read();
  if (!runs) co_return std::unexpected(records::unknown_runner(runner));
  // The map itself is not changed. The write lock keeps two updates apart, since each rewrites the
  // whole record: with both reading first, the later write would undo the label or tags set by the
  // earlier one.
  auto runners = co_await st.runners.write();
  if (!runners || !(*runners)->contains(runner)) co_return std::unexpected(records::unknown_runner(runner));

  const fs::path path = records::run_info_path(st.services.storage, runner, run);
  auto reading = st.blocking().spawn([&fs, path] { return read_info(fs, path); });
  auto read = co_await reading.join();
  if (!read) co_return std::unexpected(RunnerError::io(fmt::format("Failed to read {}: background task failed", path.string())));
  if (!*read) co_return std::unexpected(std::move(read->error()));
  records::ExecutionInfo info = std::move(**read);
  // A paused run has a readable info.json and is still refused, with the not-found kind, so
  // callers cannot take that kind to mean that the folder is missing.
  if (std::holds_alternative<records::Paused>(info.outcome)) {
    co_return std::unexpected(RunnerError::not_found(fmt::format(
        "Run {} of runner {} is paused; it can be labelled once it has finished", run.to_string(), runner.to_string())));
  }
  if (label) info.label = std::move(*label);
  if (tags) info.tags = std::move(*tags);

  auto writing = st.blocking().spawn([&fs, path, info = std::move(info), runner, run]() -> Status<RunnerError> {
    // The folder is looked at again in the writing job, because the earlier read proves only that
    // it was there then.
    auto folder = fs.stat(path.parent_path());
    if (!folder || folder->kind != files::FileInfo::Kind::directory) return std::unexpected(run_not_found(runner, run));
    return rewrite_info(fs, path, info);
  });
  auto written = co_await writing.join();
  if (!written) co_return std::unexpected(RunnerError::io("Failed to create run directory: background task failed"));
  co_return std::move(*written);
}

// Holds the run map's write lock until the folder is gone, so no run can be entered in the map and
// no update_run can be rewriting info.json meanwhile. The runner map is needed only for the checks
// in the block and is let go before the disk work.
boost::asio::awaitable<Status<RunnerControllerError>> RunnerController::delete_run(RunnerId runner, RunId run) {
  State& st = *state_;
  auto runs = co_await st.runs.write();
  if (!runs) co_return std::unexpected(RunnerControllerError::runner_not_found(runner));
  {
    auto runners = co_await st.runners.read();
    if (!runners) co_return std::unexpected(RunnerControllerError::runner_not_found(runner));
    auto found = (*runners)->find(runner);
    if (found == (*runners)->end()) co_return std::unexpected(RunnerControllerError::runner_not_found(runner));
    // The run a runner is paused in is refused as if it were in progress, since its folder is what
    // a resume needs.
    if (found->second.paused_run == run) co_return std::unexpected(RunnerControllerError::run_in_progress(run));
  }
  // A run in flight has a folder that its writers still fill, whichever runner it belongs to.
  if ((*runs)->contains(run)) co_return std::unexpected(RunnerControllerError::run_in_progress(run));
  const fs::path folder = run_directory(runner, run);
  files::FileSystem& file_system = *st.services.file_system;
  auto looked = st.blocking().spawn([&file_system, folder] {
    // A failed stat counts as no folder, so it too ends in no_stored_run.
    auto entry = file_system.stat(folder);
    return entry && entry->kind == files::FileInfo::Kind::directory;
  });
  auto is_folder = co_await looked.join();
  if (!is_folder || !*is_folder) co_return std::unexpected(RunnerControllerError::no_stored_run(run));
  kLog.info("{}: deleting run {}", runner.to_string(), run.to_string());
  co_return co_await Internals::remove_run_folder(st, folder);
}

// Takes no lock of its own: delete_run calls it with the run map locked for writing, and another
// caller has to keep writers out of the folder likewise.
boost::asio::awaitable<Status<RunnerControllerError>> Internals::remove_run_folder(RunnerController::State& st,
                                                                                   fs::path folder) {
  files::FileSystem& file_system = *st.services.file_system;
  auto removal = st.blocking().spawn([&file_system, folder]() -> Status<> {
    auto entry = file_system.stat(folder);
    // A folder already gone is a success, so repeating a removal does no harm.
    if (!entry || entry->kind != files::FileInfo::Kind::directory) return {};
    if (auto removed = file_system.remove_all(folder); !removed) {
      return fail("Failed to delete {}: {}", folder.string(), removed.error().reason());
    }
    // Syncing the parent makes the removal last through a crash of the machine. If only this step
    // fails, an error is returned although the folder has already been removed.
    if (auto synced = file_system.sync_directory(folder.parent_path()); !synced) {
      return fail("Failed to delete {}: {}", folder.string(), synced.error().reason());
    }
    return {};
  });
  auto removed = co_await removal.join();
  if (!removed) {
    co_return std::unexpected(RunnerControllerError::delete_run_failed(
        fmt::format("Failed to delete {}: {}", folder.string(), removed.error().message())));
  }
  if (!*removed) co_return std::unexpected(RunnerControllerError::delete_run_failed(removed->error().message()));
  co_return Status<RunnerControllerError>{};
}

// Takes config, data and algorithms from the run's record and leaves the runner's other fields as
// they are now. A busy runner is refused.
boost::asio::awaitable<Result<Runner, RunnerControllerError>> RunnerController::restore_from_run(RunnerId runner,
                                                                                               RunId run,
                                                                                               files::FileSystem& fs) {
  State& st = *state_;
  const fs::path path = records::run_info_path(st.services.storage, runner, run);
  // The run map first (the order of the two locks): a run of the runner claimed but not yet
  // shown as running counts as running too.
  auto runs = co_await st.runs.read();
  if (!runs) co_return std::unexpected(RunnerControllerError::runner_not_found(runner));
  auto runners = co_await st.runners.write();
  if (!runners) co_return std::unexpected(RunnerControllerError::runner_not_found(runner));
  auto found = (*runners)->find(runner);
  if (found == (*runners)->end()) co_return std::unexpected(RunnerControllerError::runner_not_found(runner));
  if (Internals::busy(runner, found->second, **runs)) {
    co_return std::unexpected(RunnerControllerError::already_running(runner));
  }
  // The run map was needed only for the busy check. The runner map stays locked for writing to the
  // end, which keeps `found` valid across the awaits below.
  runs->unlock();

  auto reading = st.blocking().spawn([&fs, path]() -> Result<records::ExecutionInfo, RunnerError> {
    auto there = files::exists(fs, path);
    // Only a definite absence becomes not-found. When the check itself fails, read_info goes on
    // and reports the io error.
    if (there && !*there) return std::unexpected(RunnerError::not_found(path.string()));
    return read_info(fs, path);
  });
  auto read = co_await reading.join();
  if (!read) {
    co_return std::unexpected(RunnerControllerError::update_failed(
        RunnerError::io(fmt::format("Failed to read {}: background task failed", path.string()))));
  }
  if (!*read) {
    // This kind can come only from the existence check above, as read_info makes nothing but io
    // errors.
    if (read->error().kind() == RunnerError::Kind::NotFound) {
      co_return std::unexpected(RunnerControllerError::no_stored_run(run));
    }
    co_return std::unexpected(RunnerControllerError::update_failed(read->error()));
  }
  kLog.info("{}: restoring configuration from run {}", runner.to_string(), run.to_string());
  Runner restored = found->second;
  restored.config = (*read)->runner.config;
  restored.data = (*read)->runner.data;
  restored.algorithms = (*read)->runner.algorithms;
  auto saving = save_runner(record_turn(runner), restored, fs);
  // The record is saved before the map is changed, so a failed save leaves the runner in memory as
  // it was.
  if (auto saved = co_await std::move(saving); !saved) {
    co_return std::unexpected(RunnerControllerError::update_failed(saved.error()));
  }
  found->second = restored;
  co_return restored;
}

boost::asio::awaitable<Status<RunnerControllerError>> RunnerController::stop_run_of(RunnerId runner, RunId run) {
  {
    auto runs = co_await state_->runs.read();
    if (!runs) co_return std::unexpected(RunnerControllerError::no_run_in_progress(run));
    auto found = (*runs)->find(run);
    // A run that belongs to another runner gets the same answer as one that is not running.
    if (found == (*runs)->end() || found->second.runner != runner) {
      co_return std::unexpected(RunnerControllerError::no_run_in_progress(run));
    }
  }
  // The read lock has ended with the block, so the run may finish before stop_run gets to it; the
  // answer is then whatever stop_run gives.
  co_return co_await stop_run(run);
}

}  // namespace qv::engine::core::runner::controller
