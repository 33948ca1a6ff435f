#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include "quarvelline/base/async/waiters.h"

namespace qv::async {

// The source of sleeps every component is handed, so that deadlines, grace periods and
// back-off run in tests without real waiting. A sleep is cancelled like any other wait.
struct Timers {
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Timers() = default;
  virtual TimePoint now() const = 0;
  // Ends at `deadline`, or with `cancelled` when the waiting task is cancelled.
  virtual boost::asio::awaitable<WaitStatus> sleep_until(TimePoint deadline) = 0;

  // Ends `duration` from now; a negative duration ends at once, one too long to
  // represent means never (until cancelled).
  boost::asio::awaitable<WaitStatus> sleep_for(Duration duration);

  // now() + duration, saturated at the ends of the time scale.
  TimePoint deadline_after(Duration duration) const;
};

// Real time: steady_timer on the waiting task's executor.
class SystemTimers final : public Timers {
 public:
  TimePoint now() const override;
  boost::asio::awaitable<WaitStatus> sleep_until(TimePoint deadline) override;

  static SystemTimers& instance();
};

// Time that moves only when a test says so: advance() ends every sleep whose deadline
// has come. Safe to use from several threads.
class ManualTimers final : public Timers {
 public:
  explicit ManualTimers(TimePoint start = TimePoint{}) : now_(start) {}

  TimePoint now() const override;
  boost::asio::awaitable<WaitStatus> sleep_until(TimePoint deadline) override;

  void advance(Duration by);
  // Sleeps that have started and not ended yet.
  std::size_t pending() const;

 private:
  struct Sleep;

  mutable std::mutex mutex_;
  TimePoint now_;
  std::vector<std::shared_ptr<Sleep>> sleeps_;
};

}  // namespace qv::async
