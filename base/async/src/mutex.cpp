/*
 * Passes one permit between tasks in arrival order. lock takes the permit or parks the task,
 * try_lock takes it or returns nothing at once, and unlocking a guard hands it to the oldest
 * waiter under the state's mutex.
 */
#include "quarvelline/base/async/mutex.h"

#include "single_permit.h"

namespace qv::async {

// The permit is the lock: available while unlocked.
struct AsyncMutex::State final : detail::SinglePermit {
  State() : SinglePermit(true) {}
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<Result<MutexGuard, WaitError>> AsyncMutex::lock() const {
  std::shared_ptr<State> state = state_;
  State* st = state.get();
  WaitStatus got = co_await detail::wait_until_ready(state, st->waiters, 0, [st]() -> std::optional<detail::Ready> {
    // A free permit is still refused while others are parked, so a newcomer cannot overtake them.
    if (!st->available || !st->waiters.empty()) return std::nullopt;
    st->available = false;
    return detail::Ready{WaitStatus{}, st->give_back()};
  });
  if (!got) co_return std::unexpected(got.error());
  co_return MutexGuard(std::move(state));
}

std::optional<MutexGuard> AsyncMutex::try_lock() const {
  std::lock_guard guard(state_->mutex);
  if (!state_->available || !state_->waiters.empty()) return std::nullopt;
  state_->available = false;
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
  // Emptying state_ first turns a second unlock into a no-op, and the local pointer keeps the
  // mutex alive until the lock on it is released.
  if (auto state = std::exchange(state_, nullptr)) {
    std::lock_guard guard(state->mutex);
    state->hand_on();
  }
}

}  // namespace qv::async
