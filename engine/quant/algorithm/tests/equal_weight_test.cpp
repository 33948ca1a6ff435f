/*
 * Checks the equal-weight strategy: which tickers and parameters it accepts, how it turns balances
 * and closes into orders, when its schedule fires, and whether saved state resumes the same run.
 * Each sleeve aims for the same share of the total value, and a rebalance is set off by a
 * schedule, by a drift band or by both. The strategy is prepared with at least two tickers and
 * then run step by step; a step counts only if every pair has a candle. Orders come back with
 * sells ahead of buys, and the tests compare them by position.
 */
#include "quarvelline/engine/quant/algorithm/builtin/equal_weight.h"

#include <gtest/gtest.h>

#include "support/strategy_fixture.h"

namespace qv::engine::quant::algorithm {
namespace {

using namespace fixture;

const sdk::market::Ticker kBtc = btc();
const sdk::market::Ticker kEth = eth();

// Both candles carry the same instant, which makes a complete step; tests that need an incomplete
// one use candles_of with a single pair.
Candles two_candles(double btc_close, double eth_close, qv::Instant when = at(0)) {
  return Candles{{kBtc.id, candle(btc_close, when)}, {kEth.id, candle(eth_close, when)}};
}

TEST(EqualWeightTest, ValidationOfPairsAndParameters) {
  // Its id differs from that of BTCUSDT, so the refusal must come from comparing base assets and
  // not ticker ids.
  const sdk::market::Ticker btc_usdc = ticker("BTCUSDC", "BTC", "USDT");  // same base and quote as BTCUSDT
  struct Case {
    const char* what;
    const char* parameters;
    Tickers tickers;
    std::optional<std::string> refusal;
  };
  const std::string invalid = "Invalid Parameters for Algorithm Equal Weight: ";
  // The ticker rows use sound parameters and the parameter rows use sound tickers, so each row can
  // fail for one reason only. The invested range is open at 0 and closed at 1, which is why 1
  // passes while 0 and 1.5 do not.
  const Case cases[] = {
      {"defaults", "{}", {kBtc, kEth}, std::nullopt},
      {"invested 1", R"({"invested": 1})", {kBtc, kEth}, std::nullopt},
      {"one ticker", "{}", {kBtc},
       "Algorithm Validation Error: EqualWeightAlgorithm needs at least two trading pairs, and was given 1 — with "
       "one it is Constant Mix with extra steps."},
      {"another quote", "{}", {kBtc, kEth, sol_eur()},
       "Algorithm Validation Error: EqualWeightAlgorithm values every sleeve in one asset, but SOLEUR is quoted in a "
       "different one from BTCUSDT."},
      {"one base twice", "{}", {kBtc, kEth, btc_usdc},
       "Algorithm Validation Error: EqualWeightAlgorithm holds one sleeve per asset, but BTCUSDC and BTCUSDT share "
       "the base asset " + kBtc.base.to_string() + "."},
      {"the same ticker twice", "{}", {kBtc, kBtc},
       "Algorithm Validation Error: EqualWeightAlgorithm holds one sleeve per asset, but BTCUSDT and BTCUSDT share "
       "the base asset " + kBtc.base.to_string() + "."},
      {"invested 0", R"({"invested": 0})", {kBtc, kEth}, invalid + "the invested fraction must be in (0, 1], not 0"},
      {"invested 1.5", R"({"invested": 1.5})", {kBtc, kEth},
       invalid + "the invested fraction must be in (0, 1], not 1.5"},
      {"unreadable", R"({"band": "wide"})", {kBtc, kEth}, invalid + "invalid type: string \"wide\", expected f64"},
      {"neither schedule nor band", R"({"schedule": null})", {kBtc, kEth},
       invalid + "an equal-weight portfolio needs a schedule, a drift band, or both — with neither it never "
                 "rebalances"},
      {"zero candles", R"({"schedule": {"candles": 0}})", {kBtc, kEth},
       invalid + "a schedule of every zero candles is not a schedule"},
      {"band of zero", R"({"band": 0})", {kBtc, kEth}, invalid + "the drift band must be a positive fraction, not 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    builtin::EqualWeightAlgorithm algo(js(c.parameters), seeded_orders());
    auto valid = algo.validate(c.tickers);
    EXPECT_EQ(valid ? std::nullopt : std::optional(valid.error().fmt()), c.refusal);
    // Both calls must give the same text, so a caller that goes straight to setup cannot get past
    // a check.
    auto set_up = algo.setup(c.tickers);  // set-up runs the same checks
    EXPECT_EQ(set_up ? std::nullopt : std::optional(set_up.error().fmt()), c.refusal);
  }
  // An absent band reads back as null, which means the default strategy rebalances by its monthly
  // schedule alone.
  EXPECT_EQ(text(builtin::EqualWeightAlgorithm(js("{}"), seeded_orders()).parameters()),
            R"({"band":null,"invested":1.0,"schedule":"month"})");
}

TEST(EqualWeightTest, RebalancesSellsFirstAndScalesBuysToTheCash) {
  struct Order_ {
    sdk::quant::TickerId ticker;
    sdk::quant::OrderSide side;
    double quantity;
  };
  struct Case {
    const char* what;
    const char* parameters;
    Holdings balances;
    Candles candles;
    // The order of this list matters, since results are matched index by index.
    std::vector<Order_> want;
  };
  const sdk::quant::AssetId usdt = kBtc.quote;
  // Buys may spend 99% of the free quote and are cut in proportion when they want more: 200 in
  // cash gives 198, and 198 / 50 = 3.96 ETH. Proceeds of sells in the same step are not counted.
  // That is why the row beyond the band only sells: ETH is 50 over its share, 50 / 100 = 0.5, but
  // with no cash BTC cannot be bought. A missing candle, a close of 0 or an empty account yields
  // no orders at all.
  const Case cases[] = {
      // share 500 each; 1000 wanted against 990 spendable: 495 each.
      {"all cash", "{}", holdings({{usdt, 1000}}), two_candles(100, 100),
       {{kBtc.id, sdk::quant::OrderSide::buy, 4.95}, {kEth.id, sdk::quant::OrderSide::buy, 4.95}}},
      // btc sleeve 800, eth 0, cash 200: share 500; sell 3 BTC, buy eth with 198 (the cash before the sell).
      {"overweight and underweight", "{}", holdings({{kBtc.base, 8}, {usdt, 200}}), two_candles(100, 50),
       {{kBtc.id, sdk::quant::OrderSide::sell, 3.0}, {kEth.id, sdk::quant::OrderSide::buy, 3.96}}},
      // frozen base counts in the value and is not sold: value 800, free 1.
      {"sells only free base", "{}", holdings({{kBtc.base, 1}, {usdt, 200}}, {{kBtc.base, 7}}),
       two_candles(100, 50), {{kBtc.id, sdk::quant::OrderSide::sell, 1.0}, {kEth.id, sdk::quant::OrderSide::buy, 3.96}}},
      // sleeves 450 and 550, cash 0 → nw 1000, share 500, band 0.05: |±50| = 1000 × 0.05 exactly: no drift.
      {"deviation equal to the band", R"({"schedule": null, "band": 0.05})",
       holdings({{kBtc.base, 4.5}, {kEth.base, 5.5}}), two_candles(100, 100), {}},
      {"beyond the band", R"({"schedule": null, "band": 0.04})", holdings({{kBtc.base, 4.5}, {kEth.base, 5.5}}),
       two_candles(100, 100), {{kEth.id, sdk::quant::OrderSide::sell, 0.5}}},
      {"a pair without a candle", "{}", holdings({{usdt, 1000}}), candles_of(kBtc, 100), {}},
      {"an unusable close", "{}", holdings({{usdt, 1000}}), two_candles(100, 0), {}},
      {"nothing held", "{}", Holdings{}, two_candles(100, 100), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // The schedule starts out due, so one run is enough to rebalance under the default month; rows
    // with a null schedule can act only on drift.
    builtin::EqualWeightAlgorithm algo(js(c.parameters), seeded_orders());
    ASSERT_TRUE(algo.prepare({kBtc, kEth}));
    auto orders = submitted(algo.run(c.balances, {}, c.candles, {}));
    ASSERT_EQ(orders.size(), c.want.size());
    for (std::size_t i = 0; i < orders.size(); ++i) {
      EXPECT_EQ(orders[i].ticker, c.want[i].ticker);
      EXPECT_EQ(orders[i].side, c.want[i].side);
      EXPECT_DOUBLE_EQ(orders[i].quantity, c.want[i].quantity);
    }
    // The view compares characters; comparing the two pointers would depend on whether equal
    // literals share storage.
    if (std::string_view(c.what) == "all cash") {
      // The loop above allows a few units of rounding, while this asks for the exact double.
      EXPECT_EQ(orders[0].quantity, 4.95);
      EXPECT_TRUE(log.contains(qv::log::Level::debug,
                               "EqualWeightAlgorithm: rebalancing 2 sleeves to 500 each with 2 orders."));
    }
  }
}

TEST(EqualWeightTest, ScheduleAdvancesOnlyOnCompleteStepsAndIsSpentByWorkingOrders) {
  LogCapture log;
  builtin::EqualWeightAlgorithm algo(js(R"({"schedule": {"candles": 2}})"), seeded_orders());
  ASSERT_TRUE(algo.prepare({kBtc, kEth}));
  const Holdings cash = holdings({{kBtc.quote, 1000}});
  // A single working order on BTC holds back the whole rebalance, ETH included.
  const std::vector<sdk::quant::Order> working = {seeded_orders().market(kBtc.id, sdk::quant::OrderSide::buy, 1.0)};
  // First complete step is due, but an order works: the firing is spent.
  EXPECT_TRUE(algo.run(cash, working, two_candles(100, 100), {}).empty());
  EXPECT_TRUE(log.contains(qv::log::Level::debug,
                           "EqualWeightAlgorithm: a rebalance is due but 1 orders are still working; skipping."));
  // If this step were counted, the next one would already be the second and would trade one step
  // too early.
  EXPECT_TRUE(algo.run(cash, {}, candles_of(kBtc, 100), {}).empty());  // incomplete: not counted
  EXPECT_TRUE(algo.run(cash, {}, two_candles(100, 100), {}).empty());  // 1 of 2
  EXPECT_EQ(algo.run(cash, {}, two_candles(100, 100), {}).size(), 2U);  // 2 of 2
}

TEST(EqualWeightTest, CaptureAndRestoreContinueIdentically) {
  const char* params = R"({"schedule": {"candles": 3}, "band": 0.2})";
  builtin::EqualWeightAlgorithm running(js(params), seeded_orders());
  ASSERT_TRUE(running.prepare({kBtc, kEth}));
  // BTC grows by one each step while the cash stays at 500, so the sleeve moves from below its
  // share to above it: 200 against 350 at step 2, 800 against 650 at step 8. The comparison thus
  // covers both buying and selling.
  auto balances = [](int i) { return holdings({{kBtc.base, 1.0 * i}, {kBtc.quote, 500}}); };
  for (int i = 0; i < 2; ++i) (void)running.run(balances(i), {}, two_candles(100, 100, at(0, i)), {});
  builtin::EqualWeightAlgorithm resumed(js(params), seeded_orders());
  ASSERT_TRUE(resumed.prepare({kBtc, kEth}));
  // The state is restored after prepare, and the loop then picks up at step 2, where the first
  // strategy stopped.
  ASSERT_TRUE(resumed.restore(*running.capture()));
  for (int i = 2; i < 9; ++i) {
    SCOPED_TRACE(i);
    auto a = submitted(running.run(balances(i), {}, two_candles(100, 100, at(0, i)), {}));
    auto b = submitted(resumed.run(balances(i), {}, two_candles(100, 100, at(0, i)), {}));
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k].quantity, b[k].quantity);
  }
}

}  // namespace
}  // namespace qv::engine::quant::algorithm
