#pragma once

#include <memory>

#include "quarvelline/base/async/asio.h"
#include "quarvelline/base/async/waiters.h"

namespace qv::async {

// A wake-up with one permit: notify_one() wakes the oldest waiter, or, when nobody
// waits, leaves one permit that the next wait() takes at once (permits do not pile up).
// A handle: copies share one signal.
class WakeSignal {
 public:
  WakeSignal();

  void notify_one() const;
  // Wakes everybody waiting now; leaves no permit.
  void notify_all() const;
  // Ends on a permit or a notification; `cancelled` when the waiting task is cancelled.
  boost::asio::awaitable<WaitStatus> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv::async
