// Valuation, borrowing, settling and repaying of a simulated account.
#include "quarvelline/engine/core/broker/account_state.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::engine::core::broker {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// kQ is the reporting asset in nearly all the tests, while kA and kB are held or owed and need a
// ticker to be valued.
const AssetId kQ = *Uuid::parse("00000000-0000-4000-8000-0000000000a0");
const AssetId kA = *Uuid::parse("00000000-0000-4000-8000-0000000000a1");
const AssetId kB = *Uuid::parse("00000000-0000-4000-8000-0000000000a2");
const TickerId kAQ = *Uuid::parse("00000000-0000-4000-8000-0000000000b1");   // A/Q
const TickerId kQA = *Uuid::parse("00000000-0000-4000-8000-0000000000b2");   // Q/A, inverse
const TickerId kAQ2 = *Uuid::parse("00000000-0000-4000-8000-0000000000b3");  // a second A/Q
const TickerId kAB = *Uuid::parse("00000000-0000-4000-8000-0000000000b4");   // A/B
const TickerId kBQ = *Uuid::parse("00000000-0000-4000-8000-0000000000b5");   // B/Q

// Sets only the three prices these tests rely on; the other fields keep their defaults.
OHLC candle(double open, double high, double low) {
  OHLC c;
  c.open = open;
  c.high = high;
  c.low = low;
  return c;
}

StepTickers step_of(std::vector<TickerId> ids) {
  // assign_sorted expects ids in order, so a case may list its tickers in whatever order reads
  // best.
  std::sort(ids.begin(), ids.end());
  StepTickers s;
  s.assign_sorted(std::move(ids));
  return s;
}

// In a step, holdings are valued at the low price of the asset and debts at the high one; outside
// it, both use the open. An inverse pair swaps the sides, because the price of A is one over the
// Q/A price.
TEST(ValuationTest, AdverseValuesOfDirectAndInversePairs) {
  struct Entry {
    TickerId ticker;
    AssetPair pair;
    OHLC candle;
  };
  // want_assets leaves out the -5 of the reporting asset, which the check below adds for each
  // case.
  struct Case {
    std::string name;
    std::vector<Entry> tickers;
    std::vector<TickerId> step;
    double held_a;
    double owed_a;
    double want_assets;
    double want_liabilities;
  };
  const AssetPair aq{kA, kQ};
  const AssetPair qa{kQ, kA};
  // Direct: 2 * 90 = 180 held and 2 * 110 = 220 owed. Inverse: 2 / 0.0125 = 160 held and 2 / 0.01
  // = 200 owed. Where the first ticker's low is zero, the second ticker's 95 is used instead.
  const Case cases[] = {
      {"direct in step", {{kAQ, aq, candle(100, 110, 90)}}, {kAQ}, 2, 2, 180, 220},
      {"inverse in step", {{kQA, qa, candle(0.01, 0.0125, 0.01)}}, {kQA}, 2, 2, 160, 200},
      {"direct not in step: open", {{kAQ, aq, candle(100, 110, 90)}}, {}, 2, 2, 200, 200},
      {"inverse not in step: open", {{kQA, qa, candle(0.01, 0.0125, 0.008)}}, {}, 2, 2, 200, 200},
      {"zero low passes to another ticker", {{kAQ, aq, candle(100, 110, 0)}, {kAQ2, aq, candle(100, 105, 95)}}, {kAQ, kAQ2}, 1, 0, 95, 0},
      {"unusable everywhere: left out", {{kAQ, aq, candle(100, kInf, kNaN)}}, {kAQ}, 1, 1, 0, 0},
      {"through a third asset: not valued", {{kAB, {kA, kB}, candle(2, 2, 2)}, {kBQ, {kB, kQ}, candle(50, 50, 50)}}, {kAB, kBQ}, 1, 1, 0, 0},
      {"no debt", {{kAQ, aq, candle(100, 110, 90)}}, {kAQ}, 1, 0, 90, 0},
      {"debt of zero skipped", {{kAQ, aq, candle(100, 110, 90)}}, {kAQ}, 1, -1, 90, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedBrokerState s;
    s.quote_asset = kQ;
    for (const Entry& e : c.tickers) s.take_candle(e.ticker, e.pair, e.candle);
    s.balances[kA] = {c.held_a, 0.0};
    s.balances[kQ] = {-5.0, 0.0};  // the reporting asset counts at face value, negative too
    // Zero owed leaves the asset without an entry, while -1 writes one, so both ways of owing
    // nothing are covered.
    if (c.owed_a != 0) s.liabilities[kA] = {c.owed_a, 0.0};
    const StepTickers step = step_of(c.step);
    EXPECT_DOUBLE_EQ(s.adverse_asset_value(step), c.want_assets - 5.0);
    EXPECT_DOUBLE_EQ(s.adverse_liability_value(step), c.want_liabilities);
    if (c.want_liabilities == 0) {
      // With no debt to divide by, the margin level is infinite, not an error.
      EXPECT_EQ(s.adverse_margin_level(step), kInf);
    }
  }
}

TEST(ValuationTest, RatesAndRevaluation) {
  SimulatedBrokerState s;
  s.quote_asset = kQ;
  // The candle is Q/A, so an open of 1/50000 means one A costs 50000 Q. Its high of 1/40000 is the
  // lowest price of A and its low of 1/60000 the highest.
  s.take_candle(kQA, {kQ, kA}, candle(1.0 / 50000, 1.0 / 40000, 1.0 / 60000));
  EXPECT_DOUBLE_EQ(*s.convert(kA, kQ, false, false), 50000);
  EXPECT_DOUBLE_EQ(*s.convert(kQ, kA, false, false), 0.00002);
  EXPECT_DOUBLE_EQ(*s.convert(kA, kQ, true, true), 40000);  // inverse, low side: 1 / high
  EXPECT_DOUBLE_EQ(*s.convert(kA, kQ, true, false), 60000);
  // No ticker prices kB, so there is no rate at all.
  EXPECT_FALSE(s.convert(kB, kQ, false, false));

  // A debt keeps the latest usable price when a later candle carries none.
  s.balances[kQ] = {1000, 0};
  s.balances[kA] = {0, 0};
  s.liabilities[kA] = {0.01, 0.0};
  s.revalue();
  // 0.01 A at the open price of 50000.
  EXPECT_DOUBLE_EQ(s.total_liabilities, 500);
  // None of the three prices is usable, so the debt must stay at 500 instead of dropping to zero
  // and making the account look free of debt.
  s.take_candle(kQA, {kQ, kA}, candle(kNaN, 0, -1));
  s.revalue();
  EXPECT_DOUBLE_EQ(s.total_liabilities, 500);
  EXPECT_DOUBLE_EQ(s.margin_level(), 2);
  // The adverse side also falls back on the earlier candle, whose low gave 60000.
  EXPECT_DOUBLE_EQ(s.adverse_liability_value(step_of({kQA})), 0.01 * 60000);
  // Net worth counts holdings only; the debt of 500 is not taken off.
  EXPECT_DOUBLE_EQ(s.net_worth.free_collateral, 1000);
}

// Revaluation keeps where each holding's prices are between calls: a copy values its own
// balances, and a ticker, a holding or a pair that joins later is taken into account.
TEST(ValuationTest, CopiesAndLaterTickersValueTheirOwnBalances) {
  SimulatedBrokerState s;
  s.quote_asset = kQ;
  s.balances[kQ] = {100, 0};
  s.balances[kA] = {2, 1};
  s.take_candle(kAQ, {kA, kQ}, candle(10, 11, 9));
  s.revalue();
  // 100 + 2 * 10 = 120 in the first figure and 1 * 10 = 10 in the second.
  EXPECT_EQ(s.net_worth, (Holding{120, 10}));

  // The optional lets the test destroy the original while its copy lives on.
  std::optional<SimulatedBrokerState> source(s);
  SimulatedBrokerState copy = *source;
  // The original gets very different balances and prices, so a copy that still read them would
  // miss the 130 expected below.
  source->balances[kA] = {1000, 0};
  source->take_candle(kAQ, {kA, kQ}, candle(50, 50, 50));
  source.reset();  // the copy must not read the original's tables
  copy.balances[kA].free_collateral = 3;
  copy.revalue();
  // 100 + 3 * 10: the copy's own new balance at the price it had when copied.
  EXPECT_EQ(copy.net_worth, (Holding{130, 10}));
  SimulatedBrokerState moved = std::move(copy);
  moved.revalue();
  EXPECT_EQ(moved.net_worth, (Holding{130, 10}));

  // An unusable open on the first ticker: the second ticker of the pair, joined later, prices A.
  s.take_candle(kAQ, {kA, kQ}, candle(kNaN, 11, 9));
  s.revalue();
  // Unlike a debt, a holding does not keep its earlier price: A drops out of both figures.
  EXPECT_EQ(s.net_worth, (Holding{100, 0}));
  s.take_candle(kAQ2, {kA, kQ}, candle(20, 21, 19));
  s.revalue();
  // 100 + 2 * 20 = 140, and 1 * 20 = 20.
  EXPECT_EQ(s.net_worth, (Holding{140, 20}));
  // A holding that joins later, priced through an inverse ticker.
  s.balances[kB] = {4, 0};
  s.revalue();
  // B has no ticker yet, so holding it changes nothing.
  EXPECT_EQ(s.net_worth, (Holding{140, 20}));
  s.take_candle(kBQ, {kQ, kB}, candle(0.5, 0.5, 0.5));
  s.revalue();
  // An inverse open of 0.5 makes one B worth 2 Q, which adds 4 * 2 = 8.
  EXPECT_EQ(s.net_worth, (Holding{148, 20}));
  // Another reporting asset.
  s.quote_asset = kA;
  s.revalue();
  // Now A counts at face value and 100 Q are worth 5 A. B is left out, since its only pair leads
  // to Q and not to A.
  EXPECT_EQ(s.net_worth, (Holding{2 + 100 * (1.0 / 20), 1}));
}

TEST(AccountStateTest, OpensWithPlaceholdersAndValuesOnlyTheReportingAsset) {
  std::vector<sdk::market::Ticker> tickers(1);
  tickers[0].id = kAQ;
  tickers[0].base = kA;
  tickers[0].quote = kQ;
  const auto s = SimulatedBrokerState::open(Instant{}, kA, tickers, {{kQ, 1000.0}, {kA, 1.0}}, kQ, true);
  // The 1 A held adds nothing, because its ticker still has the placeholder open of zero checked
  // below.
  EXPECT_EQ(s.net_worth, (Holding{1000, 0}));
  EXPECT_EQ(s.balances.at(kA), (Holding{1, 0}));
  EXPECT_EQ(s.conversions.at(kAQ).open, 0.0);
  EXPECT_EQ(s.pairs().at(kAQ), (AssetPair{kA, kQ}));
  EXPECT_EQ(s.margin_level(), kInf);
}

TEST(AccountStateTest, BorrowSettleAndRepay) {
  SimulatedBrokerState s;
  s.quote_asset = kQ;
  s.balances[kQ] = {100, 0};
  s.balances[kA] = {1, 0};
  for (double bad : {0.0, -1.0, kInf, kNaN}) {
    auto r = s.borrow(kA, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().balance_error()->kind(), sdk::quant::BalanceError::Kind::InvalidAmount);
  }
  // The account has no balance entry for kB, so borrowing it is refused by asset even though the
  // amount is fine.
  EXPECT_EQ(s.borrow(kB, 1).error().message(), "Unknown AssetId: " + kB.to_string());
  EXPECT_TRUE(s.liabilities.empty());

  // Settling checks both changes first: a sale of more base than is free changes neither.
  auto refused = s.settle(kQ, 200, kA, -2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Balance error: insufficient free collateral: needed 2, have 1");
  // The 200 could have been added on its own; it must not be when the other half is refused.
  EXPECT_EQ(s.balances.at(kQ).free_collateral, 100);
  // The same rule with the fault in the second change: the valid -50 must not go through alone.
  auto bad_second = s.settle(kQ, -50, kA, kNaN);
  ASSERT_FALSE(bad_second);
  EXPECT_EQ(s.balances.at(kQ).free_collateral, 100);
  ASSERT_TRUE(s.settle(kQ, -50, kA, 0.5));
  EXPECT_EQ(s.balances.at(kQ).free_collateral, 50);
  EXPECT_EQ(s.balances.at(kA).free_collateral, 1.5);

  struct Case {
    double free;
    Liability owed;
    double want_paid;
    // No value means that the debt's entry is removed, not left at zero.
    std::optional<Liability> want_left;
    double want_free;
  };
  // Interest is paid first: 10 against 25 borrowed and 2 interest clears the 2 and takes 8 off the
  // loan, leaving 17. In the third case the 4e-13 still owed is small enough to be dropped with
  // the entry.
  const Case cases[] = {
      {10, {25, 2}, 10, Liability{17, 0}, 0},
      {100, {5, 0.5}, 5.5, std::nullopt, 94.5},
      {5 - 4e-13, {5, 0}, 5 - 4e-13, std::nullopt, 0},
      {0, {5, 0}, 0, Liability{5, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_paid);
    SimulatedBrokerState r;
    r.quote_asset = kQ;
    r.balances[kA] = {c.free, 0};
    r.liabilities[kA] = c.owed;
    EXPECT_DOUBLE_EQ(r.repay(kA), c.want_paid);
    if (c.want_left) {
      EXPECT_DOUBLE_EQ(r.liabilities.at(kA).borrowed, c.want_left->borrowed);
      EXPECT_DOUBLE_EQ(r.liabilities.at(kA).interest, c.want_left->interest);
    } else {
      EXPECT_FALSE(r.liabilities.contains(kA));
    }
    EXPECT_DOUBLE_EQ(r.balances.at(kA).free_collateral, c.want_free);
  }
}

}  // namespace
}  // namespace qv::engine::core::broker
