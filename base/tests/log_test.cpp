#include "quarvelline/base/log.h"

#include <gtest/gtest.h>

namespace qv::log {
namespace {

constexpr Target kRunner("RUNNER");
constexpr Target kDataset("DATASET");

TEST(LogTest, EachTargetHasItsOwnLevel) {
  auto sink = std::make_shared<CapturingSink>();
  install(sink, Level::warn, {{"DATASET", Level::debug}});
  kRunner.info("hidden {}", 1);
  kRunner.warn("{}/{} shown", "runner", "run");
  kDataset.debug("chunk {}", 3);
  kDataset.trace("hidden");
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "RUNNER");
  EXPECT_EQ(lines[0].message, "runner/run shown");
  EXPECT_TRUE(sink->contains("DATASET", Level::debug, "chunk 3"));
  install(std::make_shared<CapturingSink>(), Level::off);
  EXPECT_FALSE(kRunner.enabled(Level::error));
}

}  // namespace
}  // namespace qv::log
