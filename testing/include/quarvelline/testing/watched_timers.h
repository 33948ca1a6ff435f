// Manual time that tells a test which sleeps are waiting, so that it can wait for the sleep it
// means before it moves the time on: a time-out is then tested without waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include "quarvelline/base/async/timers.h"

namespace qv::testing {

class WatchedTimers final : public async::Timers {
 public:
  // The bound of each wait below: past it the wait answers false and the test fails.
  static constexpr std::chrono::seconds kBound{60};

  TimePoint now() const override { return inner_.now(); }
  boost::asio::awaitable<async::WaitStatus> sleep_until(TimePoint deadline) override {
    {
      std::lock_guard lock(mutex_);
      waiting_.insert(deadline);
    }
    changed_.notify_all();
    const async::WaitStatus slept = co_await inner_.sleep_until(deadline);
    {
      std::lock_guard lock(mutex_);
      waiting_.erase(waiting_.find(deadline));
    }
    changed_.notify_all();
    co_return slept;
  }

  // Waits until `count` sleeps that end exactly `after` from now are waiting; whether they are.
  [[nodiscard]] bool await_sleep(Duration after, std::size_t count = 1) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return waiting_.count(inner_.now() + after) >= count; });
  }
  // Waits until no sleep is waiting; whether none is.
  [[nodiscard]] bool await_none() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return waiting_.empty(); });
  }
  // Ends every sleep whose deadline has come.
  void advance(Duration by) { inner_.advance(by); }

 private:
  async::ManualTimers inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::multiset<TimePoint> waiting_;
};

}  // namespace qv::testing
