/*
 * Exercises the constant mix strategy, which keeps one pair's base asset at a target share of net
 * worth, with fixed balances and closes in place of a market. The table tests cover how parameters
 * are read, what validation refuses and how one step sizes its order; the later tests feed several
 * steps to one instance to follow its schedule. An instance must be prepared or set up for its
 * pair before it is run. Each run takes balances, open orders and candles, and the candle's time
 * is what moves a calendar schedule forward.
 */
#include "quarvelline/engine/quant/algorithm/builtin/constant_mix.h"

#include <gtest/gtest.h>

#include "support/strategy_fixture.h"

namespace qv::engine::quant::algorithm {
namespace {

using namespace fixture;

const sdk::market::Ticker kPair = btc();

TEST(ConstantMixTest, ParametersAndValidation) {
  struct Case {
    const char* parameters;
    // What the instance reports after reading its input. A wrong type or an overlong array brings
    // back all the defaults, while a readable value out of range is kept: "0.5" as text reports
    // 0.6, but the number 1 reports 1.0.
    const char* effective;
    std::optional<std::string> refusal;
  };
  const std::string prefix = "Invalid Parameters for Algorithm Constant Mix: ";
  // Arrays are read by position as target, schedule, band. A missing schedule means "month",
  // whereas an explicit null removes it, which is refused when there is no band either. The band
  // has a lower limit only, so 2 passes.
  const Case cases[] = {
      {"{}", R"({"band":null,"schedule":"month","target":0.6})", std::nullopt},
      {R"([0.5, "day", 0.1])", R"({"band":0.1,"schedule":"day","target":0.5})", std::nullopt},
      {R"({"target": 0.3, "band": 2})", R"({"band":2.0,"schedule":"month","target":0.3})", std::nullopt},
      {R"({"target": "0.5"})", R"({"band":null,"schedule":"month","target":0.6})",
       prefix + "invalid type: string \"0.5\", expected f64"},
      {R"([0.5, "day", 0.1, 4])", R"({"band":null,"schedule":"month","target":0.6})",
       prefix + "invalid length 4, expected fewer elements in array"},
      {R"({"target": 0.5, "schedule": null})", R"({"band":null,"schedule":null,"target":0.5})",
       prefix + "a constant mix needs a schedule, a drift band, or both — with neither it never rebalances"},
      {R"({"target": 1})", R"({"band":null,"schedule":"month","target":1.0})",
       prefix + "the target weight must be a fraction above 0 and below 1, not 1 — at either end it is a different "
                "baseline"},
      {R"({"target": 0})", R"({"band":null,"schedule":"month","target":0.0})",
       prefix + "the target weight must be a fraction above 0 and below 1, not 0 — at either end it is a different "
                "baseline"},
      {R"({"schedule": {"candles": 0}})", R"({"band":null,"schedule":{"candles":0},"target":0.6})",
       prefix + "a schedule of every zero candles is not a schedule"},
      {R"({"band": -0.5})", R"({"band":-0.5,"schedule":"month","target":0.6})",
       prefix + "the drift band must be a positive fraction, not -0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    // Construction accepts even unreadable parameters; the reading error is kept until validate
    // returns it.
    builtin::ConstantMixAlgorithm algo(js(c.parameters), seeded_orders());
    EXPECT_EQ(text(algo.parameters()), c.effective);
    auto valid = algo.validate({kPair});
    EXPECT_EQ(valid ? std::nullopt : std::optional(valid.error().fmt()), c.refusal);
  }
  builtin::ConstantMixAlgorithm algo(std::nullopt, seeded_orders());
  EXPECT_EQ(algo.validate({kPair, eth()}).error().fmt(),
            "Algorithm Validation Error: ConstantMixAlgorithm requires exactly one trading pair.");
  // Set-up is looser than validation: it refuses an empty list but takes two pairs, and the run
  // below then trades the first of them.
  EXPECT_FALSE(algo.setup({}));
  ASSERT_TRUE(algo.setup({kPair, eth()}));
  // The first run of a fresh instance is due under the default monthly schedule, so an all-quote
  // balance yields the order that index 0 relies on.
  EXPECT_EQ(submitted(algo.run(holdings({{kPair.quote, 1000}}), {}, candles_of(kPair, 100.0), {}))[0].ticker,
            kPair.id);
}

// One step from a fresh set-up: (parameters, balances, close) → the order or the log line.
TEST(ConstantMixTest, RebalancesToTheTarget) {
  struct Case {
    const char* what;
    const char* parameters;
    Holdings balances;
    double close;
    std::optional<sdk::quant::OrderSide> side;
    double quantity = 0.0;
    // Null leaves the log unchecked. Otherwise the text must contain %ID, because the replace
    // further down throws when find comes back empty-handed.
    const char* log_line = nullptr;
  };
  const sdk::quant::AssetId base = kPair.base, quote = kPair.quote;
  const std::string id = kPair.id.to_string();
  // Weight is base worth, free plus frozen, over total worth. With 0.75 base at 100 and 25 quote
  // it is 0.75, exactly 0.25 from the target, and the band must be exceeded; 0.76 is 0.26 over and
  // sells 0.26. With 0.1 free and 0.8 frozen the weight is 0.9 and the surplus 0.4, but only the
  // free 0.1 can go. In the tolerance case the weight is 0.59995. The 600 in the frozen quote line
  // is an amount of quote, not of base.
  const Case cases[] = {
      {"only quote, drift band: buys the target share", R"({"target": 0.6, "band": 0.05, "schedule": null})",
       holdings({{quote, 1000}}), 100.0, sdk::quant::OrderSide::buy, 6.0,
       "ConstantMixAlgorithm: Buy 6 of %ID at ~100 — weight 0.0000 against a target of 0.6000."},
      {"the buy is capped by 99 % of the free quote", R"({"target": 0.99, "band": 0.05, "schedule": null})",
       holdings({{quote, 1000}}), 100.0, sdk::quant::OrderSide::buy, 9.9},
      {"deviation equal to the band: nothing", R"({"target": 0.5, "band": 0.25, "schedule": null})",
       holdings({{base, 0.75}, {quote, 25}}), 100.0, std::nullopt},
      {"beyond the band: sells the surplus", R"({"target": 0.5, "band": 0.25, "schedule": null})",
       holdings({{base, 0.76}, {quote, 24}}), 100.0, sdk::quant::OrderSide::sell, 0.26},
      {"frozen base counts in the weight but is never sold", R"({"target": 0.5, "band": 0.1, "schedule": null})",
       holdings({{base, 0.1}, {quote, 10}}, {{base, 0.8}}), 100.0, sdk::quant::OrderSide::sell, 0.1},
      {"within the tolerance", R"({"target": 0.6, "schedule": {"candles": 1}})",
       holdings({{base, 5999.5}, {quote, 4000.5}}), 1.0, std::nullopt,
       0.0, "ConstantMixAlgorithm: %ID is already at its target mix."},
      {"only frozen quote: nothing worth trading", R"({"target": 0.6, "schedule": {"candles": 1}})",
       holdings({{quote, 0}}, {{quote, 1000}}), 100.0, std::nullopt, 0.0,
       "ConstantMixAlgorithm: %ID wants Buy of 600 but the balances leave nothing worth trading."},
      {"no net worth", R"({"target": 0.6, "schedule": {"candles": 1}})", Holdings{}, 100.0, std::nullopt},
      {"close not usable", R"({"target": 0.6, "schedule": {"candles": 1}})", holdings({{quote, 1000}}), 0.0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    builtin::ConstantMixAlgorithm algo(js(c.parameters), seeded_orders());
    ASSERT_TRUE(algo.validate({kPair})) << algo.validate({kPair}).error().fmt();
    ASSERT_TRUE(algo.prepare({kPair}));
    auto orders = submitted(algo.run(c.balances, {}, candles_of(kPair, c.close), {}));
    // The size is asserted before orders[0] is read. A failure here ends the whole test, so later
    // rows are not tried.
    ASSERT_EQ(orders.size(), c.side ? 1U : 0U);
    if (c.side) {
      EXPECT_EQ(orders[0].side, *c.side);
      // Compared within a few units in the last place, since a surplus such as 0.76 − 0.5 is not
      // exact in binary.
      EXPECT_DOUBLE_EQ(orders[0].quantity, c.quantity);
    }
    if (c.log_line) {
      std::string line = c.log_line;
      line.replace(line.find("%ID"), 3, id);
      EXPECT_EQ(log.count(line), 1U) << line;
    }
  }
}

TEST(ConstantMixTest, ScheduleFiringIsSpentWhileAnOrderWorks) {
  LogCapture log;
  builtin::ConstantMixAlgorithm algo(js(R"({"target": 0.5})"), seeded_orders());
  ASSERT_TRUE(algo.prepare({kPair}));
  // The balances stay all quote through every step, a weight of 0 against 0.5, so a step without
  // an order is due to the schedule or the missing candle and not to the mix.
  const Holdings cash = holdings({{kPair.quote, 1000}});
  const std::vector<sdk::quant::Order> working = {seeded_orders().market(kPair.id, sdk::quant::OrderSide::buy, 1.0)};
  // Day 0 is due, but the open order blocks it and the firing is used up. Day 1 falls in the same
  // month and does not catch up; the next order comes when the month changes at day 31.
  EXPECT_TRUE(algo.run(cash, working, candles_of(kPair, 100.0, at(0)), {}).empty());
  EXPECT_TRUE(log.contains(qv::log::Level::debug, "is due but an order is still working; skipping."));
  EXPECT_TRUE(algo.run(cash, {}, candles_of(kPair, 100.0, at(1)), {}).empty());
  EXPECT_TRUE(algo.run(cash, {}, Candles{}, {}).empty());
  EXPECT_EQ(algo.run(cash, {}, candles_of(kPair, 100.0, at(31)), {}).size(), 1U);  // 1 February
}

TEST(ConstantMixTest, RestoringNoScheduleLeavesOnlyTheBand) {
  builtin::ConstantMixAlgorithm algo(js(R"({"target": 0.5, "band": 0.3})"), seeded_orders());
  ASSERT_TRUE(algo.prepare({kPair}));
  // The saved null replaces the default monthly schedule, while the band still comes from the
  // parameters.
  ASSERT_TRUE(algo.restore(js(R"({"algorithm": {"schedule": null}})")));
  EXPECT_EQ(text(algo.capture()), R"({"algorithm":{"schedule":null}})");
  // weight 0.7 is within 0.3 of the target: without a schedule nothing happens.
  EXPECT_TRUE(algo.run(holdings({{kPair.base, 0.7}, {kPair.quote, 30}}), {}, candles_of(kPair, 100.0), {}).empty());
  // Weight 0.9 is 0.4 from the target and exceeds the 0.3 band, so the band alone triggers the
  // order.
  EXPECT_EQ(algo.run(holdings({{kPair.base, 0.9}, {kPair.quote, 10}}), {}, candles_of(kPair, 100.0), {}).size(), 1U);
  // restore_state takes the inner object directly, without the "algorithm" wrapper that restore
  // expects.
  auto refused = algo.restore_state(js(R"({"schedule": "sometimes"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Constant Mix");
}

TEST(ConstantMixTest, CaptureAndRestoreContinueIdentically) {
  const char* params = R"({"target": 0.5, "schedule": {"candles": 3}})";
  builtin::ConstantMixAlgorithm running(js(params), seeded_orders());
  ASSERT_TRUE(running.prepare({kPair}));
  // The base grows with each step, so the size of a rebalancing order depends on the step it falls
  // on.
  auto balances = [](int i) { return holdings({{kPair.base, 0.1 * i}, {kPair.quote, 100}}); };
  // Two steps into a three-candle schedule, so the capture has to carry the position inside the
  // interval; a resumed instance that started counting afresh would order on different steps.
  for (int i = 0; i < 2; ++i) (void)running.run(balances(i), {}, candles_of(kPair, 100.0, at(0, i)), {});
  builtin::ConstantMixAlgorithm resumed(js(params), seeded_orders());
  ASSERT_TRUE(resumed.prepare({kPair}));
  ASSERT_TRUE(resumed.restore(*running.capture()));
  for (int i = 2; i < 9; ++i) {
    SCOPED_TRACE(i);
    auto a = submitted(running.run(balances(i), {}, candles_of(kPair, 100.0, at(0, i)), {}));
    auto b = submitted(resumed.run(balances(i), {}, candles_of(kPair, 100.0, at(0, i)), {}));
    ASSERT_EQ(a.size(), b.size());
    // Exact equality is intended: both instances must do the same arithmetic on the same state.
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k].quantity, b[k].quantity);
  }
}

}  // namespace
}  // namespace qv::engine::quant::algorithm
