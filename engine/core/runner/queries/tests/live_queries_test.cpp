/*
 * Checks the order and performance queries that answer from a live history held in memory. The
 * tests build a history state by hand, with one algorithm instance to query and traces of a second
 * one that must be filtered out. Work goes in two stages: a copy call takes one instance's data
 * out of the state, then a fold or page call works on that copy alone. A poisoned state has to be
 * refused at the copy stage and by the combined query too. The last test holds a copy limited to
 * one page against the page made from the full set of samples.
 */
#include "quarvelline/engine/core/runner/queries/live_queries.h"

#include <limits>

#include <gtest/gtest.h>

#include "support/journal_driver.h"
#include "support/journal_test_support.h"
#include "support/query_fixtures.h"

namespace qv::engine::core::runner::queries {
namespace {

using testing::uid;

const Uuid kRunner = uid(0x1);
const Uuid kAlgo = uid(0x33);
const Uuid kTicker = uid(0x1);  // BTCUSDT in the fixture catalogue

Instant at(std::int64_t ms) { return Instant(std::chrono::milliseconds(ms)); }

broker::OrderEvent fill(std::uint64_t seq, std::int64_t ms, unsigned order, sdk::quant::OrderSide side, double price,
                        double quantity, const Uuid& algorithm = kAlgo) {
  return testing::filled_order(seq, ms, algorithm, uid(order), kTicker, side, price, quantity);
}

// A history of steps at 1000, 2000, ..., with the worked example's fills and an event of
// another instance.
run::LiveHistoryState history_of(std::size_t steps) {
  // Total and percent both grow with the step number, so an expected value tells which step it
  // came from: a total of 109 can only be step 9, at 9000 ms. The margin level is left unset,
  // which the performance test relies on for its null column.
  run::LiveHistoryState h(100);
  for (std::size_t i = 1; i <= steps; ++i) {
    run::LiveStep step;
    step.timestamp_ms = static_cast<std::int64_t>(i) * 1000;
    run::AlgorithmSnapshot snapshot;
    snapshot.account = run::AccountPoint{0, 0, 100.0 + static_cast<double>(i), 1.0 * static_cast<double>(i), 0, std::nullopt};
    step.algorithms[kAlgo] = snapshot;
    h.steps.push_back(step);
  }
  using S = sdk::quant::OrderSide;
  // Matched first in, first out, the sale of 2.5 at 120 closes the first buy for 2 * 20 = 40 and
  // half a unit of the second for 0.5 * 10 = 5. The sale of 1 at 90 closes the other half for 0.5
  // * -20 = -10, and its last 0.5 has no buy to match. The fifth fill reuses sequence number 1
  // under another instance.
  h.order_events = {fill(1, 1000, 0xa, S::buy, 100, 2), fill(2, 2000, 0xb, S::buy, 110, 1),
                    fill(3, 3000, 0xc, S::sell, 120, 2.5), fill(4, 4000, 0xd, S::sell, 90, 1),
                    fill(1, 2000, 0xe, S::buy, 1, 1, uid(0x34))};
  broker::AccountEvent mine;
  mine.algorithm = kAlgo;
  broker::AccountEvent theirs;
  theirs.algorithm = uid(0x34);
  h.account_events = {mine, theirs};
  return h;
}

TEST(LiveActions, FoldsTheInstancesEventsOverTheHistorysSpan) {
  const auto history = history_of(5);
  auto copied = copy_live_orders(history, kAlgo);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->events.size(), 4u);
  EXPECT_EQ(copied->earliest_ms, 1000);
  // The span comes from the steps and not from the orders: the last fill is at 4000, but the last
  // step is at 5000.
  EXPECT_EQ(copied->latest_ms, 5000);
  auto page = fold_live_orders(kRunner, *copied, {kAlgo, kTicker, {}, {}}, testing::test_catalog());
  ASSERT_TRUE(page) << page.error().fmt();
  EXPECT_EQ(page->actions.size(), 4u);
  ASSERT_EQ(page->round_trips.size(), 2u);
  // A round trip belongs to one buy, not to one sale. The second buy is closed by two sales, so
  // its result is 5 - 10 = -5.
  EXPECT_EQ(page->round_trips[0].pnl, 40.0);
  EXPECT_EQ(page->round_trips[1].pnl, -5.0);
  EXPECT_EQ(page->unattributed_quantity, 0.5);

  // The window is cut to the history: orders before 2500 are out.
  auto windowed = fold_live_orders(kRunner, *copied, {kAlgo, kTicker, at(2500), {}}, testing::test_catalog());
  ASSERT_TRUE(windowed);
  EXPECT_EQ(windowed->actions.size(), 2u);
  // A window starting at 9000 lies wholly after the last step at 5000. That is an empty page with
  // no start time, not an error.
  auto empty = fold_live_orders(kRunner, *copied, {kAlgo, kTicker, at(9000), {}}, testing::test_catalog());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->actions.empty());
  EXPECT_FALSE(empty->from);
  // Without an earliest and latest step there is no span to cut the window to, so the four events
  // passed in give no actions.
  auto no_steps = fold_live_orders(kRunner, LiveOrders{copied->events, {}, {}}, {kAlgo, kTicker, {}, {}},
                                   testing::test_catalog());
  ASSERT_TRUE(no_steps);
  EXPECT_TRUE(no_steps->actions.empty());
}

TEST(LiveActions, TheLockedQueryRefusesUnknownInstancesAndPoisonedHistories) {
  journal::testing::Driver driver;
  run::LiveHistory history(history_of(5));
  // The second argument lists the instances the runner has. The query is checked against that
  // list, which is why the next call, with an id outside it, ends in Not Found instead of an empty
  // page.
  auto page = driver.run(live_actions(kRunner, {kAlgo}, history, {kAlgo, kTicker, {}, {}}, testing::test_catalog()));
  ASSERT_TRUE(page) << page.error().fmt();
  EXPECT_EQ(page->actions.size(), 4u);

  auto unknown = driver.run(live_actions(kRunner, {kAlgo}, history, {uid(0x99), kTicker, {}, {}}, testing::test_catalog()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().fmt(),
            "Not Found: Runner " + kRunner.to_string() + " has no algorithm instance " + uid(0x99).to_string());

  auto state = history_of(1);
  state.poisoned = true;
  run::LiveHistory poisoned(state);
  auto refused = driver.run(live_actions(kRunner, {kAlgo}, poisoned, {kAlgo, kTicker, {}, {}}, testing::test_catalog()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "IO Error: the live history is poisoned");
  // The copy functions test the flag themselves, so code that calls them without the combined
  // query gets the same refusal.
  EXPECT_FALSE(copy_live_samples(state, kAlgo));
  EXPECT_FALSE(copy_live_account_events(state, kAlgo));
}

// Takes one event through the journal's table form and back into an action, so a column that is
// lost or renamed between the two shows up as a wrong field here.
TEST(LiveActions, TheTableHasTheJournalsColumns) {
  auto e = fill(7, 1234, 0xa, sdk::quant::OrderSide::sell, 10, 2);
  e.parent_id = uid(0xf);
  e.fee = 0.5;
  e.fee_asset = uid(0xa3);
  // Infinity stands for no margin level in use and must come back as an absent value, not as a
  // number.
  e.margin_level = std::numeric_limits<double>::infinity();
  const std::vector<broker::OrderEvent> events = {e};
  auto actions = build_order_actions(journal::orders_table(events), kAlgo, kTicker, {at(0), at(10'000)});
  ASSERT_TRUE(actions) << actions.error().fmt();
  ASSERT_EQ(actions->size(), 1u);
  const OrderAction& a = (*actions)[0];
  EXPECT_EQ(a.order_id, uid(0xa));
  EXPECT_EQ(a.parent_id, uid(0xf));
  EXPECT_EQ(a.side, "sell");
  EXPECT_EQ(a.status, "filled");
  EXPECT_EQ(a.cause, "traded");
  EXPECT_EQ(a.order_type, "market");
  EXPECT_EQ(a.time_in_force, "gtc");
  EXPECT_EQ(a.submitted_at, at(1234));
  EXPECT_EQ(a.average_fill_price, 10.0);
  EXPECT_EQ(a.fees, (std::vector<AssetAmount>{{uid(0xa3), 0.5}}));
  EXPECT_FALSE(a.margin_level);
}

TEST(LivePerformance, PagesTheSamplesOfTheInstance) {
  const auto history = history_of(10);
  auto samples = copy_live_samples(history, kAlgo);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 10u);
  // Buckets of 2 seconds: [0,2000) holds 1000, [2000,4000) 2000 and 3000, ..., [10000,12000) 10000.
  LivePerformanceQuery q{kAlgo, uid(0xa3), {PerformanceType::asset, PerformanceType::margin_level},
                         sdk::quant::Interval::OneSecond, 2000, {}, Direction::backward, 2};
  auto page = live_performance_page(*samples, q);
  // The newest two buckets are kept but listed in ascending order. Bucket 8000 holds the steps at
  // 8000 and 9000 and takes the later total, 109.
  ASSERT_EQ(page.points.size(), 2u);
  // Columns in `reductions` order: margin_level (none: +inf, null), total (last).
  EXPECT_EQ(page.points[0], (PerformancePoint{8000, {std::nullopt, 109.0}}));
  EXPECT_EQ(page.points[1], (PerformancePoint{10000, {std::nullopt, 110.0}}));
  EXPECT_EQ(page.prev_cursor_ms, 6000);
  EXPECT_FALSE(page.next_cursor_ms);
  EXPECT_EQ(page.from_ms, 8000);

  q.direction = Direction::forward;
  // A cursor may lie inside a bucket: 2500 is rounded down to 2000, so the page holds buckets 2000
  // and 4000 and the next one starts at 6000.
  q.cursor_ms = 2500;
  auto forward = live_performance_page(*samples, q);
  ASSERT_EQ(forward.points.size(), 2u);
  EXPECT_EQ(forward.points[0].bucket_ms, 2000);
  EXPECT_EQ(forward.prev_cursor_ms, 0);
  EXPECT_EQ(forward.next_cursor_ms, 6000);

  // A bucket whose last sample has no percent drops its point when percent is asked.
  auto state = history_of(3);
  // Index 2 is the step at 3000. With buckets of 1000 ms it is alone in its bucket, so two of the
  // three points remain.
  state.steps[2].algorithms[kAlgo].account->percent = std::nullopt;
  auto gaps = copy_live_samples(state, kAlgo);
  q = {kAlgo, uid(0xa3), {PerformanceType::percent}, sdk::quant::Interval::OneSecond, 1000, {}, Direction::forward, 10};
  auto dropped = live_performance_page(*gaps, q);
  EXPECT_EQ(dropped.points.size(), 2u);
  EXPECT_TRUE(live_performance_page({}, q).points.empty());

  auto events = copy_live_account_events(history, kAlgo);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 1u);
}

TEST(LivePerformance, APageCopiedAloneIsThePageOfEverySample) {
  // 3,000 steps 20 s apart that go back an hour every 700 steps; the instance's account is
  // missing from every seventh step, its margin level from every third.
  run::LiveHistoryState history(5000);
  for (std::int64_t i = 0; i < 3000; ++i) {
    run::LiveStep step;
    // Each run of 700 steps covers 14,000 seconds, nearly four hours, so going back one hour lands
    // on times already seen. The same bucket start can then occur twice in the history, and a page
    // cannot be found by assuming sorted times.
    step.timestamp_ms = 86'400'000 + i * 20'000 - (i / 700) * 3'600'000;
    if (i % 7 != 3) {
      run::AlgorithmSnapshot snapshot;
      const double x = static_cast<double>(i);
      snapshot.account = run::AccountPoint{0, 0, 100.0 + x, x / 10.0, static_cast<double>(i % 5),
                                           i % 3 == 0 ? std::nullopt : std::optional<double>(2.0 + x)};
      step.algorithms[kAlgo] = snapshot;
    }
    // Gives each step an entry for another instance, so a step without the queried one is still
    // not empty.
    step.algorithms[uid(0x34)] = run::AlgorithmSnapshot{};
    history.steps.push_back(step);
  }
  auto samples = copy_live_samples(history, kAlgo);
  ASSERT_TRUE(samples);
  const std::vector<PerformanceType> type_sets[] = {
      {PerformanceType::asset}, {PerformanceType::both, PerformanceType::liabilities, PerformanceType::margin_level}};
  // The cursors cover none at all, one before the first step, exact step times including the first
  // step after a jump back, one between two steps, and one past the end.
  const std::optional<std::int64_t> cursors[] = {std::nullopt, 0, 86'400'000, history.steps[100].timestamp_ms,
                                                 history.steps[700].timestamp_ms, history.steps[2999].timestamp_ms,
                                                 history.steps[1400].timestamp_ms + 7'777, 10 * 86'400'000};
  for (const Direction direction : {Direction::forward, Direction::backward}) {
    for (const auto& cursor : cursors) {
      for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{25}, std::uint64_t{5000}}) {
        for (const auto& types : type_sets) {
          for (const std::int64_t width : {std::int64_t{60'000}, std::int64_t{3'600'000}}) {
            SCOPED_TRACE(::testing::Message() << (direction == Direction::forward ? "forward" : "backward") << " from "
                                              << cursor.value_or(-1) << " limit " << limit << " width " << width
                                              << " types " << performance_types_text(types));
            const LivePerformanceQuery q{kAlgo,  uid(0xa3), types,    sdk::quant::Interval::OneMinute,
                                         width,  cursor,    direction, limit};
            auto copy = copy_live_page(history, q);
            ASSERT_TRUE(copy);
            const PerformancePage page = copied_performance_page(*copy, q);
            ASSERT_EQ(page, live_performance_page(*samples, q));
            std::size_t rows = 0;
            // Row bounds are inclusive at both ends, hence the + 1: rows 3 to 5 are three samples.
            for (const auto& bucket : copy->kept.buckets) rows += bucket.last_row - bucket.first_row + 1;
            EXPECT_EQ(copy->samples.size(), rows) << "only the kept buckets' samples are copied";
          }
        }
      }
    }
  }
  // No step of the instance: an empty page; a poisoned history is refused.
  const LivePerformanceQuery other{uid(0x35), uid(0xa3), {PerformanceType::asset}, sdk::quant::Interval::OneMinute,
                                   60'000,    std::nullopt, Direction::backward, 10};
  // No step holds this id. The copy still succeeds, and the page must equal the one made from zero
  // samples.
  auto none = copy_live_page(history, other);
  ASSERT_TRUE(none);
  EXPECT_EQ(copied_performance_page(*none, other), live_performance_page(std::span<const LiveSample>{}, other));
  // Set only now because the loops above read the same history and need it to be usable.
  history.poisoned = true;
  auto refused = copy_live_page(history, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "IO Error: the live history is poisoned");
}

}  // namespace
}  // namespace qv::engine::core::runner::queries
