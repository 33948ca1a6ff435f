#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "quarvelline/base/async/asio.h"
#include "quarvelline/base/error.h"

namespace qv::async {

// A task that runs only while a thread drives it: its code, and each resumption after one of
// its waits (a blocking job, a lock, a timer, another task), run on the thread that calls
// drive(), one thread at a time, and the task waits while nobody drives it. A compute worker
// that holds a backtest drives the run's supervisor this way: the run steps on that worker and
// not on the runtime's threads, and between two slices of its work another worker may take it
// over.
class DrivenTask {
 public:
  enum class Driven : std::uint8_t { paused, ended };

  // The task starts with its first drive.
  explicit DrivenTask(boost::asio::awaitable<void> body);
  // Dropped before its first drive, the body never runs; once started, drop the task only after
  // it has ended (what it waits for would resume it in a loop that is gone).
  ~DrivenTask();
  DrivenTask(const DrivenTask&) = delete;
  DrivenTask& operator=(const DrivenTask&) = delete;

  // Runs the task on the calling thread, sleeping while it waits, until it has ended, or until
  // `pause()` answers true after one of its steps: then a later drive goes on from there. An
  // exception that ended the task is the error (its text); the task has ended then too.
  template <class Pause>
  Result<Driven> drive(Pause&& pause) {
    using Plain = std::remove_reference_t<Pause>;
    return drive_with(const_cast<void*>(static_cast<const void*>(std::addressof(pause))),
                      [](void* context) -> bool { return (*static_cast<Plain*>(context))(); });
  }
  // Drives the task to its end.
  Result<Driven> drive() {
    return drive([] { return false; });
  }

 private:
  Result<Driven> drive_with(void* context, bool (*pause)(void*));

  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace qv::async
