/*
 * Feeds candles to single instruments and checks the numbers that come out, against hand-worked
 * tables, against slow reference scans of a Donchian channel, and against one digest over eight
 * kinds. Instruments come from parameters through make or from states written out by hand, and
 * update fills a buffer the caller owns. An instrument carries its history, so the order of the
 * candles matters and a copy starts a separate run. NaN marks an output that is not ready or was
 * spoilt by a NaN input, so the comparisons treat it as a value.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/sdk/quant/indicators/instrument.h"

namespace qv::sdk::quant::indicators {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

json::Value parse(std::string_view text) {
  auto value = json::parse_value(text);
  // A text that does not parse fails the test but lets it run on with a default value, so an empty
  // optional is not dereferenced.
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

Instrument make(IndicatorKind kind, std::string_view params) {
  auto built = Instrument::from_params(kind, parse(params));
  EXPECT_TRUE(built.has_value()) << params << ": " << (built ? "" : built.error().message());
  // A refused build is already reported above; the stand-by SMA only gives the caller an
  // Instrument to go on with.
  return built ? *built : Instrument(SMA{});
}

OHLC close_candle(double close) {
  OHLC c;
  c.open = close;
  c.high = close;
  c.low = close;
  c.close = close;
  return c;
}

OHLC hlc(double high, double low, double close) {
  OHLC c;
  c.high = high;
  c.low = low;
  c.close = close;
  return c;
}

// Equal as values, NaN equal to NaN, the sign of zero counted.
bool same(double a, double b) {
  // The bit comparison tells 0.0 from -0.0, which == would call equal; the second test is needed
  // because two NaNs may differ in their bits.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

std::string show(const std::vector<std::vector<double>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    out += "(";
    for (double v : row) out += std::to_string(v) + " ";
    out += ")";
  }
  return out;
}

// The instrument is taken by value, so the run works on its own copy and leaves the caller's state
// alone.
std::vector<std::vector<double>> run(Instrument instrument, const std::vector<OHLC>& candles) {
  std::vector<std::vector<double>> rows;
  const std::size_t n = output_count(instrument.kind());
  for (const OHLC& candle : candles) {
    // Filled with a number no table expects, so an output that update leaves unwritten shows as a
    // mismatch and not as a plausible 0 or NaN.
    std::vector<double> out(n, -12345.0);
    instrument.update(candle, out);
    rows.push_back(out);
  }
  return rows;
}

std::vector<OHLC> closes(std::initializer_list<double> values) {
  std::vector<OHLC> out;
  for (double v : values) out.push_back(close_candle(v));
  return out;
}

TEST(IndicatorUpdateTest, EachKindYieldsItsSequence) {
  struct Case {
    std::string_view name;
    IndicatorKind kind;
    std::string_view params;
    std::vector<OHLC> candles;
    std::vector<std::vector<double>> want;
  };
  // About -18.18. The order, difference times 100 and then the division, matters because same
  // compares bits and another order could round differently.
  const double roc_down = ((9.0 - 11.0) * 100.0) / 11.0;
  // Worked rows: bollinger 2x2 after closes 1 and 3 has mean 2 and deviation 1, so 2 + 2 * 1 = 4,
  // then 2 and 0. In rsi 2 the gains 1 and 1 give 100; the fall of 1 leaves average gain and loss
  // at 0.5 each, hence 50. In the atr gap the last range is 30 - 14 = 16 against the previous
  // close, and (3 + 16) / 2 = 9.5. In macd 2 3 2 the line is 2.5 - 2 = 0.5 on candle 3, yet its
  // outputs wait for the signal on candle 4.
  const Case cases[] = {
      {"sma 3", IndicatorKind::sma, R"({"period":3})", closes({1, 2, 3, 4, 5}), {{nan}, {nan}, {2}, {3}, {4}}},
      {"sma NaN stays in the sum", IndicatorKind::sma, R"({"period":2})", closes({1, nan, 3, 4, 5}),
       {{nan}, {nan}, {nan}, {nan}, {nan}}},
      {"ema first close at once", IndicatorKind::ema, R"({"period":3})", closes({1, 2, 3, 4}),
       {{1}, {1.5}, {2.25}, {3.125}}},
      {"bollinger 2x2", IndicatorKind::bollinger, R"({"period":2,"multiplier":2})", closes({1, 3, 5}),
       {{nan, nan, nan}, {4, 2, 0}, {6, 4, 2}}},
      {"bollinger constant series", IndicatorKind::bollinger, R"({"period":3})", closes({2, 2, 2}),
       {{nan, nan, nan}, {nan, nan, nan}, {2, 2, 2}}},
      {"rsi 2", IndicatorKind::rsi, R"({"period":2})", closes({1, 2, 3, 2, 2, 2}),
       {{nan}, {nan}, {100}, {50}, {50}, {50}}},
      {"rsi without movement is 0", IndicatorKind::rsi, R"({"period":3})", closes({7, 7, 7, 7, 7}),
       {{nan}, {nan}, {nan}, {0}, {0}}},
      {"roc 2", IndicatorKind::roc, R"({"period":2})", closes({10, 11, 12, 9}), {{nan}, {nan}, {20}, {roc_down}}},
      {"roc zero base", IndicatorKind::roc, R"({"period":1})", closes({0, 5}), {{nan}, {nan}}},
      {"macd 2 3 2", IndicatorKind::macd, R"({"fast_period":2,"slow_period":3,"signal_period":2})",
       closes({1, 2, 3, 4, 5, 6}),
       {{nan, nan, nan}, {nan, nan, nan}, {nan, nan, nan}, {0.5, 0.5, 0}, {0.5, 0.5, 0}, {0.5, 0.5, 0}}},
      {"donchian 2", IndicatorKind::donchian, R"({"period":2})", {hlc(5, 1, 3), hlc(6, 2, 4), hlc(4, 3, 3)},
       {{nan, nan}, {6, 1}, {6, 2}}},
      {"donchian passes NaN over and recovers", IndicatorKind::donchian, R"({"period":2})",
       {hlc(nan, nan, 0), hlc(nan, 1, 0), hlc(3, nan, 0), hlc(2, 0.5, 0)},
       {{nan, nan}, {-INFINITY, 1}, {3, 1}, {3, 0.5}}},
      {"atr across a gap", IndicatorKind::atr, R"({"period":2})",
       {hlc(10, 8, 9), hlc(11, 9, 10), hlc(12, 10, 11), hlc(15, 11, 14), hlc(30, 29, 29.5)},
       {{nan}, {nan}, {2}, {3}, {9.5}}},
      {"atr passes NaN terms over, then a NaN average stays", IndicatorKind::atr, R"({"period":2})",
       {hlc(10, 8, 9), hlc(nan, 8, 10), hlc(12, 10, 11), hlc(nan, nan, 12), hlc(13, 12, 12.5)},
       {{nan}, {nan}, {1.5}, {nan}, {nan}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run(make(c.kind, c.params), c.candles);
    ASSERT_EQ(got.size(), c.want.size());
    // Mismatches are gathered into one flag so that a failure prints both tables whole.
    bool equal = true;
    for (std::size_t i = 0; i < got.size(); ++i) {
      for (std::size_t j = 0; j < got[i].size(); ++j) equal = equal && same(got[i][j], c.want[i][j]);
    }
    EXPECT_TRUE(equal) << "got " << show(got) << "\nwant " << show(c.want);
  }
}

// The candle number (from 1) of the first output that is not NaN.
std::optional<std::size_t> first_output(Instrument instrument, std::size_t candles) {
  // The places start at 0, which is not NaN, so an instrument that failed to write NaN while
  // warming up would count as ready on candle 1.
  std::vector<double> out(3);
  for (std::size_t i = 1; i <= candles; ++i) {
    instrument.update(hlc(100.0 + static_cast<double>(i % 7), 90.0, 95.0 + static_cast<double>(i % 5)), out);
    if (!std::isnan(out[0])) return i;
  }
  return std::nullopt;
}

TEST(IndicatorUpdateTest, WarmUpEndsOnTheNamedCandle) {
  struct Case {
    IndicatorKind kind;
    std::string_view params;
    std::size_t first;
  };
  // The defaults lead to these counts: rsi 14 and atr 14 also need a previous close, so 15; roc 10
  // looks ten candles back, so 11; macd 12, 26, 9 needs 26 closes for the slow average and 8 more
  // for the signal, so 34. With [3, 4, 1] that is 4 + 1 - 1 = 4.
  const Case cases[] = {
      {IndicatorKind::sma, R"({"period":5})", 5},      {IndicatorKind::ema, R"({"period":5})", 1},
      {IndicatorKind::bollinger, "{}", 20},            {IndicatorKind::rsi, "{}", 15},
      {IndicatorKind::roc, "{}", 11},                  {IndicatorKind::macd, "{}", 34},
      {IndicatorKind::macd, "[3, 4, 1]", 4},           {IndicatorKind::donchian, "{}", 20},
      {IndicatorKind::atr, "{}", 15},                  {IndicatorKind::sma, "[1]", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kind_text(c.kind)) + " " + std::string(c.params));
    EXPECT_EQ(first_output(make(c.kind, c.params), 100), c.first);
  }
}

// A state no build makes, as a restore may bring back: updates must not fail or read outside.
TEST(IndicatorUpdateTest, OddRestoredStatesNeverFail) {
  // Covers periods of 0, windows longer than the period, high and low windows of unequal length,
  // counts beyond the period, and a seen count at the top of its range, where one more step would
  // wrap to 0.
  std::vector<Instrument> odd = {
      Instrument(SMA{0, 0.0, Window{}}),
      Instrument(SMA{2, 6.0, Window{1.0, 2.0, 3.0}}),
      Instrument(BollingerBands{0, 2.0, 0.0, 0.0, Window{}}),
      Instrument(RSI{0, 1.0, 5, 1.0, 1.0}),
      Instrument(ROC{0, Window{}}),
      Instrument(MACD{0, 0, 0, Seeded{}, Seeded{}, Seeded{}, std::numeric_limits<std::uint64_t>::max()}),
      Instrument(Donchian(1, Window{1.0, 2.0, 3.0}, Window{})),
      Instrument(ATR{0, std::nullopt, 9, 0.0}),
  };
  // Taken by reference, so the updates stay in the list and the check on odd[1] below starts from
  // the state they leave.
  for (Instrument& instrument : odd) {
    SCOPED_TRACE(kind_text(instrument.kind()));
    std::vector<double> out(3);
    for (int i = 0; i < 5; ++i) instrument.update(hlc(3.0, 1.0, 2.0), out);
  }
  // A window longer than its period keeps its length: the average never completes.
  std::vector<double> out(1);
  odd[1].update(close_candle(4.0), out);
  EXPECT_TRUE(std::isnan(out[0]));
}

// The reference definition of the channel: a fold of max2 (min2) over the whole window.
struct NaiveDonchian {
  std::size_t period;
  std::vector<double> highs, lows;
  std::pair<double, double> update(double high, double low) {
    highs.push_back(high);
    lows.push_back(low);
    // Runs after the push, so with period 3 the fourth candle drops the first and three remain.
    if (highs.size() > period) {
      highs.erase(highs.begin());
      lows.erase(lows.begin());
    }
    if (highs.size() < period) return {nan, nan};
    // Starting from the infinities means a window of NaN alone gives -INFINITY as its upper bound,
    // as the NaN row of the table above also requires.
    double upper = -INFINITY, lower = INFINITY;
    // A NaN h fails h > upper and is passed over. An equal value fails it too, so the earlier one
    // stays: 0.0 followed by -0.0 keeps 0.0, and same would notice the difference.
    for (double h : highs) upper = std::isnan(upper) ? h : (h > upper ? h : upper);
    for (double l : lows) lower = std::isnan(lower) ? l : (l < lower ? l : lower);
    return {upper, lower};
  }
};

// A small deterministic generator, the same on every platform.
struct Lcg {
  std::uint64_t state;
  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the top 31 bits; the low bits of such a generator repeat after short periods and would
    // spoil the modulo draws below.
    return state >> 33;
  }
  // The divisor is 2^31 and next stays below it, so the result lies in [0, 1).
  double uniform() { return static_cast<double>(next()) / 2147483648.0; }
};

TEST(IndicatorUpdateTest, DonchianQueuesMatchAFullScan) {
  for (std::size_t period : {1U, 2U, 3U, 7U, 50U}) {
    SCOPED_TRACE(period);
    Lcg rng{period};
    Instrument fast{Donchian(period)};
    NaiveDonchian slow{period, {}, {}};
    std::vector<double> out(2);
    for (int i = 0; i < 5000; ++i) {
      // Few distinct values so that ties, signed zeros, NaN and infinities all come up.
      const double pool[] = {0.0, -0.0, 1.0, 2.0, -1.0, nan, INFINITY, -INFINITY, 2.0, 1.0};
      // High and low are drawn independently, so high may lie below low; neither bound may lean on
      // the other.
      const double high = pool[rng.next() % 10];
      const double low = pool[rng.next() % 10];
      fast.update(hlc(high, low, 0.0), out);
      const auto [upper, lower] = slow.update(high, low);
      ASSERT_TRUE(same(out[0], upper) && same(out[1], lower)) << "candle " << i;
    }
  }
}

// The reference for any state a restore may bring: windows of any length, the lows evicted
// only while they hold anything.
struct NaiveRestoredDonchian {
  std::size_t period;
  std::vector<double> highs, lows;
  std::pair<double, double> update(double high, double low) {
    highs.push_back(high);
    lows.push_back(low);
    // The number of highs alone decides eviction and, below, readiness. With period 2 and one high
    // and four lows restored, the first update makes 2 and 5: nothing is evicted and the lower
    // bound covers five lows.
    if (highs.size() > period) {
      highs.erase(highs.begin());
      if (!lows.empty()) lows.erase(lows.begin());
    }
    if (highs.size() < period) return {nan, nan};
    double upper = -INFINITY, lower = INFINITY;
    for (double h : highs) upper = std::isnan(upper) ? h : (h > upper ? h : upper);
    for (double l : lows) lower = std::isnan(lower) ? l : (l < lower ? l : lower);
    return {upper, lower};
  }
};

TEST(IndicatorUpdateTest, RestoredDonchianWindowsMatchAFullScan) {
  const double pool[] = {0.0, -0.0, 1.0, 2.0, -1.0, nan, 3.0, 2.0};
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    Lcg rng{seed};
    const std::size_t period = 1 + rng.next() % 6;
    // Lengths run from 0 to 11 against periods of 1 to 6, so windows shorter and longer than the
    // period both come up.
    std::vector<double> highs(rng.next() % 12), lows(rng.next() % 12);
    Window high_window, low_window;
    // The assignment inside the call puts the same value into the vector and the window, so both
    // sides start from one state.
    for (double& h : highs) high_window.push_back(h = pool[rng.next() % 8]);
    for (double& l : lows) low_window.push_back(l = pool[rng.next() % 8]);
    Instrument fast{Donchian(period, high_window, low_window)};
    NaiveRestoredDonchian slow{period, highs, lows};
    std::vector<double> out(2);
    for (int i = 0; i < 200; ++i) {
      const double high = pool[rng.next() % 8];
      const double low = pool[rng.next() % 8];
      fast.update(hlc(high, low, 0.0), out);
      const auto [upper, lower] = slow.update(high, low);
      ASSERT_TRUE(same(out[0], upper) && same(out[1], lower)) << "candle " << i;
    }
  }
}

// Outputs are fixed bit for bit: a fused multiply-add or a reordered sum would change them.
TEST(IndicatorUpdateTest, OutputsAreFixedBitForBit) {
  const char* kinds[] = {"sma", "ema", "bollinger", "rsi", "roc", "macd", "donchian", "atr"};
  std::uint64_t digest = 1469598103934665603ULL;
  for (const char* text : kinds) {
    const std::string_view name = text;
    // Sma and ema have no default period, so they must be given one; the others build from an
    // empty object.
    Instrument instrument = make(*parse_kind(name), name == "sma" || name == "ema" ? R"({"period":7})" : "{}");
    // Seeded anew for each kind, so they see the same price walk.
    Lcg rng{42};
    double price = 100.0;
    std::vector<double> out(3, 0.0);
    for (int i = 0; i < 3000; ++i) {
      price = price * (0.99 + 0.02 * rng.uniform());
      instrument.update(hlc(price * 1.01, price * 0.99, price), out);
      for (std::size_t k = 0; k < output_count(instrument.kind()); ++k) {
        // The xor and multiply make the digest depend on the order of the values, so reordering
        // kinds changes it. Warm-up NaNs enter by their bits, so unlike same this also fixes which
        // NaN is written.
        digest = (digest ^ std::bit_cast<std::uint64_t>(out[k])) * 1099511628211ULL;
      }
    }
  }
  EXPECT_EQ(digest, 3641094100427828973ULL);
}

}  // namespace
}  // namespace qv::sdk::quant::indicators
