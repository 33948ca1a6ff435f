#include "quarvelline/engine/core/runner/controller/controller_error.h"

#include <fmt/format.h>

namespace qv::engine::core::runner::controller {

RunnerControllerError RunnerControllerError::prepare_failed(const Uuid& runner, const records::RunnerError& e) {
  // The application reports a failed preparation as an invalid operation.
  return {Kind::PrepareFailed, fmt::format("Invalid operation: Failed to get execution context for runner {}: {}",
                                           runner.to_string(), e.fmt())};
}

std::string RunnerControllerError::message() const {
  switch (kind_) {
    case Kind::CreateFailed:
      return fmt::format("Failed to create runner: {}", text_);
    case Kind::UpdateFailed:
      return fmt::format("Failed to update runner: {}", text_);
    case Kind::DeleteFileFailed:
      return fmt::format("Failed to delete runner file: {}", text_);
    case Kind::RunnerNotFound:
      return fmt::format("Runner not found with ID: {}", text_);
    case Kind::PrepareFailed:
      return fmt::format("Failed to get execution context for runner: {}", text_);
    case Kind::AlreadyRunning:
      return fmt::format("Runner is already running: {}", text_);
    case Kind::NoRunInProgress:
      return fmt::format("No run in progress with ID: {}", text_);
    case Kind::NoStoredRun:
      return fmt::format("No stored run with ID: {}", text_);
    case Kind::RunInProgress:
      return fmt::format("Run is still in progress: {}", text_);
    case Kind::LiveNotPausable:
      return fmt::format("Runner {} is live: a live run is stopped, never paused", text_);
    case Kind::DeleteRunFailed:
      return fmt::format("Failed to delete run directory: {}", text_);
    case Kind::RunnerNotRunning:
      return fmt::format("Runner has no run in progress: {}", text_);
    case Kind::RunnerPaused:
      return fmt::format("Runner is paused: {}", text_);
    case Kind::NoPausedRun:
      return fmt::format("Runner has no paused run: {}", text_);
    case Kind::ResumeFailed:
      return fmt::format("Failed to resume run: {}", text_);
  }
  return text_;
}

}  // namespace qv::engine::core::runner::controller
