/*
 * Saves runners as JSON files, loads them all from storage and clears away temporaries of
 * unfinished writes. Loading takes each runner directory in turn: read, parse, normalise against
 * the run state on disk, then insert by id. A damaged record is logged and skipped, so one bad
 * file does not keep the others from loading; only failing to create or list the runners directory
 * fails the load. What normalise changes stays in memory, as loading writes no record back.
 */
#include "quarvelline/engine/core/runner/records/runner_store.h"

#include <system_error>

#include "quarvelline/base/files.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "record_file.h"

namespace qv::engine::core::runner::records {

namespace fs = std::filesystem;

namespace {

constexpr log::Target kLog("RUNNER");

// Whether `path` exists; a failed look-up counts as missing.
bool file_exists(files::FileSystem& file_system, const fs::path& path) {
  auto there = files::exists(file_system, path);
  return there && *there;
}

// Start-up normalisation: only a paused runner whose paused run kept its state stays paused.
void normalise(files::FileSystem& file_system, Runner& runner, const fs::path& storage) {
  // All three must hold: a paused run id, the status paused, and a state.json in that run's
  // directory. Any other runner becomes ready, whatever its stored status.
  if (runner.paused_run && runner.status == RunnerStatus::paused &&
      file_exists(file_system, run_state_path(run_directory(storage, runner.id, *runner.paused_run)))) {
    kLog.info("Runner {} is paused in run {}", runner.id.to_string(), runner.paused_run->to_string());
    return;
  }
  if (runner.paused_run) {
    kLog.warn("Runner {} claims a paused run with no state on disk; resetting it to ready", runner.id.to_string());
  }
  // Both fields change together, so a loaded runner has a paused run exactly when its status is
  // paused.
  runner.paused_run.reset();
  runner.status = RunnerStatus::ready;
}

// Removes the writer's temporaries in `folder` and, `depth` levels down, in its subfolders.
std::size_t remove_temporaries_in(files::FileSystem& file_system, const fs::path& folder, int depth) {
  auto names = file_system.list(folder);
  if (!names) {
    if (names.error().code() == std::errc::no_such_file_or_directory) return 0;  // nothing was ever written
    kLog.warn("Failed to look for leftover temporary files: {}", names.error().message());
    return 0;
  }
  std::size_t removed = 0;
  bool changed = false;
  for (const std::string& name : *names) {
    const fs::path path = folder / name;
    auto info = file_system.stat(path);
    if (!info) {
      kLog.warn("Failed to look for leftover temporary files: {}", info.error().message());
      continue;
    }
    if (info->kind == files::FileInfo::Kind::directory) {
      // A subfolder met at depth 0 is not entered. A start at 2 thus covers the runner directory,
      // its run directories and one level inside those.
      if (depth > 0) removed += remove_temporaries_in(file_system, path, depth - 1);
      continue;
    }
    // The test sees a file's name and kind, not whether a write still uses it, so the clean-up
    // belongs at a time when nothing is being written for this runner.
    if (info->kind != files::FileInfo::Kind::regular || !files::is_temporary_sibling_name(name)) continue;
    if (auto gone = file_system.remove(path); !gone) {
      kLog.warn("Failed to remove a leftover temporary file: {}", gone.error().message());
      continue;
    }
    kLog.info("Removed {}, left by a write that never finished", path.string());
    ++removed;
    changed = true;
  }
  // One sync after the loop covers every removal in this folder. The count cannot replace the
  // flag, because it includes files from subfolders, which sync themselves.
  if (changed) {
    if (auto synced = file_system.sync_directory(folder); !synced) {
      kLog.warn("Failed to sync {} after removing leftover temporary files: {}", folder.string(),
                synced.error().message());
    }
  }
  return removed;
}

}  // namespace

Status<RunnerError> save_runner(files::FileSystem& file_system, const Runner& runner, const fs::path& path,
                                files::Durability durability) {
  const std::string bytes = to_json(runner, json::Layout::pretty);
  if (auto written = files::write_atomic(file_system, path, bytes, durability); !written) {
    return std::unexpected(RunnerError::io(
        fmt::format("Failed to write runner {} to disk: {}", runner.id.to_string(), written.error().message())));
  }
  return {};
}

Result<RunnerMap> load_runners(files::FileSystem& file_system, const fs::path& storage) {
  kLog.info("Loading runners from storage directory: {}", storage.string());
  const fs::path folder = runners_directory(storage);
  if (auto made = file_system.create_directories(folder); !made) {
    return fail("Failed to create {}: {}", folder.string(), made.error().reason());
  }
  auto names = file_system.list(folder);
  if (!names) return fail("Failed to list {}: {}", folder.string(), names.error().reason());

  RunnerMap runners;
  std::map<RunnerId, fs::path> origin;
  for (const std::string& name : *names) {
    auto entry = file_system.stat(folder / name);
    // Stray files and entries whose stat fails are passed over without a log line, as is a
    // directory where no runner.json is found.
    if (!entry || entry->kind != files::FileInfo::Kind::directory) continue;
    const fs::path file = folder / name / "runner.json";
    if (!file_exists(file_system, file)) continue;
    auto bytes = read_record_file(file_system, file);
    if (!bytes) {
      kLog.error("Skipping {}: Failed to read runner file: {}", file.string(), bytes.error().message());
      continue;
    }
    auto runner = runner_from_json(*bytes);
    if (!runner) {
      kLog.error("Skipping {}: Failed to parse runner file: {}", file.string(), runner.error().message());
      continue;
    }
    // The state is looked for under the id inside the record, not under the name of the directory
    // it was read from.
    normalise(file_system, *runner, storage);
    // Copied out because the runner is moved into the map below.
    const RunnerId id = runner->id;
    // Directory names are not compared with ids, so two directories can hold the same runner. The
    // one listed later wins: if A comes before B, the record from B replaces that from A, and
    // origin then points to B for a third copy's warning.
    if (auto earlier = origin.find(id); earlier != origin.end()) {
      kLog.warn("Runner {} is stored in both {} and {}; keeping the record from {}", id.to_string(),
                earlier->second.string(), file.string(), file.string());
    }
    origin[id] = file;
    runners.insert_or_assign(id, std::move(*runner));
  }
  kLog.info("Loaded {} runners from storage", runners.size());
  return runners;
}

std::size_t remove_stale_temporaries(files::FileSystem& file_system, const fs::path& storage, const RunnerId& runner) {
  // <runner>/runner.json, <runner>/<run>/<records and tables>, <runner>/<run>/feed/<source>.parquet
  return remove_temporaries_in(file_system, runner_directory(storage, runner), 2);
}

}  // namespace qv::engine::core::runner::records
