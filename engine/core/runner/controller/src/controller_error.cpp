#include "quarvelline/engine/core/runner/controller/controller_error.h"

#include <fmt/format.h>

namespace qv::engine::core::runner::controller {

RunnerControllerError RunnerControllerError::prepare_failed(const Uuid& runner, const records::RunnerError& e) {
  // The application reports a failed preparation as an invalid operation.
  return {of<Kind::PrepareFailed>, fmt::format("Invalid operation: Failed to get execution context for runner {}: {}",
                                                 runner.to_string(), e.fmt())};
}

}  // namespace qv::engine::core::runner::controller
