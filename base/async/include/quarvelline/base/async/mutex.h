#pragma once

#include <memory>
#include <optional>

#include "quarvelline/base/async/asio.h"
#include "quarvelline/base/async/waiters.h"
#include "quarvelline/base/error.h"

namespace qv::async {

class MutexGuard;

// A mutual-exclusion lock for tasks: waiting suspends the task, not the thread; the
// guard may be held across co_await and released from any thread. Waiters get the lock
// in arrival order. A handle: copies share one lock.
class AsyncMutex {
 public:
  AsyncMutex();

  // `cancelled` when the waiting task is cancelled; a cancelled waiter holds nothing.
  boost::asio::awaitable<Result<MutexGuard, WaitError>> lock() const;
  std::optional<MutexGuard> try_lock() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Holds the lock until destroyed or unlock() is called.
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept = default;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  void unlock();
  bool owns_lock() const noexcept { return state_ != nullptr; }

 private:
  friend class AsyncMutex;
  explicit MutexGuard(std::shared_ptr<AsyncMutex::State> state) : state_(std::move(state)) {}

  std::shared_ptr<AsyncMutex::State> state_;
};

}  // namespace qv::async
