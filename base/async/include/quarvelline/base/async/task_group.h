#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "quarvelline/base/async/asio.h"

#include <boost/asio/post.hpp>

namespace qv::async {

// Tasks on one strand of an executor, counted, so that their owner can end them (closing what
// they wait on from a handler on the strand) and then wait, on a thread outside the runtime,
// until the last has ended. A listener's accept loop and its connections are such a group.
class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor);

  // The strand the tasks run on, for their sockets and timers.
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

  void spawn(boost::asio::awaitable<void> body);
  // Runs `handler` on the strand.
  template <class Handler>
  void post(Handler handler) {
    boost::asio::post(strand_, std::move(handler));
  }
  // Blocks until every task spawned so far has ended. Not on a thread of the runtime.
  void wait();

 private:
  struct Count {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;  // guarded by the mutex
  };
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace qv::async
