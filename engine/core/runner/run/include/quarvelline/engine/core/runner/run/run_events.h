#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/broker/events.h"
#include "quarvelline/engine/core/runner/run/live_history.h"

namespace qv::engine::core::runner::run {

// The events a run publishes under its runner's id. The event bus turns them into its own
// records; a run without subscribers publishes into the void.
struct RunEvent {
  struct Update {
    std::optional<std::string> message;
    friend bool operator==(const Update&, const Update&) = default;
  };
  struct Progress {
    float value = 0.0F;  // percent
    friend bool operator==(const Progress&, const Progress&) = default;
  };
  struct Pulse {
    std::uint64_t steps = 0;
    friend bool operator==(const Pulse&, const Pulse&) = default;
  };
  // One step of a live run, published at the start of the next step (backtests publish none).
  struct Step {
    LiveStep step;
    friend bool operator==(const Step&, const Step&) = default;
  };
  // A margin call, its clearing, a liquidation or a bankruptcy of one account.
  struct Margin {
    broker::AccountEvent event;
    friend bool operator==(const Margin&, const Margin&) = default;
  };

  Uuid run_id;
  std::variant<Update, Progress, Pulse, Margin, Step> body;

  friend bool operator==(const RunEvent&, const RunEvent&) = default;
};

// Where a run's events go. Publishing never waits.
class RunEventSink {
 public:
  virtual ~RunEventSink() = default;
  virtual void publish(const Uuid& topic, const RunEvent& event) = 0;
};

}  // namespace qv::engine::core::runner::run
