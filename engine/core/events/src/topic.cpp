#include "quarvelline/engine/core/events/topic.h"

namespace qv::engine::events {

std::string Topic::debug_string() const { return "Topic(" + id.to_string() + ")"; }

}  // namespace qv::engine::events
