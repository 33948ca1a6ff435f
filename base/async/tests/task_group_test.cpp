#include "quarvelline/base/async/task_group.h"

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "quarvelline/base/async/runtime.h"

namespace qv::async {
namespace {

namespace asio = boost::asio;

// What the group's tasks share: touched on the strand only.
struct Shared {
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  int inside = 0;  // tasks between two of their steps at once
  int most_inside = 0;
  int ended = 0;
};

asio::awaitable<void> waiting(Shared* shared, asio::steady_timer* timer) {
  ++shared->inside;
  shared->most_inside = std::max(shared->most_inside, shared->inside);
  --shared->inside;
  (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  ++shared->ended;
}

// Tasks of a group run on its strand one at a time, on a runtime of four threads; their owner
// ends them from the strand and waits for the last.
TEST(TaskGroupTest, TheOwnerEndsTheTasksOnTheirStrandAndWaitsForTheLast) {
  auto runtime = Runtime::create({.workers = 4, .blocking_threads = 1});
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
  Shared shared;
  TaskGroup tasks((*runtime)->executor());
  for (int k = 0; k < 8; ++k) {
    shared.timers.push_back(std::make_unique<asio::steady_timer>(tasks.strand(), asio::steady_timer::time_point::max()));
  }
  for (auto& timer : shared.timers) tasks.spawn(waiting(&shared, timer.get()));
  tasks.post([&shared] {
    for (auto& timer : shared.timers) timer->cancel();
  });
  tasks.wait();
  EXPECT_EQ(shared.ended, 8);
  EXPECT_EQ(shared.most_inside, 1);
  // A group with nothing spawned is done at once.
  TaskGroup idle((*runtime)->executor());
  idle.wait();
}

}  // namespace
}  // namespace qv::async
