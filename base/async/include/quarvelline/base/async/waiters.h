#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quarvelline/base/async/asio.h"
#include "quarvelline/base/async/wait_error.h"
#include "quarvelline/base/error.h"

namespace qv::async {

// The outcome of a wait that yields nothing but "it happened".
using WaitStatus = Result<void, WaitError>;

}  // namespace qv::async

// The parking lot every primitive of this folder is built on: a waiter is an Asio
// completion handler parked in a queue of the primitive's shared state until the
// primitive wakes it or the handler's cancellation slot fires. Not for direct use.
namespace qv::async::detail {

using WaitHandler = boost::asio::any_completion_handler<void(WaitStatus)>;

// Runs in place of a delivery that was dropped before its waiter saw it (the waiter's
// executor shut down), so that a granted lock or permit is given back.
using Undo = std::function<void()>;

class WaitQueue;

struct Waiter {
  WaitHandler handler;
  boost::asio::any_io_executor executor;  // keeps the waiter's context from running dry
  std::uint8_t tag = 0;                   // the owner's meaning (e.g. reader or writer)
  WaitQueue* queue = nullptr;             // set while parked
  std::list<std::shared_ptr<Waiter>>::iterator position;
};

// A first-in first-out queue of parked waiters. Every call is made with the owner's
// mutex held.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue();

  bool empty() const noexcept { return waiters_.empty(); }
  std::size_t size() const noexcept { return waiters_.size(); }
  std::uint8_t front_tag() const { return waiters_.front()->tag; }

  void push(std::shared_ptr<Waiter> waiter);
  // Completes the oldest waiter with `status`; `undo` runs if the delivery is dropped.
  void wake_front(WaitStatus status, Undo undo = {});
  // Completes every waiter with `status`; returns how many there were.
  std::size_t wake_all(WaitStatus status);
  // Takes a parked waiter out; false when it was no longer parked here.
  bool remove(Waiter& waiter);

 private:
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// The shared state of a primitive: its mutex guards its queues and its own fields.
class WaitOwner : public std::enable_shared_from_this<WaitOwner> {
 public:
  virtual ~WaitOwner() = default;

  std::mutex mutex;

  // Called with the mutex held after a parked waiter was cancelled and taken out of
  // its queue, so that the owner can hand on what that waiter blocked.
  virtual void after_cancel() {}
};

// What a readiness check returns when the wait is already over.
struct Ready {
  WaitStatus status;
  Undo undo;
};

// Called with the owner's mutex held: the wait is over (a value) or must park (none).
using ReadyCheck = std::function<std::optional<Ready>()>;

// Posts the completion of `waiter` to its executor.
void deliver(std::shared_ptr<Waiter> waiter, WaitStatus status, Undo undo);

void start_wait(const std::shared_ptr<WaitOwner>& owner, WaitQueue& queue, std::uint8_t tag,
                const ReadyCheck& check, WaitHandler handler, boost::asio::any_io_executor executor);

// An Asio asynchronous operation with the signature void(WaitStatus): completes at once
// when `check` says so, otherwise parks in `queue` until woken or cancelled. The
// completion always runs on the handler's associated executor, never inline.
template <class Token>
auto async_wait(std::shared_ptr<WaitOwner> owner, WaitQueue& queue, std::uint8_t tag, ReadyCheck check,
                Token&& token) {
  return boost::asio::async_initiate<Token, void(WaitStatus)>(
      [owner = std::move(owner), queue = &queue, tag, check = std::move(check)](auto handler) mutable {
        auto executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
        boost::asio::any_io_executor work =
            boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
        start_wait(owner, *queue, tag, check, WaitHandler(std::move(handler)), std::move(work));
      },
      token);
}

// The same wait for a coroutine. A task whose cancellation was requested before the
// wait began gets `cancelled` here rather than an exception.
inline boost::asio::awaitable<WaitStatus> wait_until_ready(std::shared_ptr<WaitOwner> owner, WaitQueue& queue,
                                                           std::uint8_t tag, ReadyCheck check) {
  try {
    co_return co_await async_wait(std::move(owner), queue, tag, std::move(check), boost::asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    co_return std::unexpected(WaitError::cancelled());
  }
}

}  // namespace qv::async::detail
