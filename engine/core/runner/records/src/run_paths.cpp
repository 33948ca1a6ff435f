/*
 * Fixes the layout of the storage directory: "runners", then a directory per runner, then one per
 * run. Most functions build on the one for the parent directory, so a change to runner_directory
 * moves everything below it. They only compose paths and never touch the disk.
 */
#include "quarvelline/engine/core/runner/records/run_paths.h"

namespace qv::engine::core::runner::records {

namespace fs = std::filesystem;

fs::path runners_directory(const fs::path& storage) { return storage / "runners"; }

fs::path runner_directory(const fs::path& storage, const Uuid& runner) {
  return runners_directory(storage) / runner.to_string();
}

fs::path runner_file_path(const fs::path& storage, const Uuid& runner) {
  return runner_directory(storage, runner) / "runner.json";
}

fs::path run_directory(const fs::path& storage, const Uuid& runner, const Uuid& run) {
  return runner_directory(storage, runner) / run.to_string();
}

// The record writer and the run listing spell out "info.json" themselves, so a new name has to be
// set there too.
fs::path run_info_path(const fs::path& storage, const Uuid& runner, const Uuid& run) {
  return run_directory(storage, runner, run) / "info.json";
}

fs::path run_results_path(const fs::path& run_dir) { return run_dir / "results.json"; }
fs::path run_state_path(const fs::path& run_dir) { return run_dir / "state.json"; }

fs::path algorithm_file_path(const fs::path& storage, const Uuid& runner, const Uuid& instance, const Uuid& run) {
  return run_directory(storage, runner, run) / (instance.to_string() + ".parquet");
}

fs::path algorithm_state_path(const fs::path& storage, const Uuid& runner, const Uuid& instance, const Uuid& run) {
  // Only the extension differs, so an instance's state lies beside its table.
  return algorithm_file_path(storage, runner, instance, run).replace_extension("json");
}

// The feed directory is the deepest level that remove_stale_temporaries searches; tables placed
// any deeper would be missed by it.
fs::path feed_file_path(const fs::path& storage, const Uuid& runner, const Uuid& run, const Uuid& data_source) {
  return run_directory(storage, runner, run) / "feed" / (data_source.to_string() + ".parquet");
}

}  // namespace qv::engine::core::runner::records
