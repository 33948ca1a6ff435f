/*
 * Checks the buy-and-hold strategy through its phases: waiting until it can buy, submitted while
 * the outcome is open, and holding for good. `walk` feeds one instance a list of steps and
 * compares both the order and the saved phase after each. The other tests cover a missing setup,
 * lack of cash, saved states good and bad, and a restored copy running beside its original.
 */
#include "quarvelline/engine/quant/algorithm/builtin/buy_and_hold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/strategy_fixture.h"

namespace qv::engine::quant::algorithm {
namespace {

using namespace fixture;

const sdk::market::Ticker kPair = btc();

// One step of a walk: the balance the step sees, whether an order is open, the close, and
// what the strategy is expected to do.
struct Step {
  const char* what;
  double quote_free;
  bool order_open;
  std::optional<double> close;  // none: no candle of the pair
  std::optional<double> buys;   // quantity bought, none for no action
  const char* phase_after;
};

// The instance carries its phase from step to step, so the order of the list matters and a wrong
// step usually makes later ones fail too.
void walk(builtin::BuyAndHoldAlgorithm& algo, std::initializer_list<Step> steps) {
  // Stands in for any working order; the strategy's own submitted orders are not fed back.
  sdk::quant::Order open = seeded_orders().market(kPair.id, sdk::quant::OrderSide::buy, 1.0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    std::vector<sdk::quant::Order> orders;
    if (s.order_open) orders.push_back(open);
    // A step without a close passes no candle at all, which is a different case from a candle with
    // an unusable close.
    const Candles candles = s.close ? candles_of(kPair, *s.close) : Candles{};
    const auto bought = submitted(algo.run(holdings({{kPair.quote, s.quote_free}}), orders, candles, {}));
    if (s.buys) {
      ASSERT_EQ(bought.size(), 1U);
      EXPECT_EQ(bought[0].side, sdk::quant::OrderSide::buy);
      EXPECT_EQ(bought[0].ticker, kPair.id);
      // Compared exactly, without a tolerance: 10000 * 0.99 / 100 must be 99.
      EXPECT_EQ(bought[0].quantity, *s.buys);
      EXPECT_EQ(bought[0].order_type, sdk::quant::OrderType::market());
    } else {
      EXPECT_TRUE(bought.empty());
    }
    EXPECT_EQ(text(algo.store_state()), s.phase_after);
  }
}

TEST(BuyAndHoldTest, BuysOnceRetriesWhenTheBalanceIsUnchangedAndThenHolds) {
  builtin::BuyAndHoldAlgorithm algo(seeded_orders());
  ASSERT_TRUE(algo.prepare({kPair}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first four steps must leave the phase at waiting, so a bad price does not use up the
  // single buy. The buy stores the cash it saw, 10000. While an order works nothing happens; with
  // the order gone and the cash still 10000 it buys again at the new price, 10000 * 0.99 / 200 =
  // 49.5. Cash of 100 differs from the stored amount, so the buy is taken as filled.
  walk(algo, {
                 {"no candle", 10000, false, std::nullopt, std::nullopt, R"({"phase":"waiting"})"},
                 {"close of zero", 10000, false, 0.0, std::nullopt, R"({"phase":"waiting"})"},
                 {"negative close", 10000, false, -5.0, std::nullopt, R"({"phase":"waiting"})"},
                 {"NaN close", 10000, false, nan, std::nullopt, R"({"phase":"waiting"})"},
                 {"buys 99 %", 10000, false, 100.0, 99.0, R"({"cash":10000.0,"phase":"submitted"})"},
                 {"order working", 10000, true, 100.0, std::nullopt, R"({"cash":10000.0,"phase":"submitted"})"},
                 // The balance equals what it was: the buy did not trade, so buy again at once.
                 {"retries", 10000, false, 200.0, 49.5, R"({"cash":10000.0,"phase":"submitted"})"},
                 {"filled", 100, false, 200.0, std::nullopt, R"({"phase":"holding"})"},
                 {"holds even with more cash", 50000, false, 200.0, std::nullopt, R"({"phase":"holding"})"},
             });
}

TEST(BuyAndHoldTest, NothingToBuyWithAndNotSetUp) {
  LogCapture log;
  // Left without setup on purpose: a run must warn and return nothing.
  builtin::BuyAndHoldAlgorithm idle(seeded_orders());
  EXPECT_TRUE(idle.run({}, {}, candles_of(kPair, 100.0), {}).empty());
  EXPECT_TRUE(log.contains(qv::log::Level::warn, "BuyAndHoldAlgorithm: not initialized, skipping."));

  builtin::BuyAndHoldAlgorithm algo(seeded_orders());
  ASSERT_TRUE(algo.setup({kPair, eth(), sol_eur()}));  // the first ticker is traded
  // No holdings at all, so the quote balance is missing and the strategy keeps waiting instead of
  // submitting an order of size zero.
  EXPECT_TRUE(algo.run({}, {}, candles_of(kPair, 100.0), {}).empty());
  EXPECT_TRUE(log.contains(qv::log::Level::trace,
                           "BuyAndHoldAlgorithm: no cash to buy " + kPair.id.to_string() + " with, skipping."));
  EXPECT_EQ(text(algo.store_state()), R"({"phase":"waiting"})");
  // The same three tickers that `setup` took are refused by `validate`; an empty list is refused
  // by both.
  auto refused = algo.validate({kPair, eth(), sol_eur()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "BuyAndHoldAlgorithm requires exactly one trading pair.");
  EXPECT_FALSE(algo.setup({}));
}

TEST(BuyAndHoldTest, SavedPhases) {
  struct Case {
    const char* saved;
    bool ok;
    const char* phase;
  };
  // Unknown keys are ignored, and an integer cash amount comes back as 5.0. The submitted phase
  // needs its cash, because the retry compares against it. An unknown phase or a bare string is
  // refused.
  const Case cases[] = {
      {R"({"phase":"holding","extra":1})", true, R"({"phase":"holding"})"},
      {R"({"cash":5,"phase":"submitted"})", true, R"({"cash":5.0,"phase":"submitted"})"},
      {R"({"phase":"submitted"})", false, R"({"phase":"waiting"})"},
      {R"({"phase":"bought"})", false, R"({"phase":"waiting"})"},
      {R"("holding")", false, R"({"phase":"waiting"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    builtin::BuyAndHoldAlgorithm algo(seeded_orders());
    // Even before setup there is a state to capture, wrapped under "algorithm" like the text
    // restored below.
    EXPECT_EQ(text(algo.capture()), R"({"algorithm":{"phase":"waiting"}})");
    auto restored = algo.restore(js(std::string(R"({"algorithm":)") + c.saved + "}"));
    EXPECT_EQ(restored.has_value(), c.ok);
    if (!restored) {
      EXPECT_EQ(restored.error().kind(), sdk::quant::AlgorithmError::Kind::InvalidParameters);
      EXPECT_EQ(restored.error().text(), "Buy and Hold");
    }
    // Checked after failures too: a refused state must leave the fresh instance waiting.
    EXPECT_EQ(text(algo.store_state()), c.phase);
  }
}

// A restored copy continues exactly as the instance it was captured from.
TEST(BuyAndHoldTest, CaptureAndRestoreContinueIdentically) {
  builtin::BuyAndHoldAlgorithm running(seeded_orders());
  // This first run buys 1000 * 0.99 / 10 = 99 units and stores cash 1000, so the capture is taken
  // in the submitted phase, where there is something to lose.
  ASSERT_TRUE(running.prepare({kPair}));
  (void)running.run(holdings({{kPair.quote, 1000}}), {}, candles_of(kPair, 10.0), {});
  builtin::BuyAndHoldAlgorithm resumed(seeded_orders());
  ASSERT_TRUE(resumed.prepare({kPair}));
  // Restored after `prepare`, the order a resumed instance has to follow if preparing starts from
  // a fresh state.
  ASSERT_TRUE(resumed.restore(*running.capture()));
  // With 1000 unchanged both must buy again, 49.5 units at 20; with 10 both must see the buy as
  // filled and submit nothing.
  for (double quote : {1000.0, 10.0}) {
    auto a = submitted(running.run(holdings({{kPair.quote, quote}}), {}, candles_of(kPair, 20.0), {}));
    auto b = submitted(resumed.run(holdings({{kPair.quote, quote}}), {}, candles_of(kPair, 20.0), {}));
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].quantity, b[i].quantity);
    EXPECT_EQ(running.capture(), resumed.capture());
  }
}

}  // namespace
}  // namespace qv::engine::quant::algorithm
