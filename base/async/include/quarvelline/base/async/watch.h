#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "quarvelline/base/async/asio.h"
#include "quarvelline/base/async/waiters.h"
#include "quarvelline/base/error.h"

namespace qv::async {

// A cell holding one value and a version counter. Senders store values, receivers read
// the current one and wait for a newer one than they last marked as seen. The cell is
// closed when the last sender goes; a receiver still sees a change it had not seen.
template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState final : WaitOwner {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  // Mutex held.
  void bump() {
    ++version;
    published.store(version, std::memory_order_release);
    waiters.wake_all(WaitStatus{});
  }

  T value;
  std::uint64_t version = 0;
  // The version, also readable without the mutex.
  std::atomic<std::uint64_t> published{0};
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
  WaitQueue waiters;  // receivers waiting for a newer version or for the close
};

}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : state_(other.state_) {
    std::lock_guard guard(state_->mutex);
    ++state_->senders;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    if (--state_->senders == 0) {
      state_->closed = true;
      state_->waiters.wake_all(WaitStatus{});
    }
  }

  // Stores `value`, bumps the version and wakes every waiting receiver. With no receiver
  // left nothing is stored and the result is `closed`.
  WaitStatus send(T value) const {
    std::lock_guard guard(state_->mutex);
    if (state_->receivers == 0) return std::unexpected(WaitError::closed());
    state_->value = std::move(value);
    state_->bump();
    return {};
  }

  // Reads and changes the value in one step that no other store comes between:
  // `modify(T&)` returns whether to publish the change (bump the version and wake the
  // receivers). Not called, and false returned, when no receiver is left; otherwise
  // returns what `modify` returned.
  template <class Modify>
  bool modify(Modify&& modify_value) const {
    std::lock_guard guard(state_->mutex);
    if (state_->receivers == 0) return false;
    if (!std::forward<Modify>(modify_value)(state_->value)) return false;
    state_->bump();
    return true;
  }

  T borrow() const {
    std::lock_guard guard(state_->mutex);
    return state_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard guard(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard guard(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    --state_->receivers;
  }

  // The current value; does not mark it seen.
  T borrow() const {
    std::lock_guard guard(state_->mutex);
    return state_->value;
  }

  // The current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard guard(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Whether a value newer than the last one seen may be stored, read without the lock: for a
  // loop that looks at every turn and takes the value (borrow_and_update) only when this says
  // so. A store on another thread shows here soon after it, not necessarily at once.
  bool may_have_changed() const { return state_->published.load(std::memory_order_acquire) != seen_; }

  // Whether a value newer than the last one seen is stored; `closed` when there is none
  // and every sender is gone.
  Result<bool, WaitError> has_changed() const {
    std::lock_guard guard(state_->mutex);
    if (state_->version != seen_) return true;
    if (state_->closed) return std::unexpected(WaitError::closed());
    return false;
  }

  // Ends when a value newer than the last one seen is stored (at once if one is), or with
  // `closed` when there is none and every sender is gone. It does not mark anything seen,
  // so cancelling it loses nothing: read the value with borrow_and_update().
  boost::asio::awaitable<WaitStatus> changed() {
    auto* st = state_.get();
    const std::uint64_t* seen = &seen_;
    return detail::wait_until_ready(state_, state_->waiters, 0, [st, seen]() -> std::optional<detail::Ready> {
      if (st->version != *seen) return detail::Ready{WaitStatus{}, {}};
      if (st->closed) return detail::Ready{std::unexpected(WaitError::closed()), {}};
      return std::nullopt;
    });
  }

  // Waits until the value satisfies `predicate` (the current value counts) and returns
  // it, marked seen; `closed` when the senders are gone before that.
  template <class Predicate>
  boost::asio::awaitable<Result<T, WaitError>> wait_for(Predicate predicate) {
    for (;;) {
      {
        std::lock_guard guard(state_->mutex);
        seen_ = state_->version;
        if (predicate(std::as_const(state_->value))) co_return state_->value;
        if (state_->closed) co_return std::unexpected(WaitError::closed());
      }
      WaitStatus woke = co_await changed();
      if (!woke && !woke.error().is_closed()) co_return std::unexpected(woke.error());
    }
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard guard(state_->mutex);
  ++state_->receivers;
  return WatchReceiver<T>(state_, state_->version);
}

// A cell holding `initial`, with one sender and one receiver that has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  state->receivers = 1;
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace qv::async
