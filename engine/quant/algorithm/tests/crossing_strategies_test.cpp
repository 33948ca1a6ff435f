// The crossing strategies (SMA crossover, MACD crossover, RSI threshold) and the frame they
// share: tables of (indicator values, balances, open orders, close) → action.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarvelline/engine/quant/algorithm/builtin/macd_crossover.h"
#include "quarvelline/engine/quant/algorithm/builtin/rsi_threshold.h"
#include "quarvelline/engine/quant/algorithm/builtin/sma_crossover.h"
#include "support/indicator_values.h"
#include "support/strategy_fixture.h"

namespace qv::engine::quant::algorithm {
namespace {

using namespace fixture;

const sdk::market::Ticker kPair = btc();
// Stands for an indicator that is still warming up, and in one row for an unusable close.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of a walk. The default balances hold both assets, so a crossing in either direction can
// trade: at the default close of 50 a full buy is 1000 × 0.99 / 50 = 19.8, and a sell is the free
// 0.25 base.
struct Step {
  const char* what;
  // Indicator name paired with its outputs. The names must be those the strategy declares for its
  // indicators, such as "fast" and "slow".
  std::vector<std::pair<std::string, std::vector<double>>> values;
  std::optional<sdk::quant::OrderSide> side;  // none: no action
  double quantity = 0.0;
  Holdings balances = holdings({{kPair.quote, 1000}, {kPair.base, 0.25}});
  bool order_open = false;
  std::optional<double> close = 50.0;  // none: no candle of the pair
};

// Steps `algo` through the table, reading the values it is given (not updated by candles).
void walk(Algorithm& algo, const std::vector<Step>& steps) {
  // One open order on the same pair serves every row that has order_open set; its side and size
  // play no part in what the rows expect.
  const std::vector<sdk::quant::Order> working = {seeded_orders().market(kPair.id, sdk::quant::OrderSide::buy, 1.0)};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // The values are placed before the step because the strategy compares them with what it
    // remembered from the row before, so the order of rows is part of each case.
    for (const auto& [key, values] : s.values) set_values(algo, key, values);
    const Candles candles = s.close ? candles_of(kPair, *s.close) : Candles{};
    auto orders = submitted(algo.step(s.balances, s.order_open ? working : std::vector<sdk::quant::Order>{}, candles, {}));
    // In this void helper a failed assertion leaves only the walk; the calling test goes on, and
    // its later checks may fail as a consequence.
    ASSERT_EQ(orders.size(), s.side ? 1U : 0U);
    if (!s.side) continue;
    EXPECT_EQ(orders[0].side, *s.side);
    // Compared exactly, so even a reordering of the factors in the strategy's sizing that changes
    // the last bit would show up here.
    EXPECT_EQ(orders[0].quantity, s.quantity);
    EXPECT_EQ(orders[0].order_type, sdk::quant::OrderType::market());
    EXPECT_EQ(orders[0].leverage, 1.0);
    EXPECT_EQ(orders[0].ticker, kPair.id);
  }
}

template <class T>
T prepared(const char* parameters = "{}") {
  T algo(js(parameters), seeded_orders());
  // A function that returns a value cannot use the ASSERT macros, so a failed preparation is
  // recorded here and the unprepared instance is still returned.
  EXPECT_TRUE(algo.prepare({kPair}));
  return algo;
}

std::vector<std::pair<std::string, std::vector<double>>> sma(double fast, double slow) {
  return {{"fast", {fast}}, {"slow", {slow}}};
}

TEST(SmaCrossoverTest, CrossingsWithTheirStrictComparison) {
  const Holdings quote_only = holdings({{kPair.quote, 1000}});
  // Each inner list is one instance's history. The first finite pair only records whether fast is
  // above slow; later a change of that answer is a crossing. Above is strict: after 12 over 11,
  // the pair 11 and 11 counts as not above and sells. The answer is recorded even when an open
  // order stops the trade, which is why 12 over 11 repeated on the following step no longer
  // trades.
  const std::vector<std::vector<Step>> walks = {
      {{"warming up", sma(kNaN, kNaN), std::nullopt},
       {"first finite values only record", sma(10, 11), std::nullopt},
       {"upward crossing buys 1000 × 0.99 / 50", sma(12, 11.5), sdk::quant::OrderSide::buy, 19.8, quote_only},
       {"staying above does nothing", sma(13, 11.5), std::nullopt}},
      {{"records above", sma(12, 11), std::nullopt},
       {"equal averages are not above: sells the free base", sma(11, 11), sdk::quant::OrderSide::sell, 0.25}},
      {{"records below", sma(10, 11), std::nullopt},
       {"a crossing while an order works is lost", sma(12, 11), std::nullopt, 0, quote_only, true},
       {"and not traded later", sma(12, 11), std::nullopt}},
      {{"records above", sma(12, 11), std::nullopt},
       {"no base to sell", sma(10, 11), std::nullopt, 0, quote_only}},
      {{"records below", sma(10, 11), std::nullopt},
       {"no candle of the pair", sma(12, 11), std::nullopt, 0, quote_only, false, std::nullopt},
       {"close of zero", sma(10, 11), std::nullopt, 0, quote_only, false, 0.0},
       {"close NaN", sma(12, 11), std::nullopt, 0, quote_only, false, kNaN}},
  };
  for (std::size_t i = 0; i < walks.size(); ++i) {
    SCOPED_TRACE(i);
    // Prepared anew for each walk, so no remembered side leaks from one history into the next.
    builtin::SmaCrossoverAlgorithm algo = prepared<builtin::SmaCrossoverAlgorithm>();
    walk(algo, walks[i]);
  }
}

TEST(SmaCrossoverTest, LogLines) {
  LogCapture log;
  // Never prepared: stepping it must give a warning and no orders, not an error.
  builtin::SmaCrossoverAlgorithm idle(std::nullopt, seeded_orders());
  EXPECT_TRUE(idle.step({}, {}, candles_of(kPair, 50), {}).empty());
  EXPECT_TRUE(log.contains(qv::log::Level::warn, "SmaCrossoverAlgorithm: not initialized, skipping."));
  builtin::SmaCrossoverAlgorithm algo = prepared<builtin::SmaCrossoverAlgorithm>();
  const std::string id = kPair.id.to_string();
  // Each row after the first reverses the side recorded before it, and each of those crossings
  // ends in a different log line. The crossing that had nothing to sell is still recorded;
  // otherwise 12 over 11 in the third row would be no change and would not buy.
  walk(algo, {{"records", sma(12, 11), std::nullopt},
              {"nothing to sell", sma(10, 11), std::nullopt, 0, holdings({{kPair.quote, 1000}})},
              {"buys", sma(12, 11), sdk::quant::OrderSide::buy, 19.8, holdings({{kPair.quote, 1000}})},
              {"working", sma(10, 11), std::nullopt, 0, holdings({{kPair.quote, 1000}}), true}});
  EXPECT_TRUE(log.contains(qv::log::Level::trace, "SmaCrossoverAlgorithm: " + id + " crossed but there is nothing to Sell with."));
  // Quantity and price are printed in short form and the averages with six decimals, so a change
  // of either format breaks this text.
  EXPECT_TRUE(log.contains(qv::log::Level::debug, "SmaCrossoverAlgorithm: Buy 19.8 of " + id +
                                                      " at ~50 (fast 12.000000 vs slow 11.000000)."));
  EXPECT_TRUE(log.contains(qv::log::Level::debug,
                           "SmaCrossoverAlgorithm: " + id + " crossed while an order was working; skipping."));
}

TEST(MacdCrossoverTest, CrossingsSizedByTheCommittedFraction) {
  // The single "macd" indicator has three outputs in the order line, signal, difference. The third
  // is derived here to keep the rows consistent, and it stays NaN while the others are.
  auto macd = [](double line, double signal) {
    return std::vector<std::pair<std::string, std::vector<double>>>{{"macd", {line, signal, line - signal}}};
  };
  const Holdings rich = holdings({{kPair.quote, 2000}, {kPair.base, 3}});
  builtin::MacdCrossoverAlgorithm half = prepared<builtin::MacdCrossoverAlgorithm>(R"({"committed": 0.5})");
  // The committed fraction scales buys only: 2000 × 0.5 × 0.99 / 100 = 9.9, while the sell takes
  // the entire 3 base. Equality counts as not above, as it does for the averages.
  walk(half, {{"warming up", macd(kNaN, kNaN), std::nullopt},
              {"records not above", macd(0.5, 0.7), std::nullopt},
              {"buys 2000 × 0.5 × 0.99 / 100", macd(0.9, 0.8), sdk::quant::OrderSide::buy, 9.9, rich, false, 100.0},
              {"equal to its signal sells all the free base", macd(0.8, 0.8), sdk::quant::OrderSide::sell, 3, rich}});
  builtin::MacdCrossoverAlgorithm whole = prepared<builtin::MacdCrossoverAlgorithm>();
  // With the side restored as not above, the very first step can already be a crossing; a fresh
  // instance would only record it.
  ASSERT_TRUE(whole.restore_state(js(R"({"above": false})")));
  walk(whole, {{"restored state: a line above its signal buys", macd(0.9, 0.8), sdk::quant::OrderSide::buy, 19.8,
                holdings({{kPair.quote, 1000}})}});
}

TEST(RsiThresholdTest, CrossingsThatTouchTheLevelCount) {
  auto rsi = [](double v) { return std::vector<std::pair<std::string, std::vector<double>>>{{"rsi", {v}}}; };
  // A buy needs a previous value below the lower level and a current one at or above it; a sell
  // needs the mirror image at the upper level. So 28 to 30 buys but 30 to 31 does not, and 72 to
  // 70 sells but 70 to 65 does not. A NaN leaves the remembered value alone, so 25, NaN, 35 still
  // crosses, whereas a step blocked by an open order does replace it.
  const std::vector<std::vector<Step>> walks = {
      {{"below", rsi(28), std::nullopt}, {"reaching 30 exactly buys", rsi(30), sdk::quant::OrderSide::buy, 19.8}},
      {{"at", rsi(30), std::nullopt}, {"30 then 31 does not", rsi(31), std::nullopt}},
      {{"above", rsi(72), std::nullopt}, {"reaching 70 exactly sells", rsi(70), sdk::quant::OrderSide::sell, 0.25}},
      {{"at", rsi(70), std::nullopt}, {"70 then 65 does not", rsi(65), std::nullopt}},
      {{"NaN", rsi(kNaN), std::nullopt},
       {"first finite value only records", rsi(25), std::nullopt},
       {"a NaN keeps the previous value", rsi(kNaN), std::nullopt},
       {"35 crosses from 25", rsi(35), sdk::quant::OrderSide::buy, 19.8}},
      {{"below", rsi(25), std::nullopt},
       {"crossing with an order working is lost", rsi(35), std::nullopt, 0, holdings({{kPair.quote, 1000}}), true},
       {"next step compares with 35", rsi(36), std::nullopt}},
  };
  for (std::size_t i = 0; i < walks.size(); ++i) {
    SCOPED_TRACE(i);
    builtin::RsiThresholdAlgorithm algo = prepared<builtin::RsiThresholdAlgorithm>();
    walk(algo, walks[i]);
  }
  builtin::RsiThresholdAlgorithm half = prepared<builtin::RsiThresholdAlgorithm>(R"({"committed": 0.5})");
  // Going from 20 to 31 skips over 30 without touching it and still counts. Half of the quote is
  // committed, so the size is 1000 × 0.5 × 0.99 / 100 = 4.95.
  walk(half, {{"below", rsi(20), std::nullopt},
              {"1000 × 0.5 × 0.99 / 100", rsi(31), sdk::quant::OrderSide::buy, 4.95, holdings({{kPair.quote, 1000}}), false, 100}});
}

// Parameters of the three: what reads, what falls back, what validate refuses.
TEST(CrossingStrategiesTest, ParametersAndValidation) {
  struct Case {
    const char* what;
    // Builds the strategy from a row's parameters behind the common box type, so one table can
    // serve three classes.
    std::function<AlgorithmBox(const json::Value&)> make;
    const char* parameters;
    // The parameters as the instance reports them, whether or not validate accepts them.
    const char* effective;
    std::optional<std::string> refusal;
  };
  auto sma_of = [](const json::Value& v) { return AlgorithmBox(new builtin::SmaCrossoverAlgorithm(v, seeded_orders())); };
  auto macd_of = [](const json::Value& v) { return AlgorithmBox(new builtin::MacdCrossoverAlgorithm(v, seeded_orders())); };
  auto rsi_of = [](const json::Value& v) { return AlgorithmBox(new builtin::RsiThresholdAlgorithm(v, seeded_orders())); };
  const std::string sma_bad = "Invalid Parameters for Algorithm SMA Crossover: ";
  const std::string macd_bad = "Invalid Parameters for Algorithm MACD Crossover: ";
  const std::string rsi_bad = "Invalid Parameters for Algorithm RSI Threshold: ";
  // Unreadable input discards the readable keys too: with fast_period 5.0 the given slow_period of
  // 30 is lost and 9 and 21 are reported. Unknown keys are ignored and short arrays are filled
  // from the defaults. A period must be written as an integer, yet an integer is accepted for a
  // fraction. The RSI scale check comes before the order check: a lower level of 100 is also above
  // the upper 70, but the scale message is the one returned.
  const Case cases[] = {
      {"sma defaults", sma_of, "{}", R"({"fast_period":9,"slow_period":21})", std::nullopt},
      {"sma one key", sma_of, R"({"fast_period": 5, "x": 1})", R"({"fast_period":5,"slow_period":21})", std::nullopt},
      {"sma array", sma_of, "[3, 4]", R"({"fast_period":3,"slow_period":4})", std::nullopt},
      {"sma short array", sma_of, "[3]", R"({"fast_period":3,"slow_period":21})", std::nullopt},
      {"sma fraction", sma_of, R"({"fast_period": 5.0, "slow_period": 30})", R"({"fast_period":9,"slow_period":21})",
       sma_bad + "invalid type: floating point `5.0`, expected u64"},
      {"sma text", sma_of, R"({"fast_period": "5"})", R"({"fast_period":9,"slow_period":21})",
       sma_bad + "invalid type: string \"5\", expected u64"},
      {"sma negative", sma_of, R"({"fast_period": -5})", R"({"fast_period":9,"slow_period":21})",
       sma_bad + "invalid value: integer `-5`, expected u64"},
      {"sma too long", sma_of, "[1, 2, 3]", R"({"fast_period":9,"slow_period":21})",
       sma_bad + "invalid length 3, expected fewer elements in array"},
      {"sma equal periods", sma_of, R"({"fast_period": 21})", R"({"fast_period":21,"slow_period":21})",
       sma_bad + "the fast period (21) must be shorter than the slow one (21)"},
      {"sma reversed", sma_of, "[30, 10]", R"({"fast_period":30,"slow_period":10})",
       sma_bad + "the fast period (30) must be shorter than the slow one (10)"},
      {"macd defaults", macd_of, "{}", R"({"committed":1.0,"fast_period":12,"signal_period":9,"slow_period":26})",
       std::nullopt},
      {"macd integer committed", macd_of, R"({"committed": 1})",
       R"({"committed":1.0,"fast_period":12,"signal_period":9,"slow_period":26})", std::nullopt},
      {"macd fractional period", macd_of, R"({"fast_period": 12.5})",
       R"({"committed":1.0,"fast_period":12,"signal_period":9,"slow_period":26})",
       macd_bad + "invalid type: floating point `12.5`, expected u64"},
      {"macd committed 0", macd_of, R"({"committed": 0})",
       R"({"committed":0.0,"fast_period":12,"signal_period":9,"slow_period":26})",
       macd_bad + "the committed fraction must be in (0, 1], not 0"},
      {"macd committed 1.5", macd_of, R"({"committed": 1.5})",
       R"({"committed":1.5,"fast_period":12,"signal_period":9,"slow_period":26})",
       macd_bad + "the committed fraction must be in (0, 1], not 1.5"},
      {"macd reversed periods pass validation", macd_of, R"({"fast_period": 26, "slow_period": 12})",
       R"({"committed":1.0,"fast_period":26,"signal_period":9,"slow_period":12})", std::nullopt},
      {"rsi defaults", rsi_of, "{}", R"({"committed":1.0,"lower":30.0,"period":14,"upper":70.0})", std::nullopt},
      {"rsi reversed", rsi_of, R"({"lower": 70, "upper": 30})",
       R"({"committed":1.0,"lower":70.0,"period":14,"upper":30.0})",
       rsi_bad + "the oversold threshold (70) must be below the overbought one (30)"},
      {"rsi lower 100", rsi_of, R"({"lower": 100})", R"({"committed":1.0,"lower":100.0,"period":14,"upper":70.0})",
       rsi_bad + "the lower threshold must be inside the index's own scale, not 100"},
      {"rsi upper 0", rsi_of, R"({"upper": 0})", R"({"committed":1.0,"lower":30.0,"period":14,"upper":0.0})",
       rsi_bad + "the upper threshold must be inside the index's own scale, not 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AlgorithmBox algo = c.make(js(c.parameters));
    EXPECT_EQ(text(algo->parameters()), c.effective);
    auto valid = algo->validate({kPair});
    EXPECT_EQ(valid ? std::nullopt : std::optional(valid.error().fmt()), c.refusal);
    // Holds for the rows with bad parameters as well, so the number of pairs is checked before the
    // parameters and its message wins.
    auto two = algo->validate({kPair, eth()});
    ASSERT_FALSE(two);
    // Only the ending is compared because the text starts with the name of the strategy, which
    // differs between rows.
    EXPECT_TRUE(two.error().text().ends_with("Algorithm requires exactly one trading pair.")) << two.error().text();
  }
}

TEST(CrossingStrategiesTest, DeclarationsFollowTheInstanceAndDefinitionsTheDefaults) {
  builtin::SmaCrossoverAlgorithm algo(js(R"({"fast_period": 5})"), seeded_orders());
  // The declaration is compared as exact text, so key order, labels and version are all fixed
  // here. The label and the period follow the instance's parameter: 5 for the fast average, and
  // the default 21 for the slow one.
  EXPECT_EQ(*algo.indicators(),
            R"({"indicators":[{"kind":"sma","label":"SMA 5","name":"fast","params":{"period":5},"source":"first"},)"
            R"({"kind":"sma","label":"SMA 21","name":"slow","params":{"period":21},"source":"first"}],"version":1})");
  // Asked of the same instance, the definition still says 9: it describes the kind with its
  // defaults, whatever this instance was given.
  EXPECT_EQ(text(*algo.definition().indicators),
            R"({"indicators":[{"kind":"sma","label":"SMA 9","name":"fast","params":{"period":9},"source":"first"},)"
            R"({"kind":"sma","label":"SMA 21","name":"slow","params":{"period":21},"source":"first"}],"version":1})");
  EXPECT_EQ(*builtin::MacdCrossoverAlgorithm(std::nullopt, seeded_orders()).indicators(),
            R"({"indicators":[{"kind":"macd","label":"MACD 12 26 9","name":"macd","params":{"fast_period":12,)"
            R"("signal_period":9,"slow_period":26},"source":"first"}],"version":1})");
  EXPECT_EQ(*builtin::RsiThresholdAlgorithm(js(R"({"period": 21})"), seeded_orders()).indicators(),
            R"({"indicators":[{"kind":"rsi","label":"RSI 21","name":"rsi","params":{"period":21},"source":"first"}],"version":1})");
  // A period of 0 passes validation and fails at preparation with the indicator set's error.
  builtin::SmaCrossoverAlgorithm zero(js(R"({"fast_period": 0})"), seeded_orders());
  // Zero is shorter than 21, so the check that compares the two periods has nothing to refuse.
  EXPECT_TRUE(zero.validate({kPair}));
  auto prepared_zero = zero.prepare({kPair});
  ASSERT_FALSE(prepared_zero);
  EXPECT_EQ(prepared_zero.error().kind(), sdk::quant::AlgorithmError::Kind::ValidationError);
  // Macd's reversed periods are the indicator's to refuse.
  builtin::MacdCrossoverAlgorithm reversed(js(R"({"fast_period": 26, "slow_period": 12})"), seeded_orders());
  auto refused = reversed.prepare({kPair});
  ASSERT_FALSE(refused);
  // Searched for within the text and not compared whole, since the indicator's own message is only
  // part of the error.
  EXPECT_NE(refused.error().text().find("the fast period (26) must be shorter than the slow one (12)"), std::string::npos)
      << refused.error().text();
}

// Capture keeps the strategy's state and its indicators; restoring continues identically;
// a foreign indicator state is refused and leaves the strategy's own state.
TEST(CrossingStrategiesTest, CaptureAndRestore) {
  builtin::SmaCrossoverAlgorithm fresh(std::nullopt, seeded_orders());
  // Without preparation there is no indicator state to save, so the capture holds the strategy's
  // part alone, and null means that no side has been recorded yet.
  EXPECT_EQ(text(fresh.capture()), R"({"algorithm":{"fast_above_slow":null}})");

  const char* params = R"({"fast_period": 2, "slow_period": 3})";
  builtin::SmaCrossoverAlgorithm running = prepared<builtin::SmaCrossoverAlgorithm>(params);
  const Holdings balances = holdings({{kPair.quote, 1000}, {kPair.base, 2}});
  // Rises and falls that make the short averages cross on both sides of the pause. At the fifth
  // close fast is (11 + 9) / 2 = 10 against slow 32 / 3, about 10.67, so the capture records not
  // above. At the eighth, 11.5 against about 10.33 crosses upward and buys.
  const double closes[] = {10, 11, 12, 11, 9, 8, 10, 13, 14, 12, 9, 8, 11, 15};
  std::size_t i = 0;
  // These steps go through run, which feeds the candles to the indicators; the tables above call
  // step so that their planted values stay in place.
  for (; i < 5; ++i) (void)running.run(balances, {}, candles_of(kPair, closes[i], at(0, static_cast<int>(i))), {});
  // Prepared with the same parameters before restoring, so that the saved indicator state finds
  // matching indicators to go into.
  builtin::SmaCrossoverAlgorithm resumed = prepared<builtin::SmaCrossoverAlgorithm>(params);
  ASSERT_TRUE(resumed.restore(*running.capture()));
  // Restoring and capturing again must lose nothing, including what the indicators hold.
  EXPECT_EQ(resumed.capture(), running.capture());
  int trades = 0;
  for (; i < std::size(closes); ++i) {
    SCOPED_TRACE(i);
    const Candles candles = candles_of(kPair, closes[i], at(0, static_cast<int>(i)));
    auto a = submitted(running.run(balances, {}, candles, {}));
    auto b = submitted(resumed.run(balances, {}, candles, {}));
    // Asserted before the loop, which indexes both lists by the size of the first.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k].side, b[k].side);
      EXPECT_EQ(a[k].quantity, b[k].quantity);
    }
    trades += static_cast<int>(a.size());
    // Vectors containing NaN would never compare equal. That does not arise here because the slow
    // window of 3 was filled before the pause.
    EXPECT_EQ(running.indicator_outputs(), resumed.indicator_outputs());
  }
  // Guards against an empty proof: without a single order, the comparisons of side and quantity
  // above would never have run.
  EXPECT_GT(trades, 0);

  builtin::RsiThresholdAlgorithm rsi = prepared<builtin::RsiThresholdAlgorithm>();
  ASSERT_TRUE(rsi.restore_state(js(R"({"previous": 25})")));
  // The capture comes from an SMA instance, so its indicator state does not fit an RSI. The check
  // below shows that the refusal left the previous value of 25 as it was.
  auto foreign = rsi.restore(*running.capture());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), sdk::quant::AlgorithmError::Kind::ValidationError);
  EXPECT_EQ(text(rsi.store_state()), R"({"previous":25.0})");

  struct Refusal {
    const char* saved;
    const char* text;
  };
  // The first row is not an object at all; the second has the right shape but a number where a
  // boolean belongs. Both are reported under the strategy's parameter error, although they concern
  // saved state.
  const Refusal refusals[] = {
      {"7", "saved state is not readable: invalid type: integer `7`, expected struct InstanceState"},
      {R"({"algorithm": {"fast_above_slow": 1}})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.saved);
    auto refused = running.restore(js(r.saved));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fmt(), std::string("Invalid Parameters for Algorithm SMA Crossover: ") + r.text);
  }
  EXPECT_TRUE(running.restore(js("{}")));
  // A missing key reads as null, so an empty object clears the recorded side, and the next finite
  // averages would only be recorded.
  ASSERT_TRUE(running.restore_state(js("{}")));
  EXPECT_EQ(text(running.store_state()), R"({"fast_above_slow":null})");
}

}  // namespace
}  // namespace qv::engine::quant::algorithm

namespace qv::engine::quant::algorithm {
namespace {

using namespace fixture;

// Parameters from outside: a period far beyond any window is refused at preparation before
// anything is reserved, a deeply nested value is refused by validation, and an instance that
// never prepared steps without trading.
TEST(CrossingStrategiesTest, HostileParameters) {
  // The largest signed and unsigned 64-bit integers. Fast is still shorter than slow, so
  // validation passes and the refusal has to come from preparation.
  builtin::SmaCrossoverAlgorithm huge(js(R"({"fast_period": 9223372036854775807, "slow_period": 18446744073709551615})"),
                             seeded_orders());
  EXPECT_TRUE(huge.validate({btc()}));
  auto refused = huge.prepare({btc()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), sdk::quant::AlgorithmError::Kind::ValidationError);
  // A refused preparation leaves the instance unprepared, so stepping it afterwards gives no
  // orders.
  EXPECT_TRUE(huge.step({}, {}, candles_of(btc(), 10), {}).empty());

  // Deeper than any text the reader takes; built in memory, as a runner record could hold it.
  json::Value deep = json::Array{};
  // Every pass moves the value into a new one-element array, giving 300 levels around the
  // innermost empty one without copying the growing tree.
  for (int i = 0; i < 300; ++i) deep = json::Value(json::Array{std::move(deep)});
  json::Object outer;
  outer.set("period", std::move(deep));
  builtin::RsiThresholdAlgorithm nested(json::Value(std::move(outer)), seeded_orders());
  // An array where a period belongs is a type error like any other, so all defaults are reported
  // and the nested value does not appear among the parameters.
  EXPECT_EQ(text(nested.parameters()), R"({"committed":1.0,"lower":30.0,"period":14,"upper":70.0})");
  EXPECT_FALSE(nested.validate({btc()}));
}

}  // namespace
}  // namespace qv::engine::quant::algorithm
