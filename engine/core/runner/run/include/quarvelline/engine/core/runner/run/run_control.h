// engine/core/runner/run/include/quarvelline/engine/core/runner/run/run_control.h
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "quarvelline/engine/core/runner/records/runner_error.h"

namespace qv::engine::run {

// What the controller asks of a running run. Stop and shutdown end the run like a finished
// one (its recordings are merged); pause keeps it for a resume.
enum class ControlValue : std::uint8_t { running = 0, stop = 1, pause = 2, shutdown = 3 };

// The control channel of one run: the controller writes, the run reads at every step. Copies
// share one value.
class RunControl {
 public:
  RunControl() : value_(std::make_shared<std::atomic<std::uint8_t>>(0)) {}

  void send(ControlValue value) { value_->store(static_cast<std::uint8_t>(value), std::memory_order_release); }
  ControlValue value() const { return static_cast<ControlValue>(value_->load(std::memory_order_acquire)); }

  // Nothing while running; Cancelled for stop and shutdown, Paused for pause.
  std::optional<runner::RunnerError> current() const;

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> value_;
};

}  // namespace qv::engine::run
