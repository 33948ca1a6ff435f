/*
 * Checks the read-write lock, the mutex and the wake signal that coroutines wait on. Most tests
 * run on one thread: the test takes the lock with a `try_` call, parks coroutines behind it on an
 * io_context, lets go, and after `settle` looks at who got in. Copies of a lock handle refer to
 * the same lock, which is how tasks share it. The last test runs the locks on a runtime with four
 * workers instead, where only the final values and what readers saw can be checked.
 */
#include "quarvelline/base/async/deadline.h"
#include "quarvelline/base/async/mutex.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/rw_lock.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/async/wake_signal.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qv::async {
namespace {

namespace asio = boost::asio;

// Runs all handlers that are ready, without blocking. The restart is needed because a context that
// ran out of work stays stopped and would run nothing on the next poll.
void settle(asio::io_context& context) {
  context.restart();
  context.poll();
}

// Requests that arrive one after another while a writer holds the lock. Each one, once
// granted, keeps the lock until the test lets the whole current batch go; the batches
// show who was let in together and in what order.
TEST(RwLockTest, ServesRequestsInArrivalOrderWithConsecutiveReadersTogether) {
  struct Case {
    std::string arrivals;  // R = reader, W = writer
    std::vector<std::string> batches;
  };
  // In "RRWRR" all four readers could share the lock, but the writer between them splits them: the
  // last two wait until it is done.
  const Case cases[] = {
      {"RRWRR", {"RR", "W", "RR"}},
      {"WRW", {"W", "R", "W"}},
      {"RWRRRW", {"R", "W", "RRR", "W"}},
      {"RRRR", {"RRRR"}},
      {"WW", {"W", "W"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arrivals);
    asio::io_context context;
    RwLock<int> lock;
    // While the test holds the write lock no arrival can be granted, so even the first one has to
    // queue.
    auto first = lock.try_write();
    ASSERT_TRUE(first.has_value());

    struct Holder {
      char kind;
      WakeSignal done;
      bool granted = false;
    };
    // Each coroutine keeps a raw pointer to its Holder, so the holders live on the heap, where
    // growth of the vector does not move them.
    std::vector<std::unique_ptr<Holder>> holders;
    for (char kind : c.arrivals) {
      holders.push_back(std::make_unique<Holder>(Holder{kind, WakeSignal(), false}));
      Holder* h = holders.back().get();
      asio::co_spawn(
          context,
          [h, lock]() -> asio::awaitable<void> {
            if (h->kind == 'R') {
              auto guard = co_await lock.read();
              if (!guard) co_return;
              h->granted = true;
              (void)co_await h->done.wait();  // woken or cancelled, the holder lets go
            } else {
              auto guard = co_await lock.write();
              if (!guard) co_return;
              h->granted = true;
              (void)co_await h->done.wait();  // woken or cancelled, the holder lets go
            }
          },
          asio::detached);
      // Runs the new coroutine up to its wait for the lock before the next one starts, which fixes
      // the arrival order.
      settle(context);
      EXPECT_FALSE(lock.try_read().has_value()) << "a request that comes later never overtakes";
    }
    first->unlock();
    settle(context);

    std::vector<std::string> batches;
    std::vector<bool> released(holders.size(), false);
    // Each round that goes on releases at least one holder, so there can be no more rounds than
    // holders.
    for (std::size_t round = 0; round < holders.size(); ++round) {
      std::string batch;
      for (std::size_t i = 0; i < holders.size(); ++i) {
        // The context does not run inside this loop. Requests behind this batch get in at the
        // `settle` below and are counted in the next round.
        if (holders[i]->granted && !released[i]) {
          batch += holders[i]->kind;
          released[i] = true;
          holders[i]->done.notify_one();
        }
      }
      if (batch.empty()) break;
      batches.push_back(batch);
      settle(context);
    }
    EXPECT_EQ(batches, c.batches);
    EXPECT_TRUE(lock.try_write().has_value()) << "everything was released";
  }
}

TEST(RwLockTest, WriterThatGivesUpLetsTheReadersBehindItIn) {
  asio::io_context context;
  ManualTimers timers;
  RwLock<std::vector<int>> lock;
  auto reader = lock.try_read();
  ASSERT_TRUE(reader.has_value());
  std::vector<std::string> log;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto writer = co_await with_timeout(timers, std::chrono::seconds(35), lock.write());
        log.push_back(writer ? "writer in" : "writer: " + writer.error().message());
      },
      asio::detached);
  settle(context);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto late = co_await lock.read();
        log.push_back(late ? "late reader in" : late.error().message());
      },
      asio::detached);
  settle(context);
  EXPECT_TRUE(log.empty()) << "the late reader waits behind the writer";
  EXPECT_EQ(lock.waiting(), 2u);

  // With the writer out of the queue, the late reader is next and can share the lock with
  // `reader`, which is still held.
  timers.advance(std::chrono::seconds(35));
  settle(context);
  EXPECT_EQ(log, (std::vector<std::string>{"writer: wait timed out", "late reader in"}));
  EXPECT_EQ(lock.waiting(), 0u);
  // The late reader's guard went when its coroutine ended, so this was the last hold on the lock.
  reader->unlock();
  EXPECT_TRUE(lock.try_write().has_value()) << "the cancelled writer holds nothing";
}

TEST(RwLockTest, GuardGivesAccessAndMayBeHeldAcrossAWait) {
  asio::io_context context;
  RwLock<std::vector<int>> lock;
  WakeSignal resume;
  std::vector<std::string> log;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // The first `*` on `guard` unwraps the result, and `->` on the guard inside reaches the
        // vector.
        auto guard = co_await lock.write();
        (*guard)->push_back(1);
        (void)co_await resume.wait();  // woken or cancelled, the writer goes on
        (*guard)->push_back(2);
      },
      asio::detached);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.read();
        // A size of 1 would mean the reader got in while the writer was parked between its two
        // pushes.
        log.push_back("read " + std::to_string((*guard)->size()));
      },
      asio::detached);
  settle(context);
  EXPECT_TRUE(log.empty());
  resume.notify_one();
  settle(context);
  EXPECT_EQ(log, std::vector<std::string>{"read 2"});
}

TEST(AsyncMutexTest, HandsTheLockToWaitersInArrivalOrder) {
  asio::io_context context;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        context,
        [&, i]() -> asio::awaitable<void> {
          // The guard is released as the coroutine ends, which hands the mutex to the next waiter.
          // One unlock by the test therefore drains all four within a single `settle`.
          auto guard = co_await mutex.lock();
          if (guard) order.push_back(i);
        },
        asio::detached);
    settle(context);
  }
  EXPECT_FALSE(mutex.try_lock().has_value()) << "no barging past the queue";
  held->unlock();
  settle(context);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// A grant whose waiter can no longer run (its executor went away before the hand-over
// arrived) is passed on instead of being lost.
TEST(AsyncMutexTest, GrantThatNeverReachesItsWaiterIsPassedOn) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  asio::io_context survivor;
  bool survivor_in = false;
  {
    asio::io_context doomed;
    asio::co_spawn(doomed, [&]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); }, asio::detached);
    // Settled before the second waiter is started, so that the doomed one is first in the queue.
    settle(doomed);
    asio::co_spawn(
        survivor,
        [&]() -> asio::awaitable<void> { survivor_in = static_cast<bool>(co_await mutex.lock()); },
        asio::detached);
    settle(survivor);
    // `doomed` is not run again after this; it is destroyed at the end of the scope, and its
    // waiting coroutine never gets to use the grant.
    held->unlock();  // the grant goes to the first waiter, queued on `doomed`
  }
  settle(survivor);
  EXPECT_TRUE(survivor_in);
  // The survivor's guard was a temporary that ended with its statement, so the mutex is free
  // again.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(WakeSignalTest, KeepsOnePermitAndWakesWaitersOneAtATime) {
  struct Case {
    std::string name;
    int notifies_before;
    int waiters;
    int notifies_after;
    // Waiters through before the final notify_all. Three early notifies leave one permit, so of
    // two waiters one passes and the other parks.
    int want_woken;
  };
  const Case cases[] = {
      {"permit taken at once", 1, 1, 0, 1},
      {"permits do not pile up", 3, 2, 0, 1},
      {"one notify, one waiter", 0, 3, 1, 1},
      {"each notify wakes the next", 0, 3, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    WakeSignal signal;
    int woken = 0;
    for (int i = 0; i < c.notifies_before; ++i) signal.notify_one();
    for (int i = 0; i < c.waiters; ++i) {
      asio::co_spawn(
          context, [&]() -> asio::awaitable<void> { woken += (co_await signal.wait()) ? 1 : 0; }, asio::detached);
    }
    settle(context);
    for (int i = 0; i < c.notifies_after; ++i) signal.notify_one();
    settle(context);
    EXPECT_EQ(woken, c.want_woken);
    // Releases whoever is still parked: in the third case `woken` goes from 1 to 3.
    signal.notify_all();
    settle(context);
    EXPECT_EQ(woken, c.waiters);
  }
}

// Tasks on many threads take the locks; the value they guard must never be seen half
// changed, and nothing may be lost.
TEST(RwLockTest, ManyTasksOnManyThreadsKeepTheValueWhole) {
  auto runtime = Runtime::create({.workers = 4, .blocking_threads = 1});
  ASSERT_TRUE(runtime.has_value());
  // Writers raise both fields under one write guard, so a reader that finds them different
  // overlapped a writer.
  struct Pair {
    int a = 0;
    int b = 0;
  };
  RwLock<Pair> lock;
  AsyncMutex mutex;
  int counted = 0;  // guarded by `mutex`
  constexpr int tasks = 16;
  constexpr int rounds = 300;
  std::vector<Task<bool>> running;
  for (int t = 0; t < tasks; ++t) {
    // Locks and pointer are passed as parameters, which the coroutine frame keeps; captures would
    // go with the temporary lambda object. Even `t` gives a writer, so there are eight of each
    // kind.
    running.push_back((*runtime)->spawn([](RwLock<Pair> l, AsyncMutex m, int* count, bool writer) -> asio::awaitable<bool> {
      bool whole = true;
      for (int i = 0; i < rounds; ++i) {
        if (writer) {
          auto g = co_await l.write();
          if (!g) co_return false;
          ++(*g)->a;
          ++(*g)->b;
        } else {
          auto g = co_await l.read();
          if (!g) co_return false;
          whole = whole && (*g)->a == (*g)->b;
        }
        // The read or write guard ended with its branch above, so a task does not hold both locks
        // at once.
        auto m_guard = co_await m.lock();
        if (!m_guard) co_return false;
        ++*count;
      }
      co_return whole;
    }(lock, mutex, &counted, t % 2 == 0)));
  }
  for (auto& task : running) {
    // Three layers: whether the wait for the task succeeded, whether the task itself did, and then
    // its bool.
    auto joined = (*runtime)->block_on(task.join());
    ASSERT_TRUE(joined.has_value());
    ASSERT_TRUE(joined->has_value());
    EXPECT_TRUE(**joined);
  }
  auto final_value = lock.try_read();
  ASSERT_TRUE(final_value.has_value());
  // 16 / 2 * 300 = 2400 writes for each field. `counted` reaches 16 * 300 = 4800 and can be read
  // without the mutex, because every task has been joined.
  EXPECT_EQ((*final_value)->a, tasks / 2 * rounds);
  EXPECT_EQ((*final_value)->b, tasks / 2 * rounds);
  EXPECT_EQ(counted, tasks * rounds);
}

}  // namespace
}  // namespace qv::async
