/*
 * Checks a bounded record of live steps and the account and order events that go with them. Events
 * are appended first; pushing a step then trims the steps to the capacity and drops events older
 * than the smallest step time still held. Some tests feed a LiveHistoryState directly, one of them
 * beside a simple model that recomputes the expected content. The others go through LiveHistory,
 * where snapshots must stay unchanged while a writer goes on.
 */
#include "quarvelline/engine/core/runner/run/live_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace qv::engine::core::runner::run {
namespace {

// With room for 2, the pushes at 1,000, 2,000 and 3,000 ms leave the last two. The event at 1,000
// ms is then older than any held step and goes, while the one at 2,500 ms stays.
TEST(LiveHistoryTest, CountsEveryStepAndKeepsTheNewestWithTheirEvents) {
  LiveHistoryState history(2);
  broker::AccountEvent early;
  early.timestamp = Instant(std::chrono::milliseconds(1'000));
  broker::AccountEvent late;
  late.timestamp = Instant(std::chrono::milliseconds(2'500));
  history.account_events = {early, late};
  for (std::int64_t t : {1'000, 2'000, 3'000}) {
    LiveStep step;
    step.timestamp_ms = t;
    history.push(step);
  }
  EXPECT_EQ(history.steps_recorded, 3u);
  ASSERT_EQ(history.steps.size(), 2u);
  EXPECT_EQ(history.steps.front().timestamp_ms, 2'000);
  ASSERT_EQ(history.account_events.size(), 1u);
  EXPECT_EQ(history.account_events.front().timestamp, late.timestamp);
}

Instant at_us(std::int64_t us) { return Instant(std::chrono::microseconds(us)); }

// The history as a walk over every held step and event would keep it: the smallest held step
// time, and every event at or after it (in whole milliseconds), in arrival order.
struct Model {
  std::size_t max_steps;
  std::deque<std::int64_t> steps;
  std::deque<std::int64_t> events_us;

  void push(std::int64_t t) {
    steps.push_back(t);
    while (steps.size() > max_steps) steps.pop_front();
    // With max_steps 0 nothing is held, so there is no minimum to dereference, and the events all
    // stay.
    if (steps.empty()) return;
    // Times may go back, so the front need not be the smallest. In "a step back in time" the step
    // at 5 ms keeps the events at 5, 10 and 20 ms until the push of 50 leaves 30, 40 and 50; then
    // all three go at once.
    const std::int64_t oldest = *std::ranges::min_element(steps);
    // Rounding down decides the edge: against an oldest step of 2 ms, 1,999 us counts as 1 and is
    // dropped, while 2,000 and 2,001 us count as 2 and stay.
    std::erase_if(events_us, [&](std::int64_t us) { return std::chrono::floor<std::chrono::milliseconds>(
                                                             std::chrono::microseconds(us)).count() < oldest; });
  }
};

TEST(LiveHistoryTest, KeepsWhatAWalkOverEveryStepWouldInAnyOrderOfTimes) {
  // Each step brings its time and the times of the events recorded before it (microseconds).
  struct Step {
    std::int64_t ms;
    std::vector<std::int64_t> events_us;
  };
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"in order", 3, {{1, {500, 1'000}}, {2, {1'999}}, {3, {2'000, 3'000}}, {4, {}}, {5, {4'999, 5'000}}, {6, {}}}},
      {"a step back in time", 3, {{10, {9'000, 10'000}}, {20, {20'000}}, {5, {5'000}}, {30, {}}, {40, {}}, {50, {}}, {60, {}}}},
      {"events out of order", 2, {{1, {3'000, 1'000}}, {2, {2'500, 900}}, {3, {}}, {4, {4'000}}, {5, {}}}},
      {"sub-millisecond parts dropped", 1, {{1, {999}}, {2, {1'999, 2'000, 2'001}}, {3, {2'999, 3'000}}}},
      {"equal times", 2, {{7, {7'000, 7'000}}, {7, {7'000}}, {7, {}}, {8, {7'999}}, {9, {}}}},
      {"no room", 0, {{1, {1'000}}, {2, {0}}}},
      {"a long ring crossing chunks", 600, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps = c.steps;
    if (steps.empty()) {
      // 2,000 steps, going back 30 s every 700 steps, each with an event 100 ms before it.
      for (std::int64_t i = 0; i < 2'000; ++i) {
        // Step 699 is at 1,699,000 ms and step 700 at 1,670,000 ms, so once step 699 is the front
        // of the ring, the smallest held time lies behind it.
        const std::int64_t ms = 1'000'000 + i * 1'000 - (i / 700) * 30'000;
        steps.push_back({ms, {(ms - 100) * 1'000}});
      }
    }
    LiveHistoryState history(c.capacity);
    Model model{c.capacity, {}, {}};
    for (const Step& s : steps) {
      // Both kinds of event get the same times in the same order, so one list in the model serves
      // for both. They go in before the push, because the push does the trimming.
      for (std::int64_t us : s.events_us) {
        broker::AccountEvent account;
        account.timestamp = at_us(us);
        history.account_events.push_back(account);
        broker::OrderEvent order;
        order.timestamp = at_us(us);
        history.order_events.push_back(order);
        model.events_us.push_back(us);
      }
      LiveStep step;
      step.timestamp_ms = s.ms;
      history.push(step);
      model.push(s.ms);

      std::vector<std::int64_t> held;
      for (const LiveStep& kept : history.steps) held.push_back(kept.timestamp_ms);
      ASSERT_EQ(held, std::vector<std::int64_t>(model.steps.begin(), model.steps.end()));
      std::vector<std::int64_t> accounts;
      // The division gives microseconds only if Instant counts nanoseconds.
      for (const auto& e : history.account_events) accounts.push_back(e.timestamp.time_since_epoch().count() / 1'000);
      std::vector<std::int64_t> orders;
      for (const auto& e : history.order_events) orders.push_back(e.timestamp.time_since_epoch().count() / 1'000);
      const std::vector<std::int64_t> want(model.events_us.begin(), model.events_us.end());
      ASSERT_EQ(accounts, want);
      ASSERT_EQ(orders, want);
      if (model.steps.empty()) {
        EXPECT_FALSE(history.step_span());
      } else {
        const auto span = history.step_span();
        ASSERT_TRUE(span);
        EXPECT_EQ(span->first, *std::ranges::min_element(model.steps));
        EXPECT_EQ(span->second, *std::ranges::max_element(model.steps));
      }
    }
    EXPECT_EQ(history.steps_recorded, steps.size());
  }
}

// Puts the time into the account total as well, so that a reader can tell from one step alone
// whether its parts belong together.
LiveStep step_at(std::int64_t ms) {
  LiveStep step;
  step.timestamp_ms = ms;
  AlgorithmSnapshot snapshot;
  snapshot.account = AccountPoint{1.0, 0.0, static_cast<double>(ms), std::nullopt, 0.0, std::nullopt};
  step.algorithms[Uuid{}] = snapshot;
  return step;
}

TEST(LiveHistoryTest, ASnapshotStaysAsItWasWhileTheRunGoesOn) {
  LiveHistory history(LiveHistoryState(1'000));
  for (std::int64_t i = 0; i < 1'500; ++i) history.write()->push(step_at(i));
  // Taken when the ring holds steps 500 to 1,499. The 2,500 pushes that follow replace them all in
  // the live history, so a write that reached the snapshot would show below.
  const LiveHistoryState snapshot = history.snapshot();
  for (std::int64_t i = 1'500; i < 4'000; ++i) {
    auto guard = history.write();
    broker::OrderEvent order;
    order.timestamp = Instant(std::chrono::milliseconds(i));
    guard->order_events.push_back(order);
    guard->push(step_at(i));
  }
  ASSERT_EQ(snapshot.steps.size(), 1'000u);
  for (std::size_t i = 0; i < snapshot.steps.size(); ++i) {
    ASSERT_EQ(snapshot.steps[i].timestamp_ms, static_cast<std::int64_t>(500 + i));
    ASSERT_EQ(snapshot.steps[i].algorithms.at(Uuid{}).account->total, static_cast<double>(500 + i));
  }
  EXPECT_TRUE(snapshot.order_events.empty());
  EXPECT_EQ(snapshot.step_span(), (std::pair<std::int64_t, std::int64_t>{500, 1'499}));
  const LiveHistoryState now = history.snapshot();
  EXPECT_EQ(now.steps_recorded, 4'000u);
  EXPECT_EQ(now.step_span(), (std::pair<std::int64_t, std::int64_t>{3'000, 3'999}));
  EXPECT_EQ(now.order_events.size(), 1'000u);
}

// The run pushes while readers take snapshots and walk them: each reader sees a whole ring of
// consecutive steps, each step whole. (Run under ThreadSanitizer too.)
TEST(LiveHistoryTest, ReadersWalkSnapshotsWhileTheWriterPushes) {
  constexpr std::int64_t kSteps = 20'000;
  LiveHistory history(LiveHistoryState(700));
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> walks{0};
  std::atomic<std::uint64_t> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const LiveHistoryState s = history.snapshot();
        const std::size_t n = s.steps.size();
        if (n > 700) faults.fetch_add(1);
        for (std::size_t i = 0; i < n; ++i) {
          const LiveStep& step = s.steps[i];
          // The writer's times go up by one, so entry i must be the front's time plus i; a gap or
          // a mix of two ring states breaks this.
          if (step.timestamp_ms != s.steps.front().timestamp_ms + static_cast<std::int64_t>(i)) faults.fetch_add(1);
          const auto found = step.algorithms.find(Uuid{});
          if (found == step.algorithms.end() || found->second.account->total != static_cast<double>(step.timestamp_ms)) {
            faults.fetch_add(1);
          }
        }
        for (const auto& e : s.order_events) {
          if (s.steps.empty() || e.timestamp < Instant(std::chrono::milliseconds(s.steps.front().timestamp_ms))) {
            faults.fetch_add(1);
          }
        }
        walks.fetch_add(1);
      }
    });
  }
  for (std::int64_t i = 0; i < kSteps; ++i) {
    LiveStep step = step_at(i);
    // The guard covers the event and its step: a snapshot between the two at i = 0 would hold an
    // event but no step, which the readers count as a fault.
    auto guard = history.write();
    broker::OrderEvent order;
    order.timestamp = Instant(std::chrono::milliseconds(i));
    guard->order_events.push_back(order);
    guard->push(std::move(step));
  }
  // Every reader has walked at least once before the end.
  while (walks.load() < 3) std::this_thread::yield();
  done = true;
  // The threads use the locals by reference, so they have to end before the faults are summed up
  // and the test returns.
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0u);
  EXPECT_EQ(history.snapshot().steps_recorded, static_cast<std::uint64_t>(kSteps));
}

}  // namespace
}  // namespace qv::engine::core::runner::run
