#pragma once

#include <memory>
#include <optional>

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/core/runner/records/runner.h"
#include "quarvelline/engine/core/runner/run/run_events.h"

namespace qv::engine::core::runner::controller {

// A runner's status changed; `run_id` names the run that changed it (none: no run did).
struct StateChange {
  std::optional<Uuid> run_id;
  records::RunnerStatus state = records::RunnerStatus::ready;
};

// Where the controller's and the runs' events go: a topic (a runner's or a run's id) and the
// payload, an object whose members are sorted by name at every depth, with every non-finite
// number written as null. The event bus adapts to it; publishing never waits or fails.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual void publish(const Uuid& topic, json::Value payload) = 0;
};

// {"kind":"state_change","run_id":...|null,"state":"ready"}
json::Value state_change_payload(const StateChange& change);
// The payload of an event a run publishes: "update", "progress", "pulse" or "margin".
json::Value run_event_payload(const run::RunEvent& event);

// A run's event sink that publishes through `publisher` (null: events are dropped).
std::shared_ptr<run::RunEventSink> publishing_sink(std::shared_ptr<EventPublisher> publisher);

}  // namespace qv::engine::core::runner::controller
