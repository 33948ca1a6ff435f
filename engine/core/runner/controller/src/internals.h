// engine/core/runner/controller/src/internals.h
#pragma once

#include <memory>
#include <optional>

#include "controller_state.h"

namespace qv::engine::controller {

// A run ready to be launched: everything its supervisor owns until it ends.
struct Launch {
  std::unique_ptr<run::ExecutionContext> context;
  Runner snapshot;  // the runner as the run was started, recorded in info.json
  std::shared_ptr<RunChannel> channel;
  std::optional<async::WatchReceiver<Signal>> receiver;
  bool live = false;
  std::optional<run::LiveHistory> history;
  bool resumed = false;
  SupervisionTicket ticket;
};

// The controller's operations that work on its state from outside the class.
struct Internals {
  static RunnerController::State& state(RunnerController& controller) { return *controller.state_; }

  // Hands the run to its supervisor: a task on the runtime for a live run, a job that holds
  // one worker of the pool for a backtest.
  static void launch(std::shared_ptr<RunnerController> self, Launch launch);
  static boost::asio::awaitable<void> supervise(std::shared_ptr<RunnerController> self, Launch launch);
  // Sleeps for the grace period, then kills the run if it is still in flight.
  static boost::asio::awaitable<void> grace_timer(std::shared_ptr<RunnerController> self, RunId run, bool pause);
  static boost::asio::awaitable<void> set_paused_run(RunnerController& controller, RunnerId runner, RunId run);
};

}  // namespace qv::engine::controller
