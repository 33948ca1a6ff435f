/*
 * Writes a topic's debug form around its hyphenated id text.
 */
#include "quarvelline/engine/core/events/topic.h"

namespace qv::engine::core::events {

std::string Topic::debug_string() const { return "Topic(" + id.to_string() + ")"; }

}  // namespace qv::engine::core::events
