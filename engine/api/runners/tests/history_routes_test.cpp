// The history routes of a recorded run, over HTTP on 127.0.0.1, against a fixture run: candles
// of 1m and 15m sources in the data repository, an orders journal over two historic spans, an
// account journal left in part files, and a broker timeline.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/engine/core/journal/algorithm_journal.h"
#include "quarvelline/engine/core/runner/records/run_paths.h"
#include "quarvelline/engine/data/repository/repository_layout.h"
#include "support/candle_fixture.h"
#include "support/query_fixtures.h"
#include "support/run_routes_api.h"

namespace qv::engine::api::runners {
namespace {

using core::runner::queries::testing::uid;
using sdk::quant::Interval;
using testing::RunRoutesApi;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kJan2024 = 1'704'067'200'000;  // Monday 2024-01-01T00:00:00Z
// The first instants of the following months in UTC. January, February and March last 31, 29 and
// 31 days, as 2024 is a leap year.
constexpr std::int64_t kFeb2024 = 1'706'745'600'000;
constexpr std::int64_t kMar2024 = 1'709'251'200'000;
constexpr std::int64_t kApr2024 = 1'711'929'600'000;
// 6,000 minutes are 100 hours, or 400 quarter hours. The number must stay above 5,000, or the test
// of the largest reply would run out of candles before it reached the cap.
constexpr std::size_t kMinutes = 6000;  // the 1m source's candles
// The bare numbers given to RunSetup must match these ids: 0x33 there is kChart and 0x34 is
// kTrader.
const Uuid kRunner = uid(0x1);
const Uuid kRun = uid(0x2);
const Uuid kChart = uid(0x33);   // reads BTCUSDT at 1m and at 15m
const Uuid kTrader = uid(0x34);  // reads BTCUSDT at 1h over January and over March
const Uuid kTicker = uid(0x1);   // BTCUSDT in the fixture catalogue (base a2, quote a3)

// Used both for times inside a query and for times expected in a reply, which are compared as
// text, so the millisecond precision must be the one the routes print.
std::string text_ms(std::int64_t ms) {
  return time_text::format_rfc3339(Instant(std::chrono::milliseconds(ms)), time_text::Fraction::millis);
}

// A body of another shape gives "<no message>", so the caller's comparison fails readably and no
// null pointer is followed. The text is returned by value because the parsed body ends with this
// function.
std::string message_of(const service::testing::Reply& reply) {
  const json::Value body = RunRoutesApi::parsed(reply);
  const json::Value* message = body.is_object() ? body.find("message") : nullptr;
  return message != nullptr && message->is_string() ? message->as_string() : "<no message>";
}

// GoogleTest builds a new fixture for each test, so the journals and timelines that one test
// writes belong to its own instance. SetUp stores the runner, the run info and the candles and
// then starts the server; each test adds its own records before it asks for them.
class RecordedRun : public ::testing::Test {
 protected:
  RunRoutesApi api{"history-routes"};
  // Handed to the journal writers. They live in inner blocks of the tests, so they are gone before
  // TearDown shuts the pool down.
  async::BlockingPool pool{1};

  void SetUp() override {
    api.fixture().store_runner(kRunner);
    core::runner::queries::testing::RunSetup setup;
    const std::int64_t end = kJan2024 + static_cast<std::int64_t>(kMinutes) * kMinute;
    // The algorithm lists refer to sources by the numbers given here. Both chart sources cover the
    // same 100 hours, which lets a request choose between them. The trader's two sources leave
    // February uncovered, which the actions test relies on.
    setup.source(0x10, kTicker, Interval::OneMinute, kJan2024, end)
        .source(0x11, kTicker, Interval::FifteenMinutes, kJan2024, end)
        .source(0x20, kTicker, Interval::OneHour, kJan2024, kFeb2024)
        .source(0x21, kTicker, Interval::OneHour, kMar2024, kApr2024)
        .algorithm(0x33, {0x10, 0x11})
        .algorithm(0x34, {0x20, 0x21});
    core::runner::queries::testing::write_run_info(api.storage(), kRunner, kRun, setup);
    // Candle files are written for the chart's two intervals alone. The trader's hourly sources
    // exist just in the run info, as its tests read journals and not candles.
    write_months(Interval::OneMinute, kMinutes);
    // 6000 / 15 = 400 candles, so both files end at the same instant.
    write_months(Interval::FifteenMinutes, kMinutes / 15);
    // A fatal failure in SetUp keeps the test body from running against a server that did not
    // start.
    ASSERT_TRUE(api.start());
  }
  void TearDown() override { pool.shutdown(); }

  // The data test calls this again with a smaller count to get its expected prices, so the first
  // candles must come out the same whatever the count is.
  static std::vector<sdk::quant::OHLC> candles(Interval interval, std::size_t count) {
    auto out = quant::data::fixture::candles_from(kJan2024, count, interval.millis());
    // A candle closes one millisecond before the next one opens: a 15m candle from 00:00:00.000
    // closes at 00:14:59.999.
    for (auto& c : out) c.close_time = c.open_time + std::chrono::milliseconds(interval.millis() - 1);
    return out;
  }
  void write_months(Interval interval, std::size_t count) {
    const sdk::market::Ticker& ticker = *core::runner::queries::testing::test_catalog().ticker(kTicker);
    // Candles are grouped by the month file their open time falls in, so each file is written once
    // with its full list. With 6,000 minutes from 1 January there is one file per interval, but a
    // larger count could cross into February.
    std::map<std::string, std::vector<sdk::quant::OHLC>> by_month;
    for (const auto& c : candles(interval, count)) {
      by_month[data::repository::month_file_path(api.repository(), ticker, interval, data::repository::first_day_of_month(data::repository::date_of(c.open_time)))
                   .string()]
          .push_back(c);
    }
    for (const auto& [path, list] : by_month) quant::data::fixture::write_candle_file(path, list);
  }

  // The query goes into the URL as it stands, so callers must escape it themselves. The
  // malformed-escape test depends on that.
  std::string run(std::string_view route, std::string_view query) const {
    return fmt::format("/v1/runner/{}/run/{}/{}?{}", kRunner.to_string(), kRun.to_string(), route, query);
  }
  std::string data(std::string_view tail) const {
    return run("data", fmt::format("algorithm={}&ticker={}&{}", kChart.to_string(), kTicker.to_string(), tail));
  }
};

TEST_F(RecordedRun, DataWindowsComeFromTheCoarsestSourceThatFolds) {
  // An hour from the 15m source: its first open and last close.
  auto hours = api.get(data("interval=1h&to=2024-01-01T03:00:00Z"));
  ASSERT_EQ(hours.status, 200) << hours.body;
  const json::Value window = RunRoutesApi::parsed(hours);
  EXPECT_EQ(window.find("source_interval")->as_string(), "15m");
  // Each hour folds four quarters. For h = 1 these are quarters 4 to 7, so the open comes from
  // index 4 and the close from index 7.
  const auto quarters = candles(Interval::FifteenMinutes, 12);
  const auto& bars = window.find("candles")->as_array();
  ASSERT_EQ(bars.size(), 3u);
  for (std::size_t h = 0; h < 3; ++h) {
    SCOPED_TRACE(h);
    // A candle is sent as an array: element 0 is the open time in milliseconds, 1 the open price
    // and 4 the close price.
    EXPECT_EQ(bars[h].as_array()[0].as_double(), static_cast<double>(kJan2024 + static_cast<std::int64_t>(h) * kHour));
    EXPECT_EQ(bars[h].as_array()[1].as_double(), quarters[h * 4].open);
    EXPECT_EQ(bars[h].as_array()[4].as_double(), quarters[h * 4 + 3].close);
  }
  EXPECT_EQ(window.find("from")->as_string(), text_ms(kJan2024));
  // `to` in the reply is the open time of the last candle, 02:00, and not the 03:00 that was asked
  // for.
  EXPECT_EQ(window.find("to")->as_string(), text_ms(kJan2024 + 2 * kHour));

  // Five minutes from the 1m source.
  auto fives = RunRoutesApi::parsed(api.get(data("interval=5m&to=2024-01-01T00:30:00Z")));
  // A 15m candle cannot be split into 5m ones, so the finer source has to serve this. The half
  // hour gives 30 / 5 = 6 candles.
  EXPECT_EQ(fives.find("source_interval")->as_string(), "1m");
  EXPECT_EQ(fives.find("candles")->as_array().size(), 6u);
  // Both sources could answer here; the 15m one wins because it is the coarser.
  EXPECT_EQ(RunRoutesApi::parsed(api.get(data("interval=15m&to=2024-01-01T00:30:00Z"))).find("source_interval")->as_string(),
            "15m");

  // 5,000 buckets are one reply, 5,001 are refused.
  auto most = api.get(data("interval=1m&to=" + text_ms(kJan2024 + 5000 * kMinute)));
  ASSERT_EQ(most.status, 200);
  EXPECT_EQ(RunRoutesApi::parsed(most).find("candles")->as_array().size(), 5000u);
  // Data exists for 6,000 minutes, so it is the size of the window and not the end of the
  // recording that tells this request from the one before.
  auto over = api.get(data("interval=1m&to=" + text_ms(kJan2024 + 5001 * kMinute)));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(message_of(over), "Cannot report data for this request");
  EXPECT_EQ(RunRoutesApi::parsed(over).find("details")->find("error")->as_string(),
            "That window holds about 5001 candle(s) at 1m, more than the 5000 one response may carry. Ask for a "
            "shorter window, a coarser interval, or a limit.");

  // Backward with a limit: the last hours of the whole recorded span.
  auto last = RunRoutesApi::parsed(api.get(data("interval=1h&direction=backward&limit=3")));
  ASSERT_EQ(last.find("candles")->as_array().size(), 3u);
  // The 100 recorded hours open at hours 0 to 99, so the last three are 97, 98 and 99. Going
  // backward changes which candles are picked, while `from` is still the earliest of them.
  EXPECT_EQ(last.find("from")->as_string(), text_ms(kJan2024 + 97 * kHour));
  EXPECT_EQ(last.find("to")->as_string(), text_ms(kJan2024 + 99 * kHour));

  // A limit of 0 is refused before anything is looked up.
  auto zero = api.get(
      fmt::format("/v1/runner/{}/run/{}/data?algorithm={}&ticker={}&interval=1h&limit=0", uid(0x99).to_string(),
                  kRun.to_string(), kChart.to_string(), kTicker.to_string()));
  // Runner 0x99 does not exist, and the same request without a limit gets 404 below. The 400 here
  // therefore shows that the limit is checked first.
  EXPECT_EQ(zero.status, 400);
  EXPECT_EQ(RunRoutesApi::parsed(zero).find("details")->find("error")->as_string(),
            "`limit` must be at least 1; omit it to ask for the whole window.");
  auto unknown = api.get(fmt::format("/v1/runner/{}/run/{}/data?algorithm={}&ticker={}&interval=1h",
                                     uid(0x99).to_string(), kRun.to_string(), kChart.to_string(), kTicker.to_string()));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(message_of(unknown), "Run data not found");
  // The details are compared as one whole text, so an extra or missing member fails the test too.
  EXPECT_EQ(RunRoutesApi::details(unknown),
            json::dump(json::Value(json::Object::from_members(
                {{"error", json::Value("Runner with id " + uid(0x99).to_string() + " not found")},
                 {"run_id", json::Value(kRun.to_string())},
                 {"runner_id", json::Value(uid(0x99).to_string())}}))));
}

// Builds a fill of kTrader in kTicker. The order number becomes the order's id, which the round
// trips later report in `opened_by`.
core::broker::OrderEvent fill(std::int64_t at_ms, unsigned order, sdk::quant::OrderSide side, double price, double quantity) {
  return core::runner::queries::testing::filled_order(0, at_ms, kTrader, uid(order), kTicker, side, price, quantity);
}

// The query is read as the URL Standard's form parser reads it: a "%" without two hex digits is
// kept as written (so a key with one is just another key, and a value with one reaches its
// field's conversion), "%2B" is a plus, and a field given twice is refused.
TEST_F(RecordedRun, AMalformedEscapeIsKeptAsWrittenAndAFieldTwiceIsRefused) {
  // The reference reply: noisy queries that should be accepted must return exactly this body.
  const auto plain = api.get(data("interval=1h&to=2024-01-01T03:00:00Z"));
  ASSERT_EQ(plain.status, 200) << plain.body;
  const std::string intervals = "expected one of `1s`, `1m`, `3m`, `5m`, `15m`, `30m`, `1h`, `2h`, `4h`, `6h`, `8h`, "
                                "`12h`, `1d`, `3d`, `1w`, `1mo`";
  struct Case {
    std::string tail;
    std::string error;  // empty: the same window as without the noise
  };
  // In the third case 02:00 at +02:00 is midnight UTC, the start of the recording, so an explicit
  // `from` gives the same window as none. In the last but one, the bad interval is what gets
  // reported, while the broken escape under `x` is ignored.
  const Case cases[] = {
      {"interval=1h&to=2024-01-01T03:00:00Z&x=%zz", ""},
      {"%zz=1&interval=1h&to=2024-01-01T03:00:00Z&y=%", ""},
      {"interval=1h&from=2024-01-01T02:00:00%2B02:00&to=2024-01-01T03:00:00Z", ""},
      {"interval=1h%", "interval: unknown variant `1h%`, " + intervals},
      {"interval=1h&limit=%2", "limit: invalid digit found in string"},
      {"interval=%zz&x=%4", "interval: unknown variant `%zz`, " + intervals},
      {"interval=1h&interval=1h", "duplicate field `interval`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    const auto reply = api.get(data(c.tail));
    if (c.error.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(reply.body, plain.body);
      continue;
    }
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(message_of(reply), "Invalid query parameters");
    // Kept in a local variable because `details` points into it.
    const json::Value body = RunRoutesApi::parsed(reply);
    const json::Value* details = body.is_object() ? body.find("details") : nullptr;
    // Fatal on purpose, since the next line dereferences `details`.
    ASSERT_TRUE(details != nullptr && details->is_object()) << reply.body;
    EXPECT_EQ(details->find("error")->as_string(), "Failed to deserialize query string: " + c.error);
  }
}

TEST_F(RecordedRun, ActionsSpanBothHistoricSourcesAndPairFirstInFirstOut) {
  {
    // The writer lives in this block, so it is finished and destroyed before the route reads the
    // journal.
    core::journal::JournalWriter<core::broker::OrderEvent> orders(
        "orders", core::journal::algorithm_file_path(api.storage(), kRunner, kRun, kTrader), 0, pool,
        core::journal::PartWrites::kDefaultInFlight, files::real_file_system());
    orders.record(fill(kJan2024 + kHour, 0xc1, sdk::quant::OrderSide::buy, 100.0, 1.0));
    orders.record(fill(kFeb2024 + kHour, 0xc2, sdk::quant::OrderSide::buy, 110.0, 1.0));  // between the two spans
    orders.record(fill(kMar2024 + kHour, 0xc3, sdk::quant::OrderSide::sell, 120.0, 1.5));
    orders.record(fill(kMar2024 + 2 * kHour, 0xc4, sdk::quant::OrderSide::sell, 130.0, 0.5));
    // finish() has to be waited for and its result checked; otherwise the request could run before
    // the orders are on disk.
    auto finished = api.fixture().block(orders.finish());
    ASSERT_TRUE(finished) << finished.error().message();
  }
  auto reply = api.get(run("actions", fmt::format("algorithm={}&ticker={}", kTrader.to_string(), kTicker.to_string())));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json::Value page = RunRoutesApi::parsed(reply);
  // All four fills are listed, including the one in February that falls between the two source
  // spans.
  ASSERT_EQ(page.find("actions")->as_array().size(), 4u);
  // Without a window in the query, `from` and `to` are the times of the first and last action.
  EXPECT_EQ(page.find("from")->as_string(), text_ms(kJan2024 + kHour));
  EXPECT_EQ(page.find("to")->as_string(), text_ms(kMar2024 + 2 * kHour));
  // The sale of 1.5 at 120 closes the whole first buy, for proceeds of 120, and half of the
  // second, for 60. The sale of 0.5 at 130 closes the other half for 65, so the second trip brings
  // 60 + 65 = 125 and has two closing orders.
  const auto& trips = page.find("round_trips")->as_array();
  ASSERT_EQ(trips.size(), 2u);
  EXPECT_EQ(trips[0].find("opened_by")->as_string(), uid(0xc1).to_string());
  EXPECT_EQ(trips[0].find("cost")->as_double(), 100.0);
  EXPECT_EQ(trips[0].find("proceeds")->as_double(), 120.0);
  EXPECT_EQ(trips[1].find("opened_by")->as_string(), uid(0xc2).to_string());
  EXPECT_EQ(trips[1].find("proceeds")->as_double(), 125.0);  // half at 120, half at 130
  EXPECT_EQ(trips[1].find("closed_by")->as_array().size(), 2u);
  // 2.0 were bought and 2.0 sold, so no sold quantity is left without a buy to pair with.
  EXPECT_EQ(page.find("unattributed_quantity")->as_double(), 0.0);

  // A window inside the span, and one wholly outside it.
  auto march = RunRoutesApi::parsed(api.get(run(
      "actions", fmt::format("algorithm={}&ticker={}&from=2024-03-01T00:00:00Z", kTrader.to_string(), kTicker.to_string()))));
  // The two sales in March remain, although the buys they close lie before the window.
  EXPECT_EQ(march.find("actions")->as_array().size(), 2u);
  auto later = RunRoutesApi::parsed(api.get(run(
      "actions", fmt::format("algorithm={}&ticker={}&from=2024-05-01T00:00:00Z", kTrader.to_string(), kTicker.to_string()))));
  EXPECT_TRUE(later.find("actions")->as_array().empty());
  // With no action in the window there is no first time to report, so `from` is null and the reply
  // is still a page.
  EXPECT_TRUE(later.find("from")->is_null());
}

TEST_F(RecordedRun, AccountEventsComeInSequenceOrderFromPartFiles) {
  {
    core::journal::JournalWriter<core::broker::AccountEvent> account(
        "account", core::journal::algorithm_file_path(api.storage(), kRunner, kRun, kTrader), 0, pool,
        core::journal::PartWrites::kDefaultInFlight, files::real_file_system());
    const core::broker::AccountEventKind kinds[] = {core::broker::AccountEventKind::borrowed, core::broker::AccountEventKind::margin_call,
                                              core::broker::AccountEventKind::interest_charged,
                                              core::broker::AccountEventKind::liquidation};
    for (std::size_t i = 0; i < 4; ++i) {
      core::broker::AccountEvent e;
      e.timestamp = Instant(std::chrono::milliseconds(kJan2024 + static_cast<std::int64_t>(i) * kHour));
      e.algorithm = kTrader;
      e.kind = kinds[i];
      account.record(e);
      // Ends a part after the second event, so reading all four events back has to cross from one
      // part file to the next.
      if (i == 1) account.flush_part();
    }
    auto parked = api.fixture().block(account.park());  // the parts stay, unmerged
    ASSERT_TRUE(parked) << parked.error().message();
  }
  const std::string base = "algorithm=" + kTrader.to_string();
  auto all = RunRoutesApi::parsed(api.get(run("account", base)));
  const auto& events = all.find("events")->as_array();
  ASSERT_EQ(events.size(), 4u);
  // The test never sets a sequence on its events, so 0 to 3 in order shows that the recording
  // order survives the split into parts.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].find("sequence")->as_unsigned(), i);
  EXPECT_TRUE(all.find("kinds")->is_null());
  // 0xa3 is the quote asset of kTicker in the fixture catalogue.
  EXPECT_EQ(all.find("asset_id")->as_string(), uid(0xa3).to_string());

  auto some = RunRoutesApi::parsed(api.get(run("account", base + "&kind=liquidation,margin_call")));
  // The filter is echoed in the order it was asked for. The events are the margin call at hour 1
  // and the liquidation at hour 3, so `from` is hour 1.
  EXPECT_EQ(json::dump(*some.find("kinds")), R"(["liquidation","margin_call"])");
  ASSERT_EQ(some.find("events")->as_array().size(), 2u);
  EXPECT_EQ(some.find("from")->as_string(), text_ms(kJan2024 + kHour));
  // `to` is exclusive.
  auto window = RunRoutesApi::parsed(api.get(run("account", base + "&from=" + text_ms(kJan2024 + kHour) + "&to=" +
                                                                 text_ms(kJan2024 + 3 * kHour))));
  // The window from hour 1 to hour 3 holds the events at hours 1 and 2: the lower bound is
  // included.
  EXPECT_EQ(window.find("events")->as_array().size(), 2u);
}

TEST_F(RecordedRun, PerformancePagesConcatenateInBothDirections) {
  std::vector<core::runner::queries::testing::TimelineFixtureRow> rows;
  for (std::int64_t i = 0; i < 100; ++i) {
    rows.push_back({kJan2024 + i * kMinute, 1000.0 + static_cast<double>(i), static_cast<double>(i) / 10.0, 0.0, 0.0});
  }
  core::runner::queries::testing::write_timeline(core::journal::algorithm_file_path(api.storage(), kRunner, kRun, kChart), rows, false, 16);
  // With 100 points and a limit of 30, a full walk takes pages of 30, 30, 30 and 10, so both
  // directions must follow cursors and end on a short page.
  const std::string base = "algorithm=" + kChart.to_string() + "&resolution=1m&type=asset&limit=30";

  // Follows the cursor from page to page until it is null and returns the open ends joined in time
  // order. The first request has no `from`, so it starts at one end of the recording. The bound of
  // 10 pages stops the loop if a cursor never runs out.
  const auto walk = [&](std::string_view direction, std::string_view cursor_name) {
    std::vector<double> seen;
    std::string from;
    for (int pages = 0; pages < 10; ++pages) {
      auto reply = api.get(run("performance", base + "&direction=" + std::string(direction) + from));
      // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
      // returns a vector.
      EXPECT_EQ(reply.status, 200) << reply.body;
      const json::Value page = RunRoutesApi::parsed(reply);
      std::vector<double> these;
      for (const json::Value& point : page.find("points")->as_array()) these.push_back(point.as_array()[0].as_double());
      // Points within a page run forward in time in both directions, so a page that was fetched
      // backward goes in front of those already seen.
      if (direction == "backward") seen.insert(seen.begin(), these.begin(), these.end());
      else seen.insert(seen.end(), these.begin(), these.end());
      const json::Value* cursor = page.find(cursor_name);
      if (cursor->is_null()) break;
      from = "&from=" + cursor->as_string();
    }
    return seen;
  };
  std::vector<double> all;
  for (std::int64_t i = 0; i < 100; ++i) all.push_back(static_cast<double>(kJan2024 + i * kMinute));
  // Equality with the full list shows that no point is lost or repeated where two pages meet.
  EXPECT_EQ(walk("forward", "next_cursor"), all);
  EXPECT_EQ(walk("backward", "prev_cursor"), all);

  // The default page, a resolution finer than the run's step, and a spot account's margin.
  auto page = RunRoutesApi::parsed(api.get(run("performance", "algorithm=" + kChart.to_string() + "&resolution=1h")));
  EXPECT_EQ(page.find("type")->as_string(), "percent");
  // The rows run from 00:00 to 01:39, which touches two hourly buckets.
  EXPECT_EQ(page.find("points")->as_array().size(), 2u);
  auto fine = api.get(run("performance", "algorithm=" + kChart.to_string() + "&resolution=1s"));
  EXPECT_EQ(fine.status, 400);
  EXPECT_EQ(RunRoutesApi::parsed(fine).find("details")->find("error")->as_string(),
            "Resolution 1s is finer than the 1m step this run was recorded at");
  auto spot = api.get(run("performance", "algorithm=" + kChart.to_string() + "&resolution=1h&type=liabilities"));
  EXPECT_EQ(spot.status, 400);
  EXPECT_EQ(RunRoutesApi::parsed(spot).find("details")->find("error")->as_string(),
            fmt::format("Run {} was made on a spot account; the liabilities and margin_level series exist on a margin "
                        "account only",
                        kRun.to_string()));
  // No timeline was written for 0x77, and that is answered with 404 and not with an empty page.
  auto none = api.get(run("performance", "algorithm=" + uid(0x77).to_string() + "&resolution=1h"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(message_of(none), "Performance data not found");
  EXPECT_EQ(RunRoutesApi::parsed(none).find("details")->find("error")->as_string(),
            fmt::format("Run {} has no recorded timeline for algorithm {}", kRun.to_string(), uid(0x77).to_string()));
}

}  // namespace
}  // namespace qv::engine::api::runners
