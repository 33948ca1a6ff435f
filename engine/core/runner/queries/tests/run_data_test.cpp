/*
 * Exercises run_data end to end against real files in a scratch directory, then the window and
 * folding helpers on their own. A test declares sources and an algorithm on a shared setup, writes
 * that as the run's info, lays down candle files and, for indicators, a timeline file, and then
 * queries. The answer depends on what is on disk at that moment, so the order of writes and
 * queries within a test matters, and several tests change or damage files between queries. Times
 * are epoch milliseconds, and windows are half-open: the start is included and the end is not.
 */
#include "quarvelline/engine/quant/algorithm/order_source.h"
#include "quarvelline/base/random.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/engine/core/runner/queries/run_data.h"

#include <cmath>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarvelline/engine/core/journal/feed_file.h"
#include "quarvelline/engine/core/journal/indicator_timeline_file.h"
#include "quarvelline/engine/core/journal/journal_files.h"
#include "quarvelline/engine/core/journal/part_files.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "quarvelline/engine/quant/algorithm/factory.h"
#include "quarvelline/sdk/quant/indicators/indicator_set.h"
#include "support/candle_fixture.h"
#include "support/columnar_test_support.h"
#include "support/journal_test_support.h"
#include "support/query_fixtures.h"

namespace qv::engine::core::runner::queries {
namespace {

using sdk::quant::Interval;
using testing::uid;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kJan2024 = 1'704'067'200'000;  // Monday 2024-01-01T00:00:00Z
const Uuid kAlgo = uid(0x33);
const Uuid kTicker = uid(0x1);  // BTCUSDT in the fixture catalogue
const char* kSmaCrossover = "3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05";

Instant at(std::int64_t ms) { return Instant(std::chrono::milliseconds(ms)); }

// Shared ground for the query tests. GoogleTest builds a fresh instance for each test, so files,
// setup and a replaced service callback don't leak from one test to the next, though within a test
// they carry over from one query to the next.
class RunData : public ::testing::Test {
 protected:
  // Must stay the first member: run and repository are initialised from it, and members are
  // initialised in declaration order.
  columnar::testing::ScratchDir dir;
  RunRef run{dir / "storage", uid(0x1), uid(0x2), qv::files::real_file_system()};
  std::filesystem::path repository = dir / "repository";
  // The clock stands at the same instant as kJan2024 and the random source has a fixed seed, so
  // algorithms created here don't depend on wall time or chance.
  quant::algorithm::AlgorithmFactory factory = quant::algorithm::AlgorithmFactory::with_builtins(quant::algorithm::OrderSource(std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'704'067'200'000}}), std::make_shared<SeededRandom>(7)));
  RunDataServices services;
  // Only collects the declaration in memory; a query can't see it until finish_run writes it out.
  testing::RunSetup setup;

  void SetUp() override {
    services.catalog = &testing::test_catalog();
    services.repository = repository;
    // Captures the fixture by pointer and calls the factory at query time. The factory's error is
    // reduced to its message because the service contract carries a plain string, and a test may
    // assign another callback to imitate a failing creation.
    services.create_algorithm =
        [this](const records::AlgorithmDescription& d) -> Result<quant::algorithm::AlgorithmBox, std::string> {
      auto created = factory.create(d.id, d.parameters);
      if (!created) return std::unexpected(created.error().message());
      return std::move(*created);
    };
  }

  // Month files of `interval` candles from `start_ms`, split at month boundaries.
  void write_months(Interval interval, std::int64_t start_ms, std::size_t count,
                    const std::function<void(sdk::quant::OHLC&, std::size_t)>& edit = {}) {
    // Prices come from the fixture generator, spaced one interval apart. The close time is then
    // set to one millisecond before the next open, for example 00:00:59.999 for the 1m candle
    // opening at 00:00. The edit callback runs last, so it sees the finished candle and its
    // changes are what reach the file.
    const sdk::market::Ticker& ticker = *testing::test_catalog().ticker(kTicker);
    auto candles = quant::data::fixture::candles_from(start_ms, count, interval.millis());
    for (std::size_t i = 0; i < candles.size(); ++i) {
      candles[i].close_time = candles[i].open_time + std::chrono::milliseconds(interval.millis() - 1);
      if (edit) edit(candles[i], i);
    }
    // Keyed by file path, so candles of one calendar month land in one list and keep their time
    // order. Each file is written once with its full list. A series of 480 hourly candles from
    // January 3 gives one file; one reaching into February would give two.
    std::map<std::string, std::vector<sdk::quant::OHLC>> by_month;
    for (const auto& c : candles) {
      by_month[data::repository::month_file_path(repository, ticker, interval, data::repository::first_day_of_month(data::repository::date_of(c.open_time)))
                   .string()]
          .push_back(c);
    }
    for (const auto& [path, list] : by_month) quant::data::fixture::write_candle_file(path, list);
  }

  // Writes the run's info from the current setup, so sources and algorithms must be declared
  // before the call. A later call for the same run replaces the stored outcome, which lets a test
  // move from paused to completed.
  void finish_run(records::RunOutcome outcome = records::Completed{}) {
    testing::write_run_info(run.storage, run.runner, run.run, setup, std::move(outcome));
  }

  // Asks for the fixture's one algorithm and ticker; a test that needs another ticker has to build
  // its own RunDataQuery. An absent bound leaves that end of the window to the run's span.
  Result<RunDataWindow, records::RunnerError> query(Interval interval, std::optional<std::int64_t> from,
                                                          std::optional<std::int64_t> to,
                                                          std::optional<std::uint64_t> limit = {},
                                                          Direction direction = Direction::forward) {
    RunDataQuery q{kAlgo, kTicker, interval, {}, {}, direction, limit};
    // Bounds are set only when given, so "no bound" stays distinct from a bound at time zero.
    if (from) q.from = at(*from);
    if (to) q.to = at(*to);
    return run_data(run, q, services);
  }
};

TEST_F(RunData, FoldsMinutesIntoHoursIgnoringANaNHigh) {
  setup.source(0x10, kTicker, Interval::OneMinute, kJan2024, kJan2024 + 3 * kHour).algorithm(0x33, {0x10});
  finish_run();
  // Minutes 70 and 75 both fall in the second hour, minutes 60 to 119. Neither holds that hour's
  // extreme, since the high comes from minute 119 and the low from minute 60, so a NaN that is
  // skipped leaves the expected bar unchanged.
  write_months(Interval::OneMinute, kJan2024, 180, [](sdk::quant::OHLC& c, std::size_t i) {
    if (i == 70) c.high = std::numeric_limits<double>::quiet_NaN();
    if (i == 75) c.low = std::numeric_limits<double>::quiet_NaN();
  });
  auto window = query(Interval::OneHour, {}, {});
  ASSERT_TRUE(window) << window.error().fmt();
  EXPECT_EQ(window->source_interval, Interval::OneMinute);
  ASSERT_EQ(window->candles.size(), 3u);
  // Rebuilds the fixture candle for a minute index, so expected values come from the generator
  // rather than from the files. Hour h covers indices 60h to 60h + 59.
  const auto minute = [](std::size_t i) { return quant::data::fixture::minute_candle(kJan2024 + static_cast<std::int64_t>(i) * kMinute); };
  for (std::size_t h = 0; h < 3; ++h) {
    SCOPED_TRACE(h);
    const CandleBar& bar = window->candles[h];
    EXPECT_EQ(bar.open_ms, kJan2024 + static_cast<std::int64_t>(h) * kHour);
    EXPECT_EQ(bar.open, minute(h * 60).open);
    EXPECT_EQ(bar.close, minute(h * 60 + 59).close);
    EXPECT_EQ(bar.high, minute(h * 60 + 59).high);  // the values grow minute by minute
    EXPECT_EQ(bar.low, minute(h * 60).low);
    // The comparison below is exact, and floating-point sums can depend on the order of addition,
    // so the volumes are added minute by minute from the start of the hour.
    double volume = 0;
    for (std::size_t m = h * 60; m < h * 60 + 60; ++m) volume += minute(m).volume;
    EXPECT_EQ(bar.volume, volume);
  }
  EXPECT_EQ(window->from_ms, kJan2024);
  EXPECT_EQ(window->to_ms, kJan2024 + 3 * kHour);

  // A `from` inside an hour starts at the hour; a `to` inside one ends at its end.
  auto inner = query(Interval::OneHour, kJan2024 + 70 * kMinute, kJan2024 + 100 * kMinute);
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->candles.size(), 1u);
  EXPECT_EQ(inner->candles[0].open_ms, kJan2024 + kHour);
  EXPECT_EQ(inner->to_ms, kJan2024 + 2 * kHour);

  // The fold itself: the NaN high and low of the second hour left the others to decide.
  CandleFolder folder(Interval(Interval::OneHour).bucketing());
  auto nan_high = minute(0);
  nan_high.high = std::numeric_limits<double>::quiet_NaN();
  folder.push(nan_high);
  folder.push(minute(1));
  // finish is called on an rvalue: the folder is used up by it and takes no more candles.
  auto folded = std::move(folder).finish();
  ASSERT_TRUE(folded);
  EXPECT_EQ((*folded)[0].high, minute(1).high);
  EXPECT_EQ((*folded)[0].close_time, minute(1).close_time);
  EXPECT_EQ((*folded)[0].number_of_trades, minute(0).number_of_trades + minute(1).number_of_trades);
}

TEST_F(RunData, WindowsOfFiveThousandBuckets) {
  setup.source(0x10, kTicker, Interval::OneMinute, kJan2024, kJan2024 + 6000 * kMinute).algorithm(0x33, {0x10});
  finish_run();
  write_months(Interval::OneMinute, kJan2024, 6000);
  // Exactly 5000 one-minute buckets is still allowed without a limit; the cap is inclusive. One
  // minute more, just below, turns the query into an error rather than a shortened answer.
  auto exact = query(Interval::OneMinute, kJan2024, kJan2024 + 5000 * kMinute);
  ASSERT_TRUE(exact) << exact.error().fmt();
  EXPECT_EQ(exact->candles.size(), 5000u);

  auto refused = query(Interval::OneMinute, kJan2024, kJan2024 + 5001 * kMinute);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(),
            "Runner Validation Error: That window holds about 5001 candle(s) at 1m, more than the 5000 one response "
            "may carry. Ask for a shorter window, a coarser interval, or a limit.");

  // With a limit the window narrows to the 5000 buckets next to `from` or `to`.
  auto forward = query(Interval::OneMinute, {}, {}, 3);
  ASSERT_TRUE(forward);
  ASSERT_EQ(forward->candles.size(), 3u);
  EXPECT_EQ(forward->candles[0].open_ms, kJan2024);
  EXPECT_EQ(forward->to_ms, kJan2024 + 3 * kMinute);
  auto backward = query(Interval::OneMinute, {}, {}, 1, Direction::backward);
  ASSERT_TRUE(backward);
  ASSERT_EQ(backward->candles.size(), 1u);
  EXPECT_EQ(backward->candles[0].open_ms, kJan2024 + 5999 * kMinute);
  // A limit above the cap is not an error; it is cut to 5000. Backward from minute 6000 that
  // starts the window at minute 1000.
  auto many = query(Interval::OneMinute, {}, {}, 100'000, Direction::backward);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->candles.size(), 5000u);
  EXPECT_EQ(many->from_ms, kJan2024 + 1000 * kMinute);

  // Zero is refused outright instead of being treated as "no limit" or as an empty window.
  auto zero = query(Interval::OneMinute, {}, {}, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "`limit` must be at least 1; omit it to ask for the whole window.");

  // An empty window reads nothing and answers nulls.
  auto empty = query(Interval::OneMinute, kJan2024 + kHour, kJan2024 + kHour);
  ASSERT_TRUE(empty);
  // The text is compared whole, so field order and the nulls are part of what is checked. Doubled
  // braces are literal braces to fmt; the two single pairs take the ids.
  EXPECT_EQ(to_json(*empty), fmt::format(R"({{"interval":"1m","source_interval":"1m","algorithm_id":"{}",)"
                                         R"("ticker_id":"{}","from":null,"to":null,"candles":[],"indicators":[]}})",
                                         kAlgo.to_string(), kTicker.to_string()));
  // This window ends exactly where the source starts. As the end is exclusive, the two share no
  // candle and the answer is empty, not an error.
  auto outside = query(Interval::OneMinute, kJan2024 - kDay, kJan2024);
  ASSERT_TRUE(outside);
  EXPECT_FALSE(outside->from_ms);
}

TEST_F(RunData, WeeksStartOnMondayAndTheCoarsestSourceServes) {
  // 1m and two 1h sources; 1d answers from the 1h source with the smaller id.
  const std::int64_t start = kJan2024 + 2 * kDay;  // a Wednesday
  setup.source(0x10, kTicker, Interval::OneMinute, start, start + 20 * kDay)
      .source(0x12, kTicker, Interval::OneHour, start, start + 20 * kDay)
      .source(0x11, kTicker, Interval::OneHour, start, start + 20 * kDay)
      .algorithm(0x33, {0x10, 0x12, 0x11});
  finish_run();
  // Only hourly files exist at this point, so the weekly query can succeed only by reading an
  // hourly source, not the 1m one. The two hourly sources share ticker and interval and therefore
  // the same month files.
  write_months(Interval::OneHour, start, 20 * 24);
  auto weeks = query(Interval::OneWeek, {}, {});
  ASSERT_TRUE(weeks) << weeks.error().fmt();
  EXPECT_EQ(weeks->source_interval, Interval::OneHour);
  // Twenty days from Wednesday January 3 end at midnight on Tuesday January 23. The first week is
  // cut at its start and the last holds only Monday January 22, but both still count as buckets.
  ASSERT_EQ(weeks->candles.size(), 4u);  // weeks of Jan 1, 8, 15 and 22
  for (const auto& bar : weeks->candles) {
    const auto day = std::chrono::weekday(std::chrono::floor<std::chrono::days>(at(bar.open_ms)));
    EXPECT_EQ(day, std::chrono::Monday);
  }
  // The bar is stamped with its bucket's start, January 1, although the source's first candle is
  // two days later.
  EXPECT_EQ(weeks->candles[0].open_ms, kJan2024);
  auto days = query(Interval::OneDay, start, start + 2 * kDay);
  ASSERT_TRUE(days);
  EXPECT_EQ(days->candles.size(), 2u);

  // Five-minute bars can't be built from hourly candles, so the 1m source has to serve. Sixty
  // minutes of data are enough because the query asks for that one hour, and 60 / 5 gives 12 bars.
  write_months(Interval::OneMinute, start, 60);
  auto five = query(Interval::FiveMinutes, start, start + kHour);
  ASSERT_TRUE(five) << five.error().fmt();
  EXPECT_EQ(five->source_interval, Interval::OneMinute);
  EXPECT_EQ(five->candles.size(), 12u);
}

TEST_F(RunData, NotFoundsAndReadFailures) {
  const std::string run_text = run.run.to_string();
  const std::string runner_text = run.runner.to_string();
  setup.source(0x10, kTicker, Interval::OneHour, kJan2024, kJan2024 + 40 * kDay).algorithm(0x33, {0x10});
  // Nothing has been written for this run yet, so the run itself is not found. The steps below
  // build on each other: first a paused run, then a finished one with a missing month, then a
  // damaged file.
  auto unknown = query(Interval::OneHour, {}, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().fmt(), "Not Found: Run " + run_text + " of runner " + runner_text + " not found");

  finish_run(records::Paused{});
  EXPECT_EQ(query(Interval::OneHour, {}, {}).error().text(),
            "Run " + run_text + " of runner " + runner_text + " is paused; its data is not readable until the run finishes");

  // January is there, February is missing.
  finish_run();
  // The source reaches 40 days, to February 10, while these 744 hourly candles fill January alone.
  write_months(Interval::OneHour, kJan2024, 31 * 24);
  auto missing = query(Interval::OneDay, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), records::RunnerError::Kind::NotFound);
  EXPECT_NE(missing.error().text().find("The run's data is no longer in the store: "), std::string::npos);
  EXPECT_NE(missing.error().text().find("BTCUSDT-1h-2024-02.parquet is missing"), std::string::npos)
      << missing.error().text();
  // With the end at midnight on February 1, which is exclusive, no candle of February is needed,
  // so the missing file no longer matters.
  EXPECT_TRUE(query(Interval::OneDay, {}, kJan2024 + 31 * kDay));

  // A damaged month file fails the plan.
  const sdk::market::Ticker& ticker = *testing::test_catalog().ticker(kTicker);
  // Built the same way as in write_months, so the write below overwrites the January file that was
  // just read successfully.
  const auto january = data::repository::month_file_path(repository, ticker, Interval::OneHour, data::repository::first_day_of_month(data::repository::date_of(at(kJan2024))));
  { std::ofstream(january, std::ios::trunc) << "PAR1 not really"; }
  // A file that is present but unreadable is an IOError, unlike the missing one above, which is
  // NotFound. Callers can tell the two apart by kind.
  auto damaged = query(Interval::OneDay, {}, kJan2024 + 31 * kDay);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), records::RunnerError::Kind::IOError);
  EXPECT_NE(damaged.error().text().find("Failed to plan the read of run " + run_text + ": "), std::string::npos)
      << damaged.error().text();

  // A ticker the catalogue does not know.
  testing::RunSetup strange;
  strange.source(0x10, uid(0x999), Interval::OneHour, kJan2024, kJan2024 + kDay).algorithm(0x33, {0x10});
  // Written straight from the second setup because finish_run uses the fixture's own. It takes the
  // place of the earlier info under the same run id.
  testing::write_run_info(run.storage, run.runner, run.run, strange);
  // Built by hand because the query helper always asks for kTicker, which the catalogue does know.
  RunDataQuery q{kAlgo, uid(0x999), Interval::OneHour, {}, {}, Direction::forward, {}};
  auto unresolved = run_data(run, q, services);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().text(), "Cannot resolve the run's ticker: Unknown ticker: " + uid(0x999).to_string());
}

TEST_F(RunData, LiveSourcesReadTheRecordedFeed) {
  // A live source is declared without a start or end, so its span has to come from what the feed
  // recorded.
  setup.live_source(0x10, kTicker, Interval::OneMinute).algorithm(0x33, {0x10});
  finish_run();
  auto none = query(Interval::OneMinute, {}, {});
  ASSERT_TRUE(none);  // nothing recorded: no span, the empty reply
  EXPECT_FALSE(none->from_ms);

  const auto feed = journal::feed_file_path(run.storage, run.runner, run.run, uid(0x10));
  std::filesystem::create_directories(feed.parent_path());
  auto candles = quant::data::fixture::candles_from(kJan2024, 90);
  // The feed is split into two part files of 45 candles each, and the answer must join them.
  // Ninety minutes in 15-minute buckets give 6 bars, 3 from each part, and the window ends at
  // minute 90. The same query helper returned an empty window before these files existed, so the
  // span is worked out anew on each query.
  quant::data::fixture::write_candle_file(journal::part_file_path(feed, 0), {candles.begin(), candles.begin() + 45});
  quant::data::fixture::write_candle_file(journal::part_file_path(feed, 1), {candles.begin() + 45, candles.end()});
  auto window = query(Interval::FifteenMinutes, {}, {});
  ASSERT_TRUE(window) << window.error().fmt();
  EXPECT_EQ(window->candles.size(), 6u);
  EXPECT_EQ(window->to_ms, kJan2024 + 90 * kMinute);
}

TEST_F(RunData, IndicatorSeriesOnTheSameBuckets) {
  setup.source(0x10, kTicker, Interval::OneMinute, kJan2024, kJan2024 + 3 * kHour)
      .algorithm(0x33, {0x10}, kSmaCrossover, R"({"fast_period": 2, "slow_period": 3})");
  finish_run();
  write_months(Interval::OneMinute, kJan2024, 180);
  // The instance's series and their columns, as the run would have written them.
  auto algorithm = factory.create(setup.runner.algorithms.at(kAlgo).id, setup.runner.algorithms.at(kAlgo).parameters);
  ASSERT_TRUE(algorithm);
  std::vector<sdk::market::Ticker> tickers = {*testing::test_catalog().ticker(kTicker)};
  auto set = sdk::quant::indicators::IndicatorSet::from_declaration(*(*algorithm)->indicators(), tickers);
  ASSERT_TRUE(set);
  std::vector<std::string> names;
  for (auto n : set->names()) names.emplace_back(n);
  ASSERT_GE(names.size(), 2u);
  const auto columns = journal::indicator_columns(names).names;

  // No timeline: the series come back without points.
  auto bare = query(Interval::OneHour, {}, {});
  ASSERT_TRUE(bare) << bare.error().fmt();
  ASSERT_EQ(bare->indicators.size(), names.size());
  EXPECT_TRUE(bare->indicators[0].points.empty());
  EXPECT_EQ(bare->indicators[0].id, names[0]);

  // Rows every 30 minutes; the last row of each hour wins, NaN included.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::optional<std::int64_t>> times;
  std::vector<std::vector<std::optional<double>>> values(columns.size());
  // Row r holds r * 10 + c in column c, and hour h owns rows 2h and 2h + 1. Taking the last row
  // gives 10, 30, 50 for the first column and 11, 31, 51 for the second. Row 3 replaces the 30
  // with NaN, so a reader that skipped NaN would wrongly show the 20 of row 2.
  for (int r = 0; r < 6; ++r) {
    times.emplace_back(kJan2024 + r * 30 * kMinute);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      double v = r * 10.0 + static_cast<double>(c);
      if (r == 3 && c == 0) v = nan;  // the last row of hour 1 in the first series
      values[c].emplace_back(v);
    }
  }
  std::vector<testing::FixtureColumn> file = {testing::times("timestamp", times)};
  for (std::size_t c = 0; c < columns.size(); ++c) file.push_back(testing::f64(columns[c], values[c]));
  const auto timeline =
      journal::indicator_timeline_path(journal::algorithm_file_path(run.storage, run.runner, run.run, kAlgo));
  testing::write_fixture(timeline, file, 2);

  auto window = query(Interval::OneHour, {}, {});
  ASSERT_TRUE(window) << window.error().fmt();
  const auto& first = window->indicators[0];
  ASSERT_EQ(first.points.size(), 3u);  // one point per bucket, the NaN one too
  EXPECT_EQ(first.points[0], (std::pair<std::int64_t, double>{kJan2024, 10.0}));
  EXPECT_EQ(first.points[1].first, kJan2024 + kHour);
  // Tested with isnan because NaN never equals itself, so comparing the whole pair as for the
  // other points would fail.
  EXPECT_TRUE(std::isnan(first.points[1].second));
  EXPECT_EQ(first.points[2], (std::pair<std::int64_t, double>{kJan2024 + 2 * kHour, 50.0}));
  const auto& second = window->indicators[1];
  EXPECT_EQ(second.points, (std::vector<std::pair<std::int64_t, double>>{
                               {kJan2024, 11.0}, {kJan2024 + kHour, 31.0}, {kJan2024 + 2 * kHour, 51.0}}));
  EXPECT_TRUE(first.placement == "overlay" || first.placement == "pane");

  // Only the window's buckets are read.
  auto last = query(Interval::OneHour, {}, {}, 1, Direction::backward);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->indicators[1].points, (std::vector<std::pair<std::int64_t, double>>{{kJan2024 + 2 * kHour, 51.0}}));

  // A damaged merged timeline fails the query.
  { std::ofstream(timeline, std::ios::trunc) << "broken"; }
  // A timeline that exists but can't be read fails the whole query, in contrast to a missing one,
  // which gives empty series.
  auto broken = query(Interval::OneHour, {}, {});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find("Failed to read the indicator series of run "), std::string::npos);

  // An algorithm that can no longer be created leaves the indicators empty.
  std::filesystem::remove(timeline);
  services.create_algorithm = [](const records::AlgorithmDescription&)
      -> Result<quant::algorithm::AlgorithmBox, std::string> { return std::unexpected(std::string("gone")); };
  // Has to exist before the query to catch its warning. The query still succeeds; the log is where
  // the failed creation shows.
  journal::testing::LogCapture logs;
  auto gone = query(Interval::OneHour, {}, {});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->indicators.empty());
  EXPECT_EQ(logs.count("RUNNER", log::Level::warn, "Cannot describe the indicators of algorithm"), 1u);
}

// A run without warm-up history: each average is NaN until it has seen its period. Every
// bucket still has its point, null until the average is filled, so a chart keeps its places.
TEST_F(RunData, SeriesKeepEveryBucketThroughTheWarmUp) {
  constexpr int kCandles = 48;
  constexpr int kFast = 5;
  constexpr int kSlow = 20;
  setup.source(0x10, kTicker, Interval::OneHour, kJan2024, kJan2024 + kCandles * kHour)
      .algorithm(0x33, {0x10}, kSmaCrossover, R"({"fast_period": 5, "slow_period": 20})");
  finish_run();
  write_months(Interval::OneHour, kJan2024, kCandles);
  auto algorithm = factory.create(setup.runner.algorithms.at(kAlgo).id, setup.runner.algorithms.at(kAlgo).parameters);
  ASSERT_TRUE(algorithm);
  std::vector<sdk::market::Ticker> tickers = {*testing::test_catalog().ticker(kTicker)};
  auto set = sdk::quant::indicators::IndicatorSet::from_declaration(*(*algorithm)->indicators(), tickers);
  ASSERT_TRUE(set);
  std::vector<std::string> names;
  for (auto n : set->names()) names.emplace_back(n);
  ASSERT_EQ(names.size(), 2u);
  const auto columns = journal::indicator_columns(names).names;
  // Indexed by column, so it relies on the fast series coming first and on there being exactly
  // two, which the assertion above guarantees. An average over n closes has its first value at row
  // n - 1: rows 0 to 3 are NaN for period 5, rows 0 to 18 for period 20.
  const int warm_up[] = {kFast - 1, kSlow - 1};  // rows before each average is filled

  std::vector<std::optional<std::int64_t>> times;
  std::vector<std::vector<std::optional<double>>> values(columns.size());
  for (int r = 0; r < kCandles; ++r) {
    times.emplace_back(kJan2024 + r * kHour);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // After the warm-up the value is 100 + r, so each row can be recognised in the JSON text
      // below.
      values[c].emplace_back(r < warm_up[c] ? std::numeric_limits<double>::quiet_NaN() : 100.0 + r);
    }
  }
  std::vector<testing::FixtureColumn> file = {testing::times("timestamp", times)};
  for (std::size_t c = 0; c < columns.size(); ++c) file.push_back(testing::f64(columns[c], values[c]));
  testing::write_fixture(
      journal::indicator_timeline_path(journal::algorithm_file_path(run.storage, run.runner, run.run, kAlgo)), file, 2);

  auto window = query(Interval::OneHour, {}, {});
  ASSERT_TRUE(window) << window.error().fmt();
  ASSERT_EQ(window->candles.size(), static_cast<std::size_t>(kCandles));
  ASSERT_EQ(window->indicators.size(), 2u);
  for (std::size_t c = 0; c < 2; ++c) {
    SCOPED_TRACE(names[c]);
    const auto& points = window->indicators[c].points;
    ASSERT_EQ(points.size(), static_cast<std::size_t>(kCandles));
    // Point r must carry the same time as candle r. Dropping the NaN points would shift the later
    // ones against the candles, which the time check catches.
    for (int r = 0; r < kCandles; ++r) {
      EXPECT_EQ(points[static_cast<std::size_t>(r)].first, window->candles[static_cast<std::size_t>(r)].open_ms);
      EXPECT_EQ(std::isnan(points[static_cast<std::size_t>(r)].second), r < warm_up[c]) << r;
    }
  }
  const std::string text = to_json(*window);
  EXPECT_NE(text.find(fmt::format("[{},null]", kJan2024)), std::string::npos) << text;
  // Row 18 is the last one the slow average leaves NaN. The fast one has had values since row 4,
  // so this null can only come from the slow series.
  EXPECT_NE(text.find(fmt::format("[{},null]", kJan2024 + (kSlow - 2) * kHour)), std::string::npos);
  // Row 19 is the first filled row of the slow series: 100 + 19 = 119.
  EXPECT_NE(text.find(fmt::format("[{},119.0]", kJan2024 + (kSlow - 1) * kHour)), std::string::npos);
}

// Checks the helpers on plain numbers, without files or a run. Small offsets such as 10 or 5 ms
// stand for spans that don't begin or end on an hour.
TEST(RunDataWindows, ResolveNarrowAndAlign) {
  const auto hours = Interval(Interval::OneHour).bucketing();
  struct Case {
    std::string name;
    DataWindow span;
    std::optional<std::int64_t> from, to;
    std::optional<DataWindow> want;
  };
  // Bounds are rounded outwards to bucket edges: a start of 1h + 5 ms becomes 1h, and an end of 2h
  // + 1 ms becomes 3h even though the span runs 5 ms further. Ends of the span itself are left
  // unrounded, as the first case shows, and a window with nothing in it gives nullopt.
  const Case cases[] = {
      {"whole span", {10, 3 * kHour + 5}, {}, {}, DataWindow{10, 3 * kHour + 5}},
      {"from inside a bucket, never before the span", {10, 3 * kHour}, kHour + 5, {}, DataWindow{kHour, 3 * kHour}},
      {"to inside a bucket, never past the span", {0, 3 * kHour + 5}, {}, 2 * kHour + 1, DataWindow{0, 3 * kHour}},
      {"from at to", {0, 3 * kHour}, kHour, kHour, std::nullopt},
      {"outside", {0, kHour}, 2 * kHour, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_window(c.span, hours, c.from, c.to), c.want);
  }
  EXPECT_FALSE(resolve_window(std::nullopt, hours, {}, {}));
  const std::vector<std::int64_t> history = {kHour + 5, 2 * kHour, 4 * kHour};
  // The span is taken from the first and last timestamps. Its end is the last one plus 1 ms,
  // because the end is exclusive and the entry at 4h must stay inside. An empty history has no
  // span and gives no window.
  EXPECT_EQ(align_window_to_buckets(history, hours, {}, {}), (DataWindow{kHour + 5, 4 * kHour + 1}));
  EXPECT_FALSE(align_window_to_buckets({}, hours, {}, {}));

  const DataWindow big{0, 10 * kHour};
  // Of ten hourly buckets, a limit of 3 keeps hours 0 to 3 going forward and 7 to 10 going
  // backward. A limit of 20 exceeds what is there and leaves the window as it was.
  EXPECT_EQ(narrow_window(big, Interval::OneHour, hours, Direction::forward, 3), (DataWindow{0, 3 * kHour}));
  EXPECT_EQ(narrow_window(big, Interval::OneHour, hours, Direction::backward, 3), (DataWindow{7 * kHour, 10 * kHour}));
  EXPECT_EQ(narrow_window(big, Interval::OneHour, hours, Direction::forward, 20), big);

  // Out-of-order candles open buckets of their own; a fold past the cap reports its count.
  CandleFolder folder(hours, 2);
  for (std::int64_t h : {0, 1, 0, 2}) folder.push(quant::data::fixture::minute_candle(h * kHour));
  auto folded = std::move(folder).finish();
  ASSERT_FALSE(folded);
  // The pair holds the bucket count that went over, 3, followed by the cap, 2.
  EXPECT_EQ(folded.error(), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
  // Three hours in order exceed the cap of 2 as well, so the refusal doesn't depend on a candle
  // being out of order.
  CandleFolder at_cap(hours, 2);
  for (std::int64_t h : {0, 1, 2}) at_cap.push(quant::data::fixture::minute_candle(h * kHour));
  EXPECT_FALSE(std::move(at_cap).finish());
}

}  // namespace
}  // namespace qv::engine::core::runner::queries
