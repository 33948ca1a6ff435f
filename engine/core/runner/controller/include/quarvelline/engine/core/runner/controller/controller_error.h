/*
 * Turns each way a controller operation can fail into a kind plus one piece of text. A factory
 * fixes the kind at compile time through its tag and passes an id or a reason as the only word;
 * the table of forms supplies the sentence around it, and text() gives the bare word back. A new
 * kind therefore needs an enumerator, a row in the table and a factory.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "quarvelline/base/error_table.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/runner/records/runner_error.h"

namespace qv::engine::core::runner::controller {

// The enumerators stand in the same order as the rows of forms; keep the two in step when adding
// one.
enum class RunnerControllerErrorKind : std::uint8_t {
  CreateFailed,
  UpdateFailed,
  DeleteFileFailed,
  RunnerNotFound,
  PrepareFailed,
  AlreadyRunning,
  NoRunInProgress,
  NoStoredRun,
  RunInProgress,
  LiveNotPausable,
  DeleteRunFailed,
  RunnerNotRunning,
  RunnerPaused,
  NoPausedRun,
  ResumeFailed,
};

// The failure of a runner controller operation or of a runner route's own operation. Each
// kind has one display text around what it carries.
class RunnerControllerError : public TabledError<RunnerControllerError, RunnerControllerErrorKind> {
 public:
  // Each row has exactly one pair of braces, matching the one word a factory passes. For a reason
  // "disk full", delete_file_failed reads "Failed to delete runner file: disk full".
  static constexpr std::array forms{
      Form{Kind::CreateFailed, "Failed to create runner: {}"},
      Form{Kind::UpdateFailed, "Failed to update runner: {}"},
      Form{Kind::DeleteFileFailed, "Failed to delete runner file: {}"},
      Form{Kind::RunnerNotFound, "Runner not found with ID: {}"},
      Form{Kind::PrepareFailed, "Failed to get execution context for runner: {}"},
      Form{Kind::AlreadyRunning, "Runner is already running: {}"},
      Form{Kind::NoRunInProgress, "No run in progress with ID: {}"},
      Form{Kind::NoStoredRun, "No stored run with ID: {}"},
      Form{Kind::RunInProgress, "Run is still in progress: {}"},
      Form{Kind::LiveNotPausable, "Runner {} is live: a live run is stopped, never paused"},
      Form{Kind::DeleteRunFailed, "Failed to delete run directory: {}"},
      Form{Kind::RunnerNotRunning, "Runner has no run in progress: {}"},
      Form{Kind::RunnerPaused, "Runner is paused: {}"},
      Form{Kind::NoPausedRun, "Runner has no paused run: {}"},
      Form{Kind::ResumeFailed, "Failed to resume run: {}"},
  };

  // Only the formatted text of the RunnerError is kept, so its own kind cannot be recovered from
  // the result.
  static RunnerControllerError create_failed(const records::RunnerError& e) { return {of<Kind::CreateFailed>, e.fmt()}; }
  static RunnerControllerError update_failed(const records::RunnerError& e) { return {of<Kind::UpdateFailed>, e.fmt()}; }
  static RunnerControllerError delete_file_failed(std::string text) {
    return {of<Kind::DeleteFileFailed>, std::move(text)};
  }
  static RunnerControllerError runner_not_found(const Uuid& runner) {
    return {of<Kind::RunnerNotFound>, runner.to_string()};
  }
  // `text` is "Invalid operation: Failed to get execution context for runner {id}: {error}".
  static RunnerControllerError prepare_failed(const Uuid& runner, const records::RunnerError& e);
  // Deleting or restoring a runner also answers with this when the runner is merely paused.
  static RunnerControllerError already_running(const Uuid& runner) {
    return {of<Kind::AlreadyRunning>, runner.to_string()};
  }
  // This one and the next two carry a run's id, not a runner's. Both are plain Uuid values, so the
  // compiler does not catch a mix-up.
  static RunnerControllerError no_run_in_progress(const Uuid& run) { return {of<Kind::NoRunInProgress>, run.to_string()}; }
  static RunnerControllerError no_stored_run(const Uuid& run) { return {of<Kind::NoStoredRun>, run.to_string()}; }
  // Deleting a run gives this for the runner's paused run too, not just for one in flight.
  static RunnerControllerError run_in_progress(const Uuid& run) { return {of<Kind::RunInProgress>, run.to_string()}; }
  static RunnerControllerError live_not_pausable(const Uuid& runner) {
    return {of<Kind::LiveNotPausable>, runner.to_string()};
  }
  static RunnerControllerError delete_run_failed(std::string text) {
    return {of<Kind::DeleteRunFailed>, std::move(text)};
  }
  // Answers a stop or pause addressed to a runner, where no_run_in_progress answers one addressed
  // to a run.
  static RunnerControllerError runner_not_running(const Uuid& runner) {
    return {of<Kind::RunnerNotRunning>, runner.to_string()};
  }
  static RunnerControllerError runner_paused(const Uuid& runner) { return {of<Kind::RunnerPaused>, runner.to_string()}; }
  // Resuming an unknown runner gives this as well, rather than runner_not_found.
  static RunnerControllerError no_paused_run(const Uuid& runner) { return {of<Kind::NoPausedRun>, runner.to_string()}; }
  static RunnerControllerError resume_failed(const records::RunnerError& e) { return {of<Kind::ResumeFailed>, e.fmt()}; }

  // What fills the display text's braces.
  const std::string& text() const noexcept { return word(0); }

 private:
  using TabledError::TabledError;
};

}  // namespace qv::engine::core::runner::controller
