#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include "quarvelline/base/async/asio.h"
#include "quarvelline/base/async/waiters.h"
#include "quarvelline/base/error.h"

namespace qv::async {

// A bounded first-in first-out channel from any number of senders to one receiver.
// A full channel makes senders wait (back-pressure). It is closed for the receiver when
// every sender is gone and the buffer is drained, and for the senders when the receiver
// is gone (whatever was buffered is dropped).
template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace detail {

template <class T>
struct ChannelState final : WaitOwner {
  explicit ChannelState(std::size_t limit) : capacity(limit) {}

  std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue receiver_waiters;  // waiting for an item or for the last sender to go
  WaitQueue sender_waiters;    // waiting for room or for the receiver to go
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    std::lock_guard guard(state_->mutex);
    ++state_->senders;
  }
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    if (--state_->senders == 0) state_->receiver_waiters.wake_all(WaitStatus{});
  }

  // Sends without waiting: `full` or `closed` leave `value` untouched.
  WaitStatus try_send(T&& value) const {
    std::lock_guard guard(state_->mutex);
    auto& st = *state_;
    if (!st.receiver_alive) return std::unexpected(WaitError::closed());
    if (st.items.size() >= st.capacity) return std::unexpected(WaitError::full());
    st.items.push_back(std::move(value));
    st.receiver_waiters.wake_all(WaitStatus{});
    return {};
  }

  // Ends when there is room or the receiver is gone. Cancelling it loses nothing.
  boost::asio::awaitable<WaitStatus> ready() const {
    auto* st = state_.get();
    return detail::wait_until_ready(state_, state_->sender_waiters, 0, [st]() -> std::optional<detail::Ready> {
      if (!st->receiver_alive || st->items.size() < st->capacity) return detail::Ready{WaitStatus{}, {}};
      return std::nullopt;
    });
  }

  // Waits for room, then sends; `closed` when the receiver is gone, `cancelled` when the
  // waiting task is cancelled (the value is then not sent).
  boost::asio::awaitable<WaitStatus> send(T value) const {
    for (;;) {
      WaitStatus sent = try_send(std::move(value));
      if (sent || sent.error().kind() != WaitError::Kind::full) co_return sent;
      WaitStatus room = co_await ready();
      if (!room) co_return room;
    }
  }

  bool is_closed() const {
    std::lock_guard guard(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend Result<std::pair<ChannelSender<U>, ChannelReceiver<U>>> make_channel(std::size_t capacity);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { release(); }

  // The oldest item without waiting; `empty`, or `closed` when every sender is gone and
  // nothing is left.
  Result<T, WaitError> try_recv() {
    std::lock_guard guard(state_->mutex);
    auto& st = *state_;
    if (st.items.empty()) {
      if (st.senders == 0) return std::unexpected(WaitError::closed());
      return std::unexpected(WaitError::empty());
    }
    T item = std::move(st.items.front());
    st.items.pop_front();
    st.sender_waiters.wake_all(WaitStatus{});
    return item;
  }

  // Ends when try_recv() has something other than `empty` to say. Cancelling it loses
  // nothing, so it is the branch to hand to select().
  boost::asio::awaitable<WaitStatus> ready() {
    auto* st = state_.get();
    return detail::wait_until_ready(state_, state_->receiver_waiters, 0, [st]() -> std::optional<detail::Ready> {
      if (!st->items.empty() || st->senders == 0) return detail::Ready{WaitStatus{}, {}};
      return std::nullopt;
    });
  }

  boost::asio::awaitable<Result<T, WaitError>> recv() {
    for (;;) {
      Result<T, WaitError> got = try_recv();
      if (got || got.error().kind() != WaitError::Kind::empty) co_return got;
      WaitStatus woke = co_await ready();
      if (!woke) co_return std::unexpected(woke.error());
    }
  }

  std::size_t size() const {
    std::lock_guard guard(state_->mutex);
    return state_->items.size();
  }

 private:
  template <class U>
  friend Result<std::pair<ChannelSender<U>, ChannelReceiver<U>>> make_channel(std::size_t capacity);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard guard(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->sender_waiters.wake_all(WaitStatus{});
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that buffers at most `capacity` items, with one sender and its receiver.
template <class T>
Result<std::pair<ChannelSender<T>, ChannelReceiver<T>>> make_channel(std::size_t capacity) {
  if (capacity == 0) return fail("channel capacity must be at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return std::pair<ChannelSender<T>, ChannelReceiver<T>>(ChannelSender<T>(state), ChannelReceiver<T>(state));
}

}  // namespace qv::async
