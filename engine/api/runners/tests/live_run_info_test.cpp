/*
 * Checks the JSON text of a live run's info and the time span taken from its history. The first
 * test fills an info by hand and compares the whole text; the second feeds steps to `history_span`
 * and reads back the pair of optional times.
 */
#include "quarvelline/engine/api/runners/live_run_info.h"

#include <gtest/gtest.h>

namespace qv::engine::api::runners {
namespace {

// Repeats one character eight times, so `c` must be a hexadecimal digit; the parse result is
// dereferenced unchecked.
Uuid id(char c) { return *Uuid::parse(std::string(8, c) + "-0000-4000-8000-000000000000"); }

TEST(LiveRunInfoTest, WritesItsMembersInOrderWithMillisecondTimes) {
  LiveRunInfo info;
  info.run_id = id('a');
  info.runner_id = id('b');
  info.started_at = *time_text::parse_rfc3339("2024-03-01T00:00:00Z");
  info.steps = 40'001;
  // Half a second is written as `.500`, while the unset `history_from` becomes null.
  info.history_to = *time_text::parse_rfc3339("2024-03-01T00:01:00.5Z");
  info.warm_up[id('c')] = core::runner::run::WarmUpStatus{12, false, "no history before the first live candle"};
  EXPECT_EQ(json::to_text(info),
            R"({"run_id":"aaaaaaaa-0000-4000-8000-000000000000","runner_id":"bbbbbbbb-0000-4000-8000-000000000000",)"
            R"("clock":"live","started_at":"2024-03-01T00:00:00.000Z","steps":40001,"history_from":null,)"
            R"("history_to":"2024-03-01T00:01:00.500Z","warm_up":{"cccccccc-0000-4000-8000-000000000000":)"
            R"({"fed":12,"warm":false,"cold_reason":"no history before the first live candle"}},"data":{},)"
            R"("algorithms":{}})");
}

TEST(LiveRunInfoTest, SpanScansEveryStepAndRefusesTimesOutsideTheCalendar) {
  core::runner::run::LiveHistoryState history(10);
  EXPECT_EQ(history_span(history), (std::pair<std::optional<Instant>, std::optional<Instant>>{}));
  // Out of order on purpose: taking the first and last steps would give 3000 and 2000.
  for (std::int64_t t : {3'000, 1'000, 2'000}) {
    core::runner::run::LiveStep step;
    step.timestamp_ms = t;
    history.steps.push_back(step);
  }
  auto [from, to] = history_span(history);
  EXPECT_EQ(from, Instant(std::chrono::milliseconds(1'000)));
  EXPECT_EQ(to, Instant(std::chrono::milliseconds(3'000)));
  core::runner::run::LiveStep beyond;
  // Too late for a calendar date, so the end of the span becomes empty.
  beyond.timestamp_ms = std::numeric_limits<std::int64_t>::max();
  history.steps.push_back(beyond);
  EXPECT_FALSE(history_span(history).second);
}

}  // namespace
}  // namespace qv::engine::api::runners
