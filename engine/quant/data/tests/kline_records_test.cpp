/*
 * Exercises a kline's way from JSON text to a numeric candle. Reading a stream frame or a REST
 * body leaves prices as text, and a separate conversion turns them into doubles and instants, so
 * malformed JSON and malformed numbers are refused at different stages. The tests are tables of
 * cases run through one loop, with the case name traced. A failed ASSERT ends the whole table,
 * while a failed EXPECT lets it go on. Expected error texts are spelled out, so rewording a
 * message breaks these tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "quarvelline/engine/quant/data/live/kline_records.h"

namespace qv::engine::quant::data::live {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The values differ, or differ in type as with the number 7 and the text "7", so that a mix-up of
// two members shows. "B" is a member the reader must pass over.
const std::string kKline =
    R"({"t":60000,"T":119999,"s":"BTCUSDT","o":"1.5","h":"2","l":"1","c":"1.75","v":"10","n":7,"x":true,)"
    R"("q":"17.5","V":"4","Q":"7","B":"0"})";

// Accepted forms must all yield the same record, because the success branch compares each one with
// the same fixed values.
TEST(KlineRecordsTest, ReadsStreamFramesAndRefusesBadOnes) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> error_start;  // none: the frame is read
  };
  // Doubled braces are fmt escapes for literal ones. The array form is positional: t, T, o, h, l,
  // c, v, n, x, q, V, Q, which puts the closed flag ninth. Several bad frames also lack later
  // members, yet the expected error names the earlier fault: `{"t":1,"t":1}` reports the
  // duplicate, not the missing "T".
  const Case cases[] = {
      {"object with extra members", fmt::format(R"({{"e":"kline","E":1,"k":{}}})", kKline), std::nullopt},
      {"array form", fmt::format("[{}]", kKline), std::nullopt},
      {"kline as array",
       R"({"k":[60000,119999,"1.5","2","1","1.75","10",7,true,"17.5","4","7"]})", std::nullopt},
      {"no k", R"({"e":"kline"})", "missing field `k`"},
      {"k twice", fmt::format(R"({{"k":{0},"k":{0}}})", kKline), "duplicate field `k`"},
      {"empty array", "[]", "invalid length 0, expected struct StreamFrame with 1 element"},
      {"missing closed flag", R"({"k":{"t":1,"T":2,"o":"1","h":"1","l":"1","c":"1","v":"1","n":1,"q":"1","V":"1","Q":"1"}})",
       "missing field `x`"},
      {"t twice", R"({"k":{"t":1,"t":1}})", "duplicate field `t`"},
      {"price as number", R"({"k":{"t":1,"T":2,"o":1.5}})", "invalid type: floating point `1.5`, expected a string"},
      {"negative trades", R"({"k":{"t":1,"T":2,"o":"1","h":"1","l":"1","c":"1","v":"1","n":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {"fractional time", R"({"k":{"t":1.0}})", "invalid type: floating point `1.0`, expected i64"},
      {"short kline array", R"({"k":[1,2]})", "invalid length 2, expected struct StreamKline with 12 elements"},
      {"not json", "hello", "expected value"},
      {"trailing text", fmt::format("[{}] x", kKline), "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = read_stream_frame(c.text);
    if (!c.error_start) {
      // Stops before the frame is dereferenced, since an error result holds no frame to look at.
      ASSERT_TRUE(frame.has_value()) << frame.error().message();
      EXPECT_EQ(frame->kline.open_time, 60000);
      EXPECT_EQ(frame->kline.close_time, 119999);
      EXPECT_EQ(frame->kline.open, "1.5");
      EXPECT_EQ(frame->kline.taker_buy_quote_volume, "7");
      EXPECT_EQ(frame->kline.number_of_trades, 7u);
      EXPECT_TRUE(frame->closed);
    } else {
      ASSERT_FALSE(frame.has_value());
      // Compared as a prefix because the message goes on with the position, which the next check
      // looks for without fixing the column.
      EXPECT_THAT(frame.error().message(), StartsWith(*c.error_start));
      EXPECT_THAT(frame.error().message(), HasSubstr(" at line 1 column "));
    }
  }
}

TEST(KlineRecordsTest, ReadsRestBodiesWholeOrNotAtAll) {
  // Eleven elements and a trailing comma, left open so that each case can supply the twelfth. The
  // order is not that of the stream array: here the close time is seventh and the trade count
  // ninth.
  const std::string row = R"([60000,"1.5","2","1","1.75","10",119999,"17.5",7,"4","7",)";
  struct Case {
    std::string name;
    std::string body;
    // No value means the body must be refused, whereas 0 means an empty list is a success.
    std::optional<std::size_t> rows;
    std::string error_start;
  };
  // The twelfth element may be of any type tried here, but it must be present. With one good row
  // followed by `[1]` the whole body fails and the good row is not returned. Too few elements give
  // a length error, too many give "trailing characters".
  const Case cases[] = {
      {"empty", "[]", 0, ""},
      {"twelfth a string", fmt::format(R"([{}"0"]])", row), 1, ""},
      {"twelfth a number and null", fmt::format("[{0}0],{0}null]]", row), 2, ""},
      {"eleven elements", R"([[60000,"1.5","2","1","1.75","10",119999,"17.5",7,"4","7"]])", std::nullopt,
       "invalid length 11, expected tuple struct RestKline with 12 elements"},
      {"thirteen elements", fmt::format(R"([{}"0","x"]])", row), std::nullopt, "trailing characters"},
      {"one bad row among good", fmt::format(R"([{}"0"],[1]])", row), std::nullopt, "invalid length 1, expected tuple struct RestKline"},
      {"not an array", R"({"code":-1121})", std::nullopt, "invalid type: map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = read_rest_klines(c.body);
    if (c.rows) {
      ASSERT_TRUE(rows.has_value()) << rows.error().message();
      ASSERT_EQ(rows->size(), *c.rows);
      // An empty list has no front to read. For two rows only the first is inspected, as both come
      // from the same text.
      if (!rows->empty()) {
        EXPECT_EQ(rows->front().open_time, 60000);
        EXPECT_EQ(rows->front().close_time, 119999);
        EXPECT_EQ(rows->front().number_of_trades, 7u);
        EXPECT_EQ(rows->front().taker_buy_base_volume, "4");
      }
    } else {
      ASSERT_FALSE(rows.has_value());
      EXPECT_THAT(rows.error().message(), StartsWith(c.error_start));
    }
  }
}

// Filled by position: the two times, then open, high, low, close, volume, quote volume, trades,
// taker base and taker quote. Most neighbours are texts, so reordering the fields of Kline could
// still compile while changing what these values mean.
Kline valid_kline() {
  return Kline{60000, 119999, "1.5", "2", "1", "1.75", "10", "17.5", 7, "4", "7"};
}

TEST(KlineRecordsTest, ConvertsOrRefusesWithTheFirstBadValue) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(Kline&);
    std::string error;  // empty: converts
  };
  // The refused text is quoted unchanged, so an empty open leaves two spaces in its message. 1e400
  // is well formed but exceeds a double's range of about 1.8e308, hence "not a finite value" and
  // not "invalid float literal". In "first failure wins" the taker volume is spoiled first, yet
  // open is reported: the order of checking decides.
  const Case cases[] = {
      {"valid", [](Kline&) {}, ""},
      {"empty open", [](Kline& k) { k.open = std::string(""); }, "kline open  is not a number: cannot parse float from empty string"},
      {"decimal comma", [](Kline& k) { k.high = std::string("1,5"); }, "kline high 1,5 is not a number: invalid float literal"},
      {"leading space", [](Kline& k) { k.low = std::string(" 1.5"); }, "kline low  1.5 is not a number: invalid float literal"},
      {"infinity", [](Kline& k) { k.close = std::string("inf"); }, "kline close inf is not a number: not a finite value"},
      {"nan", [](Kline& k) { k.volume = std::string("NaN"); }, "kline volume NaN is not a number: not a finite value"},
      {"overflow", [](Kline& k) { k.quote_asset_volume = std::string("1e400"); },
       "kline quote asset volume 1e400 is not a number: not a finite value"},
      {"taker base", [](Kline& k) { k.taker_buy_base_volume = std::string("x"); },
       "kline taker buy base volume x is not a number: invalid float literal"},
      {"first failure wins", [](Kline& k) { k.taker_buy_quote_volume = std::string("x"); k.open = std::string("y"); },
       "kline open y is not a number: invalid float literal"},
      {"open time beyond the calendar", [](Kline& k) { k.open_time = std::numeric_limits<std::int64_t>::max(); },
       "kline timestamp 9223372036854775807 is not a time"},
      {"close time beyond the calendar", [](Kline& k) { k.close_time = std::numeric_limits<std::int64_t>::min(); },
       "kline timestamp -9223372036854775808 is not a time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's damage cannot reach the next.
    Kline k = valid_kline();
    c.change(k);
    auto candle = kline_to_ohlc(k);
    if (c.error.empty()) {
      ASSERT_TRUE(candle.has_value());
      EXPECT_EQ(candle->open_time, sdk::quant::Instant(std::chrono::milliseconds(60000)));
      EXPECT_EQ(candle->close_time, sdk::quant::Instant(std::chrono::milliseconds(119999)));
      // Exact comparison works because 1.5, 1.75 and 17.5 have exact binary forms.
      EXPECT_EQ(candle->open, 1.5);
      EXPECT_EQ(candle->close, 1.75);
      EXPECT_EQ(candle->quote_asset_volume, 17.5);
      EXPECT_EQ(candle->number_of_trades, 7u);
      EXPECT_EQ(candle->taker_buy_quote_asset_volume, 7.0);
    } else {
      ASSERT_FALSE(candle.has_value());
      EXPECT_EQ(candle.error().kind(), AdapterError::Kind::read);
      // The bare text and the prefixed message are checked separately, so the prefix must stay out
      // of text().
      EXPECT_EQ(candle.error().text(), c.error);
      EXPECT_EQ(candle.error().message(), fmt::format("Adapter Read Error: {}", c.error));
    }
  }
}

// One millisecond before the epoch must stay at -1 and not be rounded towards zero, and 0 must
// equal a default Instant.
TEST(KlineRecordsTest, TimesBeforeTheEpochFloor) {
  Kline k = valid_kline();
  k.open_time = -1;
  k.close_time = 0;
  auto candle = kline_to_ohlc(k);
  ASSERT_TRUE(candle.has_value());
  EXPECT_EQ(candle->open_time, sdk::quant::Instant(std::chrono::milliseconds(-1)));
  EXPECT_EQ(candle->close_time, sdk::quant::Instant{});
}

// The month and the minute differ by letter case alone, so lower-casing a code would turn "1M"
// into "1m".
TEST(KlineRecordsTest, VenueCodesDifferOnlyForTheMonth) {
  EXPECT_EQ(venue_interval_code(sdk::quant::Interval::OneMonth), "1M");
  EXPECT_EQ(venue_interval_code(sdk::quant::Interval::OneMinute), "1m");
  EXPECT_EQ(venue_interval_code(sdk::quant::Interval::OneWeek), "1w");
}

}  // namespace
}  // namespace qv::engine::quant::data::live
