/*
 * Parses JSON texts into free-form values and compares either the exact fault, with its line and
 * column, or the value written out again. Tables of cases go through parse_value, partly by way of
 * fault_of, which turns both results into one string. Beside the faults, the cases fix which
 * number literals stay integers, how deep nesting may go and which of two equal names wins.
 */
#include <cmath>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"

namespace {

namespace json = qv::json;

// The "read: " in front keeps a successful parse from being mistaken for a fault's message. The
// value is dumped with its members in name order, so {"b":..,"a":..} shows a first.
std::string fault_of(std::string_view text) {
  auto v = json::parse_value(text);
  if (v) return "read: " + json::dump(*v);
  return v.error().message();
}

TEST(JsonReaderTest, MalformedTextFailsWithItsPosition) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"{\"a\": 1}\n\n  z", "trailing characters at line 3 column 3"},
      {"[1]\n", "read: [1]"},
      {" \t\r\n{\"b\":[true,false,null],\"a\":\"\\u00e9\\ud83d\\ude00\\n\"} ",
       "read: {\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\\n\",\"b\":[true,false,null]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fault_of(c.text), c.want);
  }
}

TEST(JsonReaderTest, KeepsIntegerAndFloatLiteralsApart) {
  using Kind = json::Value::Kind;
  struct Case {
    std::string_view text;
    Kind kind;
    double as_double;
  };
  // A literal stays an integer while it fits 64 bits: 18446744073709551615 is the largest unsigned
  // one, and one more becomes a float. A fraction or an exponent makes a float even of a whole
  // number, and so does -0, because an integer could not keep its sign. Numbers too small for a
  // double become a zero of the same sign, unlike 1e400, which is a fault. 2.2250738585072011e-308
  // lies just below the smallest normal double, where rounding is easily got wrong.
  const Case cases[] = {
      {"0", Kind::unsigned_integer, 0.0},
      {"18446744073709551615", Kind::unsigned_integer, 18446744073709551615.0},
      {"18446744073709551616", Kind::floating, 18446744073709551616.0},
      {"-9223372036854775808", Kind::negative_integer, -9223372036854775808.0},
      {"-9223372036854775809", Kind::floating, -9223372036854775809.0},
      {"-0", Kind::floating, -0.0},
      {"14.0", Kind::floating, 14.0},
      {"1e2", Kind::floating, 100.0},
      {"1E+2", Kind::floating, 100.0},
      {"0.1", Kind::floating, 0.1},
      {"2.2250738585072011e-308", Kind::floating, 2.2250738585072011e-308},
      {"5e-324", Kind::floating, 5e-324},
      {"1e-400", Kind::floating, 0.0},
      {"-1e-400", Kind::floating, -0.0},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000001e-300",
       Kind::floating, 0.0},
      {"123456789012345678901234567890", Kind::floating, 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse_value(c.text);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->kind(), c.kind);
    // Compared exactly, since a literal must give the nearest double and not one close to it.
    EXPECT_EQ(v->as_double(), c.as_double);
    // Needed for -0 and -1e-400, which would compare equal to a positive zero.
    EXPECT_EQ(std::signbit(v->as_double()), std::signbit(c.as_double));
  }
  // As a double this number rounds to 2^64, the same as its successor, so the loop cannot tell
  // whether the last digit survived. The integer itself is compared here.
  auto max = json::parse_value("18446744073709551615");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->as_unsigned(), 18446744073709551615u);
  // The magnitude 2^63 does not fit a positive int64, so a reader that parsed the digits as signed
  // and then negated them would overflow.
  auto min = json::parse_value("-9223372036854775808");
  ASSERT_TRUE(min);
  EXPECT_EQ(min->as_negative(), INT64_MIN);
}

TEST(JsonReaderTest, ReadsOneHundredAndTwentySevenLevelsAndNoMore) {
  // Closes each bracket it opens, and adds one brace when there is a prefix, so a prefix has to
  // open exactly one object.
  const auto nested = [](std::size_t levels, std::string_view prefix) {
    return std::string(prefix) + std::string(levels, '[') + std::string(levels, ']') +
           (prefix.empty() ? "" : "}");
  };
  EXPECT_TRUE(json::parse_value(nested(127, "")));
  // The 128th opening bracket is counted in the column.
  EXPECT_EQ(fault_of(nested(128, "")), "recursion limit exceeded at line 1 column 128");
  // The object is a level too: 126 arrays inside it make 127.
  EXPECT_TRUE(json::parse_value(nested(126, R"({"a":)")));
  // The 127th bracket is level 128. It comes after the five characters of the prefix, hence column
  // 5 + 127 = 132.
  EXPECT_EQ(fault_of(nested(127, R"({"a":)")), "recursion limit exceeded at line 1 column 132");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_EQ(fault_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

// The repeated b ends as a single member with the value 3, and the first value leaves no trace.
TEST(JsonReaderTest, RepeatedNameInFreeFormObjectKeepsTheLaterValue) {
  auto v = json::parse_value(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), R"({"a":2,"b":3})");
}

}  // namespace
