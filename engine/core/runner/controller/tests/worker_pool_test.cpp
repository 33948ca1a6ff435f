#include "quarvelline/engine/core/runner/controller/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::engine::core::runner::controller {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their worker until they are released.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t started = 0;
  std::size_t finished = 0;
  bool open = false;

  void job() {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    ++finished;
    changed.notify_all();
  }
  // Waits (at most 20 s of real time) until `done` holds.
  template <class Done>
  bool until(Done done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, done);
  }
};

TEST(WorkerPoolTest, AsManyJobsRunAtOnceAsItHasWorkersAndTheRestWait) {
  // As large as the machine, as the application builds it: every worker takes a job.
  for (const std::size_t workers : {std::size_t{1}, std::size_t{std::max(2U, std::thread::hardware_concurrency())}}) {
    SCOPED_TRACE(workers);
    Gate gate;
    auto pool = WorkerPool::create(compute::ComputeArena::create(workers));
    EXPECT_EQ(pool->workers(), workers);
    for (std::size_t i = 0; i < workers + 1; ++i) pool->submit([&gate] { gate.job(); });
    EXPECT_TRUE(gate.until([&] { return gate.started == workers; })) << gate.started << " of " << workers;
    {
      std::lock_guard lock(gate.mutex);
      EXPECT_EQ(gate.started, workers);  // the last job waits for a worker
      gate.open = true;
    }
    gate.changed.notify_all();
    EXPECT_TRUE(gate.until([&] { return gate.finished == workers + 1; }));
    pool.reset();
  }
}

TEST(WorkerPoolTest, WaitingJobsStartInTheOrderTheyWereSubmitted) {
  // The one worker is held while many jobs wait; once it is let go, it takes them in turn.
  Gate gate;
  std::vector<int> order;  // guarded by the gate's mutex
  auto pool = WorkerPool::create(compute::ComputeArena::create(1));
  pool->submit([&gate] { gate.job(); });
  ASSERT_TRUE(gate.until([&] { return gate.started == 1; }));
  constexpr int kWaiting = 200;
  for (int i = 0; i < kWaiting; ++i) {
    pool->submit([&gate, &order, i] {
      std::lock_guard lock(gate.mutex);
      order.push_back(i);
      gate.changed.notify_all();
    });
  }
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.changed.notify_all();
  ASSERT_TRUE(gate.until([&] { return order.size() == std::size_t{kWaiting}; }));
  for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  pool.reset();
}

}  // namespace
}  // namespace qv::engine::core::runner::controller
