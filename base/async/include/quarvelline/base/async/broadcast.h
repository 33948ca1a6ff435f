#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include "quarvelline/base/async/waiters.h"
#include "quarvelline/base/error.h"

namespace qv::async {

// A bounded broadcast queue: every receiver reads every value sent after it subscribed,
// all in one order, each through its own cursor. The queue never waits for a receiver:
// one that falls more than `capacity` values behind loses the oldest, learns how many
// from its next receive, and goes on with the oldest value still kept. Values are shared,
// never copied: each receiver gets the same immutable value. The queue closes when the
// last sender goes; receivers read what is left, then see `closed`.
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState final : WaitOwner {
  struct Slot {
    std::shared_ptr<const T> value;
    std::uint64_t position = std::numeric_limits<std::uint64_t>::max();
    std::size_t unread = 0;  // receivers counted at publication that have not read it
  };

  explicit BroadcastState(std::size_t capacity) : slots(capacity) {}

  Slot& slot(std::uint64_t position) { return slots[static_cast<std::size_t>(position % slots.size())]; }
  std::uint64_t oldest_kept() const {
    return tail > slots.size() ? tail - slots.size() : 0;
  }

  // Mutex held. Releases the claim of a receiver at `cursor` on every value it has not read.
  std::vector<std::shared_ptr<const T>> release_from(std::uint64_t cursor) {
    std::vector<std::shared_ptr<const T>> freed;
    for (std::uint64_t p = std::max(cursor, oldest_kept()); p < tail; ++p) {
      Slot& s = slot(p);
      if (s.position == p && s.value && --s.unread == 0) freed.push_back(std::move(s.value));
    }
    return freed;
  }

  std::vector<Slot> slots;
  std::uint64_t tail = 0;  // position the next value gets
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  WaitQueue waiters;  // receivers waiting for a value or for the close
};

}  // namespace detail

template <class T>
class BroadcastSender {
 public:
  // A queue that keeps at most `capacity` values, with this one sender and no receiver.
  static Result<BroadcastSender> create(std::size_t capacity) {
    if (capacity == 0) return fail("broadcast capacity must be at least 1");
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
    state->senders = 1;
    return BroadcastSender(std::move(state));
  }

  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard guard(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    if (--state_->senders == 0) {
      state_->closed = true;
      state_->waiters.wake_all(WaitStatus{});
    }
  }

  // Publishes `value` to every current receiver and returns how many there were. With
  // none the value is dropped. Never waits.
  std::size_t send(std::shared_ptr<const T> value) const {
    std::shared_ptr<const T> replaced;
    std::lock_guard guard(state_->mutex);
    if (state_->receivers == 0) return 0;
    auto& slot = state_->slot(state_->tail);
    replaced = std::exchange(slot.value, std::move(value));
    slot.position = state_->tail;
    slot.unread = state_->receivers;
    ++state_->tail;
    state_->waiters.wake_all(WaitStatus{});
    return state_->receivers;
  }
  std::size_t send(T value) const { return send(std::make_shared<const T>(std::move(value))); }

  // A receiver whose first value is the next one sent.
  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard guard(state_->mutex);
    return state_->receivers;
  }

 private:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  using Value = std::shared_ptr<const T>;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      cursor_ = other.cursor_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value without waiting; or `lagged` (the cursor then stands at the oldest
  // value kept), `empty`, or `closed` once the senders are gone and everything was read.
  Result<Value, WaitError> try_recv() {
    Value taken;
    std::lock_guard guard(state_->mutex);
    auto& st = *state_;
    if (cursor_ == st.tail) {
      if (st.closed) return std::unexpected(WaitError::closed());
      return std::unexpected(WaitError::empty());
    }
    auto& slot = st.slot(cursor_);
    if (slot.position != cursor_) {
      const std::uint64_t oldest = st.oldest_kept();
      const std::uint64_t missed = oldest - cursor_;
      cursor_ = oldest;
      return std::unexpected(WaitError::lagged(missed));
    }
    taken = slot.value;
    if (--slot.unread == 0) slot.value.reset();
    ++cursor_;
    return taken;
  }

  // Ends when try_recv() has something other than `empty` to say. Cancelling it loses
  // nothing, so it is the branch to hand to select().
  boost::asio::awaitable<WaitStatus> ready() {
    auto* st = state_.get();
    const std::uint64_t* cursor = &cursor_;
    return detail::wait_until_ready(state_, state_->waiters, 0, [st, cursor]() -> std::optional<detail::Ready> {
      if (*cursor != st->tail || st->closed) return detail::Ready{WaitStatus{}, {}};
      return std::nullopt;
    });
  }

  // Waits for the next value; `lagged` and `closed` as for try_recv(), `cancelled` when
  // the waiting task is cancelled.
  boost::asio::awaitable<Result<Value, WaitError>> recv() {
    for (;;) {
      Result<Value, WaitError> got = try_recv();
      if (got || got.error().kind() != WaitError::Kind::empty) co_return got;
      WaitStatus woke = co_await ready();
      if (!woke) co_return std::unexpected(woke.error());
    }
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t cursor)
      : state_(std::move(state)), cursor_(cursor) {}

  void release() {
    if (!state_) return;
    std::vector<Value> freed;
    {
      std::lock_guard guard(state_->mutex);
      freed = state_->release_from(cursor_);
      --state_->receivers;
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t cursor_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard guard(state_->mutex);
  ++state_->receivers;
  return BroadcastReceiver<T>(state_, state_->tail);
}

}  // namespace qv::async
