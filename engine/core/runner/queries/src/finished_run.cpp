/*
 * Loads the stored info of a recorded run and turns away a run that does not exist or whose
 * outcome is paused, with `what` naming the refused data in the paused message.
 */
#include "quarvelline/engine/core/runner/queries/finished_run.h"

#include <system_error>

#include <fmt/format.h>

#include "quarvelline/engine/core/runner/records/run_listing.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"

namespace qv::engine::core::runner::queries {

Result<records::ExecutionInfo, records::RunnerError> finished_run_info(const RunRef& run, std::string_view what) {
  const auto info_path = records::run_info_path(run.storage, run.runner, run.run);
  // Only a definite "no" becomes not_found. When the existence check itself fails, control goes on
  // to read_run_info, which then reports its own error.
  if (auto there = files::exists(run.fs, info_path); there && !*there) {
    return std::unexpected(records::RunnerError::not_found(
        fmt::format("Run {} of runner {} not found", run.run.to_string(), run.runner.to_string())));
  }
  auto info = records::read_run_info(run.fs, run.storage, run.runner, run.run);
  if (!info) return std::unexpected(std::move(info.error()));
  if (std::holds_alternative<records::Paused>(info->outcome)) {
    return std::unexpected(records::RunnerError::not_found(
        fmt::format("Run {} of runner {} is paused; {} not readable until the run finishes", run.run.to_string(),
                    run.runner.to_string(), what)));
  }
  return std::move(*info);
}

}  // namespace qv::engine::core::runner::queries
