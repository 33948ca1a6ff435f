#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "quarvelline/base/async/asio.h"
#include "quarvelline/base/async/waiters.h"
#include "quarvelline/base/error.h"

namespace qv::async {

namespace detail {

// The lock without its value. Fair in arrival order: a request is granted only when
// nobody who came earlier still waits, so a waiting writer is not starved by a stream
// of readers, and readers that come after it wait behind it.
class RwLockCore : public WaitOwner {
 public:
  enum Mode : std::uint8_t { shared = 0, exclusive = 1 };

  boost::asio::awaitable<WaitStatus> acquire(Mode mode);
  bool try_acquire(Mode mode);
  void release(Mode mode);

  std::size_t waiting();

 private:
  void after_cancel() override { grant(); }
  bool can_take(Mode mode) const;  // mutex held
  void take(Mode mode);            // mutex held
  void give_back(Mode mode);       // mutex held
  void grant();                    // mutex held: hands the lock on to the waiters in order
  Undo undo_for(Mode mode);

  std::size_t readers_ = 0;
  bool writer_ = false;
  WaitQueue waiters_;
};

template <class T>
struct RwLockState final : RwLockCore {
  explicit RwLockState(T initial) : value(std::move(initial)) {}
  T value;
};

}  // namespace detail

// Shared read access to the value of an RwLock until destroyed or unlock() is called.
template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&&) noexcept = default;
  ReadGuard& operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReadGuard() { unlock(); }

  const T& operator*() const { return state_->value; }
  const T* operator->() const { return &state_->value; }

  void unlock() {
    if (auto state = std::exchange(state_, nullptr)) state->release(detail::RwLockCore::shared);
  }

 private:
  template <class U>
  friend class RwLock;
  explicit ReadGuard(std::shared_ptr<detail::RwLockState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::RwLockState<T>> state_;
};

// Exclusive access to the value of an RwLock until destroyed or unlock() is called.
template <class T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&&) noexcept = default;
  WriteGuard& operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WriteGuard() { unlock(); }

  T& operator*() const { return state_->value; }
  T* operator->() const { return &state_->value; }

  void unlock() {
    if (auto state = std::exchange(state_, nullptr)) state->release(detail::RwLockCore::exclusive);
  }

 private:
  template <class U>
  friend class RwLock;
  explicit WriteGuard(std::shared_ptr<detail::RwLockState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::RwLockState<T>> state_;
};

// A read/write lock for tasks around a value of type T. Guards may be held across
// co_await. Requests are served in arrival order (consecutive readers together). A
// cancelled request holds nothing and lets those behind it go on. A handle: copies
// share one lock and one value.
template <class T>
class RwLock {
 public:
  explicit RwLock(T initial = T{}) : state_(std::make_shared<detail::RwLockState<T>>(std::move(initial))) {}

  boost::asio::awaitable<Result<ReadGuard<T>, WaitError>> read() const {
    auto state = state_;
    WaitStatus got = co_await state->acquire(detail::RwLockCore::shared);
    if (!got) co_return std::unexpected(got.error());
    co_return ReadGuard<T>(std::move(state));
  }

  boost::asio::awaitable<Result<WriteGuard<T>, WaitError>> write() const {
    auto state = state_;
    WaitStatus got = co_await state->acquire(detail::RwLockCore::exclusive);
    if (!got) co_return std::unexpected(got.error());
    co_return WriteGuard<T>(std::move(state));
  }

  std::optional<ReadGuard<T>> try_read() const {
    if (!state_->try_acquire(detail::RwLockCore::shared)) return std::nullopt;
    return ReadGuard<T>(state_);
  }

  std::optional<WriteGuard<T>> try_write() const {
    if (!state_->try_acquire(detail::RwLockCore::exclusive)) return std::nullopt;
    return WriteGuard<T>(state_);
  }

  // Requests waiting now (for tests and diagnostics).
  std::size_t waiting() const { return state_->waiting(); }

 private:
  std::shared_ptr<detail::RwLockState<T>> state_;
};

}  // namespace qv::async
