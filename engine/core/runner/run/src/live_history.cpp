// engine/core/runner/run/src/live_history.cpp
#include "quarvelline/engine/core/runner/run/live_history.h"

#include <algorithm>
#include <chrono>

namespace qv::engine::run {
namespace {

std::int64_t whole_ms(Instant at) {
  return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

template <class Event>
void drop_before(std::deque<Event>& events, std::int64_t oldest_ms) {
  std::erase_if(events, [&](const Event& e) { return whole_ms(e.timestamp) < oldest_ms; });
}

}  // namespace

void LiveHistoryState::push(LiveStep step) {
  steps.push_back(std::move(step));
  ++steps_recorded;
  while (steps.size() > max_steps) steps.pop_front();
  if (steps.empty()) return;
  std::int64_t oldest = steps.front().timestamp_ms;
  for (const LiveStep& s : steps) oldest = std::min(oldest, s.timestamp_ms);
  drop_before(order_events, oldest);
  drop_before(account_events, oldest);
}

}  // namespace qv::engine::run
