#include "quarvelline/base/async/driven_task.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "quarvelline/base/async/runtime.h"

namespace qv::async {
namespace {

using Driven = DrivenTask::Driven;

// What the task saw: the thread of each of its steps, and how far it got.
struct Seen {
  std::vector<std::thread::id> threads;
  int steps = 0;
  int waited_for = 0;
};

// Steps `steps` times, each time waiting for a job of the blocking pool first.
boost::asio::awaitable<void> stepping(BlockingPool* pool, Seen* seen, int steps) {
  for (int k = 0; k < steps; ++k) {
    auto job = pool->spawn([k] { return k; });
    auto got = co_await job.join();
    if (got) seen->waited_for += *got;
    seen->threads.push_back(std::this_thread::get_id());
    ++seen->steps;
  }
}

// A driver that pauses after every step of the task, each drive on a thread of its own (as
// compute workers take a backtest over from one another): every step ran on the thread that
// drove it, the waits for blocking jobs included, and the task ends where it would driven whole.
TEST(DrivenTaskTest, RunsOnTheThreadThatDrivesItAndGoesOnWhereItPaused) {
  BlockingPool pool(2);
  Seen seen;
  DrivenTask task(stepping(&pool, &seen, 5));
  std::vector<std::thread::id> drivers;
  Result<Driven> drove = Driven::paused;
  int last = 0;
  while (drove && *drove == Driven::paused) {
    std::thread([&] {
      drivers.push_back(std::this_thread::get_id());
      drove = task.drive([&] {
        if (seen.steps == last) return false;
        last = seen.steps;
        return true;
      });
    }).join();
  }
  ASSERT_TRUE(drove.has_value()) << drove.error().message();
  EXPECT_EQ(seen.steps, 5);
  EXPECT_EQ(seen.waited_for, 0 + 1 + 2 + 3 + 4);
  ASSERT_GE(drivers.size(), 5U);
  for (std::size_t k = 0; k < seen.threads.size(); ++k) {
    EXPECT_EQ(seen.threads[k], drivers[k]) << "step " << k << " ran on a thread that was not driving it";
  }
  // An ended task stays ended.
  auto again = task.drive();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, Driven::ended);
}

boost::asio::awaitable<void> throwing() {
  co_await boost::asio::this_coro::executor;
  throw std::runtime_error("the body gave up");
}

TEST(DrivenTaskTest, AnExceptionThatEndsTheTaskIsItsError) {
  DrivenTask task(throwing());
  auto drove = task.drive();
  ASSERT_FALSE(drove.has_value());
  EXPECT_EQ(drove.error().message(), "the body gave up");
  auto again = task.drive();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, Driven::ended);
}

// A task dropped before its first drive never runs, and lets go of what it holds.
boost::asio::awaitable<void> holding(std::shared_ptr<int> held) {
  co_await boost::asio::this_coro::executor;
  *held += 1;
}

TEST(DrivenTaskTest, ATaskDroppedUndrivenNeverRunsAndLetsGoOfWhatItHolds) {
  auto held = std::make_shared<int>(0);
  {
    DrivenTask unstarted(holding(held));
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(*held, 0);
}

}  // namespace
}  // namespace qv::async
