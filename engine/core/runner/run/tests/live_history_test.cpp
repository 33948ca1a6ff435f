// engine/core/runner/run/tests/live_history_test.cpp
#include "quarvelline/engine/core/runner/run/live_history.h"

#include <gtest/gtest.h>

namespace qv::engine::run {
namespace {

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

}  // namespace
}  // namespace qv::engine::run
