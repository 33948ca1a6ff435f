/*
 * Checks how log events are filtered by target and level and reach the output set by install. That
 * output is shared by the whole process, while the targets are constants, so each test installs
 * its own sinks and levels before it logs and then reads what a CapturingSink collected. The tests
 * also cover the parsing of filter text, the cost of filtered events and a change of output while
 * threads log.
 */
#include "quarvelline/base/log.h"

#include <fmt/format.h>

#include <thread>

#include <gtest/gtest.h>

namespace {

// Counts how often it is formatted, to show that a filtered event is never formatted.
struct Counted {
  // Static, so that all copies share one count; a test must zero it before it measures.
  static inline std::atomic<int> formatted{0};
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  // Counting happens here, when the text is really made; the base formatter then writes "counted"
  // and also supplies the parsing of format options.
  auto format(const Counted&, fmt::format_context& ctx) const {
    Counted::formatted.fetch_add(1);
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace qv::log {
namespace {

constexpr Target kRunner("RUNNER");
constexpr Target kDataset("DATASET");

TEST(LogTest, EachTargetHasItsOwnLevel) {
  auto sink = std::make_shared<CapturingSink>();
  // RUNNER has no entry and takes the default, warn; DATASET goes down to debug. Of the four
  // events below, the info and the trace are dropped, which leaves two lines.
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
  kRunner.error("braces {} stay as written", "{}");  // a formatted message is not formatted again
  EXPECT_EQ(sink->lines().back().message, "braces {} stay as written");
  install(std::make_shared<CapturingSink>(), Level::off);
  EXPECT_FALSE(kRunner.enabled(Level::error));
}

TEST(LogTest, FilterTextSwitchesEverythingOffButTheNamedTargets) {
  // "RUN=trace" comes last and also begins "RUNNER", yet RUNNER stays at info because six matching
  // letters beat three: length decides, not order. "bad" is no level and "=info" names no target;
  // neither may change the default or the other entries.
  const Filter filter = Filter::parse("off,RUNNER=info,EXEC=debug,bad,=info,API=loud,RUN=trace");
  EXPECT_EQ(filter.default_level, Level::off);
  struct Case { std::string_view target; Level want; };
  const Case cases[] = {
      {"RUNNER", Level::info},     // the longest matching directive decides
      {"RUNTIME", Level::trace},   // a directive enables every target that begins with it
      {"EXEC", Level::debug},      {"EXECUTOR", Level::debug},
      {"API", Level::off},         // "API=loud" does not parse and is skipped
      {"hyper", Level::off},       {"", Level::off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(filter.level_of(c.target), c.want);
  }
  EXPECT_EQ(Filter::parse("warn").default_level, Level::warn);
  EXPECT_EQ(Filter::parse("").default_level, Level::off);
}

TEST(LogTest, AFilteredEventIsNeverFormatted) {
  auto sink = std::make_shared<CapturingSink>();
  install({sink->sink()}, Filter::parse("off,RUNNER=info"));
  Counted::formatted = 0;
  // The two events are filtered for different reasons: debug is below RUNNER's info, and DATASET
  // has no directive and falls to the default, off.
  kRunner.debug("step {}", Counted{});
  kDataset.error("other target {}", Counted{});
  EXPECT_EQ(Counted::formatted.load(), 0);
  EXPECT_TRUE(sink->lines().empty());
  kRunner.info("step {}", Counted{});
  EXPECT_EQ(Counted::formatted.load(), 1);
  EXPECT_TRUE(sink->contains("RUNNER", Level::info, "step counted"));
}

TEST(LogTest, TargetsUsedBeforeAndAfterAnInstallFollowTheLatestOne) {
  install(std::vector<std::shared_ptr<spdlog::sinks::sink>>{}, Filter{});
  constexpr Target late("LATECOMER");
  late.error("discarded: nothing is installed");
  auto sink = std::make_shared<CapturingSink>();
  // "LATECOMER" begins with "LATE", so warn applies to it. The target was made and used before
  // this install and must still reach the new sink.
  install({sink->sink()}, Filter::parse("off,LATE=warn"));
  late.error("kept");
  late.info("filtered");
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_EQ(sink->lines()[0].message, "kept");
}

TEST(LogTest, ThreadsLogWholeLinesWhileTheOutputIsReplaced) {
  auto first = std::make_shared<CapturingSink>();
  auto second = std::make_shared<CapturingSink>();
  install(first, Level::info);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) kRunner.info("thread {} line {}", t, i);
    });
  }
  // The threads may be logging at this moment. How the lines split between the two sinks depends
  // on timing, so only the sum is checked: 4 threads of 500 lines give 2000, none lost or doubled.
  install(second, Level::info);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(first->lines().size() + second->lines().size(), 2000u);
  for (const auto& line : second->lines()) EXPECT_TRUE(line.message.starts_with("thread "));
}

}  // namespace
}  // namespace qv::log
