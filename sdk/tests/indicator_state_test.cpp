/*
 * Pins how indicator state is saved as JSON and restored. Instruments are built directly or
 * through from_params, turned into text by to_json and json::dump, and restored by
 * json::parse_value followed by Instrument::from_json. The cases fix the exact text written, the
 * round trip, the looser shapes the reader also takes and the wording of its refusals, so a
 * changed field name, field order or message has to be changed here too.
 */
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/sdk/quant/indicators/instrument.h"

namespace qv::sdk::quant::indicators {
namespace {

// NaN does not equal itself, so states holding it are checked through their text or with
// std::isnan.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Reports bad JSON as a test failure but still returns a default Value, because gtest's ASSERT
// macros cannot be used in a function that returns a value. The calling test therefore runs on
// after the failure.
json::Value parse(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// Dereferences the result unchecked, so the parameters must be valid for the kind.
Instrument built(IndicatorKind kind, std::string_view params) {
  return *Instrument::from_params(kind, parse(params));
}

TEST(IndicatorStateTest, WritesTheTaggedFormInKeyOrder) {
  struct Case {
    std::string_view name;
    Instrument instrument;
    std::string_view want;
  };
  // Keys come out sorted, with the tag sorted among them: ema_previous stands before kind.
  // Smoothing factors are 2 / (period + 1), so period 3 gives 0.5, 9 gives 0.2 and 26 gives 2/27 =
  // 0.074.... Empty MACD parameters mean periods 12, 26 and 9. Whole reals keep their ".0" while
  // counts have none, and NaN and both infinities become null, as JSON has no literal for them.
  const Case cases[] = {
      {"sma", Instrument(SMA{3, 6.0, Window{1.0, 2.0, 3.0}}),
       R"({"kind":"sma","period":3,"sum":6.0,"values":[1.0,2.0,3.0]})"},
      {"ema", built(IndicatorKind::ema, R"({"period":3})"),
       R"({"ema_previous":null,"kind":"ema","multiplier":0.5,"period":3})"},
      {"macd", built(IndicatorKind::macd, "{}"),
       R"({"fast":{"factor":0.15384615384615385,"period":12,"seen":0,"sum":0.0,"value":null},"fast_period":12,)"
       R"("kind":"macd","seen":0,"signal":{"factor":0.2,"period":9,"seen":0,"sum":0.0,"value":null},)"
       R"("signal_period":9,"slow":{"factor":0.07407407407407407,"period":26,"seen":0,"sum":0.0,"value":null},)"
       R"("slow_period":26})"},
      {"infinity is null", Instrument(ATR{2, INFINITY, 1, -INFINITY}),
       R"({"average":null,"kind":"atr","period":2,"previous_close":null,"ranges":1})"},
      {"donchian", Instrument(Donchian(2, Window{nan, 5.0}, Window{1.0})),
       R"({"highs":[null,5.0],"kind":"donchian","lows":[1.0],"period":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(c.instrument.to_json()), c.want);
  }
}

TEST(IndicatorStateTest, ReadsBackWhatItWrites) {
  // Values such as 2.0 / 11.0 have no short decimal form, so these cases also prove that the text
  // carries enough digits to restore the identical double.
  const Instrument cases[] = {
      Instrument(SMA{3, 6.0, Window{1.0, 2.0, 3.0}}),
      Instrument(EMA{10, 2.0 / 11.0, 4.5}),
      Instrument(BollingerBands{2, 2.5, 4.0, 10.0, Window{1.0, 3.0}}),
      Instrument(RSI{14, 3.25, 14, 0.5, 0.25}),
      Instrument(ROC{1, Window{0.0, 5.0}}),
      Instrument(MACD{2, 3, 2, Seeded{2, 2.0 / 3.0, 2, 3.0, 1.5}, Seeded{3, 0.5, 3, 6.0, 2.0},
                      Seeded{2, 2.0 / 3.0, 1, -0.5, 7.0}, 4}),
      Instrument(Donchian(2, Window{6.0, 4.0}, Window{2.0, 3.0})),
      Instrument(ATR{2, 11.0, 2, 2.0}),
  };
  for (const Instrument& c : cases) {
    SCOPED_TRACE(kind_text(c.kind()));
    auto text = json::dump(c.to_json());
    auto back = Instrument::from_json(parse(text));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c);
    // Writing the restored state again must give the same text, so repeated saving and loading
    // does not drift.
    EXPECT_EQ(json::dump(back->to_json()), text);
  }
}

TEST(IndicatorStateTest, ReadsEveryAcceptedShape) {
  struct Case {
    std::string_view text;
    Instrument want;
  };
  // The array form holds the tag first, then the fields in declared order. Objects may have their
  // keys in another order, whole numbers serve as reals, an absent optional equals null, and
  // unknown keys are skipped. The reader does not check fields against each other: a period of 0
  // comes with four values, and a sum of 9 is kept although those values add up to 10.
  const Case cases[] = {
      {R"(["sma", 3, 6.0, [1.0, 2.0, 3.0]])", Instrument(SMA{3, 6.0, Window{1.0, 2.0, 3.0}})},
      {R"({"values":[1,2,3],"sum":6,"period":3,"kind":"sma"})", Instrument(SMA{3, 6.0, Window{1.0, 2.0, 3.0}})},
      {R"({"kind":"ema","period":3,"multiplier":0.5})", Instrument(EMA{3, 0.5, std::nullopt})},
      {R"({"kind":"ema","period":3,"multiplier":0.5,"ema_previous":null,"note":{"a":[1]}})",
       Instrument(EMA{3, 0.5, std::nullopt})},
      {R"({"kind":"sma","period":1,"sum":0,"values":[]})", Instrument(SMA{1, 0.0, Window{}})},
      {R"({"kind":"sma","period":0,"sum":9,"values":[1,2,3,4]})", Instrument(SMA{0, 9.0, Window{1.0, 2.0, 3.0, 4.0}})},
      {R"({"kind":"rsi","period":2,"changes":7,"average_gain":1,"average_loss":2,"label":"x"})",
       Instrument(RSI{2, std::nullopt, 7, 1.0, 2.0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = Instrument::from_json(parse(c.text));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, c.want);
  }
}

TEST(IndicatorStateTest, NullRealsComeBackAsNaN) {
  // Here null stands for a required real and becomes NaN, whereas a null ema_previous, being
  // optional, becomes nullopt.
  auto read = Instrument::from_json(parse(R"({"kind":"atr","period":2,"ranges":2,"average":null})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(std::isnan(std::get<ATR>(read->state()).average));

  // A new MACD written and read back seeds exactly as the one it was written from.
  Instrument original = built(IndicatorKind::macd, R"([2, 3, 2])");
  auto copy = Instrument::from_json(parse(json::dump(original.to_json())));
  ASSERT_TRUE(copy.has_value());
  double a[3], b[3];
  // Five closes outnumber the longest period, 3, so the comparison runs beyond the window of the
  // slow average.
  for (double close : {1.0, 2.0, 4.0, 8.0, 16.0}) {
    OHLC candle;
    candle.close = close;
    original.update(candle, a);
    copy->update(candle, b);
    // Outputs that are NaN in both copies count as equal, which == alone would deny.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])));
  }
}

TEST(IndicatorStateTest, RefusalsComeWithTheirTexts) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The texts also fix the order of checks. Fields that are present are read before missing ones
  // are reported, so a MACD with a bad "fast" fails on that and not on its absent periods. Array
  // elements are read before a surplus is noticed, so -3 is reported although that array is also
  // too long. Lengths leave out the tag: ["ema", 3, 0.5] has length 2.
  const Case cases[] = {
      {R"({"period":3})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"SMA"})",
       "unknown variant `SMA`, expected one of `sma`, `ema`, `bollinger`, `rsi`, `roc`, `macd`, `donchian`, `atr`"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"("sma")", "invalid type: string \"sma\", expected internally tagged enum Instrument"},
      {"null", "invalid type: null, expected internally tagged enum Instrument"},
      {R"({"kind":"ema","period":3})", "missing field `multiplier`"},
      {R"({"kind":"ema"})", "missing field `period`"},
      {R"({"kind":"sma","period":3.0,"sum":0,"values":[]})", "invalid type: floating point `3.0`, expected usize"},
      {R"({"kind":"rsi","period":3,"changes":-1,"average_gain":0,"average_loss":0})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"kind":"rsi","period":null,"changes":0,"average_gain":0,"average_loss":0})",
       "invalid type: null, expected usize"},
      {R"(["ema", 3, 0.5])", "invalid length 2, expected struct EMA with 3 elements"},
      {R"(["ema", 3, 0.5, null, 1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["ema", -3, 0.5, null, 1])", "invalid value: integer `-3`, expected usize"},
      {R"({"kind":"macd","fast":5})", "invalid type: integer `5`, expected struct Seeded"},
      {R"({"kind":"macd","fast":[1,0.5,0,0]})", "invalid length 4, expected struct Seeded with 5 elements"},
      {R"({"kind":"sma","period":3,"sum":0,"values":{}})", "invalid type: map, expected a sequence"},
      {R"({"kind":"sma","period":3,"sum":"0","values":[]})", "invalid type: string \"0\", expected f64"},
      {R"({"kind":"sma","period":3,"sum":0,"values":[true]})", "invalid type: boolean `true`, expected f64"},
      {R"({"kind":"ema","period":3,"multiplier":0.5,"ema_previous":"x"})", "invalid type: string \"x\", expected f64"},
      // Saved periods are capped like declared ones, before any window is reserved.
      {R"({"kind":"sma","period":1000000000000000,"sum":0,"values":[]})",
       "invalid value: integer `1000000000000000`, expected a period of at most 1000000"},
      {R"({"kind":"macd","fast":[1000001,0.5,0,0,0]})",
       "invalid value: integer `1000001`, expected a period of at most 1000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = Instrument::from_json(parse(c.text));
    ASSERT_FALSE(read.has_value());
    // These messages carry no line or column, since from_json works on an already parsed value and
    // not on the text.
    EXPECT_EQ(read.error().message(), c.want);
  }
}

}  // namespace
}  // namespace qv::sdk::quant::indicators
