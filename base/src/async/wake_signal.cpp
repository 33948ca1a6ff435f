#include "quarvelline/base/async/wake_signal.h"

namespace qv::async {

struct WakeSignal::State final : detail::WaitOwner {
  // Mutex held: wakes the oldest waiter, or leaves the permit.
  void grant_one() {
    if (waiters.empty()) {
      permit = true;
      return;
    }
    waiters.wake_front(WaitStatus{}, give_back());
  }

  // A wake-up that never reached its waiter goes to the next one.
  detail::Undo give_back() {
    return [weak = std::weak_ptr<WaitOwner>(shared_from_this())] {
      if (auto owner = weak.lock()) {
        auto& state = static_cast<State&>(*owner);
        std::lock_guard guard(state.mutex);
        state.grant_one();
      }
    };
  }

  bool permit = false;
  detail::WaitQueue waiters;
};

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

void WakeSignal::notify_one() const {
  std::lock_guard guard(state_->mutex);
  state_->grant_one();
}

void WakeSignal::notify_all() const {
  std::lock_guard guard(state_->mutex);
  state_->waiters.wake_all(WaitStatus{});
}

boost::asio::awaitable<WaitStatus> WakeSignal::wait() const {
  State* st = state_.get();
  return detail::wait_until_ready(state_, state_->waiters, 0, [st]() -> std::optional<detail::Ready> {
    if (!st->permit) return std::nullopt;
    st->permit = false;
    return detail::Ready{WaitStatus{}, st->give_back()};
  });
}

}  // namespace qv::async
