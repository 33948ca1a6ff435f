/*
 * Saves the state of an indicator set as JSON, restores it into a second set, and checks that the
 * two then run alike or that the restore is refused. The usual path is build, update, save_state,
 * dump to text, parse and restore, after which the same candles go into both sets. The saved state
 * is a map keyed by indicator, with the ticker symbol added when the source is all; each member
 * holds the instrument's inner state and its last outputs. NaN travels as null, because JSON has
 * no NaN.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/sdk/quant/indicators/indicator_set.h"

namespace qv::sdk::quant::indicators {
namespace {

market::Ticker ticker(std::uint8_t n, std::string symbol) {
  market::Ticker t;
  std::array<std::uint8_t, 16> bytes{};
  // Only the last byte varies, so a different n is enough for a different id.
  bytes[15] = n;
  t.id = Uuid(bytes);
  t.symbol = std::move(symbol);
  t.market = "binance";
  return t;
}

// The order matters: an indicator declared without a source reads the first ticker.
const std::vector<market::Ticker> tickers = {ticker(1, "BTCUSDT"), ticker(2, "ETHUSDT")};

std::string declare(std::string_view entries) {
  return R"({"version":1,"indicators":[)" + std::string(entries) + "]}";
}

IndicatorSet build(std::string_view entries) {
  auto set = IndicatorSet::from_declaration(declare(entries), tickers);
  EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().display());
  return set ? std::move(*set) : IndicatorSet();
}

json::Value parse(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

struct Lcg {
  std::uint64_t state;
  double uniform() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the top 53 bits and divides by 2^53, so the result is an exact double in [0, 1).
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  }
};

// Only dc reads both tickers; the others follow the first. That makes 1 + 1 + 3 + 1 + 1 + 3 + 2 *
// 2 + 1 = 15 series.
constexpr std::string_view every_kind =
    R"({"name":"sma","kind":"sma","params":[20]},{"name":"ema","kind":"ema","params":[12]},)"
    R"({"name":"bb","kind":"bollinger"},{"name":"rsi","kind":"rsi"},{"name":"roc","kind":"roc"},)"
    R"({"name":"macd","kind":"macd"},{"name":"dc","kind":"donchian","source":"all"},{"name":"atr","kind":"atr"})";

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Comparing bits keeps 0.0 and -0.0 apart; NaN is matched separately below, since null does
    // not carry its bits.
    const bool equal = std::bit_cast<std::uint64_t>(a[i]) == std::bit_cast<std::uint64_t>(b[i]);
    if (!equal && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
  }
  return true;
}

TEST(IndicatorRestoreTest, ContinuesBitForBitAfterARestore) {
  // The stops cover an untouched set, a single candle, the candle on which rsi 14 first answers
  // (15), the one before macd's first output (34), and a long run past the warm-up.
  for (std::size_t pause_at : {0U, 1U, 15U, 33U, 1500U}) {
    SCOPED_TRACE(pause_at);
    IndicatorSet running = build(every_kind);
    Lcg rng{pause_at + 7};
    double price = 100.0;
    // Captures rng and price by reference, so the walk goes on across the pause and does not start
    // over for the second half.
    auto next_step = [&] {
      std::unordered_map<market::TickerId, OHLC> step;
      for (const market::Ticker& t : tickers) {
        price = price * (0.98 + 0.04 * rng.uniform());
        OHLC c;
        c.close = price;
        // High lies at or above the close and low at or below it, each by up to 1 percent.
        c.high = price * (1.0 + 0.01 * rng.uniform());
        c.low = price * (1.0 - 0.01 * rng.uniform());
        // Now and then a candle without movement, so that zero changes and ranges come up.
        if (rng.uniform() < 0.05) c.high = c.low = c.close;
        step.emplace(t.id, c);
      }
      return step;
    };
    for (std::size_t i = 0; i < pause_at; ++i) running.update(next_step());

    // Through text, as the saved state of an algorithm instance travels.
    const std::string saved = json::dump(running.save_state());
    // Built from the same declaration, since restore fills an existing set and refuses a state
    // that does not fit it.
    IndicatorSet resumed = build(every_kind);
    auto restored = resumed.restore(parse(saved));
    ASSERT_TRUE(restored.has_value()) << restored.error().display();
    // Checked before another candle arrives: the last outputs have to come out of the saved state
    // itself.
    ASSERT_TRUE(same_bits(resumed.current_values(), running.current_values()));
    // Saving again must give the same text, so no number may change on its way through decimal
    // digits.
    EXPECT_EQ(json::dump(resumed.save_state()), saved);

    // A kept list refilled in place, starting longer than the series are many.
    std::vector<double> kept(running.series_count() + 3, -1.0);
    for (int i = 0; i < 2500; ++i) {
      // Drawn once and given to both sets; a second call would advance rng and feed them different
      // candles.
      const auto step = next_step();
      running.update(step);
      resumed.update(step);
      ASSERT_TRUE(same_bits(resumed.current_values(), running.current_values())) << "step " << i;
      // On the first pass kept has 15 + 3 = 18 places, and same_bits compares sizes first, so
      // values_into has to cut it down to 15.
      resumed.values_into(kept);
      ASSERT_TRUE(same_bits(kept, running.current_values())) << "step " << i;
    }
  }
}

// NaN in sums, averages and windows is saved as null and read back as NaN, so a resumed run
// carries it exactly as the uninterrupted one does, and the channel recovers once it leaves.
TEST(IndicatorRestoreTest, NaNInTheStateComesBackAsNaN) {
  constexpr std::string_view entries =
      R"({"name":"sma","kind":"sma","params":[3]},{"name":"bb","kind":"bollinger","params":[3]},)"
      R"({"name":"roc","kind":"roc","params":[2]},{"name":"macd","kind":"macd","params":[2,3,2]},)"
      R"({"name":"dc","kind":"donchian","params":[3]})";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Spoils the high on candle 2, the low on candle 3 and the close on candle 4, where the high,
  // being close + 1, turns NaN as well. Otherwise the low is 9 + i.
  auto candle_at = [&](int i) {
    OHLC c;
    c.close = i == 4 ? nan : 10.0 + i;
    c.high = i == 2 ? nan : c.close + 1.0;
    c.low = i == 3 ? nan : 9.0 + i;
    return c;
  };
  // Pausing after 3, 4 or 5 candles puts the save right behind each new NaN; 6 is one ordinary
  // candle later.
  for (int pause_at : {3, 4, 5, 6}) {
    SCOPED_TRACE(pause_at);
    IndicatorSet running = build(entries);
    for (int i = 0; i < pause_at; ++i) running.update(tickers[0].id, candle_at(i));
    IndicatorSet resumed = build(entries);
    ASSERT_TRUE(resumed.restore(parse(json::dump(running.save_state()))).has_value());
    for (int i = pause_at; i < 12; ++i) {
      running.update(tickers[0].id, candle_at(i));
      resumed.update(tickers[0].id, candle_at(i));
      ASSERT_TRUE(same_bits(resumed.current_values(), running.current_values())) << "candle " << i;
    }
    const auto lower = resumed.output_index("dc", "lower");
    ASSERT_TRUE(lower.has_value());
    // The last window holds candles 9 to 11 with lows 18, 19 and 20, so the NaN low of candle 3
    // has long left it.
    EXPECT_EQ(resumed.value(*lower), 18.0);
  }
}

TEST(IndicatorRestoreTest, WarmingValuesAreSavedAsNull) {
  IndicatorSet set = build(R"({"name":"slow","kind":"sma","params":[3]},{"name":"e","kind":"ema","params":[3]})");
  OHLC c;
  c.close = 2.0;
  set.update(tickers[0].id, c);
  // One close into a period of 3 leaves the sma without an output, hence null, while the ema
  // answers 2.0 at once, with the factor 2 / (3 + 1) = 0.5. The members come out in name order, e
  // before slow, although slow is declared first.
  EXPECT_EQ(json::dump(set.save_state()),
            R"({"e":{"instrument":{"ema_previous":2.0,"kind":"ema","multiplier":0.5,"period":3},"values":[2.0]},)"
            R"("slow":{"instrument":{"kind":"sma","period":3,"sum":2.0,"values":[2.0]},"values":[null]}})");
}

// A full window of 1 and 2 with its sum 3; the output that goes with it is 3 / 2 = 1.5, the
// default in member.
constexpr std::string_view fast_sma = R"({"kind":"sma","period":2,"sum":3,"values":[1,2]})";

// Two lists are called values: the one inside the instrument is its window, the one added here
// holds the indicator's last outputs.
std::string member(std::string_view instrument, std::string_view values = "[1.5]") {
  return R"({"instrument":)" + std::string(instrument) + R"(,"values":)" + std::string(values) + "}";
}

TEST(IndicatorRestoreTest, RefusesStatesThatDoNotFit) {
  const std::string prefix = "the saved indicator state does not match this declaration: ";
  const std::string fast = member(fast_sma);
  struct Case {
    std::string_view name;
    std::string entries;
    std::string saved;
    std::string want;  // "" when accepted
  };
  // Some rows pin an order or a tolerance. Members are read before names are compared, so the
  // unreadable 'old' is refused for its variant and not as undeclared. In the last row the missing
  // ticker is reported before the surplus one. A member may be an object, whose unknown key is
  // ignored, or an array of two elements; a values list left out counts as 0 values.
  const Case cases[] = {
      {"null", R"({"name":"fast","kind":"sma","params":[2]})", "null", "invalid type: null, expected a map"},
      {"number", R"({"name":"fast","kind":"sma","params":[2]})", "5", "invalid type: integer `5`, expected a map"},
      {"array", R"({"name":"fast","kind":"sma","params":[2]})", "[]", "invalid type: sequence, expected a map"},
      {"accepted", R"({"name":"fast","kind":"sma","params":[2]})", R"({"fast":)" + fast + "}", ""},
      {"extra member key", R"({"name":"fast","kind":"sma","params":[2]})",
       R"({"fast":{"instrument":)" + std::string(fast_sma) + R"(,"note":[1],"values":[1.5]}})", ""},
      {"array member", R"({"name":"fast","kind":"sma","params":[2]})",
       R"({"fast":[)" + std::string(fast_sma) + ",[1.5]]}", ""},
      {"member without values", R"({"name":"fast","kind":"sma","params":[2]})",
       R"({"fast":{"instrument":)" + std::string(fast_sma) + "}}",
       "the indicator 'fast' was saved with 0 value(s) and now produces 1"},
      {"empty array member", R"({"name":"fast","kind":"sma","params":[2]})", R"({"fast":[]})",
       "invalid length 0, expected struct BoundState with 2 elements"},
      {"long array member", R"({"name":"fast","kind":"sma","params":[2]})",
       R"({"fast":[)" + std::string(fast_sma) + ",[1.5],3]}", "invalid length 3, expected fewer elements in array"},
      {"member of wrong type", R"({"name":"fast","kind":"sma","params":[2]})", R"({"fast":"x"})",
       "invalid type: string \"x\", expected struct BoundState"},
      {"values of wrong type", R"({"name":"fast","kind":"sma","params":[2]})",
       R"({"fast":{"instrument":)" + std::string(fast_sma) + R"(,"values":{}}})", "invalid type: map, expected a sequence"},
      {"value of wrong type", R"({"name":"fast","kind":"sma","params":[2]})", R"({"fast":)" + member(fast_sma, "[true]") + "}",
       "invalid type: boolean `true`, expected f64"},
      {"missing instrument", R"({"name":"fast","kind":"sma","params":[2]})", R"({"fast":{"values":[1]}})",
       "missing field `instrument`"},
      {"unreadable undeclared member", R"({"name":"fast","kind":"sma","params":[2]})",
       R"({"fast":)" + fast + R"(,"old":{"instrument":{"kind":"SMA"}}})",
       "unknown variant `SMA`, expected one of `sma`, `ema`, `bollinger`, `rsi`, `roc`, `macd`, `donchian`, `atr`"},
      {"renamed", R"({"name":"quick","kind":"sma","params":[2]})", R"({"fast":)" + fast + "}",
       "the saved state has nothing for the indicator 'quick'"},
      {"dropped", R"({"name":"fast","kind":"sma","params":[2]})", R"({"fast":)" + fast + R"(,"gone":)" + fast + "}",
       "the saved state holds an indicator 'gone' this declaration does not declare"},
      {"kind changed", R"({"name":"fast","kind":"sma","params":[2]})",
       R"({"fast":)" + member(R"({"kind":"ema","period":3,"multiplier":0.5})") + "}",
       "the indicator 'fast' was saved as a ema and is declared as a sma"},
      {"value count", R"({"name":"fast","kind":"sma","params":[2]})", R"({"fast":)" + member(fast_sma, "[1, 2]") + "}",
       "the indicator 'fast' was saved with 2 value(s) and now produces 1"},
      {"other tickers", R"({"name":"fast","kind":"sma","params":[2],"source":"all"})",
       R"({"fast@BTCUSDT":)" + fast + R"(,"fast@XRPUSDT":)" + fast + "}",
       "the saved state has nothing for the indicator 'fast@ETHUSDT'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndicatorSet set = build(c.entries);
    const std::string before = json::dump(set.save_state());
    auto restored = set.restore(parse(c.saved));
    if (c.want.empty()) {
      EXPECT_TRUE(restored.has_value()) << restored.error().display();
      continue;
    }
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().display(), prefix + c.want);
    // Whether reading or comparing failed, the error has to be this one alternative.
    EXPECT_TRUE(std::holds_alternative<IndicatorError::StateMismatch>(restored.error().variant));
    // Wants with these phrases come from comparing readable state with the declaration, the others
    // from reading it. Only for the latter does the test demand that the set stay as it was.
    if (c.want.find("the indicator") == std::string::npos && c.want.find("the saved state") == std::string::npos) {
      EXPECT_EQ(json::dump(set.save_state()), before) << "a refused reading left the set changed";
    }
  }
}

TEST(IndicatorRestoreTest, TheSavedParametersStayInForce) {
  IndicatorSet set = build(R"({"name":"fast","kind":"sma","params":[5]})");
  // The declaration asks for period 5 and the saved state has 2; kind and value count agree, and a
  // differing period is no reason for refusal.
  ASSERT_TRUE(set.restore(parse(R"({"fast":)" + member(fast_sma, "[null]") + "}")).has_value());
  // The saved null shows until the next candle, although the restored window is already full.
  EXPECT_TRUE(std::isnan(set.current_values()[0]));
  OHLC c;
  c.close = 3.0;
  set.update(tickers[0].id, c);
  EXPECT_EQ(set.current_values()[0], 2.5);  // period 2 from the saved state: (2 + 3) / 2
}

}  // namespace
}  // namespace qv::sdk::quant::indicators
