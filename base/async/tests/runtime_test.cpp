#include "quarvelline/base/async/channel.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/threads.h"

#include <pthread.h>

#include <malloc.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_runtime(std::size_t workers = 2) {
  auto made = Runtime::create({.workers = workers, .blocking_threads = 2});
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

template <class T>
std::string text(const Result<T, JoinError>& got) {
  if (!got) return got.error().message();
  if constexpr (std::is_same_v<T, std::string>) {
    return *got;
  } else {
    return std::to_string(*got);
  }
}

// The counts asked for, or one task thread and one blocking thread per core the process may run
// on, with the blocking pool's threads beside them as ThreadBudget gives them.
TEST(RuntimeTest, StartsWithTheWorkersAskedForOrOnePerCore) {
  const std::size_t cores = usable_cores();
  struct Case {
    RuntimeOptions options;
    std::size_t workers;
    std::size_t most;
  };
  const Case cases[] = {
      {{}, cores, cores + cores + ThreadBudget::first_for(cores) + 4 * cores},
      {{.workers = 3, .blocking_threads = 1}, 3, 3 + 1 + 1 + 4},
      {{.workers = 0, .blocking_threads = 8}, cores, cores + 8 + 2 + 32},
      {{.workers = 1, .blocking_threads = 0}, 1, 1 + cores + ThreadBudget::first_for(cores) + 4 * cores},
      {{.workers = 2, .blocking_threads = 4, .waiting_threads = 3}, 2, 2 + 4 + 1 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} workers, {} blocking", c.options.workers, c.options.blocking_threads));
    auto runtime = Runtime::create(c.options);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    EXPECT_EQ((*runtime)->workers(), c.workers);
    EXPECT_EQ((*runtime)->most_threads(), c.most);
    EXPECT_EQ((*runtime)->blocking().started_threads(), 0U) << "no blocking thread before a job needs one";
  }
}

// The name a thread of the process has.
std::string thread_name() {
  char name[16] = {};
  (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Each pool names its threads; the blocking pool starts one when a job finds none asleep that
// may take it, up to the bounds, and no further: a job beyond them waits for a thread to come
// free.
TEST(BlockingPoolTest, ThreadsStartWhenFirstNeededUpToTheBoundsNamedByTheirPool) {
  auto runtime = Runtime::create({.workers = 2, .blocking_threads = 2, .waiting_threads = 3});
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
  BlockingPool& pool = (*runtime)->blocking();
  EXPECT_EQ(pool.started_threads(), 0U);
  EXPECT_EQ(pool.most_threads(), 2U + 1U + 3U);
  auto task = (*runtime)->block_on([]() -> asio::awaitable<std::string> { co_return thread_name(); }());
  EXPECT_EQ(text(task), "qv-task");

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Every job holds its thread until released, so each that runs took a thread of its own.
  struct Held {
    std::vector<BlockingJob<std::string>> jobs;
    std::unique_ptr<std::latch> running;
  };
  const auto hold = [&](std::size_t count, auto spawn) {
    Held held{{}, std::make_unique<std::latch>(static_cast<std::ptrdiff_t>(count))};
    for (std::size_t k = 0; k < count; ++k) {
      held.jobs.push_back(spawn([&released, running = held.running.get()] {
        running->count_down();
        released.wait();
        return thread_name();
      }));
    }
    held.running->wait();
    return held;
  };
  Held any = hold(2, [&](auto f) { return pool.spawn(std::move(f)); });
  EXPECT_EQ(pool.started_threads(), 2U);
  // Beyond the two: queued, and no thread started for it.
  auto queued = pool.spawn([] { return thread_name(); });
  EXPECT_EQ(pool.started_threads(), 2U);
  Held first = hold(1, [&](auto f) { return pool.spawn_first(std::move(f)); });
  Held waiting = hold(3, [&](auto f) { return pool.spawn_waiting(std::move(f)); });
  EXPECT_EQ(pool.started_threads(), 6U);
  auto queued_waiting = pool.spawn_waiting([] { return thread_name(); });
  EXPECT_EQ(pool.started_threads(), 6U);
  EXPECT_FALSE(queued.is_finished());
  EXPECT_FALSE(queued_waiting.is_finished());
  release.set_value();

  const auto joined = [&](BlockingJob<std::string>& job) {
    auto got = (*runtime)->block_on(job.join());
    return got ? text(*got) : got.error().message();
  };
  std::vector<std::string> names;
  for (Held* held : {&any, &first, &waiting}) {
    for (auto& job : held->jobs) names.push_back(joined(job));
  }
  names.push_back(joined(queued));
  names.push_back(joined(queued_waiting));
  EXPECT_EQ(names, (std::vector<std::string>{"qv-blocking", "qv-blocking", "qv-first", "qv-waiting", "qv-waiting",
                                             "qv-waiting", "qv-blocking", "qv-waiting"}));
  EXPECT_EQ(pool.started_threads(), 6U);
}

// Smaller bounds end the threads beyond them once they have no job; larger ones let more start.
TEST(BlockingPoolTest, ResizeEndsTheThreadsBeyondTheNewBounds) {
  BlockingPool pool(4, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch running(6);
  std::vector<BlockingJob<void>> jobs;
  // Each job keeps the release's state: nothing waits for the waiting jobs' ends, so one may still
  // be on its way out of its wait when the test ends.
  for (int k = 0; k < 4; ++k) jobs.push_back(pool.spawn([&running, released] { running.count_down(); released.wait(); }));
  for (int k = 0; k < 2; ++k) {
    jobs.push_back(pool.spawn_waiting([&running, released] { running.count_down(); released.wait(); }));
  }
  running.wait();
  EXPECT_EQ(pool.started_threads(), 6U);
  pool.resize(1, 1);
  EXPECT_EQ(pool.most_threads(), 1U + 1U + 1U);
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pool.started_threads() != 2U && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(pool.started_threads(), 2U) << "the threads beyond the new bounds did not end";
  // The one left of each kind takes the next jobs.
  std::promise<void> ran;
  auto after = pool.spawn([&] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_EQ(pool.started_threads(), 2U);
  pool.resize(3);
  std::latch together(3);
  std::vector<BlockingJob<void>> more;
  for (int k = 0; k < 3; ++k) more.push_back(pool.spawn([&] { together.arrive_and_wait(); }));
  together.wait();  // three at once: two more threads started
  EXPECT_EQ(pool.started_threads(), 4U);
}

// The malloc arenas of the process: the heaps malloc_info lists.
std::size_t arenas_in_use() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return 0;
  ::malloc_info(0, out);
  std::fclose(out);
  std::size_t count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
  std::free(text);
  return count;
}

// Eight blocking threads each allocate at the same time, then the arenas are counted: the exit
// code is their number.
[[noreturn]] void exit_with_arenas_after_eight_threads(std::size_t malloc_arenas) {
  auto runtime = Runtime::create({.workers = 1, .blocking_threads = 8, .malloc_arenas = malloc_arenas});
  if (!runtime) std::_Exit(255);
  std::latch allocated(8);
  std::latch counted(1);
  std::vector<BlockingJob<void>> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.push_back((*runtime)->blocking().spawn([&] {
      std::vector<char> held(64 * 1024, 'x');
      allocated.count_down();
      counted.wait();
    }));
  }
  allocated.wait();
  const std::size_t arenas = arenas_in_use();
  counted.count_down();
  for (auto& job : jobs) (void)(*runtime)->block_on(job.join());
  std::_Exit(static_cast<int>(std::min<std::size_t>(arenas, 254)));
}

// Each case runs in a fresh process: the limit and the arenas are the process's.
TEST(RuntimeTest, LimitsTheMallocArenasOfItsThreads) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers allocate outside the C library's arenas";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_arenas_after_eight_threads(2), testing::ExitedWithCode(2), "");
  EXPECT_EXIT(exit_with_arenas_after_eight_threads(4), testing::ExitedWithCode(4), "");
  // No limit of its own: every thread that allocates gets an arena (the main one besides).
  EXPECT_EXIT(exit_with_arenas_after_eight_threads(0),
              [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) >= 9; }, "");
}

TEST(RuntimeTest, JoinYieldsTheTaskResultOrItsFailure) {
  auto runtime = make_runtime();
  auto value = runtime->spawn([]() -> asio::awaitable<int> { co_return 42; }());
  auto thrower = runtime->spawn([]() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  EXPECT_EQ(text(*runtime->block_on(value.join())), "42");
  EXPECT_EQ(text(*runtime->block_on(value.join())), "task failed: the result was taken by an earlier join");
  EXPECT_EQ(text(*runtime->block_on(thrower.join())), "task failed: boom");
  EXPECT_TRUE(value.is_finished());
}

TEST(RuntimeTest, AbortEndsTheTaskAtItsNextWait) {
  auto runtime = make_runtime();
  auto [sender, receiver] = std::move(*make_channel<int>(1));
  // One task waits on a channel (the wait reports the cancellation as a value), the
  // other on a plain Asio timer (which reports it by throwing).
  std::promise<void> waiting;
  auto on_channel = runtime->spawn([](ChannelReceiver<int> rx, std::promise<void>* at_wait) -> asio::awaitable<std::string> {
    at_wait->set_value();  // the abort below runs on this task's strand, after it parked
    auto got = co_await rx.recv();
    co_return got ? "received" : "stopped: " + got.error().message();
  }(std::move(receiver), &waiting));
  waiting.get_future().wait();
  auto on_timer = runtime->spawn([]() -> asio::awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return "slept";
  }());
  on_channel.abort();
  on_timer.abort();
  EXPECT_EQ(text(*runtime->block_on(on_channel.join())), "stopped: wait cancelled");
  EXPECT_EQ(text(*runtime->block_on(on_timer.join())), "task was cancelled");
  EXPECT_TRUE(sender.is_closed()) << "the aborted task dropped its receiver";
}

TEST(BlockingPoolTest, JobsAreAwaitedLikeTasksAndReportTheirFailure) {
  auto runtime = make_runtime();
  auto write = runtime->spawn_blocking([] { return std::string("part-0001 written"); });
  auto broken = runtime->spawn_blocking([]() -> std::string { throw std::runtime_error("disk full"); });
  auto nothing = runtime->spawn_blocking([] {});
  EXPECT_EQ(text(*runtime->block_on(write.join())), "part-0001 written");
  EXPECT_EQ(text(*runtime->block_on(broken.join())), "task failed: disk full");
  EXPECT_TRUE(runtime->block_on(nothing.join())->has_value());
}

// A job the pool never got to run must not leave its awaiter hanging.
TEST(BlockingPoolTest, JobDroppedAtShutdownEndsAsCancelled) {
  asio::io_context context;
  std::optional<BlockingPool> pool(1);
  std::promise<void> started;
  std::promise<void> go;
  auto gate = go.get_future();
  auto first = pool->spawn([&] {
    started.set_value();
    gate.wait();
    return 1;
  });
  auto second = pool->spawn([] { return 2; });  // queued behind the first
  started.get_future().wait();
  pool->stop();
  go.set_value();
  pool.reset();

  std::vector<std::string> got;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        got.push_back(text(co_await first.join()));
        got.push_back(text(co_await second.join()));
      },
      asio::detached);
  context.run();
  EXPECT_EQ(got, (std::vector<std::string>{"1", "task was cancelled"}));
}

// A gate a job waits at until the test opens it, and a signal that it got there.
struct Gate {
  std::promise<void> reached;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void wait() {
    reached.set_value();
    opened.wait();
  }
};

// Every thread that takes any job is held up (as by writes in fsync): a job spawned first
// still runs, on the threads kept for such jobs.
TEST(BlockingPoolTest, JobSpawnedFirstRunsWhileEveryOtherThreadIsHeldUp) {
  Gate a;  // these outlive the pool, whose threads are the last to touch them
  Gate b;
  std::promise<void> queued_ran;
  std::promise<int> read;
  BlockingPool pool(2);
  auto held_a = pool.spawn([&] { a.wait(); });
  auto held_b = pool.spawn([&] { b.wait(); });
  auto queued = pool.spawn([&] { queued_ran.set_value(); });
  a.reached.get_future().wait();
  b.reached.get_future().wait();
  auto got = read.get_future();
  auto chunk = pool.spawn_first([&] {
    read.set_value(7);
    return 7;
  });
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << "the job spawned first waited for the held threads";
  EXPECT_EQ(got.get(), 7);
  EXPECT_FALSE(queued.is_finished());
  a.open.set_value();
  b.open.set_value();
  queued_ran.get_future().wait();
}

// A thread that comes free takes the jobs spawned first, oldest first, before the others.
TEST(BlockingPoolTest, JobsSpawnedFirstOvertakeTheQueuedOnes) {
  Gate any;  // these outlive the pool
  Gate first_thread;
  std::mutex mutex;
  std::vector<std::string> order;
  std::latch done(4);
  BlockingPool pool(1);
  auto held = pool.spawn([&] { any.wait(); });
  any.reached.get_future().wait();
  auto held_first = pool.spawn_first([&] { first_thread.wait(); });  // the only thread kept for these
  first_thread.reached.get_future().wait();
  auto note = [&](std::string name) {
    return [&, name] {
      {
        std::lock_guard guard(mutex);
        order.push_back(name);
      }
      done.count_down();
    };
  };
  std::vector<BlockingJob<void>> jobs;
  jobs.push_back(pool.spawn(note("write 1")));
  jobs.push_back(pool.spawn(note("write 2")));
  jobs.push_back(pool.spawn_first(note("read 1")));
  jobs.push_back(pool.spawn_first(note("read 2")));
  any.open.set_value();
  done.wait();
  first_thread.open.set_value();
  EXPECT_EQ(order, (std::vector<std::string>{"read 1", "read 2", "write 1", "write 2"}));
}

// Jobs one after another, of either kind, all run on the thread that came free last; two held
// at once take two threads, and the flow after them keeps to the one freed last.
TEST(BlockingPoolTest, JobsGoToTheThreadThatCameFreeLast) {
  BlockingPool pool(8);  // and two threads kept for jobs spawned first
  const auto settle = [&](std::size_t idle) {
    while (pool.idle_threads() != idle) std::this_thread::yield();
  };
  // The threads asleep once a job has run: one started for the first job, and only that one.
  std::size_t asleep = 1;
  const auto run_on = [&](bool first) {
    std::promise<std::thread::id> ran;
    auto got = ran.get_future();
    auto body = [&] { ran.set_value(std::this_thread::get_id()); };
    auto job = first ? pool.spawn_first(body) : pool.spawn(body);
    const std::thread::id id = got.get();
    settle(asleep);
    return id;
  };
  settle(0);
  std::set<std::thread::id> seen;
  for (int i = 0; i < 40; ++i) seen.insert(run_on(i % 3 == 1));
  EXPECT_EQ(seen.size(), 1U);
  EXPECT_EQ(pool.started_threads(), 1U);

  Gate a;  // these outlive the pool
  Gate b;
  std::promise<std::thread::id> on_a;
  std::promise<std::thread::id> on_b;
  auto held_a = pool.spawn([&] {
    on_a.set_value(std::this_thread::get_id());
    a.wait();
  });
  a.reached.get_future().wait();
  auto held_b = pool.spawn([&] {
    on_b.set_value(std::this_thread::get_id());
    b.wait();
  });
  b.reached.get_future().wait();
  const std::thread::id first_freed = on_a.get_future().get();
  const std::thread::id second_freed = on_b.get_future().get();
  EXPECT_NE(first_freed, second_freed);
  a.open.set_value();
  settle(1);
  b.open.set_value();
  settle(2);
  asleep = 2;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(run_on(i % 2 == 1), second_freed);
}

// Jobs that wait for the device run together on threads of their own, as many at once as
// there are such threads, while every other thread of the pool is held up; one more waits for
// one of them to come free.
TEST(BlockingPoolTest, WaitingJobsRunTogetherBesideHeldThreads) {
  constexpr std::size_t kWaiting = 6;
  Gate any;  // these outlive the pool
  Gate first_thread;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  BlockingPool pool(1, kWaiting);
  auto held = pool.spawn([&] { any.wait(); });
  any.reached.get_future().wait();
  auto held_first = pool.spawn_first([&] { first_thread.wait(); });
  first_thread.reached.get_future().wait();

  // Each of the jobs waits until all of them are running: they can only end if they run at once.
  std::latch together(kWaiting);
  std::vector<BlockingJob<std::thread::id>> jobs;
  for (std::size_t k = 0; k < kWaiting; ++k) {
    jobs.push_back(pool.spawn_waiting([&] {
      together.arrive_and_wait();
      released.wait();
      return std::this_thread::get_id();
    }));
  }
  together.wait();
  std::promise<void> late_ran;
  auto late = pool.spawn_waiting([&] {
    late_ran.set_value();
    return std::this_thread::get_id();
  });
  EXPECT_EQ(pool.idle_waiting_threads(), 0U);
  EXPECT_FALSE(late.is_finished());  // every waiting thread is taken
  release.set_value();
  late_ran.get_future().wait();

  asio::io_context context;
  std::set<std::thread::id> threads;
  std::vector<std::string> outcomes;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (auto& job : jobs) {
          auto got = co_await job.join();
          outcomes.push_back(got ? "ran" : got.error().message());
          if (got) threads.insert(*got);
        }
        auto got = co_await late.join();
        EXPECT_TRUE(got.has_value());
        if (got) {
          EXPECT_TRUE(threads.contains(*got)) << "the late job ran on a thread of its own";
        }
      },
      asio::detached);
  context.run();
  EXPECT_EQ(outcomes, std::vector<std::string>(kWaiting, "ran"));
  EXPECT_EQ(threads.size(), kWaiting);
  EXPECT_FALSE(held.is_finished());
  EXPECT_FALSE(held_first.is_finished());
  any.open.set_value();
  first_thread.open.set_value();
}

// A waiting job that never started ends as cancelled when the pool goes, like the others.
TEST(BlockingPoolTest, QueuedWaitingJobEndsAsCancelledAtShutdown) {
  asio::io_context context;
  Gate held;
  std::optional<BlockingPool> pool(std::in_place, 1, 1);
  auto running = pool->spawn_waiting([&] {
    held.wait();
    return 1;
  });
  held.reached.get_future().wait();
  auto queued = pool->spawn_waiting([] { return 2; });
  pool->stop();
  held.open.set_value();
  pool.reset();
  std::vector<std::string> got;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        got.push_back(text(co_await running.join()));
        got.push_back(text(co_await queued.join()));
      },
      asio::detached);
  context.run();
  EXPECT_EQ(got, (std::vector<std::string>{"1", "task was cancelled"}));
}

// Jobs of either kind that never started end as cancelled when the pool goes.
TEST(BlockingPoolTest, QueuedJobsOfBothKindsEndAsCancelledAtShutdown) {
  asio::io_context context;
  std::optional<BlockingPool> pool(1);
  Gate any;
  Gate first_thread;
  auto held = pool->spawn([&] {
    any.wait();
    return 1;
  });
  any.reached.get_future().wait();
  auto held_first = pool->spawn_first([&] {
    first_thread.wait();
    return 2;
  });
  first_thread.reached.get_future().wait();
  auto write = pool->spawn([] { return 3; });
  auto read = pool->spawn_first([] { return 4; });
  pool->stop();
  any.open.set_value();
  first_thread.open.set_value();
  pool.reset();

  std::vector<std::string> got;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (const auto* job : {&held, &held_first, &write, &read}) got.push_back(text(co_await job->join()));
      },
      asio::detached);
  context.run();
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "task was cancelled", "task was cancelled"}));
}

TEST(RuntimeTest, WaitForATaskCanItselfBeGivenUp) {
  auto runtime = make_runtime();
  auto [sender, receiver] = std::move(*make_channel<int>(1));
  auto endless = runtime->spawn([](ChannelReceiver<int> rx) -> asio::awaitable<int> {
    auto got = co_await rx.recv();
    co_return got ? *got : -1;
  }(std::move(receiver)));
  std::promise<void> joining;
  // Parameters, not captures: the lambda object is gone once the task has started.
  auto watcher = runtime->spawn([](Task<int> awaited, std::promise<void>* at_wait) -> asio::awaitable<std::string> {
    at_wait->set_value();
    auto joined = co_await awaited.join();
    co_return joined ? "joined" : joined.error().message();
  }(endless, &joining));
  joining.get_future().wait();
  watcher.abort();
  EXPECT_EQ(text(*runtime->block_on(watcher.join())), "wait for the task was cancelled");
  EXPECT_FALSE(endless.is_finished()) << "giving up the wait leaves the task running";
  ASSERT_TRUE(sender.try_send(5));
  EXPECT_EQ(text(*runtime->block_on(endless.join())), "5");
}


// The caller drops its handle as soon as the result is in, often while the task's
// strand is still winding the task down; each round also aborts a task that is
// parked or has just finished.
TEST(RuntimeTest, HandlesDroppedRightAfterTheResultLeaveTheTaskWindingDownSafely) {
  auto runtime = make_runtime(4);
  for (int round = 0; round < 500; ++round) {
    EXPECT_EQ(text(runtime->block_on([](int n) -> asio::awaitable<int> { co_return n; }(round))),
              std::to_string(round));

    auto [sender, receiver] = std::move(*make_channel<int>(1));
    auto parked = runtime->spawn([](ChannelReceiver<int> rx) -> asio::awaitable<int> {
      auto got = co_await rx.recv();
      co_return got ? *got : -1;
    }(std::move(receiver)));
    if (round % 2 == 0) {
      parked.abort();
    } else {
      ASSERT_TRUE(sender.try_send(int{round}));
    }
    auto joined = runtime->block_on(parked.join());
    ASSERT_TRUE(joined.has_value());
    const std::string got = text(*joined);
    if (round % 2 == 0) {
      EXPECT_TRUE(got == "-1" || got == "task was cancelled") << got;
    } else {
      EXPECT_EQ(got, std::to_string(round));
    }
    parked.abort();  // after the end: nothing to stop, must not touch freed state
  }
}

}  // namespace
}  // namespace qv::async
