/*
 * Wakes tasks through one stored permit. notify_one passes it to the oldest waiter or keeps it, so
 * two calls with nobody waiting leave a single wake-up, while notify_all wakes those parked now
 * and keeps nothing.
 */
#include "quarvelline/base/async/wake_signal.h"

#include "single_permit.h"

namespace qv::async {

// The permit is a wake-up that came while nobody waited.
struct WakeSignal::State final : detail::SinglePermit {
  State() : SinglePermit(false) {}
};

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

void WakeSignal::notify_one() const {
  std::lock_guard guard(state_->mutex);
  state_->hand_on();
}

void WakeSignal::notify_all() const {
  std::lock_guard guard(state_->mutex);
  state_->waiters.wake_all(WaitStatus{});
}

boost::asio::awaitable<WaitStatus> WakeSignal::wait() const {
  State* st = state_.get();
  return detail::wait_until_ready(state_, state_->waiters, 0, [st]() -> std::optional<detail::Ready> {
    // The queue need not be checked: a permit is kept only when nobody is parked, and a task parks
    // only when there is no permit.
    if (!st->available) return std::nullopt;
    st->available = false;
    return detail::Ready{WaitStatus{}, st->give_back()};
  });
}

}  // namespace qv::async
