// engine/core/runner/records/src/execution_info.cpp
#include "quarvelline/engine/core/runner/records/execution_info.h"

#include <system_error>

#include "quarvelline/base/files.h"

namespace qv::runner {

void ExecutionInfo::continue_from(const ExecutionInfo& earlier) {
  started_at = earlier.started_at;
  label = earlier.label;
  tags = earlier.tags;
}

Result<ExecutionInfo> execution_info_from_json(std::string_view text) { return json::from_text<ExecutionInfo>(text); }

Status<RunnerError> save_execution_info(const ExecutionInfo& info, const std::filesystem::path& run_directory) {
  std::error_code ec;
  std::filesystem::create_directories(run_directory, ec);
  if (ec) return std::unexpected(RunnerError::io(fmt::format("Failed to create run directory: {}", ec.message())));
  const std::string bytes = json::to_text(info, json::Layout::pretty);
  if (auto written = files::write_atomic(run_directory / "info.json", bytes); !written) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to create info.json: {}", written.error().message())));
  }
  return {};
}

}  // namespace qv::runner
