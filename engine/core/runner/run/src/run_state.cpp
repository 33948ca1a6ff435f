/*
 * Keeps a run's state as one JSON file in the run's directory, and treats the presence of that
 * file as the mark of a paused run. Writing turns the state into text and replaces the file
 * through write_atomic; loading checks that the file is there, reads it up to a size limit and
 * hands the text to parse_run_state, which accepts only its own schema version. Every function
 * that finds the file by ids goes through run_state_path, so writer, reader and remover agree on
 * the place. Failures come back as RunnerError values.
 */
#include "quarvelline/engine/core/runner/run/run_state.h"

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "quarvelline/base/files.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"

namespace qv::engine::core::runner::run {

using records::RunnerError;

std::filesystem::path run_state_path(const std::filesystem::path& storage, const Uuid& runner_id, const Uuid& run_id) {
  return records::run_state_path(records::run_directory(storage, runner_id, run_id));
}

// Any failure of stat counts as no file, not only a missing one.
bool run_state_file_exists(files::FileSystem& fs, const std::filesystem::path& storage, const Uuid& runner_id,
                           const Uuid& run_id) {
  return fs.stat(run_state_path(storage, runner_id, run_id)).has_value();
}

// JSON has no number for NaN or infinity, so such a baseline is dropped and a resumed run finds
// none for that instance. This is done on a copy; the caller's state keeps its value.
std::string run_state_text(const RunState& state) {
  RunState copy = state;
  for (auto& [id, algorithm] : copy.algorithms) {
    if (algorithm.timeline_baseline && !std::isfinite(*algorithm.timeline_baseline)) {
      algorithm.timeline_baseline.reset();
    }
  }
  return json::to_text(copy, json::Layout::pretty);
}

Status<RunnerError> write_run_state(files::FileSystem& fs, const std::filesystem::path& storage,
                                    const RunState& state) {
  const auto path = run_state_path(storage, state.runner, state.id);
  // The run's directory may not exist yet, and the write below needs it.
  if (auto made = fs.create_directories(path.parent_path()); !made) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to create run directory: {}", made.error().reason())));
  }
  if (auto written = files::write_atomic(fs, path, run_state_text(state)); !written) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to write {}: {}", path.string(), written.error().message())));
  }
  return {};
}

// The path only names the source in error messages; nothing is read from it here.
Result<RunState, RunnerError> parse_run_state(std::string_view text, const std::filesystem::path& path) {
  auto state = json::from_text<RunState>(text);
  if (!state) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to parse {}: {}", path.string(), state.error().message())));
  }
  // The versions must be equal, so older and newer files are both refused, as a validation error
  // rather than an io one.
  if (state->schema_version != RunState::kSchemaVersion) {
    return std::unexpected(RunnerError::validation(
        fmt::format("{} was written by schema version {}, which this build cannot resume (it writes version {}).",
                    path.string(), state->schema_version, RunState::kSchemaVersion)));
  }
  return std::move(*state);
}

Result<RunState, RunnerError> load_run_state(files::FileSystem& fs, const std::filesystem::path& storage,
                                             const Uuid& runner_id, const Uuid& run_id) {
  const auto path = run_state_path(storage, runner_id, run_id);
  // Checked before reading so that a run that is not paused gives not_found, while a file that is
  // there but unreadable gives io.
  if (!fs.stat(path)) {
    return std::unexpected(RunnerError::not_found(
        fmt::format("Run {} of runner {} is not paused", run_id.to_string(), runner_id.to_string())));
  }
  auto text = files::read_all(fs, path, kMaxStateBytes);
  if (!text) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to read {}: {}", path.string(), text.error().message())));
  }
  return parse_run_state(*text, path);
}

Status<RunnerError> delete_run_state(files::FileSystem& fs, const std::filesystem::path& storage,
                                     const Uuid& runner_id, const Uuid& run_id) {
  const auto path = run_state_path(storage, runner_id, run_id);
  // A file already gone counts as success, so deleting twice is harmless.
  if (auto removed = fs.remove(path); !removed && removed.error().code() != std::errc::no_such_file_or_directory) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to remove {}: {}", path.string(), removed.error().reason())));
  }
  return {};
}

// A missing file gives an empty optional, not an error. A file holding just null still gives a
// filled optional, with that value inside.
Result<std::optional<json::Value>, RunnerError> read_optional_json(files::FileSystem& fs,
                                                                   const std::filesystem::path& path) {
  if (!fs.stat(path)) return std::optional<json::Value>{};
  auto text = files::read_all(fs, path, kMaxStateBytes);
  if (!text) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to read {}: {}", path.string(), text.error().message())));
  }
  auto value = json::parse_value(*text);
  if (!value) {
    return std::unexpected(RunnerError::io(fmt::format("Failed to parse {}: {}", path.string(), value.error().message())));
  }
  return std::optional<json::Value>(std::move(*value));
}

}  // namespace qv::engine::core::runner::run
