/*
 * Keeps a bounded window of a run's latest steps, with the order and account events that fall
 * inside it. A push adds a step, evicts the oldest beyond max_steps, then trims both event rings
 * to the earliest time the remaining steps cover. An order watch beside each ring decides whether
 * its ends can be read as the extremes of time or whether the whole ring has to be scanned.
 */
#include "quarvelline/engine/core/runner/run/live_history.h"

#include <algorithm>
#include <chrono>

namespace qv::engine::core::runner::run {
namespace {

std::int64_t whole_ms(Instant at) {
  return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::int64_t step_time(const LiveStep& step) { return step.timestamp_ms; }

template <class Event>
std::int64_t event_time(const Event& event) {
  return whole_ms(event.timestamp);
}

// Drops every event before `oldest_ms`, keeping the others in their order. Events in time
// order leave from the front only; otherwise the ring is rebuilt from the kept ones.
template <class Event>
void drop_before(SharedRing<Event>& events, LiveHistoryState::OrderWatch& order, std::int64_t oldest_ms) {
  if (order.learn(events, event_time<Event>)) {
    while (!events.empty() && event_time(events.front()) < oldest_ms) events.pop_front();
    return;
  }
  // Out of order, an old event can sit behind a newer one: times 5, 2, 7 with oldest_ms 4 must
  // leave 5, 7.
  bool drops = false;
  for (const Event& e : events) drops = drops || event_time(e) < oldest_ms;
  if (!drops) return;
  SharedRing<Event> kept;
  for (const Event& e : events) {
    if (event_time(e) >= oldest_ms) kept.push_back(e);
  }
  events = std::move(kept);
}

}  // namespace

void LiveHistoryState::push(LiveStep step) {
  steps.push_back(std::move(step));
  ++steps_recorded;
  while (steps.size() > max_steps) steps.pop_front();
  // With max_steps at 0 the new step is evicted at once, and step_span() below would have no value
  // to dereference.
  if (steps.empty()) return;
  steps_order_.learn(steps, step_time);
  const std::int64_t oldest = step_span()->first;
  drop_before(order_events, orders_order_, oldest);
  drop_before(account_events, accounts_order_, oldest);
}

std::optional<std::pair<std::int64_t, std::int64_t>> LiveHistoryState::step_span() const {
  if (steps.empty()) return std::nullopt;
  if (steps_order_.knows_in_order(steps)) return std::pair{steps.front().timestamp_ms, steps.back().timestamp_ms};
  std::int64_t lo = steps.front().timestamp_ms;
  std::int64_t hi = lo;
  for (const LiveStep& s : steps) {
    lo = std::min(lo, s.timestamp_ms);
    hi = std::max(hi, s.timestamp_ms);
  }
  return std::pair{lo, hi};
}

}  // namespace qv::engine::core::runner::run
