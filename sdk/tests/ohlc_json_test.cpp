/*
 * Pins the JSON text of a candle in both directions. One sample candle and its text anchor the
 * file: ohlc_to_json must produce that text, ohlc_from_json must return that candle from several
 * equivalent spellings, and the refusal cases are mostly small edits of the same text. Error
 * messages include columns, so a change to the sample text shifts the expected positions too.
 */
#include "quarvelline/sdk/quant/ohlc_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace qv::sdk::quant {
namespace {

// Dereferences unchecked, so the text must be a valid RFC 3339 instant.
Instant at(const char* text) { return *time_text::parse_rfc3339(text); }

// The prices and volumes are exactly representable in binary, so candles can be compared with ==
// without rounding concerns.
OHLC sample() {
  OHLC c;
  c.open_time = at("2024-01-01T00:00:00Z");
  c.open = 100.0;
  c.high = 101.5;
  c.low = 99.25;
  c.close = 100.75;
  c.volume = 12.5;
  c.close_time = at("2024-01-01T00:59:59.999Z");
  c.quote_asset_volume = 1260.0;
  c.number_of_trades = 42;
  c.taker_buy_base_asset_volume = 6.0;
  c.taker_buy_quote_asset_volume = 605.5;
  return c;
}

// Must agree with sample() field by field and keep the order in which the writer emits them.
constexpr const char* kSampleText =
    R"({"open_time":"2024-01-01T00:00:00Z","open":100.0,"high":101.5,"low":99.25,"close":100.75,)"
    R"("volume":12.5,"close_time":"2024-01-01T00:59:59.999Z","quote_asset_volume":1260.0,)"
    R"("number_of_trades":42,"taker_buy_base_asset_volume":6.0,"taker_buy_quote_asset_volume":605.5})";

TEST(OhlcJsonTest, WritesTheObjectInFieldOrder) {
  EXPECT_EQ(ohlc_to_json(sample()), kSampleText);

  // Fractions of a second are written with three digits when milliseconds suffice and with six for
  // microseconds: .5 becomes .500. The closing instant here lies before the opening one, and the
  // candle still reads back, so neither direction checks their order.
  OHLC fractions = sample();
  fractions.open_time = at("2024-01-01T00:00:00.5Z");
  fractions.close_time = at("2024-01-01T00:00:00.000001Z");
  const std::string text = *ohlc_to_json(fractions);
  EXPECT_NE(text.find(R"("open_time":"2024-01-01T00:00:00.500Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("close_time":"2024-01-01T00:00:00.000001Z")"), std::string::npos) << text;
  EXPECT_EQ(ohlc_from_json(text), fractions);
}

TEST(OhlcJsonTest, ReadsBothFormsInAnyKeyOrder) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The array form holds the eleven values in the object's field order, without names. Unknown
  // keys are skipped with whatever is nested in them. Offsets are subtracted to reach UTC: 01:00
  // at +01:00 is 00:00Z, and 19:59:59.999 at -05:00 on 31 December is 00:59:59.999Z on 1 January.
  const Case cases[] = {
      {"table order", kSampleText},
      {"reverse order with an unknown key",
       R"({"taker_buy_quote_asset_volume":605.5,"taker_buy_base_asset_volume":6,"number_of_trades":42,)"
       R"("ticker":{"symbol":["ETHUSDT",null]},"quote_asset_volume":1260,)"
       R"("close_time":"2024-01-01T00:59:59.999Z","volume":12.5,"close":100.75,"low":99.25,"high":101.5,)"
       R"("open":100,"open_time":"2024-01-01T00:00:00Z"})"},
      {"offsets turned into UTC",
       R"({"open_time":"2024-01-01T01:00:00+01:00","open":100,"high":101.5,"low":99.25,"close":100.75,)"
       R"("volume":12.5,"close_time":"2023-12-31T19:59:59.999-05:00","quote_asset_volume":1260,)"
       R"("number_of_trades":42,"taker_buy_base_asset_volume":6,"taker_buy_quote_asset_volume":605.5})"},
      {"array", R"(["2024-01-01T00:00:00Z",100,101.5,99.25,100.75,12.5,"2024-01-01T00:59:59.999Z",1260,42,6,605.5])"},
      {"white space", " [ \"2024-01-01T00:00:00Z\" , 1e2, 101.5, 99.25, 100.75, 12.5,\n"
                      "\"2024-01-01T00:59:59.999Z\", 1260.0, 42, 6, 605.5 ]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto candle = ohlc_from_json(c.text);
    ASSERT_TRUE(candle.has_value()) << candle.error().message();
    EXPECT_EQ(*candle, sample());
  }
  // Written back, an offset instant is in UTC.
  EXPECT_EQ(ohlc_to_json(*ohlc_from_json(cases[2].text)), kSampleText);
}

// The sample text with `key`'s value replaced by `value`.
std::string with(const std::string& key, const std::string& value) {
  std::string text = kSampleText;
  // The quotes and colon keep "open" from matching "open_time".
  const std::string needle = "\"" + key + "\":";
  const auto start = text.find(needle) + needle.size();
  // A string value is skipped up to its closing quote before the search for the delimiter, so a
  // comma inside it would not cut it short. The brace serves the last field, which no comma
  // follows.
  const auto end = text.find_first_of(",}", text[start] == '"' ? text.find('"', start + 1) : start);
  return text.replace(start, end - start, value);
}

TEST(OhlcJsonTest, RefusesWhatIsNotACandle) {
  const std::string array10 =
      R"(["2024-01-01T00:00:00Z",100,101.5,99.25,100.75,12.5,"2024-01-01T00:59:59.999Z",1260,42,6])";
  const std::string array12 =
      R"(["2024-01-01T00:00:00Z",100,101.5,99.25,100.75,12.5,"2024-01-01T00:59:59.999Z",1260,42,6,605.5,1])";
  const std::string trailing_comma =
      R"(["2024-01-01T00:00:00Z",100,101.5,99.25,100.75,12.5,"2024-01-01T00:59:59.999Z",1260,42,6,605.5,])";
  std::string missing = kSampleText;
  // Cuts from the comma before the last field and closes the object again, leaving it well formed
  // with ten fields.
  missing = missing.substr(0, missing.find(R"(,"taker_buy_quote_asset_volume")")) + "}";
  std::string twice = kSampleText;
  twice.insert(1, R"("open":1,)");

  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Columns show where reading stops. The missing field is noticed at the closing brace, column
  // 227, and the duplicate at the end of its second key, before the value. The long array and the
  // trailing comma both stop at column 96, where the character after the eleventh value's comma
  // decides the message. An array in place of a number is refused before its bracket is consumed,
  // so column 82 is the colon before it.
  const Case cases[] = {
      {"missing key", missing, "missing field `taker_buy_quote_asset_volume` at line 1 column 227"},
      {"key twice", twice, "duplicate field `open` at line 1 column 51"},
      {"short array", array10, "invalid length 10, expected struct OHLC with 11 elements at line 1 column 89"},
      {"long array", array12, "trailing characters at line 1 column 96"},
      {"trailing comma", trailing_comma, "trailing comma at line 1 column 96"},
      {"negative trade count", with("number_of_trades", "-1"),
       "invalid value: integer `-1`, expected u64 at line 1 column 192"},
      {"fractional trade count", with("number_of_trades", "1.5"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 193"},
      {"trade count with exponent", with("number_of_trades", "1e2"),
       "invalid type: floating point `100.0`, expected u64 at line 1 column 193"},
      {"trade count beyond 64 bits", with("number_of_trades", "18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 210"},
      {"instant as a number", with("open_time", "1704067200000"),
       "invalid type: integer `1704067200000`, expected an RFC 3339 formatted date and time string at line 1 column 26"},
      {"instant text", with("open_time", R"("2024-01-01")"), "premature end of input at line 1 column 25"},
      {"float as a string", with("open", R"("100")"), "invalid type: string \"100\", expected f64 at line 1 column 48"},
      {"float as null", with("high", "null"), "invalid type: null, expected f64 at line 1 column 60"},
      {"float as a boolean", with("low", "true"), "invalid type: boolean `true`, expected f64 at line 1 column 72"},
      {"float as an array", with("close", "[1]"), "invalid type: sequence, expected f64 at line 1 column 82"},
      {"a string", R"("candle")", "invalid type: string \"candle\", expected struct OHLC at line 1 column 8"},
      {"a number", "5", "invalid type: integer `5`, expected struct OHLC at line 1 column 1"},
      {"null", "null", "invalid type: null, expected struct OHLC at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto candle = ohlc_from_json(c.text);
    ASSERT_FALSE(candle.has_value()) << c.text;
    EXPECT_EQ(candle.error().message(), c.want) << c.text;
  }
}

TEST(OhlcJsonTest, TradeCountLimits) {
  struct Case {
    const char* value;
    std::uint64_t want;
  };
  // The largest unsigned 64-bit value is accepted; one more is read as a floating-point number and
  // refused, as the case beyond 64 bits shows.
  const Case cases[] = {{"0", 0}, {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto candle = ohlc_from_json(with("number_of_trades", c.value));
    ASSERT_TRUE(candle.has_value()) << candle.error().message();
    EXPECT_EQ(candle->number_of_trades, c.want);
  }
}

TEST(OhlcJsonTest, RefusesToWriteWhatCouldNotBeReadBack) {
  struct Case {
    double OHLC::*field;
    double value;
    const char* want;
  };
  // JSON has no literal for infinity or NaN, and the reader refuses null for a real, so writing
  // has to fail instead of substituting something.
  const Case cases[] = {
      {&OHLC::high, std::numeric_limits<double>::infinity(), "candle field `high` is not a finite number: inf"},
      {&OHLC::taker_buy_quote_asset_volume, std::numeric_limits<double>::quiet_NaN(),
       "candle field `taker_buy_quote_asset_volume` is not a finite number: NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    OHLC candle = sample();
    // Member access binds tighter than .*, so this assigns through the member pointer stored in
    // c.field.
    candle.*c.field = c.value;
    auto text = ohlc_to_json(candle);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message(), c.want);
    // The separate check must refuse the same candles as the writer.
    EXPECT_FALSE(check_candle_finite(candle).has_value());
  }
}

}  // namespace
}  // namespace qv::sdk::quant
