// Part writes on the blocking pool: never more than two unfinished per recorder, outcomes in
// start order, and jobs that throw or never run reported as join failures.
#include "quarvelline/engine/core/journal/part_series.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/journal_test_support.h"

namespace qv::engine::journal {
namespace {

using testing::Driver;

TEST(PartWritesTest, NeverMoreThanTwoWritesAreUnfinished) {
  Driver driver(8);
  PartWrites writes(driver.pool());
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 40; ++i) {
    writes.start([&]() -> Status {
      const int now = active.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Work long enough that an unbounded producer would get far ahead.
      volatile double x = 0;
      for (int k = 0; k < 200'000; ++k) x = x + 1.0;
      active.fetch_sub(1);
      done.fetch_add(1);
      return {};
    });
    EXPECT_LE(writes.pending(), 2U);
  }
  EXPECT_TRUE(driver.run(writes.drain()));
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(writes.pending(), 0U);
}

TEST(PartWritesTest, TheFirstFailureInStartOrderIsReported) {
  Driver driver(4);
  {
    PartWrites writes(driver.pool(), 8);
    writes.start([] { return Status{}; });
    writes.start([]() -> Status { return std::unexpected(RecordingError::io("first")); });
    writes.start([]() -> Status { return std::unexpected(RecordingError::serialization("second")); });
    auto drained = driver.run(writes.drain());
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().message(), "IO Error: first");
  }
  {
    // A failure met while waiting at the bound is kept for the drain.
    PartWrites writes(driver.pool(), 1);
    writes.start([]() -> Status { return std::unexpected(RecordingError::io("early")); });
    writes.start([] { return Status{}; });
    writes.start([] { return Status{}; });
    auto drained = driver.run(writes.drain());
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().message(), "IO Error: early");
  }
  {
    PartWrites writes(driver.pool());
    writes.start([]() -> Status { throw std::runtime_error("disk on fire"); });
    auto drained = driver.run(writes.drain());
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().kind(), RecordingError::Kind::JoinError);
    EXPECT_NE(drained.error().message().find("disk on fire"), std::string::npos) << drained.error().message();
    EXPECT_TRUE(drained.error().message().starts_with("Background task error: "));
  }
}

TEST(PartWritesTest, AWriteThePoolNeverRanIsAJoinFailure) {
  Driver driver(2);
  auto pool = std::make_unique<async::BlockingPool>(1);
  PartWrites writes(*pool);
  pool->stop();
  writes.start([] { return Status{}; });
  pool.reset();  // drops the job that never started
  auto drained = driver.run(writes.drain());
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().kind(), RecordingError::Kind::JoinError);
}

}  // namespace
}  // namespace qv::engine::journal
