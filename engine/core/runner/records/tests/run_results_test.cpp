/*
 * Checks the running tallies kept for each algorithm of a run and the JSON form in which they are
 * stored. The tally tests feed state samples, round trips, order events, account events and
 * decisions into an AlgorithmResults one at a time and compare the figures after chosen steps, so
 * the order of the calls matters for peaks, drawdowns and extremes. The record tests write results
 * to text and read them back, covering absent members, numbers JSON cannot express, refused input
 * and the form that uses arrays instead of objects.
 */
#include "quarvelline/engine/core/runner/records/run_results.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/runner_fixture.h"

namespace qv::engine::core::runner::records {
namespace {

using fixture::id;

const AssetId kUsd = id("00000000-0000-4000-8000-0000000000a1");
const AssetId kBtc = id("00000000-0000-4000-8000-0000000000a2");
// The positional test at the end spells this id out as a key in its JSON text, so the two must
// stay equal.
const Uuid kInstance = id("00000000-0000-4000-8000-0000000000d1");
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The sample never carries a bankruptcy; a test that needs one sets it afterwards. The frozen
// amount comes last here so that it can be left out, although Holding takes it second.
StateSample sample(double free, double liabilities = 0.0, bool margin = false, double frozen = 0.0) {
  return StateSample{sdk::quant::Holding{free, frozen}, liabilities, margin, std::nullopt};
}

// Leaving out the fee or its asset gives an event without it, which is how the tests reach the
// case of a fee that cannot be booked to an asset.
broker::OrderEvent order_event(broker::Cause cause, sdk::quant::OrderStatus status, std::optional<double> fee = {},
                               std::optional<AssetId> fee_asset = {}) {
  broker::OrderEvent e;
  e.cause = cause;
  e.status = status;
  e.fee = fee;
  e.fee_asset = fee_asset;
  return e;
}

broker::AccountEvent account_event(broker::AccountEventKind kind, std::optional<AssetId> asset = {},
                                   std::optional<double> amount = {}) {
  broker::AccountEvent e;
  e.kind = kind;
  e.asset = asset;
  e.amount = amount;
  return e;
}

// Drawdown is measured from the highest equity so far, return from the first equity. Both are
// updated with each sample, but the maximum drawdown never falls back.
TEST(ResultTalliesTest, FollowsEquityPeakAndDrawdown) {
  AlgorithmResults r;
  r.record_state_sample(sample(800));
  ASSERT_TRUE(r.net_worth);
  EXPECT_EQ(r.net_worth->peak, 800);
  EXPECT_EQ(r.net_worth->return_percent, 0.0);
  EXPECT_EQ(r.net_worth->max_drawdown_percent, 0);
  r.record_state_sample(sample(1200));
  r.record_state_sample(sample(900));
  EXPECT_EQ(r.net_worth->peak, 1200);
  // The fall from 1200 to 900 is 300 / 1200 = 25 percent. Against the start, 900 - 800 = 100, and
  // 100 / 800 = 12.5 percent.
  EXPECT_EQ(r.net_worth->max_drawdown_percent, 25);
  EXPECT_EQ(r.net_worth->return_absolute, 100);
  EXPECT_EQ(r.net_worth->return_percent, 12.5);
  r.record_state_sample(sample(1100));
  // 1100 is only about 8.3 percent below the peak of 1200, so the earlier 25 stays.
  EXPECT_EQ(r.net_worth->max_drawdown_percent, 25);
  EXPECT_EQ(r.net_worth->peak, 1200);
  EXPECT_EQ(r.net_worth->starting.free_collateral, 800);
  EXPECT_EQ(r.net_worth->ending.free_collateral, 1100);
  EXPECT_FALSE(r.margin);  // spot samples never create margin figures

  AlgorithmResults broke;
  broke.record_state_sample(sample(0));
  // A starting equity of zero leaves nothing to divide by, so the percentage is absent rather than
  // zero or infinite. It stays absent after later gains.
  EXPECT_FALSE(broke.net_worth->return_percent);
  broke.record_state_sample(sample(-50));
  EXPECT_EQ(broke.net_worth->max_drawdown_percent, 0);  // no drawdown while the peak is not positive
  broke.record_state_sample(sample(100));
  broke.record_state_sample(sample(-50));
  // The peak is now 100 and equity falls to -50, a drop of 150 / 100.
  EXPECT_EQ(broke.net_worth->max_drawdown_percent, 150);  // below zero: above 100
  EXPECT_FALSE(broke.net_worth->return_percent);

  // Equity is gross value minus liabilities.
  AlgorithmResults owing;
  // Frozen collateral counts towards gross value: 100 free + 20 frozen - 40 owed = 80.
  owing.record_state_sample(sample(100, 40, false, 20));
  EXPECT_EQ(owing.net_worth->starting_equity, 80);
}

TEST(ResultTalliesTest, ScoresRoundTrips) {
  AlgorithmResults r;
  // A trip without a profit still counts as a round trip and adds its holding steps, but leaves
  // win rate, best and worst unset because nothing was scored.
  r.record_round_trip({std::nullopt, 3});
  EXPECT_EQ(r.trades.round_trips, 1u);
  EXPECT_EQ(r.trades.average_holding_steps, 3.0);
  EXPECT_FALSE(r.trades.win_rate || r.trades.best || r.trades.worst);
  AlgorithmResults s;
  s.record_round_trip({10.0, 2});
  s.record_round_trip({-5.0, 4});
  s.record_round_trip({0.0, 6});
  EXPECT_EQ(s.trades.round_trips, 3u);
  EXPECT_EQ(s.trades.scored, 3u);
  EXPECT_EQ(s.trades.wins, 1u);
  // Only a profit above zero is a win. The trip that broke even is scored, so it enlarges the
  // divisor: one win in three.
  EXPECT_EQ(s.trades.win_rate, 1.0 / 3.0);
  EXPECT_EQ(s.trades.realized_pnl, 5.0);
  EXPECT_EQ(s.trades.best, 10.0);
  EXPECT_EQ(s.trades.worst, -5.0);
  EXPECT_EQ(s.trades.holding_steps_total, 12u);
  // The steps are 2 + 4 + 6 = 12 over three trips, which averages 4.
  EXPECT_EQ(s.trades.average_holding_steps, 4.0);
  s.record_round_trip({kNan, 1});  // never replaces best or worst
  EXPECT_EQ(s.trades.best, 10.0);
  EXPECT_EQ(s.trades.worst, -5.0);

  broker::RoundTrip unpriced;
  unpriced.holding_steps = 2;
  // The conversion hands on a profit only when the trip is marked as scored, so an unpriced trip
  // is not mistaken for one that made exactly zero.
  EXPECT_FALSE(ClosedTrip::of(unpriced).profit);
  unpriced.scored = true;
  unpriced.pnl = 7;
  EXPECT_EQ(ClosedTrip::of(unpriced).profit, 7.0);
}

TEST(ResultTalliesTest, FollowsMarginLeverageAndLevel) {
  AlgorithmResults r;
  r.record_state_sample(sample(150, 100, true));
  ASSERT_TRUE(r.margin);
  // The level is gross value over liabilities, 150 / 100 = 1.5. Leverage is gross value over
  // equity, 150 / (150 - 100) = 3.
  EXPECT_EQ(r.margin->lowest_margin_level, 1.5);
  EXPECT_EQ(r.margin->peak_leverage, 3.0);
  // A healthier sample must not move either extreme, since the lowest level and the highest
  // leverage are kept over the whole run.
  r.record_state_sample(sample(300, 100, true));  // level 3, leverage 1.5
  EXPECT_EQ(r.margin->lowest_margin_level, 1.5);
  EXPECT_EQ(r.margin->peak_leverage, 3.0);
  StateSample bankrupt = sample(120, 100, true);
  bankrupt.bankruptcy = Bankruptcy{5.0, fixture::at("2024-01-01T00:00:00Z")};
  r.record_state_sample(bankrupt);
  // Gross value 120 against 100 owed gives 1.2, a new low.
  EXPECT_EQ(r.margin->lowest_margin_level, 1.2);
  r.record_state_sample(sample(150, 100, true));
  ASSERT_TRUE(r.margin->bankruptcy);  // stays once reported
  EXPECT_EQ(r.margin->bankruptcy->shortfall, 5.0);

  AlgorithmResults unborrowed;
  unborrowed.record_state_sample(sample(100, 0, true));
  // Without liabilities the level has no divisor and stays absent, while leverage is 100 / 100 =
  // 1.
  EXPECT_FALSE(unborrowed.margin->lowest_margin_level);
  EXPECT_EQ(unborrowed.margin->peak_leverage, 1.0);

  AlgorithmResults events;
  // An account event is enough to create the margin figures, even when no margin sample has
  // arrived. Peak leverage then starts at 1, the value for an account that has borrowed nothing.
  events.record_account_event(account_event(broker::AccountEventKind::borrowed));
  ASSERT_TRUE(events.margin);
  EXPECT_EQ(events.margin->peak_leverage, 1.0);
  events.record_account_event(account_event(broker::AccountEventKind::interest_charged, kBtc, 0.5));
  events.record_account_event(account_event(broker::AccountEventKind::interest_charged, kBtc, 0.25));
  events.record_account_event(account_event(broker::AccountEventKind::interest_charged, kUsd));  // no amount
  events.record_account_event(account_event(broker::AccountEventKind::margin_call));
  events.record_account_event(account_event(broker::AccountEventKind::liquidation));
  events.record_account_event(account_event(broker::AccountEventKind::liquidation));
  // Charges are summed by asset, 0.5 + 0.25 = 0.75. The charge without an amount must not even
  // create a zero entry for its asset.
  EXPECT_EQ(events.margin->interest_paid, (std::map<AssetId, double>{{kBtc, 0.75}}));
  EXPECT_EQ(events.margin->margin_calls, 1u);
  EXPECT_EQ(events.margin->liquidations, 2u);
}

TEST(ResultTalliesTest, CountsOrderEventsAndDecisions) {
  using broker::Cause;
  using sdk::quant::OrderStatus;
  AlgorithmResults r;
  r.record_order_event(order_event(Cause::traded, OrderStatus::filled, 0.1, kUsd));
  r.record_order_event(order_event(Cause::traded, OrderStatus::partially_filled, 0.2, kBtc));
  r.record_order_event(order_event(Cause::traded, OrderStatus::partially_filled, 0.3));  // no fee asset
  // Cause and status are tallied separately: this one event raises both the submitted and the
  // rejected count.
  r.record_order_event(order_event(Cause::submitted, OrderStatus::rejected));
  r.record_order_event(order_event(Cause::cancel_requested, OrderStatus::canceled));
  r.record_order_event(order_event(Cause::time_in_force_expired, OrderStatus::expired));
  r.record_decisions(0);
  r.record_decisions(3);
  // In member order: 3 decisions, then one order each submitted, filled, canceled, rejected and
  // expired, then 3 fills. Partial fills count as fills but not as filled orders.
  const Activity want{3, 1, 1, 1, 1, 1, 3};
  EXPECT_EQ(r.activity, want);
  // The fee of 0.3 named no asset, so it appears under neither key.
  EXPECT_EQ(r.fees_paid, (std::map<AssetId, double>{{kUsd, 0.1}, {kBtc, 0.2}}));
}

TEST(RunResultsTest, WritesFreshFiguresAndReadsThemBack) {
  RunResults results;
  results.id = id("00000000-0000-4000-8000-0000000000f1");
  results.runner = id("00000000-0000-4000-8000-0000000000f2");
  EXPECT_EQ(json::to_text(results), R"({"schema_version":4,"id":"00000000-0000-4000-8000-0000000000f1",)"
                                    R"("runner":"00000000-0000-4000-8000-0000000000f2","algorithms":{}})");
  results.algorithms[kInstance] = AlgorithmResults{};
  // Absent optional figures are written as null, but `margin` is left out entirely, so a spot run
  // has no such member in its record.
  EXPECT_EQ(json::to_text(results.algorithms[kInstance]),
            R"({"net_worth":null,"activity":{"decisions":0,"orders_submitted":0,"orders_filled":0,"orders_canceled":0,)"
            R"("orders_rejected":0,"orders_expired":0,"fills":0},"fees_paid":{},"trades":{"round_trips":0,"scored":0,)"
            R"("wins":0,"win_rate":null,"realized_pnl":0.0,"best":null,"worst":null,"average_holding_steps":null,)"
            R"("holding_steps_total":0}})");
  AlgorithmResults& a = results.algorithms[kInstance];
  a.record_state_sample(sample(150, 100, true));
  a.record_round_trip({2.5, 1});
  const std::string pretty = json::to_text(results, json::Layout::pretty);
  auto back = run_results_from_json(pretty);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the text written before and after reading covers every stored member at once,
  // including the margin figures created by the sample above.
  EXPECT_EQ(json::to_text(*back, json::Layout::pretty), pretty);
  EXPECT_EQ(pretty.find("bankruptcy"), std::string::npos);  // left out when none
}

// JSON has no number for NaN or infinity. A run whose figures went wrong must still produce a
// record that can be read, with NaN coming back in plain number members.
TEST(RunResultsTest, NonFiniteNumbersStayReadable) {
  AlgorithmResults a;
  a.record_state_sample(sample(kNan));
  a.record_round_trip({kNan, 1});
  a.record_state_sample(sample(std::numeric_limits<double>::infinity(), 0, true));
  a.fees_paid[kUsd] = kNan;
  const std::string text = json::to_text(a);
  auto back = json::from_text<AlgorithmResults>(text);
  ASSERT_TRUE(back) << back.error().message() << "\n" << text;
  EXPECT_TRUE(std::isnan(back->net_worth->peak));
  EXPECT_TRUE(std::isnan(back->net_worth->starting_equity));
  EXPECT_TRUE(std::isnan(back->net_worth->starting.free_collateral));
  EXPECT_TRUE(std::isnan(back->trades.realized_pnl));
  EXPECT_TRUE(std::isnan(back->fees_paid.at(kUsd)));
  EXPECT_FALSE(back->trades.best);  // optional members: a non-finite value reads back as absent
  EXPECT_FALSE(back->net_worth->return_percent);
  // Writing the reread record again must give the same text, so repeated saving does not change it
  // further.
  EXPECT_EQ(json::to_text(*back), text);
}

TEST(RunResultsTest, ReadsDefaultsAndRefusesBrokenRecords) {
  const std::string activity =
      R"("activity":{"decisions":1,"orders_submitted":0,"orders_filled":0,"orders_canceled":0,"orders_rejected":0,"orders_expired":0,"fills":0})";
  const std::string net_worth =
      R"("net_worth":{"starting":{"free_collateral":1,"frozen_collateral":0},"ending":{"free_collateral":2,"frozen_collateral":0},"peak":2,"return_absolute":1,"max_drawdown_percent":0})";
  // The net worth text has no equity members and the record has no `trades` or `margin`. Missing
  // equities become 0, trades start empty, margin stays absent, and the unknown `new_member` is
  // skipped.
  auto a = json::from_text<AlgorithmResults>("{" + net_worth + "," + activity + R"(,"fees_paid":{},"new_member":1})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->trades.round_trips, 0u);
  EXPECT_FALSE(a->trades.win_rate);
  EXPECT_EQ(a->net_worth->starting_equity, 0.0);
  EXPECT_EQ(a->net_worth->ending_equity, 0.0);
  EXPECT_FALSE(a->margin);
  auto other_version = run_results_from_json(
      R"({"schema_version":9,"id":"00000000-0000-4000-8000-0000000000f1","runner":"00000000-0000-4000-8000-0000000000f2","algorithms":{}})");
  ASSERT_TRUE(other_version);
  // Another schema version is neither refused nor rewritten; the number read is kept for the
  // caller to judge.
  EXPECT_EQ(other_version->schema_version, 9u);

  struct Case {
    std::string text;
    std::string want;
  };
  // The array case shows a difference between the forms: `trades` may be missing from an object,
  // but an array that stops after three elements is refused.
  const Case cases[] = {
      {"{" + activity + R"(,"fees_paid":{},"fees_paid":{}})", "duplicate field `fees_paid`"},
      {R"({"fees_paid":{}})", "missing field `activity`"},
      {"{" + activity + R"(,"fees_paid":{"x":1}})", "UUID parsing failed: invalid character: found `x` at 1"},
      {"{" + activity + R"(,"fees_paid":{},"trades":{"round_trips":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"([null,[0,0,0,0,0,0,0],{}])", "invalid length 3, expected struct AlgorithmResults with 5 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::from_text<AlgorithmResults>(c.text);
    ASSERT_FALSE(r);
    const std::string& m = r.error().message();
    // Cuts off the position so that the cases need not count columns. A message without a position
    // is kept whole, because rfind then returns npos.
    EXPECT_EQ(m.substr(0, m.rfind(" at line ")), c.want);
  }
}

}  // namespace
}  // namespace qv::engine::core::runner::records

namespace qv::engine::core::runner::records {
namespace {

// Members are matched by their place alone, in the order in which the object form writes them. An
// inserted or reordered member would therefore change the meaning of such records.
TEST(RunResultsTest, ReadsThePositionalForm) {
  auto r = run_results_from_json(
      R"([4,"00000000-0000-4000-8000-0000000000f1","00000000-0000-4000-8000-0000000000f2",)"
      R"({"00000000-0000-4000-8000-0000000000d1":[null,[1,2,3,4,5,6,7],{},[1,1,1,1.0,2.5,2.5,2.5,3.0,3],)"
      R"([2.0,null,{},0,0,null]]}])");
  ASSERT_TRUE(r) << r.error().message();
  const AlgorithmResults& a = r->algorithms.at(kInstance);
  // The seven activity numbers all differ, so reading 7 here proves that `fills` is taken from the
  // last place.
  EXPECT_EQ(a.activity.fills, 7u);
  EXPECT_EQ(a.trades.realized_pnl, 2.5);
  ASSERT_TRUE(a.margin);
  EXPECT_EQ(a.margin->peak_leverage, 2.0);
  EXPECT_FALSE(a.margin->bankruptcy);
  // Activity has seven members; an eighth element is refused, unlike an unknown key in an object,
  // which is skipped.
  auto longer = json::from_text<Activity>("[1,2,3,4,5,6,7,8]");
  EXPECT_FALSE(longer);
}

}  // namespace
}  // namespace qv::engine::core::runner::records
