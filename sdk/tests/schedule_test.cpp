/*
 * Checks how a schedule decides, candle by candle, whether it is due, and how its period and
 * progress pass through JSON. is_due both answers and records progress: calendar periods remember
 * the bucket in `current`, candle periods count in `since`, and `started` is set by the first
 * call, so the order of calls decides the answers. The helpers turn literals into instants, epoch
 * milliseconds and JSON values, and run feeds several candles to one schedule. Later tests resume
 * from restored progress, then cover reading, writing and the parameter schema. Reading goes by
 * two routes, an already parsed value and raw text, whose errors differ.
 */
#include "quarvelline/sdk/quant/schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/json/value.h"
#include "quarvelline/sdk/quant/schedule_json.h"

namespace qv::sdk::quant {
namespace {

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 literals.
Instant at(const char* text) { return *time_text::parse_rfc3339(text); }

std::int64_t ms(const char* text) {
  // floor rounds towards the past on both sides of the epoch: half a millisecond before 1970 gives
  // -1, where a truncating cast would give 0.
  return std::chrono::floor<std::chrono::milliseconds>(at(text)).time_since_epoch().count();
}

json::Value parse(std::string_view text) { return *json::parse_value(text); }

// The due results of a run of candles.
std::vector<bool> run(Schedule& schedule, const std::vector<const char*>& times) {
  std::vector<bool> due;
  // Each call advances the schedule, so the times must be fed in the order given, and the schedule
  // is left as the last candle made it.
  for (const char* t : times) due.push_back(schedule.is_due(at(t)));
  return due;
}

TEST(ScheduleTest, CalendarPeriodsAreDueOnTheFirstCandleOfEachBucket) {
  struct Case {
    const char* name;
    Period period;
    std::vector<const char*> times;
    // One answer per time; the vectors are compared whole, so a missing entry fails the case.
    std::vector<bool> want;
  };
  // Weeks begin on Monday: 2024-01-07 is a Sunday and stays in the old week, 2024-01-08 opens a
  // new one. A bucket need not be entered at its start: 2024-03-02 is due as the first March
  // candle seen. Being due means the bucket differs from the last one, not that it is later, so
  // going from March back to February and on to March again is due each time. The sub-millisecond
  // case would fail if the time were rounded up into the next day.
  const Case cases[] = {
      {"day at midnight",
       Period::day(),
       {"2024-01-01T22:00:00Z", "2024-01-01T23:59:59.999Z", "2024-01-02T00:00:00Z", "2024-01-02T01:00:00Z"},
       {true, false, true, false}},
      {"day with a sub-millisecond fraction",
       Period::day(),
       {"2024-01-01T23:59:59.9999999Z", "2024-01-02T00:00:00.000000001Z"},
       {true, true}},
      {"week from Sunday to Monday",
       Period::week(),
       {"2024-01-06T12:00:00Z", "2024-01-07T23:00:00Z", "2024-01-08T00:00:00Z", "2024-01-10T00:00:00Z"},
       {true, false, true, false}},
      {"week across the year",
       Period::week(),
       {"2024-12-29T00:00:00Z", "2024-12-30T00:00:00Z", "2025-01-01T00:00:00Z", "2025-01-06T00:00:00Z"},
       {true, true, false, true}},
      {"month with daily candles",
       Period::month(),
       {"2024-01-30T00:00:00Z", "2024-01-31T00:00:00Z", "2024-02-01T00:00:00Z", "2024-02-29T00:00:00Z",
        "2024-03-02T00:00:00Z", "2024-12-31T00:00:00Z", "2025-01-01T00:00:00Z"},
       {true, false, true, false, true, true, true}},
      {"an earlier bucket is due and moves back",
       Period::month(),
       {"2024-03-10T00:00:00Z", "2024-02-10T00:00:00Z", "2024-03-11T00:00:00Z"},
       {true, true, true}},
      {"before the epoch", Period::day(), {"1969-12-31T23:00:00Z", "1970-01-01T00:00:00Z"}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule(c.period);
    EXPECT_FALSE(schedule.started);
    EXPECT_EQ(run(schedule, c.times), c.want);
    EXPECT_TRUE(schedule.started);
    // Calendar periods leave the candle count untouched.
    EXPECT_EQ(schedule.since, 0u);
  }
  Schedule weekly(Period::week());
  weekly.is_due(at("2024-01-03T10:00:00Z"));
  // `current` holds the start of the bucket, not the candle's own time: Wednesday 10:00 is stored
  // as Monday 00:00.
  EXPECT_EQ(weekly.current, ms("2024-01-01T00:00:00Z"));
}

TEST(ScheduleTest, CandlePeriodsCountCandles) {
  struct Case {
    std::uint64_t n;
    std::vector<bool> want_due;
    std::vector<std::uint64_t> want_since;
  };
  // With 3, the first candle is due because nothing has started; the next two raise the count to 1
  // and 2, and the fourth is due and sets it back to 0. A step of 0 behaves like 1, due on every
  // candle.
  const Case cases[] = {
      {0, {true, true, true, true}, {0, 0, 0, 0}},
      {1, {true, true, true, true}, {0, 0, 0, 0}},
      {3, {true, false, false, true, false, false, true}, {0, 1, 2, 0, 1, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Schedule schedule(Period::candles(c.n));
    for (std::size_t i = 0; i < c.want_due.size(); ++i) {
      SCOPED_TRACE(i + 1);
      // The same instant is passed every time, which shows that the count of calls decides and not
      // the clock.
      EXPECT_EQ(schedule.is_due(at("2024-01-01T00:00:00Z")), c.want_due[i]);
      EXPECT_EQ(schedule.since, c.want_since[i]);
    }
    EXPECT_FALSE(schedule.current);
  }
}

TEST(ScheduleTest, RestoredProgressContinues) {
  // A candles schedule restored at or past its step is due at once and restarts its count.
  for (std::uint64_t since : {2ULL, 10ULL, ~0ULL}) {
    SCOPED_TRACE(since);
    Schedule schedule = *Schedule::from_json(parse(
        R"({"period": {"candles": 3}, "since": )" + std::to_string(since) + R"(, "started": true})"));
    EXPECT_TRUE(schedule.is_due(at("2024-01-01T00:00:00Z")));
    EXPECT_EQ(schedule.since, 0u);
  }
  // A calendar schedule restored inside its current week does not fire again in it.
  Schedule weekly = *Schedule::from_json(
      parse(R"({"period": "week", "current": )" + std::to_string(ms("2024-01-01T00:00:00Z")) + "}"));
  // The JSON has no `started`, yet the candle is not due: for a calendar period the stored bucket
  // alone settles it.
  EXPECT_FALSE(weekly.is_due(at("2024-01-05T00:00:00Z")));
  // A call marks the schedule as started even when its answer is false.
  EXPECT_TRUE(weekly.started);
  EXPECT_TRUE(weekly.is_due(at("2024-01-08T00:00:00Z")));
}

TEST(ScheduleTest, ReadsPeriods) {
  struct Case {
    const char* text;
    std::optional<Period> want;  // none: refused with `error`
    const char* error;
  };
  // A calendar period reads as a bare name or as an object whose one key holds null, while
  // `candles` needs an object with an unsigned number. Names are case-sensitive.
  const Case cases[] = {
      {R"("day")", Period::day(), ""},
      {R"("week")", Period::week(), ""},
      {R"("month")", Period::month(), ""},
      {R"({"candles": 0})", Period::candles(0), ""},
      {R"({"candles": 12})", Period::candles(12), ""},
      {R"({"week": null})", Period::week(), ""},
      {R"("Day")", std::nullopt, "unknown variant `Day`, expected one of `candles`, `day`, `week`, `month`"},
      {R"({"hour": null})", std::nullopt, "unknown variant `hour`, expected one of `candles`, `day`, `week`, `month`"},
      {R"("candles")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
      {R"({"candles": null})", std::nullopt, "invalid type: null, expected u64"},
      {R"({"candles": -1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"candles": 2.5})", std::nullopt, "invalid type: floating point `2.5`, expected u64"},
      {R"({"day": 3})", std::nullopt, "invalid type: integer `3`, expected unit"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"day": null, "week": null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {"7", std::nullopt, "invalid type: integer `7`, expected string or map"},
      {"null", std::nullopt, "invalid type: null, expected string or map"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected string or map"},
      {R"(["day"])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto period = Period::from_json(parse(c.text));
    if (c.want) {
      // ASSERT leaves the test on failure, so the dereference below is reached only with a value.
      ASSERT_TRUE(period.has_value()) << period.error().message();
      EXPECT_EQ(*period, *c.want);
    } else {
      ASSERT_FALSE(period.has_value());
      EXPECT_EQ(period.error().message(), c.error);
    }
  }
}

TEST(ScheduleTest, ReadsSchedules) {
  const std::int64_t m = ms("2024-01-01T00:00:00Z");
  Schedule fresh_month(Period::month());
  Schedule progressed(Period::candles(3));
  progressed.since = 2;
  progressed.started = true;
  Schedule before_epoch(Period::day());
  // One day before the epoch in milliseconds, the start of 1969-12-31; negative buckets must
  // survive reading.
  before_epoch.current = -86'400'000;
  Schedule weekly(Period::week());
  weekly.current = m;
  struct Case {
    std::string text;
    std::optional<Schedule> want;
    const char* error;
  };
  // Only `period` is required; other fields fall back to those of a fresh schedule, and unknown
  // keys are ignored. The array form takes period, current, since, started in that order and may
  // stop early, but not run past four. null is accepted for `current` but not for `started`.
  // 9223372036854775808 is one more than the largest signed 64-bit value.
  const Case cases[] = {
      {R"({"period": "month"})", fresh_month, ""},
      {R"({"period": "month", "note": 1})", fresh_month, ""},
      {R"({"period": "month", "current": null, "since": 0, "started": false})", fresh_month, ""},
      {R"(["month"])", fresh_month, ""},
      {R"({"started": true, "since": 2, "period": {"candles": 3}})", progressed, ""},
      {R"([{"candles": 3}, null, 2, true])", progressed, ""},
      {R"({"period": "day", "current": -86400000})", before_epoch, ""},
      {R"({"period": "week", "current": )" + std::to_string(m) + "}", weekly, ""},
      {R"({"current": 5})", std::nullopt, "missing field `period`"},
      {R"({"period": "day", "started": null})", std::nullopt, "invalid type: null, expected a boolean"},
      {R"({"period": "day", "since": -1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"period": "day", "current": 9223372036854775808})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"[]", std::nullopt, "invalid length 0, expected struct Schedule with 4 elements"},
      {R"(["day", null, 0, false, 1])", std::nullopt, "invalid length 5, expected fewer elements in array"},
      {R"("day")", std::nullopt, "invalid type: string \"day\", expected struct Schedule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto schedule = Schedule::from_json(parse(c.text));
    if (c.want) {
      ASSERT_TRUE(schedule.has_value()) << schedule.error().message();
      EXPECT_EQ(*schedule, *c.want);
    } else {
      ASSERT_FALSE(schedule.has_value());
      EXPECT_EQ(schedule.error().message(), c.error);
    }
  }
}

TEST(ScheduleTest, TextReadingRefusesRepeatedKeys) {
  // A free-form value keeps one member per name, so a repeated key is only seen in text.
  auto schedule = json::from_text<Schedule>(R"({"period": "day", "since": 1, "since": 2})");
  ASSERT_FALSE(schedule.has_value());
  // Column 37 is the closing quote of the second `since`, so the repeat is refused before its
  // value is read.
  EXPECT_EQ(schedule.error().message(), "duplicate field `since` at line 1 column 37");
  // Read from text, a period's object form ends after its one member: the fault counts the
  // byte where the object cannot go on, as for every externally tagged union.
  auto period = json::from_text<Period>(R"({"week": null, "day": null})");
  ASSERT_FALSE(period.has_value());
  // Column 14 is the comma after null. The parsed-value route refuses a two-key object with a
  // message about a map with a single key instead.
  EXPECT_EQ(period.error().message(), "expected value at line 1 column 14");
  period = json::from_text<Period>("{}");
  ASSERT_FALSE(period.has_value());
  EXPECT_EQ(period.error().message(), "expected value at line 1 column 2");
}

TEST(ScheduleTest, WritesAllFourKeysInByteOrder) {
  Schedule schedule(Period::candles(5));
  // An unset `current` is written as null rather than left out.
  EXPECT_EQ(json::dump(schedule.to_json()), R"({"current":null,"period":{"candles":5},"since":0,"started":false})");
  schedule = Schedule(Period::week());
  schedule.is_due(at("2024-01-03T10:00:00Z"));
  const std::string text = json::dump(schedule.to_json());
  // 1704067200000 is 2024-01-01T00:00:00Z, the Monday of the week that holds the candle.
  EXPECT_EQ(text, R"({"current":1704067200000,"period":"week","since":0,"started":true})");
  // Reading the text back must restore the progress too, not just the period.
  EXPECT_EQ(Schedule::from_json(parse(text)), schedule);
  EXPECT_EQ(json::dump(Period::day().to_json()), R"("day")");
  // Embedded in a record written straight to text, the order is the same.
  EXPECT_EQ(json::to_text(schedule), text);
}

TEST(ScheduleTest, ParameterSchemaText) {
  // The caller supplies the title and the opening sentence of the description; the rest is fixed
  // text. The schema asks for at least 1 candle, although the reader also accepts 0.
  const json::Value schema = Schedule::json_schema("Schedule", "How often a contribution is made");
  EXPECT_EQ(json::dump(schema),
            R"({"default":"month","description":"How often a contribution is made. One of \"day\", \"week\" or )"
            R"(\"month\" for the first candle of each calendar period, or {\"candles\": N} to act every N )"
            R"(candles regardless of the calendar","oneOf":[{"enum":["day","week","month"],"title":)"
            R"("Calendar period","type":"string"},{"additionalProperties":false,"properties":{"candles":)"
            R"({"minimum":1,"title":"Candles","type":"integer","ui:step":1,"ui:widget":"spinbox"}},)"
            R"("required":["candles"],"title":"Every N candles","type":"object"}],"title":"Schedule"})");
  const json::Value other = Schedule::json_schema("Rebalance Schedule", "How often the mix is restored");
  EXPECT_EQ(other.find("title")->as_string(), "Rebalance Schedule");
  // Only the start is compared, enough to show that the caller's sentence is joined to the shared
  // text with a full stop.
  EXPECT_TRUE(other.find("description")->as_string().starts_with("How often the mix is restored. One of"));
}

}  // namespace
}  // namespace qv::sdk::quant
