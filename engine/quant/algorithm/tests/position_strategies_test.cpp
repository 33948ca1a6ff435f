// The signal strategies that read their position from the account: momentum, SMA long/short
// and Bollinger reversion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarvelline/engine/quant/algorithm/builtin/bollinger_reversion.h"
#include "quarvelline/engine/quant/algorithm/builtin/momentum.h"
#include "quarvelline/engine/quant/algorithm/builtin/sma_long_short.h"
#include "support/indicator_values.h"
#include "support/strategy_fixture.h"

namespace qv::engine::quant::algorithm {
namespace {

using namespace fixture;

const sdk::market::Ticker kPair = btc();
// Stands for an indicator that has no value yet because it is still warming up.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a strategy ready for a step. Without prepare there is no indicator state to work with;
// capture, for one, fails on an unprepared Bollinger instance. An empty parameter object selects
// the defaults.
template <class T>
T prepared(const char* parameters = "{}") {
  T algo(js(parameters), seeded_orders());
  EXPECT_TRUE(algo.prepare({kPair}));
  return algo;
}

// No side means that no order may be submitted, and the quantity is then ignored. Otherwise
// exactly one market order is expected, with the quantity compared as a rounded double and the
// leverage exactly.
void expect_order(const Actions& actions, std::optional<sdk::quant::OrderSide> side, double quantity, double leverage = 1.0) {
  auto orders = submitted(actions);
  // The size is asserted before element 0 is read. A failure leaves just this helper, so the
  // calling test goes on to its next step.
  ASSERT_EQ(orders.size(), side ? 1U : 0U);
  if (!side) return;
  EXPECT_EQ(orders[0].side, *side);
  EXPECT_DOUBLE_EQ(orders[0].quantity, quantity);
  EXPECT_EQ(orders[0].leverage, leverage);
  EXPECT_EQ(orders[0].order_type, sdk::quant::OrderType::market());
}

// One instance runs through the whole table, so its monthly schedule carries over from row to row,
// while the position is read afresh from the balances given in each row.
TEST(MomentumTest, WorkedExampleOverMonths) {
  LogCapture log;
  builtin::MomentumAlgorithm algo = prepared<builtin::MomentumAlgorithm>();
  const std::string id = kPair.id.to_string();
  struct Step {
    const char* what;
    qv::Instant when;
    double r;
    Holdings balances;
    double close;
    std::optional<sdk::quant::OrderSide> side;
    double quantity = 0;
  };
  // The first buy costs 19.8 × 50 = 990, which leaves the 10 of quote in the next rows. The row
  // later in January has a return of -5 and would sell if it were due. The day offsets fit a leap
  // year: 31 + 29 = 60 is 1 March. In May 0.00001 × 50 is far too little to count as a position,
  // so the signal buys again.
  const Step steps[] = {
      {"1 January: buys 1000 × 0.99 / 50", at(0), 3.5, holdings({{kPair.quote, 1000}}), 50, sdk::quant::OrderSide::buy, 19.8},
      {"later in January: not due", at(5), -5, holdings({{kPair.base, 19.8}, {kPair.quote, 10}}), 48, std::nullopt},
      {"1 February: long already", at(31), 0.8, holdings({{kPair.base, 19.8}, {kPair.quote, 10}}), 48, std::nullopt},
      {"1 March: sells everything", at(60), -1.2, holdings({{kPair.base, 19.8}, {kPair.quote, 10}}), 48,
       sdk::quant::OrderSide::sell, 19.8},
      {"1 April: return 0 while flat", at(91), 0.0, holdings({{kPair.quote, 950}}), 48, std::nullopt},
      {"1 May: dust counts as flat", at(121), 2.0, holdings({{kPair.base, 0.00001}, {kPair.quote, 1000}}), 50,
       sdk::quant::OrderSide::buy, 19.8},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // The return is set by hand and step is called instead of run, so the decision rests on this
    // value and not on one computed from the single candle.
    set_values(algo, "return", {s.r});
    expect_order(algo.step(s.balances, {}, candles_of(kPair, s.close, s.when), {}), s.side, s.quantity);
  }
  // Doing nothing is logged at trace and an order at debug. The indicator is already in percent:
  // 0.8 prints as 0.8000%, not as 80%.
  EXPECT_TRUE(log.contains(qv::log::Level::trace,
                           "MomentumAlgorithm: " + id + " is long already on a return of 0.8000%."));
  EXPECT_TRUE(log.contains(qv::log::Level::trace,
                           "MomentumAlgorithm: " + id + " is flat already on a return of 0.0000%."));
  EXPECT_TRUE(log.contains(qv::log::Level::debug,
                           "MomentumAlgorithm: Sell 19.8 of " + id + " at ~48 on a return of -1.2000% over 12 candles."));
}

// With a schedule of 3 candles, the candles at 0, 3 and 6 are due. A due candle is used up even
// when it cannot trade, so the next chance comes three candles later and not on the next one.
TEST(MomentumTest, DueCandlesAreSpentByWorkingOrdersAndWarmUp) {
  LogCapture log;
  builtin::MomentumAlgorithm algo = prepared<builtin::MomentumAlgorithm>(R"({"schedule": {"candles": 3}})");
  const std::vector<sdk::quant::Order> working = {seeded_orders().market(kPair.id, sdk::quant::OrderSide::buy, 1.0)};
  const Holdings cash = holdings({{kPair.quote, 1000}});
  set_values(algo, "return", {kNaN});
  expect_order(algo.step(cash, {}, candles_of(kPair, 50, at(0, 0)), {}), std::nullopt, 0);  // due, warming up
  // The signal is positive from here on, so every later step without an order is down to the
  // schedule, the missing candle or the working order.
  set_values(algo, "return", {1.0});
  expect_order(algo.step(cash, {}, candles_of(kPair, 50, at(0, 1)), {}), std::nullopt, 0);
  // Had this empty step been counted, the next candle would be the fourth and due, and it would
  // buy.
  expect_order(algo.step(cash, {}, Candles{}, {}), std::nullopt, 0);  // no candle: not counted
  expect_order(algo.step(cash, {}, candles_of(kPair, 50, at(0, 2)), {}), std::nullopt, 0);
  expect_order(algo.step(cash, working, candles_of(kPair, 50, at(0, 3)), {}), std::nullopt, 0);  // due, spent
  EXPECT_TRUE(log.contains(qv::log::Level::debug, "is due but an order is still working; skipping."));
  // Candles 4 and 5 would buy if the blocked candle 3 had stayed pending; 6 is the next one due
  // and buys 1000 × 0.99 / 50 = 19.8.
  for (int h = 4; h < 6; ++h) expect_order(algo.step(cash, {}, candles_of(kPair, 50, at(0, h)), {}), std::nullopt, 0);
  expect_order(algo.step(cash, {}, candles_of(kPair, 50, at(0, 6)), {}), sdk::quant::OrderSide::buy, 19.8);

  // The saved schedule continues where it stopped.
  builtin::MomentumAlgorithm resumed = prepared<builtin::MomentumAlgorithm>(R"({"schedule": "day"})");
  // The instance was built with a daily schedule but must store exactly what the other one did
  // after restoring. State without a schedule is refused instead of starting a new one.
  ASSERT_TRUE(resumed.restore_state(*algo.store_state()));
  EXPECT_EQ(resumed.store_state(), algo.store_state());
  auto refused = resumed.restore_state(js("{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "Invalid Parameters for Algorithm Time-Series Momentum: missing field `schedule`");
}

TEST(MomentumTest, Parameters) {
  EXPECT_EQ(text(builtin::MomentumAlgorithm(js(R"({"lookback": 24})"), seeded_orders()).parameters()), R"({"lookback":24,"schedule":"month"})");
  // "weekly" is not a schedule name. The constructor cannot fail, so the parameters read back as
  // the defaults and validate reports the error.
  builtin::MomentumAlgorithm weekly(js(R"({"schedule": "weekly"})"), seeded_orders());
  EXPECT_EQ(text(weekly.parameters()), R"({"lookback":12,"schedule":"month"})");
  EXPECT_EQ(weekly.validate({kPair}).error().text(), "Time-Series Momentum");
  EXPECT_EQ(builtin::MomentumAlgorithm(js(R"({"schedule": {"candles": 0}})"), seeded_orders()).validate({kPair}).error().fmt(),
            "Invalid Parameters for Algorithm Time-Series Momentum: a schedule of every zero candles is not a schedule");
  // The lookback feeds both the period and the label. The name "return" is the one the other tests
  // pass to set_values.
  EXPECT_EQ(*builtin::MomentumAlgorithm(js(R"({"lookback": 24})"), seeded_orders()).indicators(),
            R"({"indicators":[{"kind":"roc","label":"Return over 24 candles","name":"return","params":{"period":24},)"
            R"("source":"first"}],"version":1})");
}

// Builds an account whose figures agree with each other: assets are equity plus liabilities, and
// the margin level is assets over liabilities. Equity 1000 with 2500 owed gives 3500 / 2500 = 1.4.
sdk::quant::AccountView margin_account(std::vector<double> levels, double equity, double liabilities = 0.0) {
  sdk::quant::AccountView view;
  // An empty list leaves the terms unset, which stands for an account without margin, not one with
  // an empty offer.
  if (!levels.empty()) view.terms = sdk::quant::MarginTerms{levels, 1.2, 1.5, 1.1};
  view.equity = equity;
  view.assets = equity + liabilities;
  view.liabilities = liabilities;
  // Without debts the level is infinite, which avoids dividing by zero and passes any minimum.
  view.margin_level = liabilities > 0 ? view.assets / liabilities : kInf;
  return view;
}

TEST(SmaLongShortTest, WorkedSizingAndPositions) {
  struct Case {
    const char* what;
    const char* parameters;
    double fast, slow;
    Holdings balances;
    sdk::quant::AccountView account;
    std::optional<sdk::quant::OrderSide> side;
    double quantity = 0;
    // Rows that close a position keep this 1; rows that open at 2x state the 2 explicitly.
    double leverage = 1.0;
  };
  const sdk::quant::AssetId base = kPair.base, quote = kPair.quote;
  // The short is recognised by the borrowed base, not by a negative balance. Its two parts add up
  // to 10 owed, worth the 1000 of liabilities at a price of 100.
  sdk::quant::AccountView short_held = margin_account({2, 3}, 1000, 1000);
  short_held.borrowings[base] = sdk::quant::Liability{9.9, 0.1};
  // The margin level here is 1500 / 500 = 3, well above the minimum, so it is the flag alone that
  // forces the long to close.
  sdk::quant::AccountView called = margin_account({2}, 1000, 500);
  called.margin_call = true;
  sdk::quant::AccountView low = margin_account({2}, 1000, 2500);  // margin level 1.4
  sdk::quant::AccountView at_minimum = margin_account({2}, 1000, 2000);  // margin level 1.5
  // A long spends the quote held plus what 2x lets it borrow, a short sells the equity's worth
  // once, and both keep back 1%. The flat limit is inclusive: 0.05 × 100 = 5 is exactly 0.005 of
  // 1000, while 0.051 is a position. Buying back 10 owed takes 10.05, the extra half percent
  // covering the debt. At margin level 1.5 the account already owes 2000, so nothing is added to
  // its own quote and the long is 9.9.
  const Case cases[] = {
      {"long at 2x: (1000 + 1000) × 0.99 / 100", "{}", 12, 11, holdings({{quote, 1000}}), margin_account({2}, 1000),
       sdk::quant::OrderSide::buy, 19.8, 2.0},
      {"short at 2x: 1000 × 0.99 / 100", "{}", 11, 12, holdings({{quote, 1000}}), margin_account({2}, 1000),
       sdk::quant::OrderSide::sell, 9.9, 2.0},
      {"equal averages are a short signal", "{}", 11, 11, holdings({{quote, 1000}}), margin_account({2}, 1000),
       sdk::quant::OrderSide::sell, 9.9, 2.0},
      {"long at 1x with the quote alone", R"({"leverage": 1})", 12, 11, holdings({{quote, 1000}}),
       margin_account({}, 1000), sdk::quant::OrderSide::buy, 9.9},
      {"short at 1x: nothing to open", R"({"leverage": 1})", 11, 12, holdings({{quote, 1000}}),
       margin_account({}, 1000), std::nullopt},
      {"0.005 of the equity counts as flat", "{}", 12, 11, holdings({{base, 0.05}, {quote, 995}}),
       margin_account({2}, 1000), sdk::quant::OrderSide::buy, (1000 + 995) * 0.99 / 100, 2.0},
      {"a long held on a long signal", "{}", 12, 11, holdings({{base, 0.051}, {quote, 995}}),
       margin_account({2}, 1000), std::nullopt},
      {"a long closed on a margin call whatever the signal", "{}", 12, 11, holdings({{base, 5}, {quote, 500}}), called,
       sdk::quant::OrderSide::sell, 5},
      {"a short closed by buying back what is owed and half a percent", "{}", 12, 11,
       holdings({{quote, 2000}}), short_held, sdk::quant::OrderSide::buy, 10.0 * 1.005},
      {"a short held on a short signal", "{}", 11, 12, holdings({{quote, 2000}}), short_held, std::nullopt},
      {"margin level 1.4 opens nothing", "{}", 12, 11, holdings({{quote, 1000}}), low, std::nullopt},
      {"margin level 1.5 opens", "{}", 12, 11, holdings({{quote, 1000}}), at_minimum, sdk::quant::OrderSide::buy,
       (0.0 + 1000) * 0.99 / 100, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new instance per row keeps a decline or an order in one row from affecting the next.
    builtin::SmaLongShortAlgorithm algo = prepared<builtin::SmaLongShortAlgorithm>(c.parameters);
    set_values(algo, "fast", {c.fast});
    set_values(algo, "slow", {c.slow});
    expect_order(algo.step(c.balances, {}, candles_of(kPair, 100), c.account), c.side, c.quantity, c.leverage);
  }
}

// The signal is a clear long throughout, so the missing leverage is the one reason not to trade.
TEST(SmaLongShortTest, DeclinesAMissingLeverageOnce) {
  LogCapture log;
  builtin::SmaLongShortAlgorithm algo = prepared<builtin::SmaLongShortAlgorithm>();
  set_values(algo, "fast", {12});
  set_values(algo, "slow", {11});
  const Holdings cash = holdings({{kPair.quote, 1000}});
  for (int i = 0; i < 3; ++i) expect_order(algo.step(cash, {}, candles_of(kPair, 100), margin_account({}, 1000)), std::nullopt, 0);
  const std::string decline = "SMA Long/Short: the account does not offer 2x leverage (offered: []); declining to trade.";
  EXPECT_EQ(log.count(decline), 1U);
  // Higher levels do not stand in for the 2x asked for; the exact level has to be offered.
  expect_order(algo.step(cash, {}, candles_of(kPair, 100), margin_account({3, 5}, 1000)), std::nullopt, 0);
  // The capture keeps the strategy's own state under "algorithm". The empty value replaces a
  // missing part, so the comparison fails instead of dereferencing null.
  EXPECT_EQ(text(algo.capture()->find("algorithm") ? *algo.capture()->find("algorithm") : json::Value()),
            R"({"declined":true})");
  // A restored instance does not report it again.
  builtin::SmaLongShortAlgorithm resumed = prepared<builtin::SmaLongShortAlgorithm>();
  ASSERT_TRUE(resumed.restore(*algo.capture()));
  set_values(resumed, "fast", {12});
  set_values(resumed, "slow", {11});
  // The flag came with the restored state, so the strategy declines again but the log count stays
  // at one.
  expect_order(resumed.step(cash, {}, candles_of(kPair, 100), margin_account({}, 1000)), std::nullopt, 0);
  EXPECT_EQ(log.count(decline), 1U);
  // 2.5 lies between the offered 2 and 3 and is not rounded to either. The list in the message
  // shows what was available.
  builtin::SmaLongShortAlgorithm other = prepared<builtin::SmaLongShortAlgorithm>(R"({"leverage": 2.5})");
  set_values(other, "fast", {12});
  set_values(other, "slow", {11});
  (void)other.step(cash, {}, candles_of(kPair, 100), margin_account({2, 3}, 1000));
  EXPECT_EQ(log.count("SMA Long/Short: the account does not offer 2.5x leverage (offered: [2.0, 3.0]); declining to trade."), 1U);
  EXPECT_FALSE(resumed.restore_state(js("{}")));
}

TEST(SmaLongShortTest, ParametersSchemaAndValidation) {
  struct Case {
    const char* parameters;
    const char* effective;
    std::optional<std::string> refusal;
  };
  const std::string bad = "Invalid Parameters for Algorithm SMA Long/Short: ";
  // A value of the wrong type discards the whole set, so "3" gives leverage 2.0. A readable value
  // out of range is kept and shown, and validate refuses it. An array fills the fields by
  // position: [21, 9] sets fast to 21 and slow to 9, which are then the wrong way round.
  const Case cases[] = {
      {R"({"leverage": 3})", R"({"fast_period":9,"leverage":3.0,"min_margin_level":1.5,"slow_period":21})", std::nullopt},
      {R"({"leverage": "3"})", R"({"fast_period":9,"leverage":2.0,"min_margin_level":1.5,"slow_period":21})",
       bad + "invalid type: string \"3\", expected f64"},
      {"[21, 9]", R"({"fast_period":21,"leverage":2.0,"min_margin_level":1.5,"slow_period":9})",
       bad + "the fast period (21) must be shorter than the slow one (9)"},
      {R"({"leverage": 0.5})", R"({"fast_period":9,"leverage":0.5,"min_margin_level":1.5,"slow_period":21})",
       bad + "the leverage (0.5) must be a finite number of at least 1"},
      {R"({"min_margin_level": 1})", R"({"fast_period":9,"leverage":2.0,"min_margin_level":1.0,"slow_period":21})",
       bad + "the minimum margin level (1) must be a finite number above 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    builtin::SmaLongShortAlgorithm algo(js(c.parameters), seeded_orders());
    EXPECT_EQ(text(algo.parameters()), c.effective);
    auto valid = algo.validate({kPair});
    EXPECT_EQ(valid ? std::nullopt : std::optional(valid.error().fmt()), c.refusal);
  }
  EXPECT_EQ(builtin::SmaLongShortAlgorithm(std::nullopt, seeded_orders()).validate({kPair, eth()}).error().text(),
            "SMA Long/Short requires exactly one trading pair.");
  // The schema bounds the minimum margin level as validation does: above 1.
  const sdk::quant::algorithm::Definition definition = builtin::SmaLongShortAlgorithm::build_definition();
  const json::Value* level = definition.parameter_schema->find("properties")->find("min_margin_level");
  // Asserted because the next checks dereference the pointer.
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->find("minimum"), nullptr);
  EXPECT_EQ(text(*level->find("exclusiveMinimum")), "1");
}

// The entry is strict and the exit is inclusive: a close of 95 on a lower band of 95 does nothing
// and 94.99 buys, while a close of 100 on a middle band of 100 sells.
TEST(BollingerReversionTest, EntriesBelowTheLowerBandAndExitsAtTheExitBand) {
  struct Case {
    const char* what;
    const char* parameters;
    std::vector<double> bands;  // upper, middle, lower
    Holdings balances;
    double close;
    std::optional<sdk::quant::OrderSide> side;
    double quantity = 0;
  };
  const sdk::quant::AssetId base = kPair.base, quote = kPair.quote;
  // Entries spend the quote × committed × 0.99 / close, so half of 1000 at 100 gives 4.95. That
  // row puts the lower band at 101, above the middle, just to make a close of 100 an entry.
  // Undefined bands give no order even with a position and a close of 120. The last row has an
  // entry signal but no quote to spend.
  const Case cases[] = {
      {"flat, close at the lower band", "{}", {105, 100, 95}, holdings({{quote, 1000}}), 95.0, std::nullopt},
      {"flat, close below it", "{}", {105, 100, 95}, holdings({{quote, 1000}}), 94.99, sdk::quant::OrderSide::buy,
       1000 * 0.99 / 94.99},
      {"in a position below the exit band", "{}", {105, 100, 95}, holdings({{base, 2}}), 99.99, std::nullopt},
      {"in a position at the exit band", "{}", {105, 100, 95}, holdings({{base, 2}}), 100.0, sdk::quant::OrderSide::sell, 2},
      {"upper exit holds at the middle", R"({"exit": "upper"})", {110, 100, 90}, holdings({{base, 2}}), 105,
       std::nullopt},
      {"upper exit sells at the upper band", R"({"exit": "upper"})", {110, 100, 90}, holdings({{base, 2}}), 110,
       sdk::quant::OrderSide::sell, 2},
      {"warming up, even in a position", "{}", {kNaN, kNaN, kNaN}, holdings({{base, 2}}), 120, std::nullopt},
      {"dust counts as flat", "{}", {105, 100, 95}, holdings({{base, 0.000001}, {quote, 10000}}), 90,
       sdk::quant::OrderSide::buy, 10000 * 0.99 / 90},
      {"committed half", R"({"committed": 0.5})", {105, 100, 101}, holdings({{quote, 1000}}), 100, sdk::quant::OrderSide::buy,
       4.95},
      {"nothing held", "{}", {105, 100, 95}, Holdings{}, 90, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    builtin::BollingerReversionAlgorithm algo = prepared<builtin::BollingerReversionAlgorithm>(c.parameters);
    set_values(algo, "bb", c.bands);
    expect_order(algo.step(c.balances, {}, candles_of(kPair, c.close), {}), c.side, c.quantity);
  }
  builtin::BollingerReversionAlgorithm algo = prepared<builtin::BollingerReversionAlgorithm>();
  set_values(algo, "bb", {105, 100, 95});
  const std::vector<sdk::quant::Order> working = {seeded_orders().market(kPair.id, sdk::quant::OrderSide::buy, 1.0)};
  // A close of 90 with 1000 of quote would buy, so the working order is what holds it back.
  expect_order(algo.step(holdings({{quote, 1000}}), working, candles_of(kPair, 90), {}), std::nullopt, 0);
}

TEST(BollingerReversionTest, ParametersDeclarationAndStatelessCapture) {
  EXPECT_EQ(text(builtin::BollingerReversionAlgorithm(js(R"({"exit": "upper"})"), seeded_orders()).parameters()),
            R"({"committed":1.0,"exit":"upper","multiplier":2.0,"period":20})");
  // "lower" is no exit band, and "Upper" shows that names are case-sensitive. Both fall back to
  // the defaults, and validate refuses them.
  for (const char* bad : {R"({"exit": "lower"})", R"({"exit": "Upper"})"}) {
    builtin::BollingerReversionAlgorithm algo(js(bad), seeded_orders());
    EXPECT_EQ(text(algo.parameters()), R"({"committed":1.0,"exit":"middle","multiplier":2.0,"period":20})");
    EXPECT_FALSE(algo.validate({kPair}));
  }
  EXPECT_EQ(*builtin::BollingerReversionAlgorithm(std::nullopt, seeded_orders()).indicators(),
            R"({"indicators":[{"kind":"bollinger","label":"Bollinger 20 × 2","name":"bb","params":{"multiplier":2.0,)"
            R"("period":20},"source":"first"}],"version":1})");
  // A multiplier of 0 passes validate; it is prepare, which sets up the indicator, that refuses
  // it.
  EXPECT_TRUE(builtin::BollingerReversionAlgorithm(js(R"({"multiplier": 0})"), seeded_orders()).validate({kPair}));
  EXPECT_FALSE(builtin::BollingerReversionAlgorithm(js(R"({"multiplier": 0})"), seeded_orders()).prepare({kPair}));

  builtin::BollingerReversionAlgorithm fresh(std::nullopt, seeded_orders());
  EXPECT_FALSE(fresh.capture());
  builtin::BollingerReversionAlgorithm algo = prepared<builtin::BollingerReversionAlgorithm>(R"({"period": 2})");
  // Uses run, not step, so that the candles reach the real indicator. Three closes, 100, 101 and
  // 102, are more than the period of 2 and leave it with values worth saving.
  for (int i = 0; i < 3; ++i) (void)algo.run({}, {}, candles_of(kPair, 100.0 + i, at(0, i)), {});
  auto saved = algo.capture();
  ASSERT_TRUE(saved);
  // The strategy has no state of its own, since it reads its position from the account, so the
  // capture leaves out the part where SMA Long/Short keeps its flag.
  EXPECT_EQ(saved->find("algorithm"), nullptr);
  builtin::BollingerReversionAlgorithm resumed = prepared<builtin::BollingerReversionAlgorithm>(R"({"period": 2})");
  ASSERT_TRUE(resumed.restore(*saved));
  // The instance has seen no candle, so equal outputs can come only from the restored indicator
  // state.
  EXPECT_EQ(resumed.indicator_outputs(), algo.indicator_outputs());
  // With nothing to read back, any value is accepted, even an array.
  EXPECT_TRUE(resumed.restore_state(js("[1, 2, 3]")));
}

}  // namespace
}  // namespace qv::engine::quant::algorithm
