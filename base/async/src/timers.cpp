/*
 * Lets tasks sleep until a deadline, either on the steady clock or on a clock that moves only
 * through advance. A manual sleep is listed while its deadline lies ahead and parks in a queue of
 * its own; advance marks the due ones as fired and wakes them in deadline order. Where both
 * mutexes are held, the one of the timers is taken before the one of the sleep.
 */
#include "quarvelline/base/async/timers.h"

#include <algorithm>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace qv::async {

Timers::TimePoint Timers::deadline_after(Duration duration) const {
  const TimePoint start = now();
  const Duration since = start.time_since_epoch();
  // Saturates, as signed overflow would be undefined. With since at 100 and duration at max - 50,
  // the test is 100 > 50 and the result is TimePoint::max().
  if (duration > Duration::zero() && since > Duration::max() - duration) return TimePoint::max();
  if (duration < Duration::zero() && since < Duration::min() - duration) return TimePoint::min();
  return start + duration;
}

boost::asio::awaitable<WaitStatus> Timers::sleep_for(Duration duration) {
  co_return co_await sleep_until(deadline_after(duration));
}

Timers::TimePoint SystemTimers::now() const { return std::chrono::steady_clock::now(); }

boost::asio::awaitable<WaitStatus> SystemTimers::sleep_until(TimePoint deadline) {
  try {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return std::unexpected(WaitError::cancelled());
    co_return WaitStatus{};
  } catch (const boost::system::system_error&) {
    // as_tuple turns an aborted wait into a value, but the co_await itself can throw, for instance
    // when the coroutine was already cancelled before it.
    co_return std::unexpected(WaitError::cancelled());
  }
}

SystemTimers& SystemTimers::instance() {
  static SystemTimers timers;
  return timers;
}

// One sleeper's state. fired records an advance that came after the sleep was listed but before
// its task parked; the ready check then sees it and does not park.
struct ManualTimers::Sleep final : detail::WaitOwner {
  explicit Sleep(TimePoint at) : deadline(at) {}
  TimePoint deadline;
  bool fired = false;  // guarded by the mutex of WaitOwner
  detail::WaitQueue waiters;

  bool parked() {
    std::lock_guard guard(mutex);
    return !waiters.empty();
  }
};

Timers::TimePoint ManualTimers::now() const {
  std::lock_guard guard(mutex_);
  return now_;
}

boost::asio::awaitable<WaitStatus> ManualTimers::sleep_until(TimePoint deadline) {
  auto sleep = std::make_shared<Sleep>(deadline);
  {
    std::lock_guard guard(mutex_);
    if (deadline <= now_) {
      // Already due, so it is never listed and the wait below completes without an advance.
      sleep->fired = true;
    } else {
      sleeps_.push_back(sleep);
    }
  }
  Sleep* raw = sleep.get();
  WaitStatus status = co_await detail::wait_until_ready(sleep, sleep->waiters, 0, [raw]() -> std::optional<detail::Ready> {
    if (raw->fired) return detail::Ready{WaitStatus{}, {}};
    return std::nullopt;
  });
  if (!status) {
    // Cancelled: forget the sleep now rather than at the next advance.
    std::lock_guard guard(mutex_);
    std::erase(sleeps_, sleep);
  }
  co_return status;
}

void ManualTimers::advance(Duration by) {
  std::lock_guard guard(mutex_);
  now_ += by;
  std::vector<std::shared_ptr<Sleep>> waiting;
  // Earliest deadline first, so that sleeps end in the order they are due.
  std::stable_sort(sleeps_.begin(), sleeps_.end(),
                   [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
  for (auto& sleep : sleeps_) {
    if (sleep->deadline <= now_) {
      std::lock_guard sleep_guard(sleep->mutex);
      sleep->fired = true;
      sleep->waiters.wake_all(WaitStatus{});
    } else {
      waiting.push_back(std::move(sleep));
    }
  }
  sleeps_ = std::move(waiting);
}

std::size_t ManualTimers::pending() const {
  std::lock_guard guard(mutex_);
  // Leaves out sleeps that are listed but not yet parked, so a count of 1 means that a task is
  // really waiting.
  return static_cast<std::size_t>(std::count_if(sleeps_.begin(), sleeps_.end(), [](const auto& s) { return s->parked(); }));
}

}  // namespace qv::async
