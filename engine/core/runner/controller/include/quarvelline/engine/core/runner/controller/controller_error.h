#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"

namespace qv::engine::core::runner::controller {

// The failure of a runner controller operation or of a runner route's own operation. Each
// kind has one display text around what it carries.
class RunnerControllerError {
 public:
  enum class Kind : std::uint8_t {
    CreateFailed,       // "Failed to create runner: {}"
    UpdateFailed,       // "Failed to update runner: {}"
    DeleteFileFailed,   // "Failed to delete runner file: {}"
    RunnerNotFound,     // "Runner not found with ID: {}"
    PrepareFailed,      // "Failed to get execution context for runner: {}"
    AlreadyRunning,     // "Runner is already running: {}"
    NoRunInProgress,    // "No run in progress with ID: {}"
    NoStoredRun,        // "No stored run with ID: {}"
    RunInProgress,      // "Run is still in progress: {}"
    LiveNotPausable,    // "Runner {} is live: a live run is stopped, never paused"
    DeleteRunFailed,    // "Failed to delete run directory: {}"
    RunnerNotRunning,   // "Runner has no run in progress: {}"
    RunnerPaused,       // "Runner is paused: {}"
    NoPausedRun,        // "Runner has no paused run: {}"
    ResumeFailed,       // "Failed to resume run: {}"
  };

  static RunnerControllerError create_failed(const records::RunnerError& e) { return {Kind::CreateFailed, e.fmt()}; }
  static RunnerControllerError update_failed(const records::RunnerError& e) { return {Kind::UpdateFailed, e.fmt()}; }
  static RunnerControllerError delete_file_failed(std::string text) { return {Kind::DeleteFileFailed, std::move(text)}; }
  static RunnerControllerError runner_not_found(const Uuid& runner) { return {Kind::RunnerNotFound, runner.to_string()}; }
  // `text` is "Invalid operation: Failed to get execution context for runner {id}: {error}".
  static RunnerControllerError prepare_failed(const Uuid& runner, const records::RunnerError& e);
  static RunnerControllerError already_running(const Uuid& runner) { return {Kind::AlreadyRunning, runner.to_string()}; }
  static RunnerControllerError no_run_in_progress(const Uuid& run) { return {Kind::NoRunInProgress, run.to_string()}; }
  static RunnerControllerError no_stored_run(const Uuid& run) { return {Kind::NoStoredRun, run.to_string()}; }
  static RunnerControllerError run_in_progress(const Uuid& run) { return {Kind::RunInProgress, run.to_string()}; }
  static RunnerControllerError live_not_pausable(const Uuid& runner) { return {Kind::LiveNotPausable, runner.to_string()}; }
  static RunnerControllerError delete_run_failed(std::string text) { return {Kind::DeleteRunFailed, std::move(text)}; }
  static RunnerControllerError runner_not_running(const Uuid& runner) {
    return {Kind::RunnerNotRunning, runner.to_string()};
  }
  static RunnerControllerError runner_paused(const Uuid& runner) { return {Kind::RunnerPaused, runner.to_string()}; }
  static RunnerControllerError no_paused_run(const Uuid& runner) { return {Kind::NoPausedRun, runner.to_string()}; }
  static RunnerControllerError resume_failed(const records::RunnerError& e) { return {Kind::ResumeFailed, e.fmt()}; }

  Kind kind() const noexcept { return kind_; }
  // What fills the display text's braces.
  const std::string& text() const noexcept { return text_; }
  // "Runner is already running: 5c1e...", "Failed to resume run: IO Error: ...".
  std::string message() const;

  friend bool operator==(const RunnerControllerError&, const RunnerControllerError&) = default;

 private:
  RunnerControllerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace qv::engine::core::runner::controller
