/*
 * Builds the listing of a runner's runs from the records in its run directories. The info.json
 * decides whether a run appears: list_runs leaves out a directory where it is missing or damaged,
 * while read_run_info reports the same cases as errors for one run. The results are optional, so
 * load_run_results turns a missing or unreadable file into none and the run keeps its place.
 * Failing to list the folder or to stat an entry, unless that entry has vanished, ends the whole
 * listing.
 */
#include "quarvelline/engine/core/runner/records/run_listing.h"

#include <system_error>

#include "quarvelline/base/file_system.h"

#include "quarvelline/base/files.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "record_file.h"

namespace qv::engine::core::runner::records {

namespace fs = std::filesystem;

namespace {

constexpr log::Target kLog("RUNNER");

// Reads and parses an info.json whose existence is known.
Result<ExecutionInfo, RunnerError> read_info_file(files::FileSystem& file_system, const fs::path& path) {
  auto bytes = read_record_file(file_system, path);
  if (!bytes) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to read {}: {}", path.string(), bytes.error().message())));
  }
  auto info = execution_info_from_json(*bytes);
  if (!info) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to parse {}: {}", path.string(), info.error().message())));
  }
  return std::move(*info);
}

}  // namespace

std::string to_json(const RunSummary& summary, json::Layout layout) {
  std::string out;
  json::Writer writer(out, layout);
  writer.begin_object();
  // The info members go straight into the open object, so the JSON is flat: the fields of
  // ExecutionInfo with one "results" key after them, not a nested info object.
  json::description_of<ExecutionInfo>().write_members(writer, summary.info);
  writer.key("results");
  json::Codec<std::optional<RunResults>>::write(writer, summary.results);
  writer.end_object();
  return out;
}

std::optional<RunResults> load_run_results(files::FileSystem& file_system, const fs::path& run_dir) {
  const fs::path path = run_results_path(run_dir);
  auto there = files::exists(file_system, path);
  if (there && !*there) return std::nullopt;
  // A failed look-up is turned into a failed read, so both end in the one warning below. Only a
  // file known to be missing gives none without a log line.
  const Result<std::string> bytes =
      there ? read_record_file(file_system, path) : Result<std::string>(fail(there.error().error()));
  if (!bytes) {
    kLog.warn("Ignoring unreadable {}: {}", path.string(), bytes.error().message());
    return std::nullopt;
  }
  auto results = run_results_from_json(*bytes);
  if (!results) {
    kLog.warn("Ignoring unreadable {}: {}", path.string(), results.error().message());
    return std::nullopt;
  }
  return std::move(*results);
}

Result<ExecutionInfo, RunnerError> read_run_info(files::FileSystem& file_system, const fs::path& storage,
                                                 const RunnerId& runner, const RunId& run) {
  const fs::path path = run_info_path(storage, runner, run);
  auto there = files::exists(file_system, path);
  // Missing gives not_found and a failed look-up gives io, so the caller can tell a run without a
  // record from trouble with the disk.
  if (there && !*there) {
    return std::unexpected(RunnerError::not_found(
        fmt::format("Run {} of runner {} has no recorded result", run.to_string(), runner.to_string())));
  }
  if (!there) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to read {}: {}", path.string(), there.error().message())));
  }
  return read_info_file(file_system, path);
}

Result<std::vector<RunSummary>, RunnerError> list_runs(files::FileSystem& file_system, const fs::path& storage,
                                                       const RunnerId& runner) {
  const fs::path folder = runner_directory(storage, runner);
  auto names = file_system.list(folder);
  if (!names) {
    return std::unexpected(RunnerError::io(
        fmt::format("Failed to read runs directory {}: {}", folder.string(), names.error().reason())));
  }
  // The summaries keep the order in which list() gave the names; nothing here sorts them.
  std::vector<RunSummary> summaries;
  for (const std::string& name : *names) {
    const fs::path run_dir = folder / name;
    auto entry = file_system.stat(run_dir);
    if (!entry) {
      if (entry.error().code() == std::errc::no_such_file_or_directory) continue;  // removed meanwhile
      return std::unexpected(
          RunnerError::io(fmt::format("Failed to read entry in {}: {}", folder.string(), entry.error().reason())));
    }
    // The folder also holds runner.json, so plain files are passed over. Directory names are not
    // checked: a directory with a readable info.json counts as a run.
    if (entry->kind != files::FileInfo::Kind::directory) continue;
    const fs::path info_path = run_dir / "info.json";
    auto there = files::exists(file_system, info_path);
    if (there && !*there) continue;
    auto info = there ? read_info_file(file_system, info_path)
                      : Result<ExecutionInfo, RunnerError>(std::unexpected(RunnerError::io(
                            fmt::format("Failed to read {}: {}", info_path.string(), there.error().message()))));
    if (!info) {
      // One damaged record costs only its own run its place in the listing.
      kLog.warn("Leaving a run out of the listing: {}", info.error().text());
      continue;
    }
    summaries.push_back(RunSummary{std::move(*info), load_run_results(file_system, run_dir)});
  }
  return summaries;
}

// An unknown runner is a validation error, whereas a run without a record is not_found in
// read_run_info. Code that branches on the kind has to expect both.
RunnerError unknown_runner(const RunnerId& runner) {
  return RunnerError::validation(fmt::format("Runner with id {} not found", runner.to_string()));
}

}  // namespace qv::engine::core::runner::records
