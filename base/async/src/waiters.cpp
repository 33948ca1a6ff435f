#include "quarvelline/base/async/waiters.h"

#include <algorithm>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace qv::async::detail {
namespace {

// The function object that carries a waiter's result to its executor. If the executor
// drops it unrun, the undo gives back whatever had been granted to the waiter.
class Delivery {
 public:
  Delivery(std::shared_ptr<Waiter> waiter, WaitStatus status, Undo undo)
      : waiter_(std::move(waiter)), status_(std::move(status)), undo_(std::move(undo)) {}
  Delivery(Delivery&& other) noexcept
      : waiter_(std::move(other.waiter_)), status_(std::move(other.status_)), undo_(std::exchange(other.undo_, nullptr)) {}
  Delivery& operator=(Delivery&&) = delete;
  Delivery(const Delivery&) = delete;
  ~Delivery() {
    if (undo_) undo_();
  }

  void operator()() {
    undo_ = nullptr;
    WaitHandler handler = std::move(waiter_->handler);
    waiter_.reset();
    std::move(handler)(std::move(status_));
  }

 private:
  std::shared_ptr<Waiter> waiter_;
  WaitStatus status_;
  Undo undo_;
};

// Knows the waiters parked by handlers of one execution context. When the context is
// destroyed with tasks still waiting, their handlers (and so the suspended coroutines)
// are destroyed while the context still exists, instead of staying parked in a
// primitive that may outlive it and later post to a context that is gone.
class ParkedWaiters final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ParkedWaiters(boost::asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<WaitOwner>& owner, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard guard(mutex_);
    if (entries_.size() >= prune_at_) {
      std::erase_if(entries_, [](const Entry& e) { return e.waiter.expired(); });
      prune_at_ = std::max<std::size_t>(64, 2 * entries_.size());
    }
    entries_.push_back({owner, waiter});
  }

 private:
  struct Entry {
    std::weak_ptr<WaitOwner> owner;
    std::weak_ptr<Waiter> waiter;
  };

  void shutdown() override {
    std::vector<Entry> entries;
    {
      std::lock_guard guard(mutex_);
      entries.swap(entries_);
    }
    std::vector<std::shared_ptr<Waiter>> unparked;
    for (auto& entry : entries) {
      auto owner = entry.owner.lock();
      auto waiter = entry.waiter.lock();
      if (!owner || !waiter) continue;
      std::lock_guard guard(owner->mutex);
      if (waiter->queue != nullptr && waiter->queue->remove(*waiter)) unparked.push_back(std::move(waiter));
    }
    // Outside every lock: destroying a coroutine runs its destructors, which may use
    // the primitives again.
    for (auto& waiter : unparked) {
      WaitHandler handler = std::move(waiter->handler);
      waiter->executor = boost::asio::any_io_executor();
    }
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::size_t prune_at_ = 64;
};

}  // namespace

WaitQueue::~WaitQueue() {
  for (auto& waiter : waiters_) waiter->queue = nullptr;
}

void WaitQueue::push(std::shared_ptr<Waiter> waiter) {
  waiter->queue = this;
  waiters_.push_back(waiter);
  waiter->position = std::prev(waiters_.end());
}

void WaitQueue::wake_front(WaitStatus status, Undo undo) {
  std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->queue = nullptr;
  deliver(std::move(waiter), std::move(status), std::move(undo));
}

std::size_t WaitQueue::wake_all(WaitStatus status) {
  std::size_t count = 0;
  while (!waiters_.empty()) {
    wake_front(status);
    ++count;
  }
  return count;
}

bool WaitQueue::remove(Waiter& waiter) {
  if (waiter.queue != this) return false;
  waiter.queue = nullptr;
  waiters_.erase(waiter.position);
  return true;
}

void deliver(std::shared_ptr<Waiter> waiter, WaitStatus status, Undo undo) {
  boost::asio::any_io_executor executor = waiter->executor;
  boost::asio::post(executor, Delivery(std::move(waiter), std::move(status), std::move(undo)));
}

void start_wait(const std::shared_ptr<WaitOwner>& owner, WaitQueue& queue, std::uint8_t tag,
                const ReadyCheck& check, WaitHandler handler, boost::asio::any_io_executor executor) {
  auto waiter = std::make_shared<Waiter>();
  waiter->tag = tag;
  waiter->executor = std::move(executor);
  auto slot = handler.get_cancellation_slot();
  waiter->handler.swap(handler);  // (move assignment of the erased handler is broken in this Asio)

  std::unique_lock lock(owner->mutex);
  if (std::optional<Ready> ready = check()) {
    lock.unlock();
    deliver(std::move(waiter), std::move(ready->status), std::move(ready->undo));
    return;
  }
  queue.push(waiter);
  boost::asio::use_service<ParkedWaiters>(boost::asio::query(waiter->executor, boost::asio::execution::context))
      .add(owner, waiter);
  // Installed while the mutex is held, so no wake can deliver (and resume the task
  // elsewhere) before the handler is in place. It holds weak references: a waiter that
  // was woken already is left alone.
  if (slot.is_connected()) {
    slot.assign([weak_owner = std::weak_ptr<WaitOwner>(owner),
                 weak_waiter = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type_t) {
      std::shared_ptr<WaitOwner> owner_alive = weak_owner.lock();
      std::shared_ptr<Waiter> waiter_alive = weak_waiter.lock();
      if (!owner_alive || !waiter_alive) return;
      std::lock_guard guard(owner_alive->mutex);
      WaitQueue* parked_in = waiter_alive->queue;
      if (parked_in == nullptr || !parked_in->remove(*waiter_alive)) return;
      deliver(waiter_alive, std::unexpected(WaitError::cancelled()), {});
      owner_alive->after_cancel();
    });
  }
}

}  // namespace qv::async::detail
