/*
 * Admits many shared holders or one exclusive holder, in arrival order. A request takes the lock
 * at once if nobody is parked and its mode fits; otherwise it is queued with the mode as its tag,
 * and each release grants from the front as far as the modes allow. The counts and the queue are
 * guarded by the core's mutex.
 */
#include "quarvelline/base/async/rw_lock.h"

namespace qv::async::detail {

bool RwLockCore::can_take(Mode mode) const {
  if (mode == shared) return !writer_;
  return !writer_ && readers_ == 0;
}

void RwLockCore::take(Mode mode) {
  if (mode == shared) {
    ++readers_;
  } else {
    writer_ = true;
  }
}

void RwLockCore::give_back(Mode mode) {
  if (mode == shared) {
    --readers_;
  } else {
    writer_ = false;
  }
}

void RwLockCore::grant() {
  while (!waiters_.empty()) {
    const auto mode = static_cast<Mode>(waiters_.front_tag());
    // Stops at the first waiter that does not fit: with one reader inside and a writer parked
    // ahead of another reader, both wait, so readers cannot starve the writer.
    if (!can_take(mode)) return;
    take(mode);
    waiters_.wake_front(WaitStatus{}, undo_for(mode));
    if (mode == exclusive) return;
  }
}

Undo RwLockCore::undo_for(Mode mode) {
  return [weak = std::weak_ptr<WaitOwner>(shared_from_this()), mode] {
    if (auto owner = weak.lock()) static_cast<RwLockCore&>(*owner).release(mode);
  };
}

boost::asio::awaitable<WaitStatus> RwLockCore::acquire(Mode mode) {
  return wait_until_ready(shared_from_this(), waiters_, mode, [this, mode]() -> std::optional<Ready> {
    if (!waiters_.empty() || !can_take(mode)) return std::nullopt;
    take(mode);
    return Ready{WaitStatus{}, undo_for(mode)};
  });
}

bool RwLockCore::try_acquire(Mode mode) {
  std::lock_guard guard(mutex);
  if (!waiters_.empty() || !can_take(mode)) return false;
  take(mode);
  return true;
}

void RwLockCore::release(Mode mode) {
  std::lock_guard guard(mutex);
  give_back(mode);
  grant();
}

std::size_t RwLockCore::waiting() {
  std::lock_guard guard(mutex);
  return waiters_.size();
}

}  // namespace qv::async::detail
