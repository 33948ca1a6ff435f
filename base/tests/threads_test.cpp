/*
 * Checks how thread counts and named threads behave, by running real threads and asking the
 * operating system about them. The sizing tests compare a core count with the process's affinity
 * mask, then feed fixed core counts into a budget calculation. The thread tests have the job
 * record its name, stack size or thread id in the test's local variables. The test reads those
 * variables after the job has been joined or waited for, an order the captured references depend
 * on.
 */
#include "quarvelline/base/threads.h"
#include "quarvelline/base/job_beside.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qv {
namespace {

// The cores are the affinity mask's, whatever the machine has: a process that may run on one
// processor counts one. The exit code is the count.
[[noreturn]] void exit_with_cores_on_one_processor() {
  cpu_set_t one;
  CPU_ZERO(&one);
  // sched_getcpu returns -1 on failure, so the clamp falls back to processor 0 instead of a huge
  // unsigned index.
  CPU_SET(static_cast<unsigned>(std::max(0, ::sched_getcpu())), &one);
  // 255 is kept for a failed affinity call: the count below is capped at 254, so the two outcomes
  // cannot be confused.
  if (::sched_setaffinity(0, sizeof one, &one) != 0) std::_Exit(255);
  std::_Exit(static_cast<int>(std::min<std::size_t>(usable_cores(), 254)));
}

TEST(ThreadsTest, UsableCoresAreTheAffinityMasks) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(usable_cores(), static_cast<std::size_t>(CPU_COUNT(&mask)));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The mask is narrowed in a child process, because a change made here would shrink the core
  // count for later tests. The "threadsafe" style runs the test binary afresh for that child. Exit
  // code 1 is the count for a single processor.
  EXPECT_EXIT(exit_with_cores_on_one_processor(), testing::ExitedWithCode(1), "");
}

TEST(ThreadsTest, TheBudgetFollowsTheCoresAndTheSettings) {
  struct Case {
    std::size_t cores, blocking, compute;
    ThreadBudget want;
  };
  // A zero for blocking or compute means the core count is used, and zero cores are budgeted as
  // one. In these rows waiting is four times blocking: 15 cores give 60, but with blocking set to
  // 4 it is 16, and first drops from 3 to 1. The tasks stay at 15 because the settings do not
  // touch them.
  const Case cases[] = {
      {1, 0, 0, {.tasks = 1, .blocking = 1, .first = 1, .waiting = 4, .compute = 1}},
      {2, 0, 0, {.tasks = 2, .blocking = 2, .first = 1, .waiting = 8, .compute = 2}},
      {15, 0, 0, {.tasks = 15, .blocking = 15, .first = 3, .waiting = 60, .compute = 15}},
      {15, 4, 3, {.tasks = 15, .blocking = 4, .first = 1, .waiting = 16, .compute = 3}},
      {0, 0, 0, {.tasks = 1, .blocking = 1, .first = 1, .waiting = 4, .compute = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores");
    const ThreadBudget got = ThreadBudget::of(c.cores, c.blocking, c.compute);
    EXPECT_EQ(got.tasks, c.want.tasks);
    EXPECT_EQ(got.blocking, c.want.blocking);
    EXPECT_EQ(got.first, c.want.first);
    EXPECT_EQ(got.waiting, c.want.waiting);
    EXPECT_EQ(got.compute, c.want.compute);
    EXPECT_EQ(got.total(), c.want.tasks + c.want.blocking + c.want.first + c.want.waiting + c.want.compute);
  }
}

TEST(ThreadsTest, NamesTheCallingThreadInFifteenBytes) {
  std::string got;
  std::thread([&] {
    name_this_thread("qv-a-name-longer-than-fifteen");
    // Linux thread names hold 15 characters and a closing zero, so 16 bytes fit the longest one.
    // The 29-character name must arrive cut, not be refused.
    char name[16] = {};
    (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
    got = name;
  }).join();
  EXPECT_EQ(got, "qv-a-name-longe");
}

TEST(ThreadsTest, RunsAJobOnANamedThreadWithTheStackAskedFor) {
  std::string name;
  std::size_t stack = 0;
  std::thread::id ran_on;
  // The shift gives 8,388,608 bytes. The locals are read straight after this call, so it must not
  // return before the job has ended.
  ASSERT_TRUE(run_on_own_thread("qv-context", std::size_t{8} << 20, [&] {
    char text[16] = {};
    (void)::pthread_getname_np(::pthread_self(), text, sizeof text);
    name = text;
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      (void)::pthread_attr_getstacksize(&attributes, &stack);
      ::pthread_attr_destroy(&attributes);
    }
    ran_on = std::this_thread::get_id();
  }));
  EXPECT_EQ(name, "qv-context");
  EXPECT_GE(stack, std::size_t{8} << 20);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // A stack the system refuses: the job does not run.
  bool ran = false;
  // One byte is below the smallest stack a thread may have.
  EXPECT_FALSE(run_on_own_thread("qv-context", 1, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// A job beside the caller runs on a named thread of its own while the caller goes on; wait()
// joins it and throws again what it threw.
TEST(ThreadsTest, AJobBesideRunsOnANamedThreadWhileTheCallerGoesOn) {
  std::promise<void> go;
  const std::shared_future<void> gone_on = go.get_future().share();
  bool caller_went_on = false;
  std::string name;
  std::thread::id ran_on;
  JobBeside job("qv-beside", [&] {
    // The promise is fulfilled after the constructor has returned. Had the constructor run the job
    // inline, this wait would time out after 60 seconds and leave the flag false, so the test
    // fails instead of hanging.
    caller_went_on = gone_on.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    char text[16] = {};
    (void)::pthread_getname_np(::pthread_self(), text, sizeof text);
    name = text;
    ran_on = std::this_thread::get_id();
  });
  go.set_value();
  job.wait();
  EXPECT_TRUE(caller_went_on) << "the job held the caller up";
  EXPECT_EQ(name, "qv-beside");
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // The exception leaves the job on its own thread, where it would end the program if it were not
  // caught and carried over to wait().
  JobBeside failing("qv-beside", [] { throw std::runtime_error("a broken document"); });
  EXPECT_THROW(failing.wait(), std::runtime_error);
}

}  // namespace
}  // namespace qv
