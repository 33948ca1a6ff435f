#pragma once

#include <memory>
#include <vector>

#include "quarvelline/engine/api/service/event_routes.h"
#include "quarvelline/engine/core/runner/controller/runner_controller.h"

namespace qv::engine::api::service {

// The event socket's look-ups of what the runner controller publishes under, in this order: a
// runner's id (under the runner map's read lock), then the id of a run in flight that reads a
// live source (under the run map's read lock). A backtest's run id is not a topic.
std::vector<TopicLookup> controller_topic_lookups(std::shared_ptr<const core::runner::controller::RunnerController> controller);

}  // namespace qv::engine::api::service
