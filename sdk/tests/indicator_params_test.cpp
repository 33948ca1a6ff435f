/*
 * Builds instruments from JSON parameters and checks both outcomes: the exact text of a refusal,
 * or the exact starting state. Parameters may come as an object with named fields or as an array
 * in field order, and both pass through parse and then Instrument::from_params. Where an input has
 * several faults, the tables fix which one is reported, so the order of the checks is part of what
 * is tested.
 */
#include <cmath>
#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/sdk/quant/indicators/instrument.h"

namespace qv::sdk::quant::indicators {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse_value(text);
  // Malformed JSON in a table is reported here, apart from the refusals of from_params.
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// The error text, or "" when the parameters are accepted.
std::string refusal(IndicatorKind kind, std::string_view params) {
  auto built = Instrument::from_params(kind, parse(params));
  return built ? "" : built.error().message();
}

TEST(IndicatorParamsTest, RefusalsComeWithTheirTextsInOrder) {
  using K = IndicatorKind;
  struct Case {
    K kind;
    std::string_view params;
    std::string_view want;
  };
  // Several rows hold two faults and pin the one that wins. An unknown field beats a period of 0,
  // a bad period beats a bad multiplier, and [-1, 30] reports the element before the length. For
  // macd, [0, 0, 0] reports the period, while [5, 3, 0] reports fast against slow before the zero
  // signal period. With only fast_period 26 given, slow takes its default 26, and equal is not
  // shorter. The cap is inclusive: 1000000 builds and 1000001 does not.
  const Case cases[] = {
      {K::sma, "{}", "missing field `period`"},
      {K::sma, "[]", "invalid length 0, expected struct SmaParameters with 1 element"},
      {K::sma, "[20]", ""},
      {K::sma, "[20, 30]", "invalid length 2, expected fewer elements in array"},
      {K::sma, "[-1, 30]", "invalid value: integer `-1`, expected usize"},
      {K::sma, R"({"period":0})", "period must be at least 1"},
      {K::sma, R"({"period":14.0})", "invalid type: floating point `14.0`, expected usize"},
      {K::sma, R"({"period":-1})", "invalid value: integer `-1`, expected usize"},
      {K::sma, R"({"period":"5"})", "invalid type: string \"5\", expected usize"},
      {K::sma, R"({"period":0,"length":3})", "unknown field `length`, expected `period`"},
      {K::ema, "[]", "invalid length 0, expected struct EmaParameters with 2 elements"},
      {K::ema, R"({"period":10,"multiplier":1})", ""},
      {K::ema, R"({"period":10,"multiplier":0})", "multiplier must be in (0, 1], not 0"},
      {K::ema, R"({"period":10,"multiplier":1.5})", "multiplier must be in (0, 1], not 1.5"},
      {K::ema, R"({"period":10,"multiplier":-0.0})", "multiplier must be in (0, 1], not -0"},
      {K::ema, R"({"period":0,"multiplier":3})", "period must be at least 1"},
      {K::ema, R"({"period":1,"multiplier":"x"})", "invalid type: string \"x\", expected f64"},
      {K::ema, R"({"period":1,"speed":2})", "unknown field `speed`, expected `period` or `multiplier`"},
      {K::bollinger, R"({"multiplier":-1})",
       "multiplier must be a positive number of standard deviations, not -1"},
      {K::bollinger, R"({"multiplier":null})", "invalid type: null, expected f64"},
      {K::bollinger, R"({"multiplier":3.5})", ""},
      {K::bollinger, R"({"period":0,"multiplier":-1})", "period must be at least 1"},
      {K::macd, R"({"fast_period":26})", "the fast period (26) must be shorter than the slow one (26)"},
      {K::macd, R"({"fast_period":30})", "the fast period (30) must be shorter than the slow one (26)"},
      {K::macd, R"({"signal_period":0})", "period must be at least 1"},
      {K::macd, "[5, 3, 0]", "the fast period (5) must be shorter than the slow one (3)"},
      {K::macd, "[0, 0, 0]", "period must be at least 1"},
      {K::macd, R"({"fast":1})",
       "unknown field `fast`, expected one of `fast_period`, `slow_period`, `signal_period`"},
      {K::macd, "[1, 2, 3, 4]", "invalid length 4, expected fewer elements in array"},
      {K::rsi, R"("14")", "invalid type: string \"14\", expected struct RsiParameters"},
      {K::roc, "10", "invalid type: integer `10`, expected struct RocParameters"},
      {K::donchian, "true", "invalid type: boolean `true`, expected struct DonchianParameters"},
      {K::atr, "null", "invalid type: null, expected struct AtrParameters"},
      {K::sma, "null", "invalid type: null, expected struct SmaParameters"},
      // Periods are capped before any window is reserved.
      {K::sma, R"({"period":1000000})", ""},
      {K::sma, R"({"period":1000001})", "period must be at most 1000000"},
      {K::roc, R"({"period":1000000000000000})", "period must be at most 1000000"},
      {K::ema, R"({"period":1000000000000000,"multiplier":0.5})", "period must be at most 1000000"},
      {K::macd, R"({"slow_period":18446744073709551615})", "period must be at most 1000000"},
      {K::macd, R"({"signal_period":18446744073709551615})", "period must be at most 1000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kind_text(c.kind)) + " " + std::string(c.params));
    EXPECT_EQ(refusal(c.kind, c.params), c.want);
  }
}

TEST(IndicatorParamsTest, DefaultsFillWhatIsLeftOut) {
  using K = IndicatorKind;
  struct Case {
    K kind;
    std::string_view params;
    Instrument want;
  };
  // An ema whose multiplier is left out or null takes 2 / (period + 1), so period 10 gives 2 / 11;
  // for bollinger a null multiplier is refused instead. The array [5] sets the period and leaves
  // the multiplier at 2.0. The zeros, empty windows and nullopt are the state before a first
  // candle.
  const Case cases[] = {
      {K::bollinger, "{}", Instrument(BollingerBands{20, 2.0, 0.0, 0.0, {}})},
      {K::bollinger, "[]", Instrument(BollingerBands{20, 2.0, 0.0, 0.0, {}})},
      {K::bollinger, "[5]", Instrument(BollingerBands{5, 2.0, 0.0, 0.0, {}})},
      {K::rsi, "{}", Instrument(RSI{14, std::nullopt, 0, 0.0, 0.0})},
      {K::atr, "[]", Instrument(ATR{14, std::nullopt, 0, 0.0})},
      {K::roc, "{}", Instrument(ROC{10, {}})},
      {K::donchian, "{}", Instrument(Donchian(20))},
      {K::ema, R"({"period":10})", Instrument(EMA{10, 2.0 / 11.0, std::nullopt})},
      {K::ema, R"({"period":10,"multiplier":null})", Instrument(EMA{10, 2.0 / 11.0, std::nullopt})},
      {K::ema, "[3, 0.25]", Instrument(EMA{3, 0.25, std::nullopt})},
      {K::sma, R"({"period":20})", Instrument(SMA{20, 0.0, {}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kind_text(c.kind)) + " " + std::string(c.params));
    auto built = Instrument::from_params(c.kind, parse(c.params));
    // Has to stop the test on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(built.has_value()) << built.error().message();
    EXPECT_EQ(*built, c.want);
  }
}

TEST(IndicatorParamsTest, MacdStartsWithUnseededParts) {
  auto built = Instrument::from_params(IndicatorKind::macd, parse("{}"));
  ASSERT_TRUE(built.has_value());
  // std::get throws if the state holds another type, so this also confirms the kind that was
  // built.
  const MACD& m = std::get<MACD>(built->state());
  EXPECT_EQ(m.fast_period, 12U);
  EXPECT_EQ(m.slow_period, 26U);
  EXPECT_EQ(m.signal_period, 9U);
  // Each factor is 2 / (period + 1): 12 gives 2 / 13, 26 gives 2 / 27 and 9 gives 2 / 10 = 0.2.
  // Exact comparison works because each side is the same quotient rounded once.
  EXPECT_EQ(m.fast.factor, 2.0 / 13.0);
  EXPECT_EQ(m.slow.factor, 2.0 / 27.0);
  EXPECT_EQ(m.signal.factor, 0.2);
  // An average without a seed holds NaN, which is unequal to itself, so isnan has to do the check
  // and not EXPECT_EQ.
  EXPECT_TRUE(std::isnan(m.fast.value) && std::isnan(m.slow.value) && std::isnan(m.signal.value));
  EXPECT_EQ(m.seen, 0U);
}

}  // namespace
}  // namespace qv::sdk::quant::indicators
