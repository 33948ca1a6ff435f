#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/json/writer.h"
#include "quarvelline/engine/core/runner/records/execution_info.h"
#include "quarvelline/engine/core/runner/records/run_results.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"

namespace qv::engine::core::runner::records {

// Reading what ended runs left in their run directories, through the file-system seam `fs`.
// These block on the file system;
// callers on the runtime run them on its blocking pool. Whether the runner exists is the
// caller's check (the runner registry); nothing here writes or repairs a file.

// A run's information record with its results (none when results.json is missing or unreadable).
struct RunSummary {
  ExecutionInfo info;
  std::optional<RunResults> results;
};

// The information record's members followed by "results".
std::string to_json(const RunSummary& summary, json::Layout layout = json::Layout::compact);

// The run's results.json, or none: a missing file silently, an unreadable one with a warning
// "Ignoring unreadable {}: {}" (target RUNNER).
std::optional<RunResults> load_run_results(files::FileSystem& fs, const std::filesystem::path& run_directory);

// The run's info.json. Fails with NotFound "Run {} of runner {} has no recorded result" while
// it has none (a run in progress), an IOError "Failed to read {}: {}" or "Failed to parse {}: {}".
Result<ExecutionInfo, RunnerError> read_run_info(files::FileSystem& fs, const std::filesystem::path& storage,
                                                 const RunnerId& runner, const RunId& run);

// Every run of the runner that has an information record, in the order of the directory.
// A run whose info.json cannot be read or parsed is left out with a warning naming the file;
// only a runner directory that cannot be listed fails ("Failed to read runs directory {}: {}"),
// and so does an entry that cannot be looked at ("Failed to read entry in {}: {}").
Result<std::vector<RunSummary>, RunnerError> list_runs(files::FileSystem& fs, const std::filesystem::path& storage,
                                                       const RunnerId& runner);

// "Runner with id {} not found": the registry's refusal of an unknown runner.
RunnerError unknown_runner(const RunnerId& runner);

}  // namespace qv::engine::core::runner::records
