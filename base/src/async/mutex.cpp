#include "quarvelline/base/async/mutex.h"

namespace qv::async {

struct AsyncMutex::State final : detail::WaitOwner {
  // Mutex held: hands the lock straight to the oldest waiter, or frees it.
  void hand_on() {
    if (waiters.empty()) {
      locked = false;
      return;
    }
    waiters.wake_front(WaitStatus{}, give_back());
  }

  // A grant that never reached its waiter is handed on as if it had unlocked.
  detail::Undo give_back() {
    return [weak = std::weak_ptr<WaitOwner>(shared_from_this())] {
      if (auto owner = weak.lock()) {
        auto& state = static_cast<State&>(*owner);
        std::lock_guard guard(state.mutex);
        state.hand_on();
      }
    };
  }

  bool locked = false;
  detail::WaitQueue waiters;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<Result<MutexGuard, WaitError>> AsyncMutex::lock() const {
  std::shared_ptr<State> state = state_;
  State* st = state.get();
  WaitStatus got = co_await detail::wait_until_ready(state, st->waiters, 0, [st]() -> std::optional<detail::Ready> {
    if (st->locked || !st->waiters.empty()) return std::nullopt;
    st->locked = true;
    return detail::Ready{WaitStatus{}, st->give_back()};
  });
  if (!got) co_return std::unexpected(got.error());
  co_return MutexGuard(std::move(state));
}

std::optional<MutexGuard> AsyncMutex::try_lock() const {
  std::lock_guard guard(state_->mutex);
  if (state_->locked || !state_->waiters.empty()) return std::nullopt;
  state_->locked = true;
  return MutexGuard(state_);
}

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void MutexGuard::unlock() {
  if (auto state = std::exchange(state_, nullptr)) {
    std::lock_guard guard(state->mutex);
    state->hand_on();
  }
}

}  // namespace qv::async
