/*
 * Counts running coroutines and lets a thread block until none is left. They share one strand, so
 * no two of them execute at the same moment.
 */
#include "quarvelline/base/async/task_group.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>

namespace qv::async {

TaskGroup::TaskGroup(boost::asio::any_io_executor executor) : strand_(boost::asio::make_strand(std::move(executor))) {}

void TaskGroup::spawn(boost::asio::awaitable<void> body) {
  {
    std::lock_guard lock(count_->mutex);
    // Counted before co_spawn, so a wait that follows cannot overlook a body that has not begun.
    ++count_->running;
  }
  boost::asio::co_spawn(strand_, std::move(body), [count = count_](const std::exception_ptr&) {
    std::lock_guard lock(count->mutex);
    --count->running;
    count->ended.notify_all();
  });
}

void TaskGroup::wait() {
  std::unique_lock lock(count_->mutex);
  count_->ended.wait(lock, [this] { return count_->running == 0; });
}

}  // namespace qv::async
