#include "quarvelline/engine/core/runner/controller/worker_pool.h"
#include "quarvelline/base/threads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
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
  for (const std::size_t workers : {std::size_t{1}, std::max<std::size_t>(2, qv::usable_cores())}) {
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

// Jobs in slices that record which job ran each slice, in the order they ran.
struct Slices {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> ran;      // the job of each slice run
  std::vector<std::size_t> started;  // the jobs that have run a slice, at each job's last slice
  std::vector<std::size_t> ended;
  bool timed_out = false;  // a last slice waited in vain

  // Job `job` of `slices` slices; its first slice waits until `go` holds, its last one (for at
  // most 20 s of real time) until `last` does.
  std::function<bool()> job(std::size_t job, std::size_t slices, std::function<bool()> go = {},
                            std::function<bool()> last = {}) {
    return [this, job, slices, go, last, done = std::size_t{0}]() mutable {
      std::unique_lock lock(mutex);
      if (done == 0 && go) changed.wait(lock, go);
      if (done + 1 == slices && last && !changed.wait_for(lock, 20s, last)) timed_out = true;
      ran.push_back(job);
      ++done;
      if (done == slices) {
        std::set<std::size_t> seen(ran.begin(), ran.end());
        started.push_back(seen.size());
        ended.push_back(job);
      }
      changed.notify_all();
      return done < slices;
    };
  }
  template <class Done>
  bool until(Done done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, done);
  }
};

TEST(WorkerPoolTest, JobsInSlicesTakeTurnsOnOneWorker) {
  Slices slices;
  bool second_submitted = false;  // guarded by the slices' mutex
  auto pool = WorkerPool::create(compute::ComputeArena::create(1));
  // The first slice of job 0 waits until job 1 is queued behind it.
  pool->submit_sliced(slices.job(0, 3, [&] { return second_submitted; }));
  pool->submit_sliced(slices.job(1, 3));
  {
    std::lock_guard lock(slices.mutex);
    second_submitted = true;
  }
  slices.changed.notify_all();
  ASSERT_TRUE(slices.until([&] { return slices.ended.size() == 2; }));
  EXPECT_EQ(slices.ran, (std::vector<std::size_t>{0, 1, 0, 1, 0, 1}));
  pool.reset();
}

TEST(WorkerPoolTest, MoreJobsInSlicesThanWorkersAllStartBeforeAnyEnds) {
  struct Case {
    std::size_t workers;
    std::size_t jobs;
  };
  for (const Case c : {Case{1, 2}, Case{2, 5}, Case{3, 4}, Case{4, 16}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.jobs << " jobs");
    Slices slices;
    // The first slice of every job waits until every job is queued: nothing hands over early.
    bool all_submitted = false;
    auto pool = WorkerPool::create(compute::ComputeArena::create(c.workers));
    const std::size_t per_job = c.jobs + 2;  // more slices than jobs: no job can end in its first round
    // The last slice of every job waits until every job has run a slice: a job that waited for
    // a worker until another ended would hold it up for good. (Which job a worker takes next is
    // the pool's; when it runs its slice is the machine's.)
    const auto all_ran = [&] { return std::set<std::size_t>(slices.ran.begin(), slices.ran.end()).size() == c.jobs; };
    for (std::size_t j = 0; j < c.jobs; ++j) {
      pool->submit_sliced(slices.job(j, per_job, [&] { return all_submitted; }, all_ran));
    }
    {
      std::lock_guard lock(slices.mutex);
      all_submitted = true;
    }
    slices.changed.notify_all();
    ASSERT_TRUE(slices.until([&] { return slices.ended.size() == c.jobs; }));
    EXPECT_EQ(slices.ran.size(), c.jobs * per_job);
    EXPECT_FALSE(slices.timed_out);
    for (std::size_t seen : slices.started) EXPECT_EQ(seen, c.jobs);
    pool.reset();
  }
}

TEST(WorkerPoolTest, DroppingThePoolLetsStartedJobsInSlicesEnd) {
  Slices slices;
  auto pool = WorkerPool::create(compute::ComputeArena::create(1));
  constexpr std::size_t kSlices = 50;
  pool->submit_sliced(slices.job(0, kSlices));
  pool->submit_sliced(slices.job(1, kSlices));
  // Both have run a slice: both have started and take turns now.
  ASSERT_TRUE(slices.until([&] { return std::set<std::size_t>(slices.ran.begin(), slices.ran.end()).size() == 2; }));
  pool.reset();  // waits for both
  std::lock_guard lock(slices.mutex);
  EXPECT_EQ(slices.ran.size(), 2 * kSlices);
  EXPECT_EQ(slices.ended.size(), 2u);
}

}  // namespace
}  // namespace qv::engine::core::runner::controller
