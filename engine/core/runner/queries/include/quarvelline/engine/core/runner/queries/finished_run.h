#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/engine/core/runner/records/execution_info.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"

namespace qv::engine::core::runner::queries {

// One run of one runner under the storage directory, and the file system its files are read
// through. Whether the runner exists is the caller's check (the runner registry); the queries
// start at the run.
struct RunRef {
  std::filesystem::path storage;
  records::RunnerId runner;
  records::RunId run;
  files::FileSystem& fs;
};

// The information record of a run that has ended and is not paused. Not found: "Run {} of
// runner {} not found" while it has no info.json (a run in flight), "Run {} of runner {} is
// paused; {what} not readable until the run finishes" (`what`: "its data is", "its orders
// are", ...); the record reader's errors pass through. Blocks on the file system.
Result<records::ExecutionInfo, records::RunnerError> finished_run_info(const RunRef& run, std::string_view what);

}  // namespace qv::engine::core::runner::queries
