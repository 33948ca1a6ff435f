// engine/core/runner/run/src/run_control.cpp
#include "quarvelline/engine/core/runner/run/run_control.h"

namespace qv::engine::run {

std::optional<runner::RunnerError> RunControl::current() const {
  switch (value()) {
    case ControlValue::running:
      return std::nullopt;
    case ControlValue::pause:
      return runner::RunnerError::paused();
    case ControlValue::stop:
    case ControlValue::shutdown:
      break;
  }
  return runner::RunnerError::cancelled();
}

}  // namespace qv::engine::run
