// engine/core/runner/records/src/run_listing.cpp
#include "quarvelline/engine/core/runner/records/run_listing.h"

#include <system_error>

#include "quarvelline/base/files.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "record_file.h"

namespace qv::runner {

namespace fs = std::filesystem;

namespace {

constexpr log::Target kLog("RUNNER");

// Reads and parses an info.json whose existence is known.
Result<ExecutionInfo, RunnerError> read_info_file(const fs::path& path) {
  auto bytes = read_record_file(path);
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
  json::description_of<ExecutionInfo>().write_members(writer, summary.info);
  writer.key("results");
  json::Codec<std::optional<RunResults>>::write(writer, summary.results);
  writer.end_object();
  return out;
}

std::optional<RunResults> load_run_results(const fs::path& run_dir) {
  const fs::path path = run_results_path(run_dir);
  auto bytes = read_record_file(path);
  if (!bytes) return std::nullopt;
  auto results = run_results_from_json(*bytes);
  if (!results) {
    kLog.warn("Ignoring unreadable {}: {}", path.string(), results.error().message());
    return std::nullopt;
  }
  return std::move(*results);
}

Result<ExecutionInfo, RunnerError> read_run_info(const fs::path& storage, const RunnerId& runner, const RunId& run) {
  const fs::path path = run_info_path(storage, runner, run);
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    return std::unexpected(RunnerError::not_found(
        fmt::format("Run {} of runner {} has no recorded result", run.to_string(), runner.to_string())));
  }
  return read_info_file(path);
}

Result<std::vector<RunSummary>, RunnerError> list_runs(const fs::path& storage, const RunnerId& runner) {
  const fs::path folder = runner_directory(storage, runner);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return std::unexpected(
        RunnerError::io(fmt::format("Failed to read runs directory {}: {}", folder.string(), ec.message())));
  }
  std::vector<RunSummary> summaries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    const fs::path info_path = it->path() / "info.json";
    if (!fs::exists(info_path, type_ec) || type_ec) continue;
    auto info = read_info_file(info_path);
    if (!info) {
      // One damaged record costs only its own run its place in the listing.
      kLog.warn("Leaving a run out of the listing: {}", info.error().text());
      continue;
    }
    summaries.push_back(RunSummary{std::move(*info), load_run_results(it->path())});
  }
  if (ec) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to read entry in {}: {}", folder.string(), ec.message())));
  }
  return summaries;
}

RunnerError unknown_runner(const RunnerId& runner) {
  return RunnerError::validation(fmt::format("Runner with id {} not found", runner.to_string()));
}

}  // namespace qv::runner
