#pragma once

#include <memory>
#include <mutex>

#include "quarvelline/base/async/waiters.h"

namespace qv::async::detail {

// One permit passed from holder to the oldest waiter: the shared state of a mutex (the
// permit is the lock) and of a wake signal (the permit is a pending wake-up).
struct SinglePermit : WaitOwner {
  explicit SinglePermit(bool available_at_start) : available(available_at_start) {}

  // Mutex held: hands the permit straight to the oldest waiter, or leaves it available.
  void hand_on() {
    if (waiters.empty()) {
      available = true;
      return;
    }
    waiters.wake_front(WaitStatus{}, give_back());
  }

  // A permit that never reached its waiter is handed on as if it had been given back.
  Undo give_back() {
    return [weak = std::weak_ptr<WaitOwner>(shared_from_this())] {
      if (auto owner = weak.lock()) {
        auto& state = static_cast<SinglePermit&>(*owner);
        std::lock_guard guard(state.mutex);
        state.hand_on();
      }
    };
  }

  bool available;
  WaitQueue waiters;
};

}  // namespace qv::async::detail
