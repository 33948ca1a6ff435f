// The strategies that work resting stop orders: Donchian breakout and ATR trailing stop.
#include <gtest/gtest.h>

#include <limits>

#include "quarvelline/engine/quant/algorithm/builtin/atr_trailing_stop.h"
#include "quarvelline/engine/quant/algorithm/builtin/donchian_breakout.h"
#include "support/indicator_values.h"
#include "support/strategy_fixture.h"

namespace qv::engine::quant::algorithm {
namespace {

using namespace fixture;

const sdk::market::Ticker kPair = btc();
// Stands for a value that is still warming up, or for a channel side the strategy should not read.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
T prepared(const char* parameters = "{}") {
  T algo(js(parameters), seeded_orders());
  // Preparation has to come before `set_values`, which rewrites the saved state of the indicator
  // set. It is an EXPECT because this function returns a value.
  EXPECT_TRUE(algo.prepare({kPair}));
  return algo;
}

// The quantity of 1 differs from what the strategies would size, so a case that keeps the order
// shows that the stop price decides, not the size. With a buy resting at 1000 and the channel at
// 1001, the size would be about 9.89, yet the order stays.
sdk::quant::Order resting(sdk::quant::OrderSide side, double stop) { return seeded_orders(5).stop_market(kPair.id, side, 1.0, stop); }

// What a step is expected to send: optionally a cancel of the resting order, then a stop order.
struct Want {
  // A default Want expects no action at all. Quantity and stop are read only when `side` is set.
  bool cancels = false;
  std::optional<sdk::quant::OrderSide> side;
  double quantity = 0;
  double stop = 0;
};

// The order of actions is part of the check: the cancel must precede the new stop. The function
// returns void so that ASSERT can leave it early; the calling loop still goes on to its next case.
void expect_actions(const Actions& actions, const std::vector<sdk::quant::Order>& open, const Want& want) {
  std::size_t i = 0;
  const std::size_t expected = (want.cancels ? 1U : 0U) + (want.side ? 1U : 0U);
  // The count is settled first, so the indexing below stays in range.
  ASSERT_EQ(actions.size(), expected);
  if (want.cancels) {
    const auto* cancel = std::get_if<sdk::quant::Action::CancelOrder>(&actions[i++].value);
    ASSERT_NE(cancel, nullptr);
    // A case that expects a cancel must list the resting order first in `open`; `at` throws on an
    // empty list.
    EXPECT_EQ(cancel->order_id, open.at(0).id);
  }
  if (!want.side) return;
  const auto* submit = std::get_if<sdk::quant::Action::SubmitOrder>(&actions[i].value);
  ASSERT_NE(submit, nullptr);
  EXPECT_EQ(submit->order.side, *want.side);
  // Sizes go through a division, so a few units in the last place are tolerated. The stop price is
  // compared exactly.
  EXPECT_DOUBLE_EQ(submit->order.quantity, want.quantity);
  EXPECT_EQ(submit->order.order_type, sdk::quant::OrderType::stop_market(want.stop));
  EXPECT_EQ(submit->order.time_in_force, sdk::quant::TimeInForce::good_till_canceled());
}

TEST(DonchianBreakoutTest, RestsAndMovesItsStops) {
  struct Case {
    const char* what;
    double upper, lower;  // entry channel's upper, exit channel's lower
    Holdings balances;
    std::vector<sdk::quant::Order> open;
    Want want;
  };
  const sdk::quant::AssetId base = kPair.base, quote = kPair.quote;
  // An entry is sized at its stop price, not at the close of 100: 10000 × 0.99 / 1001.5. Both
  // lists given to `holdings` count, so 4000 + 6000 gives 10000 and 3 + 1 protects 4. A resting
  // order moves only when the price shifts by more than 0.1 %: 1000 to 1001 keeps it, 1000 to
  // 1001.5 replaces it. The exit follows the low downwards as well, from 95 to 94.05.
  const Case cases[] = {
      {"warming up", kNaN, kNaN, holdings({{quote, 10000}}), {}, {}},
      {"first entry: 10000 × 0.99 / 100 at 100", 100, 90, holdings({{quote, 4000}}, {{quote, 6000}}), {},
       {false, sdk::quant::OrderSide::buy, 99, 100}},
      {"a move of exactly 0.1 % keeps the order", 1001, 900, holdings({{quote, 10000}}), {resting(sdk::quant::OrderSide::buy, 1000)},
       {}},
      {"a larger move replaces it", 1001.5, 900, holdings({{quote, 10000}}), {resting(sdk::quant::OrderSide::buy, 1000)},
       {true, sdk::quant::OrderSide::buy, 10000 * 0.99 / 1001.5, 1001.5}},
      {"in a position: protects the whole of it at the low", 120, 95, holdings({{base, 3}}, {{base, 1}}), {},
       {false, sdk::quant::OrderSide::sell, 4, 95}},
      {"a 1 % fall of the low moves the exit down", 120, 94.05, holdings({{base, 4}}), {resting(sdk::quant::OrderSide::sell, 95)},
       {true, sdk::quant::OrderSide::sell, 4, 94.05}},
      {"dust counts as flat", 100, 90, holdings({{base, 0.00005}, {quote, 10000}}), {},
       {false, sdk::quant::OrderSide::buy, 99, 100}},
      {"a sell stop while flat is left alone, a buy stop added", 100, 90, holdings({{quote, 10000}}),
       {resting(sdk::quant::OrderSide::sell, 80)}, {false, sdk::quant::OrderSide::buy, 99, 100}},
      {"nothing held", 100, 90, Holdings{}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    builtin::DonchianBreakoutAlgorithm algo = prepared<builtin::DonchianBreakoutAlgorithm>();
    // A channel's values are ordered upper, then lower. The side that the strategy has no use for
    // is NaN, so reading the wrong one would not yield the expected stop.
    set_values(algo, "entry", {c.upper, kNaN});
    set_values(algo, "exit", {kNaN, c.lower});
    // `step` is called directly rather than through `run`, so the values just set are the ones it
    // decides on.
    expect_actions(algo.step(c.balances, c.open, candles_of(kPair, 100), {}), c.open, c.want);
  }
}

TEST(DonchianBreakoutTest, TheFirstEntryRestsOnTheEntryPeriodthCandle) {
  LogCapture log;
  builtin::DonchianBreakoutAlgorithm algo = prepared<builtin::DonchianBreakoutAlgorithm>(R"({"entry_period": 3, "exit_period": 2})");
  const Holdings cash = holdings({{kPair.quote, 1000}});
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(algo.run(cash, {}, candles_of(kPair, 100.0 + i, at(0, i)), {}).empty());
  // The third candle fills the entry channel and counts towards it: the highest of 100, 101 and
  // 102 is 102, where the stop rests.
  EXPECT_EQ(algo.run(cash, {}, candles_of(kPair, 102, at(0, 2)), {}).size(), 1U);
  EXPECT_TRUE(log.contains(qv::log::Level::debug,
                           "DonchianBreakoutAlgorithm: resting an entry for " + kPair.id.to_string() + " at 102."));
  EXPECT_EQ(text(builtin::DonchianBreakoutAlgorithm(js(R"({"exit_period": 5})"), seeded_orders()).parameters()),
            R"({"committed":1.0,"entry_period":20,"exit_period":5})");
  // A string is not taken as a number, so the parameters fall back to the defaults and `validate`
  // reports the failure.
  builtin::DonchianBreakoutAlgorithm unreadable(js(R"({"entry_period": "20"})"), seeded_orders());
  EXPECT_EQ(text(unreadable.parameters()), R"({"committed":1.0,"entry_period":20,"exit_period":10})");
  // `text` gives just the strategy's name here, while `fmt` in the next check also carries the
  // reason.
  EXPECT_EQ(unreadable.validate({kPair}).error().text(), "Donchian Breakout");
  EXPECT_EQ(builtin::DonchianBreakoutAlgorithm(js(R"({"committed": 1.5})"), seeded_orders()).validate({kPair}).error().fmt(),
            "Invalid Parameters for Algorithm Donchian Breakout: the committed fraction must be in (0, 1], not 1.5");
  // The names "entry" and "exit" are the keys under which `set_values` finds these indicators, so
  // renaming one breaks the tests that use it.
  EXPECT_EQ(*builtin::DonchianBreakoutAlgorithm(js(R"({"entry_period": 55})"), seeded_orders()).indicators(),
            R"({"indicators":[{"kind":"donchian","label":"Donchian 55","name":"entry","params":{"period":55},)"
            R"("source":"first"},{"kind":"donchian","label":"Donchian 10","name":"exit","params":{"period":10},)"
            R"("source":"first"}],"version":1})");
}

TEST(AtrTrailingStopTest, TheStopOnlyRatchetsUpByMoreThanTheThreshold) {
  struct Case {
    const char* what;
    const char* parameters;
    double upper, range, close;
    Holdings balances;
    std::vector<sdk::quant::Order> open;
    Want want;
  };
  const sdk::quant::AssetId base = kPair.base, quote = kPair.quote;
  // The stop is close − multiple × range, so 100 − 3 × 2 = 94. With a range of 2 the threshold is
  // 1: from 93, a stop of 94 is kept and 94.5 replaces it. A close of 90 gives 84, which is lower,
  // so 93 stays. A range of 40 gives 100 − 120 = −20 and no order. Entries move both ways beyond
  // the same threshold: 100.8 keeps 100, while 101.5 and 98.5 replace it.
  const Case cases[] = {
      {"ATR warming up: nothing either way", "{}", 100, kNaN, 100, holdings({{base, 2}}), {}, {}},
      {"first stop at 100 − 3 × 2", "{}", 120, 2, 100, holdings({{base, 2}}), {}, {false, sdk::quant::OrderSide::sell, 2, 94}},
      {"an improvement of exactly the threshold keeps it", "{}", 120, 2, 100, holdings({{base, 2}}),
       {resting(sdk::quant::OrderSide::sell, 93)}, {}},
      {"a larger one replaces it", "{}", 120, 2, 100.5, holdings({{base, 2}}), {resting(sdk::quant::OrderSide::sell, 93)},
       {true, sdk::quant::OrderSide::sell, 2, 94.5}},
      {"a falling price never lowers it", "{}", 120, 2, 90, holdings({{base, 2}}), {resting(sdk::quant::OrderSide::sell, 93)}, {}},
      {"a stop at or below zero is not placed", "{}", 120, 40, 100, holdings({{base, 2}}), {}, {}},
      {"ratchet 0 replaces on any rise", R"({"ratchet": 0})", 120, 2, 100.01, holdings({{base, 2}}),
       {resting(sdk::quant::OrderSide::sell, 94)}, {true, sdk::quant::OrderSide::sell, 2, 100.01 - 6}},
      {"entry: 10000 × 0.99 / 100", "{}", 100, 2, 99, holdings({{quote, 10000}}), {},
       {false, sdk::quant::OrderSide::buy, 99, 100}},
      {"entry within the threshold stays", "{}", 100.8, 2, 99, holdings({{quote, 10000}}),
       {resting(sdk::quant::OrderSide::buy, 100)}, {}},
      {"entry moved up", "{}", 101.5, 2, 99, holdings({{quote, 10000}}), {resting(sdk::quant::OrderSide::buy, 100)},
       {true, sdk::quant::OrderSide::buy, 10000 * 0.99 / 101.5, 101.5}},
      {"entry moved down", "{}", 98.5, 2, 97, holdings({{quote, 10000}}), {resting(sdk::quant::OrderSide::buy, 100)},
       {true, sdk::quant::OrderSide::buy, 10000 * 0.99 / 98.5, 98.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    builtin::AtrTrailingStopAlgorithm algo = prepared<builtin::AtrTrailingStopAlgorithm>(c.parameters);
    // The entry uses only the channel's upper side, so the lower one is NaN. The range indicator
    // has a single value.
    set_values(algo, "entry", {c.upper, kNaN});
    set_values(algo, "range", {c.range});
    expect_actions(algo.step(c.balances, c.open, candles_of(kPair, c.close), {}), c.open, c.want);
    // The label doubles as a selector: rewording the case would silently drop its log check. The
    // string_view makes this a comparison of text rather than of pointers.
    if (std::string_view(c.what) == "a larger one replaces it") {
      EXPECT_TRUE(log.contains(qv::log::Level::debug, "AtrTrailingStopAlgorithm: ratcheting the " +
                                                           kPair.id.to_string() + " stop from 93 up to 94.5."));
    }
    if (std::string_view(c.what).starts_with("first stop")) {
      EXPECT_TRUE(log.contains(qv::log::Level::debug, "AtrTrailingStopAlgorithm: trailing 2 of " +
                                                           kPair.id.to_string() + " with a stop at 94."));
    }
  }
}

TEST(AtrTrailingStopTest, ValidationAndTheFirstOrderAfterBothWarmUps) {
  struct Case {
    const char* parameters;
    std::optional<std::string> refusal;
  };
  const std::string bad = "Invalid Parameters for Algorithm ATR Trailing Stop: ";
  // Zero is allowed for the ratchet, where it means replacing on any rise, but not for the
  // multiple. The committed fraction includes 1 and excludes anything above it.
  const Case cases[] = {
      {R"({"ratchet": 0})", std::nullopt},
      {R"({"multiple": 0})",
       bad + "the stop multiple must be a positive number of average ranges, not 0 — at zero the stop sits on the "
             "price"},
      {R"({"ratchet": -0.5})", bad + "the ratchet threshold must not be negative, and -0.5 is"},
      {R"({"committed": 2})", bad + "the committed fraction must be in (0, 1], not 2"},
      {R"({"multiple": "wide"})", bad + "invalid type: string \"wide\", expected f64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    // Validation needs no prior `prepare`, so a temporary is enough.
    auto valid = builtin::AtrTrailingStopAlgorithm(js(c.parameters), seeded_orders()).validate({kPair});
    EXPECT_EQ(valid ? std::nullopt : std::optional(valid.error().fmt()), c.refusal);
  }
  EXPECT_EQ(text(builtin::AtrTrailingStopAlgorithm(js(R"({"ratchet": 0})"), seeded_orders()).parameters()),
            R"({"atr_period":14,"committed":1.0,"entry_period":20,"multiple":3.0,"ratchet":0.0})");

  // With the ATR over 4 and the channel over 3, nothing is placed before candle 5.
  builtin::AtrTrailingStopAlgorithm algo = prepared<builtin::AtrTrailingStopAlgorithm>(R"({"entry_period": 3, "atr_period": 4})");
  const Holdings cash = holdings({{kPair.quote, 1000}});
  for (int i = 0; i < 4; ++i) {
    sdk::quant::OHLC c = candle(100.0 + i, at(0, i));
    // One point either side of the close, with closes one apart, makes the true range 2 on each
    // later candle: high − low is 2, and so is high − previous close.
    c.high = c.close + 1;
    c.low = c.close - 1;
    // The channel over 3 is already full at the third candle, so the empty answers for i = 2 and 3
    // show that the range alone holds the entry back.
    EXPECT_TRUE(algo.run(cash, {}, Candles{{kPair.id, c}}, {}).empty()) << i;
  }
  sdk::quant::OHLC fifth = candle(104, at(0, 4));
  fifth.high = 105;
  fifth.low = 103;
  EXPECT_EQ(algo.run(cash, {}, Candles{{kPair.id, fifth}}, {}).size(), 1U);
  // The resumed copy holds the same indicators and makes the same decision.
  builtin::AtrTrailingStopAlgorithm resumed = prepared<builtin::AtrTrailingStopAlgorithm>(R"({"entry_period": 3, "atr_period": 4})");
  // Without the restored history the copy would be on its first candle and still warming up, so it
  // would send nothing and the sizes below would differ.
  ASSERT_TRUE(resumed.restore(*algo.capture()));
  sdk::quant::OHLC sixth = candle(110, at(0, 5));
  sixth.high = 111;
  sixth.low = 109;
  // The open orders are passed as empty again, so both instances place a fresh entry instead of
  // weighing a resting one.
  auto a = algo.run(cash, {}, Candles{{kPair.id, sixth}}, {});
  auto b = resumed.run(cash, {}, Candles{{kPair.id, sixth}}, {});
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(submitted(a)[0].order_type, submitted(b)[0].order_type);
}

}  // namespace
}  // namespace qv::engine::quant::algorithm
