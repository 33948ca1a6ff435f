#include "quarvelline/base/compute/compute_arena.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/threads.h"

namespace qv::compute {
namespace {

using namespace std::chrono_literals;

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A door that jobs wait at until the test opens it, and counts of what happened.
struct Door {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t waiting = 0;
  std::size_t passed = 0;
  bool open = false;

  void wait_here() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    ++passed;
    changed.notify_all();
  }
  bool until_waiting(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return waiting >= n; });
  }
  // Until `n` jobs have gone through: the door may go once they have.
  bool until_passed(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return passed >= n; });
  }
  void let_through() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

// Waits (at most 20 s of real time) for a flag set by another thread.
struct Flag {
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
  // Notified under the lock: the waiter may drop the flag as soon as it sees it raised.
  void raise() {
    std::lock_guard lock(mutex);
    set = true;
    changed.notify_all();
  }
  bool until_raised() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [this] { return set; });
  }
};

TEST(ComputeArenaTest, EveryIndexRunsOnceFromOutsideFromAJobAndNested) {
  struct Case {
    std::string name;
    std::size_t threads;
    std::size_t count;
    bool from_job;
    bool nested;
  };
  const Case cases[] = {
      {"none", 2, 0, false, false},        {"one", 2, 1, false, false},
      {"outside", 3, 37, false, false},    {"outside, one thread", 1, 37, false, false},
      {"from a job", 3, 37, true, false},  {"from a job, one thread", 1, 37, true, false},
      {"nested", 3, 9, false, true},       {"nested from a job", 2, 9, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto arena = ComputeArena::create(c.threads);
    EXPECT_EQ(arena->threads(), c.threads);
    const std::size_t inner = c.nested ? 5 : 1;
    std::vector<std::atomic<int>> runs(c.count * inner);
    std::atomic<bool> inside = true;
    const auto work = [&] {
      return arena->for_each_index(c.count, [&](std::size_t k) {
        if (!arena->runs_here() || ComputeArena::current() != arena.get()) inside = false;
        if (!c.nested) {
          ++runs[k];
          return;
        }
        auto failed = arena->for_each_index(inner, [&](std::size_t j) { ++runs[k * inner + j]; });
        if (failed) std::rethrow_exception(failed);
      });
    };
    std::exception_ptr failed;
    if (c.from_job) {
      Flag done;
      arena->enqueue([&] {
        failed = work();
        done.raise();
      });
      ASSERT_TRUE(done.until_raised());
    } else {
      failed = work();
    }
    EXPECT_FALSE(failed);
    EXPECT_FALSE(arena->runs_here());
    EXPECT_EQ(ComputeArena::current(), nullptr);
    if (c.count > 1) {
      EXPECT_TRUE(inside.load());
    }
    for (std::size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k].load(), 1) << k;
  }
}

TEST(ComputeArenaTest, AThrowingBodyLetsTheOthersRunAndTheLowestIndexIsAnswered) {
  auto arena = ComputeArena::create(3);
  for (ComputeArena* on : {arena.get(), static_cast<ComputeArena*>(nullptr)}) {
    SCOPED_TRACE(on == nullptr ? "without an arena" : "on the arena");
    std::vector<std::atomic<int>> runs(40);
    auto failed = for_each_index(on, runs.size(), [&](std::size_t k) {
      ++runs[k];
      if (k % 10 == 7) throw std::runtime_error("piece " + std::to_string(k));
    });
    ASSERT_TRUE(failed);
    try {
      std::rethrow_exception(failed);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "piece 7");
    }
    for (std::size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k].load(), 1) << k;
  }
}

TEST(ComputeArenaTest, PiecesNeverWaitForTheJobsThatHoldEveryWorker) {
  // Every worker is held by a job that waits at the door; pieces asked for from outside (two
  // threads at once, one of them in the kept slot) and from inside a held job still run.
  auto arena = ComputeArena::create(2);
  Door door;
  Flag inner_done;
  std::atomic<int> inner_runs = 0;
  arena->enqueue([&] { door.wait_here(); });
  arena->enqueue([&] {
    auto failed = arena->for_each_index(6, [&](std::size_t) { ++inner_runs; });
    EXPECT_FALSE(failed);
    inner_done.raise();
    door.wait_here();
  });
  ASSERT_TRUE(door.until_waiting(2));
  ASSERT_TRUE(inner_done.until_raised());
  EXPECT_EQ(inner_runs.load(), 6);
  std::atomic<int> outside_runs = 0;
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 2; ++t) {
      callers.emplace_back([&] {
        auto failed = arena->for_each_index(8, [&](std::size_t) { ++outside_runs; });
        EXPECT_FALSE(failed);
      });
    }
  }
  EXPECT_EQ(outside_runs.load(), 16);
  door.let_through();
  Flag last;
  arena->enqueue([&] { last.raise(); });
  EXPECT_TRUE(last.until_raised());
  // One held job may end and its worker run `last` while the other still wakes at the door.
  ASSERT_TRUE(door.until_passed(2)) << "the held jobs did not go through the door";
}

std::string this_thread_name() {
  char name[16] = {};
  (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// The arena's workers bear the pool's name from their first task on; a thread from outside that
// joins the arena to run its own pieces keeps its name, also in the pieces it runs itself.
TEST(ComputeArenaTest, WorkersBearThePoolsNameAndCallersKeepTheirs) {
  auto arena = ComputeArena::create(2);
  std::mutex mutex;
  std::vector<std::string> job_names;
  std::atomic<int> jobs_left = 4;
  Flag jobs_done;
  for (int j = 0; j < 4; ++j) {
    arena->enqueue([&] {
      {
        std::lock_guard lock(mutex);
        job_names.push_back(this_thread_name());
      }
      if (--jobs_left == 0) jobs_done.raise();
    });
  }
  ASSERT_TRUE(jobs_done.until_raised());
  for (const auto& name : job_names) EXPECT_EQ(name, thread_names::kCompute);

  std::vector<std::string> own_pieces;
  std::string after;
  std::thread caller([&] {
    name_this_thread("arena-caller");
    const auto me = std::this_thread::get_id();
    for (int round = 0; round < 20; ++round) {
      auto failed = arena->for_each_index(16, [&](std::size_t) {
        if (std::this_thread::get_id() != me) return;
        std::lock_guard lock(mutex);
        own_pieces.push_back(this_thread_name());
      });
      EXPECT_FALSE(failed);
    }
    after = this_thread_name();
  });
  caller.join();
  EXPECT_FALSE(own_pieces.empty());  // piece 0 of every round runs on the caller
  for (const auto& name : own_pieces) EXPECT_EQ(name, "arena-caller");
  EXPECT_EQ(after, "arena-caller");
}

// A new arena holds its workers until all of them have come. While TBB cannot start them all
// (an older arena's lower limit on the process's workers holds: here one worker in all), work
// handed to the new arena, or the new arena's end, lets the ones that came go.
TEST(ComputeArenaTest, WorkersStillGatheringNeverHoldUpWork) {
  auto small = ComputeArena::create(1);  // one worker in the whole process while it lives
  struct Case {
    const char* name;
    bool ended;  // the gathering arena ends instead of taking a job
  };
  for (const Case c : {Case{"a job for the gathering arena", false}, Case{"the gathering arena ends", true}}) {
    SCOPED_TRACE(c.name);
    auto gathering = ComputeArena::create(4);  // waits for four workers, of which one can come
    Flag ran;
    if (c.ended) {
      gathering.reset();
      small->enqueue([&] { ran.raise(); });
    } else {
      gathering->enqueue([&] { ran.raise(); });
    }
    EXPECT_TRUE(ran.until_raised()) << "the job waited for workers that were only gathering";
    if (gathering) {
      const auto failed = gathering->for_each_index(8, [](std::size_t) {});
      EXPECT_FALSE(failed);
    }
  }
  Flag again;
  small->enqueue([&] { again.raise(); });
  EXPECT_TRUE(again.until_raised());
}

TEST(ComputeArenaTest, TheProcessNeverHasMoreWorkerThreadsThanTheArena) {
  // Jobs, pieces from inside them and pieces from outside threads all at once; every piece
  // samples the threads of the process while it runs.
  constexpr std::size_t kThreads = 2;
  constexpr int kCallers = 3;
  // A sanitizer's runtime starts a thread of its own along with the process's first other
  // thread: one started and joined here counts it in `before`.
  std::thread([] {}).join();
  const std::size_t before = process_threads();
  std::atomic<std::size_t> most = 0;
  const auto sample = [&] {
    const std::size_t now = process_threads();
    std::size_t seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  };
  {
    auto arena = ComputeArena::create(kThreads);
    std::atomic<int> jobs_left = 6;
    Flag jobs_done;
    for (int j = 0; j < 6; ++j) {
      arena->enqueue([&] {
        auto failed = arena->for_each_index(16, [&](std::size_t) { sample(); });
        EXPECT_FALSE(failed);
        if (--jobs_left == 0) jobs_done.raise();
      });
    }
    {
      std::vector<std::jthread> callers;
      for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&] {
          for (int round = 0; round < 20; ++round) {
            auto failed = arena->for_each_index(16, [&](std::size_t) { sample(); });
            EXPECT_FALSE(failed);
          }
        });
      }
    }
    ASSERT_TRUE(jobs_done.until_raised());
  }
  EXPECT_GT(most.load(), 0U);
  EXPECT_LE(most.load(), before + kCallers + kThreads);
}

}  // namespace
}  // namespace qv::compute
