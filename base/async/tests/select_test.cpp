/*
 * Races waits against each other: select between branches, a receive or lock request against a
 * deadline, and sleeps on a hand-moved clock. The coroutine tests spawn waits on a local
 * io_context, run them until they finish or suspend, then trigger an event and run them again. The
 * test's own thread drives both context and clock, so an event shows in a coroutine only after the
 * next settle().
 */
#include "quarvelline/base/async/broadcast.h"
#include "quarvelline/base/async/deadline.h"
#include "quarvelline/base/async/rw_lock.h"
#include "quarvelline/base/async/select.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/async/watch.h"
#include "quarvelline/base/random.h"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qv::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs what is ready without blocking on suspended waits. Once poll() runs out of work the context
// is stopped and runs nothing more, so restart() must come first.
void settle(asio::io_context& context) {
  context.restart();
  context.poll();
}

BroadcastSender<int> make_sender() { return std::move(*BroadcastSender<int>::create(8)); }

TEST(SelectTest, BranchesReadyTogetherWinInTurnsWhenFairAndInListOrderWhenBiased) {
  asio::io_context context;
  auto sender = make_sender();
  auto a = sender.subscribe();
  auto b = sender.subscribe();
  auto c = sender.subscribe();
  sender.send(1);  // every branch is ready from here on: ready() consumes nothing
  SeededRandom random(7);
  std::vector<int> fair_wins(3, 0);
  std::vector<int> biased_wins(3, 0);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // A round adds two fair wins, 180 in all. An even split gives a and b 45 + 30 = 75 each,
        // and c, which is only in the three-way select, 30; the floor of 20 leaves room for
        // chance.
        for (int round = 0; round < 90; ++round) {
          auto two = co_await select(random, a.ready(), b.ready());
          ++fair_wins[two.index()];
          auto three = co_await select(random, a.ready(), b.ready(), c.ready());
          ++fair_wins[three.index()];
          // The index is the place in the argument list: b stands first here, so index 0 means b
          // won.
          auto first = co_await select_biased(b.ready(), a.ready(), c.ready());
          ++biased_wins[first.index()];
        }
      },
      asio::detached);
  settle(context);
  for (int side = 0; side < 3; ++side) {
    SCOPED_TRACE(side);
    EXPECT_GE(fair_wins[static_cast<std::size_t>(side)], 20) << "no branch is always polled first";
  }
  EXPECT_EQ(biased_wins, (std::vector<int>{90, 0, 0}));
  EXPECT_EQ(*a.try_recv().value(), 1) << "the losing branches took nothing";
}

// The live clock wait: a timer against a change of the run control value.
TEST(SelectTest, TimerAgainstControlChangeEndsWithWhicheverComesFirst) {
  struct Case {
    std::string name;
    bool change_first;
    std::string want;
  };
  const Case cases[] = {{"timer", false, "tick"}, {"control change", true, "control 2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    ManualTimers timers;
    SeededRandom random(1);
    auto [control, receiver] = make_watch<int>(0);
    std::string got;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto first = co_await select(random, timers.sleep_for(62s), receiver.changed());
          got = first.index() == 0 ? "tick" : "control " + std::to_string(receiver.borrow_and_update());
        },
        asio::detached);
    settle(context);
    // The sleep must be registered before time or the control value moves, or the case would not
    // test a wait in progress.
    ASSERT_EQ(timers.pending(), 1u);
    if (c.change_first) {
      ASSERT_TRUE(control.send(2));
    } else {
      timers.advance(62s);
    }
    settle(context);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(timers.pending(), 0u) << "the losing sleep is gone";
  }
}

TEST(DeadlineTest, WaitEndsWithItsValueOrTimesOutAndReleasesItsPlace) {
  struct Case {
    std::string name;
    std::chrono::seconds advance;
    bool send_before;
    std::string want;
  };
  // The 5s deadline itself counts as too late: 4s leaves the wait running, exactly 5s ends it. In
  // the first case the value is there before the wait starts.
  const Case cases[] = {
      {"value before the deadline", 0s, true, "1"},
      {"just short of the deadline", 4s, false, "waiting"},
      {"at the deadline", 5s, false, "wait timed out"},
      {"long past the deadline", 60s, false, "wait timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    ManualTimers timers;
    auto sender = make_sender();
    auto receiver = sender.subscribe();
    if (c.send_before) sender.send(1);
    std::string got = "waiting";
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto value = co_await with_timeout(timers, 5s, receiver.recv());
          got = value ? std::to_string(**value) : value.error().message();
        },
        asio::detached);
    settle(context);
    timers.advance(c.advance);
    settle(context);
    EXPECT_EQ(got, c.want);
    // Only the 4s case gets here; its wait must still be able to receive the 2.
    if (got == "waiting") {
      sender.send(2);
      settle(context);
      EXPECT_EQ(got, "2");
    }
  }
}

TEST(DeadlineTest, LockRequestThatTimesOutLeavesTheQueue) {
  asio::io_context context;
  ManualTimers timers;
  RwLock<int> lock;
  // Held to the end of the test, so the write request cannot be granted and has to queue.
  auto reader = lock.try_read();
  std::string got;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto writer = co_await with_deadline(timers, timers.now() + 250ms, lock.write());
        got = writer ? "writer" : writer.error().message();
      },
      asio::detached);
  settle(context);
  EXPECT_FALSE(lock.try_read().has_value()) << "a writer waits, readers queue behind it";
  timers.advance(250ms);
  settle(context);
  EXPECT_EQ(got, "wait timed out");
  // The first reader still holds the lock, so this succeeds only if the timed-out writer no longer
  // blocks new readers.
  EXPECT_TRUE(lock.try_read().has_value());
}

TEST(ManualTimersTest, SleepsEndInDeadlineOrderAsTimeIsAdvanced) {
  asio::io_context context;
  ManualTimers timers;
  std::vector<int> ended;
  // Spawned out of deadline order, so the order in ended cannot come from spawning. seconds is
  // captured by value because the loop variable is gone when a sleep resumes.
  for (int seconds : {30, 10, 20, 0}) {
    asio::co_spawn(
        context,
        [&, seconds]() -> asio::awaitable<void> {
          if (co_await timers.sleep_for(std::chrono::seconds(seconds))) ended.push_back(seconds);
        },
        asio::detached);
  }
  settle(context);
  EXPECT_EQ(ended, std::vector<int>{0}) << "a sleep that is already due ends at once";
  EXPECT_EQ(timers.pending(), 3u);
  // One advance passes both 10s and 20s, which must still end in that order; the next 5s reaches
  // 30s exactly.
  timers.advance(25s);
  settle(context);
  EXPECT_EQ(ended, (std::vector<int>{0, 10, 20}));
  timers.advance(5s);
  settle(context);
  EXPECT_EQ(ended, (std::vector<int>{0, 10, 20, 30}));
  EXPECT_EQ(timers.now(), ManualTimers::TimePoint{} + 30s);
}

TEST(ManualTimersTest, DeadlinesSaturateInsteadOfOverflowing) {
  ManualTimers timers(ManualTimers::TimePoint{} + 10s);
  struct Case {
    Timers::Duration after;
    Timers::TimePoint want;
  };
  // The clock starts at 10s. A negative delay gives a time before now, 10 - 5 = 5s, while the
  // largest duration plus 10s must stop at the largest time point.
  const Case cases[] = {
      {5s, ManualTimers::TimePoint{} + 15s},
      {-5s, ManualTimers::TimePoint{} + 5s},
      {Timers::Duration::max(), Timers::TimePoint::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    EXPECT_EQ(timers.deadline_after(c.after), c.want);
  }
}

}  // namespace
}  // namespace qv::async
