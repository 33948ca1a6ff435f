/*
 * Pins down how the dollar-cost averaging strategy reads its parameters, picks the candles that
 * are due, sizes a contribution and saves its state. A strategy is built from optional JSON
 * parameters, prepared with its tickers and then run once per step with balances, open orders and
 * candles; the orders that run returns are what the tests judge. Table cases each build their own
 * strategy, because the schedule remembers earlier steps and would otherwise carry over. The last
 * test moves captured state into a second, already prepared strategy and expects both to act alike
 * from then on.
 */
#include "quarvelline/engine/quant/algorithm/builtin/dca.h"

#include <gtest/gtest.h>

#include "support/strategy_fixture.h"

namespace qv::engine::quant::algorithm {
namespace {

using namespace fixture;

const sdk::market::Ticker kPair = btc();

TEST(DcaTest, ParametersAreReadAndUnreadableOnesAreRefusedByValidate) {
  struct Case {
    // Absent is not the same as JSON null: no parameters at all gives the defaults, while the text
    // "null" is refused.
    std::optional<const char*> parameters;
    const char* effective;
    std::optional<std::string> refusal;  // validate's display text with one ticker
  };
  // A value of the wrong type reads back as the default, but a readable number out of range is
  // kept, so -5 shows up as -5.0 and only validate objects. Members the strategy does not know,
  // such as "other", are ignored.
  const Case cases[] = {
      {std::nullopt, R"({"notional":100.0,"schedule":"month"})", std::nullopt},
      {"{}", R"({"notional":100.0,"schedule":"month"})", std::nullopt},
      {R"({"notional": 50, "other": true})", R"({"notional":50.0,"schedule":"month"})", std::nullopt},
      {R"({"notional": 250.0, "schedule": {"candles": 3}})", R"({"notional":250.0,"schedule":{"candles":3}})",
       std::nullopt},
      {R"({"notional": "abc"})", R"({"notional":100.0,"schedule":"month"})",
       "Invalid Parameters for Algorithm Dollar-Cost Averaging: invalid type: string \"abc\", expected f64"},
      {"null", R"({"notional":100.0,"schedule":"month"})",
       "Invalid Parameters for Algorithm Dollar-Cost Averaging: invalid type: null, expected struct Parameters"},
      {R"({"notional": -5})", R"({"notional":-5.0,"schedule":"month"})",
       "Invalid Parameters for Algorithm Dollar-Cost Averaging: the contribution must be a positive amount, not -5"},
      {R"({"schedule": {"candles": 0}})", R"({"notional":100.0,"schedule":{"candles":0}})",
       "Invalid Parameters for Algorithm Dollar-Cost Averaging: a schedule of every zero candles is not a schedule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters.value_or("absent"));
    // Construction succeeds even with unreadable parameters; the error is held until validate, so
    // every row gets an object to question.
    builtin::DcaAlgorithm algo(c.parameters ? std::optional(js(*c.parameters)) : std::nullopt, seeded_orders());
    EXPECT_EQ(text(algo.parameters()), c.effective);
    auto valid = algo.validate({kPair});
    EXPECT_EQ(valid ? std::nullopt : std::optional(valid.error().fmt()), c.refusal);
  }
  // The pair check comes first.
  builtin::DcaAlgorithm zero(js(R"({"notional": 0})"), seeded_orders());
  // A notional of 0 would be refused as well, so getting the pair message shows which check wins.
  EXPECT_EQ(zero.validate({kPair, eth()}).error().text(), "DcaAlgorithm requires exactly one trading pair.");
}

// The 1.01 margin: a balance between the notional and 1.01 times it is not enough.
TEST(DcaTest, ContributesOnlyWhatTheBalanceCoversWithItsMargin) {
  LogCapture log;
  struct Case {
    double free;
    std::optional<double> quantity;
  };
  // The notional is the default 100, so the bar is 100 × 1.01 = 101: 100.5 falls short and 101.0
  // just passes. The order is sized from the notional, not the balance, so 101 and 5000 both buy
  // 100 / 50 = 2.
  const Case cases[] = {{100.5, std::nullopt}, {101.0, 2.0}, {5000.0, 2.0}, {0.0, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    // A period of one candle makes the single step due, which leaves the balance as the only thing
    // that can stop the order.
    builtin::DcaAlgorithm algo(js(R"({"schedule": {"candles": 1}})"), seeded_orders());
    ASSERT_TRUE(algo.prepare({kPair}));
    auto bought = submitted(algo.run(holdings({{kPair.quote, c.free}}), {}, candles_of(kPair, 50.0), {}));
    ASSERT_EQ(bought.size(), c.quantity ? 1U : 0U);
    if (c.quantity) {
      EXPECT_EQ(bought[0].quantity, *c.quantity);
    }
  }
  EXPECT_TRUE(log.contains(qv::log::Level::debug,
                           "DcaAlgorithm: " + kPair.id.to_string() +
                               " is due but 100.5 of the reporting asset does not cover a contribution of 100; "
                               "skipping it whole."));
  EXPECT_TRUE(log.contains(qv::log::Level::debug,
                           "DcaAlgorithm: contributing 100 into " + kPair.id.to_string() + " — 2 at ~50."));
}

// Which candles of a walk are due: every third candle of the ticker, and the first of each UTC day.
TEST(DcaTest, SchedulesPickTheirCandles) {
  struct Step {
    std::optional<qv::Instant> candle;  // none: a step without the pair's candle
    bool order_open = false;
  };
  struct Case {
    const char* parameters;
    std::vector<Step> steps;
    std::vector<bool> buys;
  };
  // Counting by candles skips steps without the pair's candle: the buys fall on hours 0, 3 and 6,
  // which are steps 0, 4 and 7. By day, the first candle seen counts even when it is not at
  // midnight, as 07:00 on the third day shows.
  const Case cases[] = {
      {R"({"schedule": {"candles": 3}})",
       {{at(0, 0)}, {at(0, 1)}, {std::nullopt}, {at(0, 2)}, {at(0, 3)}, {at(0, 4)}, {at(0, 5)}, {at(0, 6)}},
       {true, false, false, false, true, false, false, true}},
      {R"({"schedule": "day"})",
       {{at(0, 0)}, {at(0, 1)}, {at(0, 23)}, {at(1, 0)}, {at(1, 5)}, {at(2, 7)}},
       {true, false, false, true, false, true}},
      // A due candle with an order working is lost for good.
      {R"({"schedule": "day"})", {{at(0, 0), true}, {at(0, 1)}, {at(1, 0)}}, {false, false, true}},
  };
  sdk::quant::Order working = seeded_orders().market(kPair.id, sdk::quant::OrderSide::buy, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    builtin::DcaAlgorithm algo(js(c.parameters), seeded_orders());
    ASSERT_TRUE(algo.prepare({kPair}));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      std::vector<sdk::quant::Order> open;
      if (s.order_open) open.push_back(working);
      const Candles candles = s.candle ? candles_of(kPair, 10.0, *s.candle) : Candles{};
      // The balance is far above any contribution, so an empty result can only come from the
      // schedule or the open order.
      EXPECT_EQ(!algo.run(holdings({{kPair.quote, 1e6}}), open, candles, {}).empty(), c.buys[i]);
    }
  }
}

TEST(DcaTest, CaptureRestoreAndStateErrors) {
  builtin::DcaAlgorithm fresh(std::nullopt, seeded_orders());
  EXPECT_EQ(text(fresh.capture()),
            R"({"algorithm":{"schedule":{"current":null,"period":"month","since":0,"started":false}}})");

  builtin::DcaAlgorithm running(js(R"({"schedule": {"candles": 2}})"), seeded_orders());
  ASSERT_TRUE(running.prepare({kPair}));
  (void)running.run(holdings({{kPair.quote, 1e6}}), {}, candles_of(kPair, 10.0, at(0, 0)), {});
  // A resumed run keeps the saved period even with other parameters.
  builtin::DcaAlgorithm resumed(js(R"({"schedule": "week"})"), seeded_orders());
  ASSERT_TRUE(resumed.prepare({kPair}));
  ASSERT_TRUE(resumed.restore(*running.capture()));
  for (int h = 1; h <= 4; ++h) {
    SCOPED_TRACE(h);
    const Candles candles = candles_of(kPair, 10.0, at(0, h));
    EXPECT_EQ(running.run(holdings({{kPair.quote, 1e6}}), {}, candles, {}).size(),
              resumed.run(holdings({{kPair.quote, 1e6}}), {}, candles, {}).size());
    // Equal order counts could hide a drifting counter, so the saved state is compared after each
    // step too.
    EXPECT_EQ(running.capture(), resumed.capture());
  }
  for (const char* bad : {R"({})", R"({"schedule": "fortnight"})", R"(3)"}) {
    SCOPED_TRACE(bad);
    auto refused = resumed.restore_state(js(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), sdk::quant::AlgorithmError::Kind::InvalidParameters);
    // A refused restore must leave the state as it was; a half-applied one would no longer match
    // the strategy that was never touched.
    EXPECT_EQ(running.capture(), resumed.capture());
  }
}

}  // namespace
}  // namespace qv::engine::quant::algorithm
