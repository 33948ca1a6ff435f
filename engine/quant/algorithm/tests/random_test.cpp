/*
 * Checks by exact numbers how the random strategy turns a seed into orders. The tests that trade
 * build it through `prepared`, which seeds the generator and prepares one pair, then pass
 * balances, open orders and candles to `run` and compare the answer with values worked out by
 * hand. They also read the generator's state: a draw moves it by kGolden, so the distance from the
 * seed tells how many draws were made. Order ids come from a separate seeded source, which lets a
 * test change the ids while the decisions stay the same.
 */
#include "quarvelline/engine/quant/algorithm/builtin/random.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/strategy_fixture.h"

namespace qv::engine::quant::algorithm {
namespace {

using namespace fixture;

const sdk::market::Ticker kPair = btc();
// The state moves by this increment on a draw and wraps modulo 2^64, so after n draws it is seed +
// n × kGolden. The state checks below rely on that.
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// The generator as written out: one SplitMix64 output from the state after adding the increment.
std::uint64_t splitmix(std::uint64_t state_after) {
  std::uint64_t z = state_after;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// `seed` drives the decisions and `order_seed` only the source handed in for building orders. The
// check on prepare is an EXPECT because gtest's ASSERT macros need a function returning void, so a
// failure is recorded and the algorithm is still returned.
builtin::RandomAlgorithm prepared(const char* parameters, std::uint64_t seed, std::uint64_t order_seed = 7) {
  builtin::RandomAlgorithm algo(js(parameters), seeded_orders(order_seed));
  algo.set_seed(seed);
  EXPECT_TRUE(algo.prepare({kPair}));
  return algo;
}

TEST(RandomAlgorithmTest, ParametersAndValidation) {
  struct Case {
    const char* parameters;
    const char* effective;
    std::optional<std::string> refusal;
  };
  // Two kinds of refusal are covered. Input that cannot be read falls back to the defaults as a
  // whole: with trade_probability "0.7" and stop_loss 5, the readable 5 is dropped too and 0.3 is
  // reported. Input that reads well but lies out of range is kept, so 1.5 still shows in the
  // effective parameters. An array fills the fields by position, trade_probability first.
  const Case cases[] = {
      {"{}", R"({"stop_loss":0.3,"take_profit":0.3,"trade_probability":0.5})", std::nullopt},
      {R"({"trade_probability": 1})", R"({"stop_loss":0.3,"take_profit":0.3,"trade_probability":1.0})", std::nullopt},
      {"[0.2]", R"({"stop_loss":0.3,"take_profit":0.3,"trade_probability":0.2})", std::nullopt},
      {R"({"take_profit": null})", R"({"stop_loss":0.3,"take_profit":0.3,"trade_probability":0.5})",
       "Invalid Parameters for Algorithm Random: invalid type: null, expected f64"},
      {R"({"trade_probability": "0.7", "stop_loss": 5})", R"({"stop_loss":0.3,"take_profit":0.3,"trade_probability":0.5})",
       "Invalid Parameters for Algorithm Random: invalid type: string \"0.7\", expected f64"},
      {"[0.2, 0.3, 0.3, 0.3]", R"({"stop_loss":0.3,"take_profit":0.3,"trade_probability":0.5})",
       "Invalid Parameters for Algorithm Random: invalid length 4, expected fewer elements in array"},
      {R"({"trade_probability": 1.5})", R"({"stop_loss":0.3,"take_profit":0.3,"trade_probability":1.5})",
       "Algorithm Validation Error: RandomAlgorithm: trade_probability must be between 0 and 1, got 1.5."},
      {R"({"take_profit": 0})", R"({"stop_loss":0.3,"take_profit":0.0,"trade_probability":0.5})",
       "Algorithm Validation Error: RandomAlgorithm: take_profit must be a percentage above 0 and below 100, got 0."},
      {R"({"stop_loss": 100})", R"({"stop_loss":100.0,"take_profit":0.3,"trade_probability":0.5})",
       "Algorithm Validation Error: RandomAlgorithm: stop_loss must be a percentage above 0 and below 100, got 100."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    // Construction accepts even unreadable parameters; the refusal surfaces only when validate is
    // called, which is why both are checked on the same object.
    builtin::RandomAlgorithm algo(js(c.parameters), seeded_orders());
    EXPECT_EQ(text(algo.parameters()), c.effective);
    auto valid = algo.validate({kPair});
    // A passed validation maps to nullopt, so acceptance and the exact refusal text are compared
    // in one expression.
    EXPECT_EQ(valid ? std::nullopt : std::optional(valid.error().fmt()), c.refusal);
  }
  EXPECT_EQ(builtin::RandomAlgorithm(js("{}"), seeded_orders()).validate({kPair, eth()}).error().text(),
            "RandomAlgorithm requires exactly one trading pair.");
}

TEST(RandomAlgorithmTest, ThresholdsOfProbabilities) {
  LogCapture log;
  EXPECT_EQ(builtin::RandomAlgorithm::threshold_of(0.0), 0U);
  // A threshold is the probability scaled to the 64-bit range: 0.5 × 2^64 = 2^63, and 0.25 × 2^64
  // = 2^62.
  EXPECT_EQ(builtin::RandomAlgorithm::threshold_of(0.5), std::uint64_t{1} << 63);
  EXPECT_EQ(builtin::RandomAlgorithm::threshold_of(0.25), std::uint64_t{1} << 62);
  // 1.0 × 2^64 does not fit in 64 bits, so the expected threshold is the largest value that does.
  EXPECT_EQ(builtin::RandomAlgorithm::threshold_of(1.0), std::numeric_limits<std::uint64_t>::max());
  // NaN and negative input must give 0 and an error in the log, not a converted double: casting
  // either to an unsigned integer is undefined when the value is out of range.
  EXPECT_EQ(builtin::RandomAlgorithm::threshold_of(std::numeric_limits<double>::quiet_NaN()), 0U);
  EXPECT_EQ(builtin::RandomAlgorithm::threshold_of(-0.1), 0U);
  EXPECT_TRUE(log.contains(qv::log::Level::error, "RandomAlgorithm: NaN is not a probability, nothing will be traded."));
  EXPECT_TRUE(log.contains(qv::log::Level::error, "RandomAlgorithm: -0.1 is not a probability, nothing will be traded."));
}

// The worked example: Q = 1000, B = 5, P = 100, take profit and stop loss 0.3 %.
TEST(RandomAlgorithmTest, BracketsTheChosenSideWithTheWorkedNumbers) {
  struct Case {
    double base, quote;
    std::uint64_t seed;
  };
  // Seeds picked so that one side draw lands on each half.
  std::uint64_t buy_seed = 0, sell_seed = 0;
  // Zero marks a seed not found yet, so the search starts at 1. The top bit of the first output
  // picks the side: set means sell, clear means buy. Later hits overwrite earlier ones until both
  // sides have a seed.
  for (std::uint64_t s = 1; buy_seed == 0 || sell_seed == 0; ++s) {
    ((splitmix(s + kGolden) >> 63) != 0 ? sell_seed : buy_seed) = s;
  }
  // The third case pairs a selling seed with an empty base balance, so the draw says sell and the
  // order must still be a buy.
  const Case cases[] = {{5, 1000, buy_seed}, {5, 1000, sell_seed}, {0, 1000, sell_seed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << " " << c.seed);
    LogCapture log;
    // With probability 1 the decision to trade costs no draw, which leaves the first output of the
    // seed to choose the side.
    builtin::RandomAlgorithm algo = prepared(R"({"trade_probability": 1})", c.seed);
    auto orders = submitted(
        algo.run(holdings({{kPair.base, c.base}, {kPair.quote, c.quote}}), {}, candles_of(kPair, 100.0), {}));
    ASSERT_EQ(orders.size(), 3U);
    // One side draw only; with B = 0 only buying can be funded and the draw is still made.
    EXPECT_EQ(algo.rng(), c.seed + kGolden);
    const bool sell = c.base > 0 && c.seed == sell_seed;
    const sdk::quant::Order& entry = orders[0];
    const sdk::quant::Order& tp = orders[1];
    const sdk::quant::Order& sl = orders[2];
    EXPECT_EQ(entry.order_type, sdk::quant::OrderType::market());
    EXPECT_EQ(entry.side, sell ? sdk::quant::OrderSide::sell : sdk::quant::OrderSide::buy);
    // An entry commits 99 % of its balance: a sell takes 5 × 0.99 = 4.95, a buy 1000 × 0.99 / 100
    // = 9.9.
    EXPECT_EQ(entry.quantity, sell ? 4.95 : 9.9);
    // The comparison is exact, so the expected value is the double that 0.3 % above 100 comes to,
    // not 100.3. For a sell the profit lies below the entry price and the two prices swap.
    EXPECT_EQ(tp.order_type, sdk::quant::OrderType::take_profit(sell ? 99.7 : 100.29999999999998));
    EXPECT_EQ(sl.order_type, sdk::quant::OrderType::stop_loss(sell ? 100.29999999999998 : 99.7));
    for (const sdk::quant::Order* exit : {&tp, &sl}) {
      EXPECT_EQ(exit->side, sell ? sdk::quant::OrderSide::buy : sdk::quant::OrderSide::sell);
      // After a buy the exits cover 99 % of what was bought, 9.9 × 0.99 = 9.801. After a sell they
      // buy back the full 4.95.
      EXPECT_EQ(exit->quantity, sell ? 4.95 : 9.801);
      EXPECT_EQ(exit->parent_id, entry.id);
      EXPECT_TRUE(exit->oco_group.has_value());
    }
    // Both exits share one group of their own, while parent_id is what ties them to the entry.
    EXPECT_EQ(tp.oco_group, sl.oco_group);
    EXPECT_NE(*tp.oco_group, entry.id);
    if (!sell) {
      EXPECT_TRUE(log.contains(qv::log::Level::debug,
                               "RandomAlgorithm: Buy 9.9 of " + kPair.id.to_string() +
                                   " at ~100, closing 9.801 at take profit 100.29999999999998 or stop loss 99.7."));
    }
  }
}

TEST(RandomAlgorithmTest, DrawsAreMadeOnlyOnEligibleCandles) {
  LogCapture log;
  const Holdings funded = holdings({{kPair.quote, 1000}});
  const std::vector<sdk::quant::Order> working = {seeded_orders().market(kPair.id, sdk::quant::OrderSide::buy, 1.0)};
  // Probability 0 gives threshold 0, so no draw can lead to a trade and `run` stays empty
  // throughout. Only the generator's state can then tell an eligible candle from a skipped one.
  builtin::RandomAlgorithm never = prepared(R"({"trade_probability": 0})", 42);
  struct Step {
    const char* what;
    Holdings balances;
    std::vector<sdk::quant::Order> open;
    Candles candles;
    bool draws;
  };
  const Step steps[] = {
      {"eligible", funded, {}, candles_of(kPair, 100), true},
      {"orders working", funded, working, candles_of(kPair, 100), false},
      {"no candle", funded, {}, Candles{}, false},
      {"unknown ticker", funded, {}, candles_of(eth(), 100), false},
      {"close of zero", funded, {}, candles_of(kPair, 0), false},
      {"only base held", holdings({{kPair.base, 5}}), {}, candles_of(kPair, 100), false},
      {"eligible again", funded, {}, candles_of(kPair, 100), true},
  };
  // One instance goes through all steps, so the expected state accumulates. A skipped step must
  // leave it untouched, and the last row shows that drawing resumes after the skips.
  std::uint64_t want = 42;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_TRUE(never.run(s.balances, s.open, s.candles, {}).empty());
    if (s.draws) want += kGolden;
    EXPECT_EQ(never.rng(), want);
  }
  EXPECT_TRUE(log.contains(qv::log::Level::trace, "RandomAlgorithm: 1 orders still working, nothing to decide."));
  EXPECT_TRUE(log.contains(qv::log::Level::warn,
                           "RandomAlgorithm: no ticker information for " + eth().id.to_string() + ", skipping."));
  EXPECT_TRUE(log.contains(qv::log::Level::trace,
                           "RandomAlgorithm: neither side of " + kPair.id.to_string() + " can be funded, skipping."));
}

// Same seed and inputs: same decisions; another order source: other ids. A restored copy continues
// identically, and so does a clone.
TEST(RandomAlgorithmTest, DecisionsFollowTheSeedAlone) {
  // `a` and `b` share the decision seed and differ in the order seed, so sides, quantities and
  // prices must agree while the ids differ.
  builtin::RandomAlgorithm a = prepared("{}", 2024, 1);
  builtin::RandomAlgorithm b = prepared("{}", 2024, 2);
  // Seed 99 differs from 2024 on purpose: the copy can only agree with `a` if restore replaces its
  // generator state.
  builtin::RandomAlgorithm restored = prepared("{}", 99, 3);
  std::unique_ptr<Algorithm> clone;
  int trades = 0;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    // Both copies are taken after ten candles and before `a` runs the eleventh, so all three meet
    // that candle with the same state.
    if (i == 10) {
      ASSERT_TRUE(restored.restore(*a.capture()));
      clone = a.clone_box();
    }
    // Balances and price change on each pass, so equal quantities are not just one constant
    // repeated.
    const Holdings balances = holdings({{kPair.base, 1.0 + i}, {kPair.quote, 1000.0 - i}});
    const Candles candles = candles_of(kPair, 100.0 + i);
    auto x = submitted(a.run(balances, {}, candles, {}));
    auto y = submitted(b.run(balances, {}, candles, {}));
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
      EXPECT_EQ(x[k].side, y[k].side);
      EXPECT_EQ(x[k].quantity, y[k].quantity);
      EXPECT_EQ(x[k].order_type, y[k].order_type);
      EXPECT_NE(x[k].id, y[k].id);
    }
    if (i >= 10) {
      auto r = submitted(restored.run(balances, {}, candles, {}));
      auto c = submitted(clone->run(balances, {}, candles, {}));
      ASSERT_EQ(r.size(), x.size());
      ASSERT_EQ(c.size(), x.size());
      for (std::size_t k = 0; k < x.size(); ++k) {
        EXPECT_EQ(r[k].side, x[k].side);
        EXPECT_EQ(c[k].quantity, x[k].quantity);
      }
    }
    trades += x.empty() ? 0 : 1;
  }
  // With the default probability of 0.5 about 20 of 40 candles should trade. The wide bounds rule
  // out a strategy that trades nearly always or hardly ever, where the comparisons above would
  // prove little.
  EXPECT_GT(trades, 5);
  EXPECT_LT(trades, 35);
}

TEST(RandomAlgorithmTest, SavedStates) {
  struct Case {
    const char* saved;
    std::optional<std::uint64_t> rng;  // none: refused
  };
  // The first row is 2^64 − 1, which a double cannot hold exactly, so it passes only if the number
  // is read as a 64-bit integer. Unknown keys are ignored and an array is read by position, but a
  // negative, fractional or absent count is refused.
  const Case cases[] = {
      {R"({"rng": 18446744073709551615})", std::numeric_limits<std::uint64_t>::max()},
      {R"({"rng": 5, "other": 1})", 5},
      {R"([6])", 6},
      {R"({"rng": -1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"rng": 1.5})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    builtin::RandomAlgorithm algo = prepared("{}", 3);
    auto restored = algo.restore_state(js(c.saved));
    EXPECT_EQ(restored.has_value(), c.rng.has_value());
    // A refused state must change nothing: the generator keeps the seed 3 it was given.
    EXPECT_EQ(algo.rng(), c.rng.value_or(3));
    if (!restored) {
      EXPECT_TRUE(restored.error().text().starts_with("RandomAlgorithm: saved state is not readable: "))
          << restored.error().text();
    }
  }
  // `capture` wraps the strategy's own state under "algorithm", whereas `restore_state` above
  // takes the inner value alone.
  EXPECT_EQ(text(prepared("{}", 3).capture()), R"({"algorithm":{"rng":3}})");
}

}  // namespace
}  // namespace qv::engine::quant::algorithm
