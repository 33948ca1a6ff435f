/*
 * Reads and writes the info.json record of a run. Saving goes in one step, or in two, where
 * prepare_execution_info hands back a PreparedRecord whose commit finishes the write. Both ways
 * turn a failure of the record layer into an io RunnerError that keeps its message.
 */
#include "quarvelline/engine/core/runner/records/execution_info.h"

#include "record_file.h"

namespace qv::engine::core::runner::records {

// Takes over the start time, label and tags; whatever else this record holds stays as it is.
void ExecutionInfo::continue_from(const ExecutionInfo& earlier) {
  started_at = earlier.started_at;
  label = earlier.label;
  tags = earlier.tags;
}

Result<ExecutionInfo> execution_info_from_json(std::string_view text) { return json::from_text<ExecutionInfo>(text); }

Status<RunnerError> save_execution_info(files::FileSystem& fs, const ExecutionInfo& info,
                                        const std::filesystem::path& run_directory) {
  if (auto written = write_run_record(fs, run_directory, "info.json", json::to_text(info, json::Layout::pretty));
      !written) {
    return std::unexpected(RunnerError::io(written.error().message()));
  }
  return {};
}

Result<PreparedRecord, RunnerError> prepare_execution_info(files::FileSystem& fs, const ExecutionInfo& info,
                                                          const std::filesystem::path& run_directory) {
  auto prepared = prepare_run_record(fs, run_directory, "info.json", json::to_text(info, json::Layout::pretty));
  if (!prepared) return std::unexpected(RunnerError::io(prepared.error().message()));
  return std::move(*prepared);
}

}  // namespace qv::engine::core::runner::records
