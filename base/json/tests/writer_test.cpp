// base/json/tests/writer_test.cpp
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "quarvelline/base/json/float_text.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/json/writer.h"

namespace {

namespace json = qv::json;

TEST(JsonWriterTest, WritesFloatsInTheirThreeForms) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string in_json;
    std::string display;
    std::string found;
  };
  const Case cases[] = {
      {3.0, "3.0", "3", "3.0"},
      {100.0, "100.0", "100", "100.0"},
      {14.0, "14.0", "14", "14.0"},
      {0.0, "0.0", "0", "0.0"},
      {-0.0, "-0.0", "-0", "-0.0"},
      {0.1, "0.1", "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {1e15, "1000000000000000.0", "1000000000000000", "1000000000000000.0"},
      {1e16, "1e16", "10000000000000000", "10000000000000000.0"},
      {1.8446744073709552e19, "1.8446744073709552e19", "18446744073709552000", "18446744073709552000.0"},
      {0.00001, "0.00001", "0.00001", "0.00001"},
      {1.5e-7, "1.5e-7", "0.00000015", "0.00000015"},
      {5e-324, "5e-324", "0." + std::string(323, '0') + "5", "0." + std::string(323, '0') + "5"},
      {2.0 / 13.0, "0.15384615384615385", "0.15384615384615385", "0.15384615384615385"},
      {std::nan(""), "null", "NaN", "NaN"},
      {inf, "null", "inf", "inf"},
      {-inf, "null", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_json);
    EXPECT_EQ(json::float_json(c.value), c.in_json);
    EXPECT_EQ(json::float_display(c.value), c.display);
    EXPECT_EQ(json::float_found(c.value), c.found);
    if (std::isfinite(c.value)) {
      // The JSON form reads back as the same float.
      auto back = json::parse_value(c.in_json);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->kind(), json::Value::Kind::floating);
      EXPECT_EQ(back->as_float(), c.value);
    }
  }
  EXPECT_EQ(json::float_display(1e300), "1" + std::string(300, '0'));
}

TEST(JsonWriterTest, EscapesTextsAndKeepsOutputReadable) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {std::string_view("\b\t\n\f\r\x01\x1f\x7f", 8), R"("\b\t\n\f\r\u0001\u001f)" "\x7f\""},
      {std::string_view("nul\0x", 5), R"("nul\u0000x")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      // bytes that are no UTF-8 are written as U+FFFD, so the output reads back
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    json::Writer(out).string(c.text);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(json::parse_value(out));
  }
}

TEST(JsonWriterTest, PrettyLayoutIndentsTwoSpacesWithoutFinalLineFeed) {
  auto v = json::parse_value(R"({"b":[1,[],{}],"a":{"x":null,"y":[true]},"c":-5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), R"({"a":{"x":null,"y":[true]},"b":[1,[],{}],"c":-5})");
  EXPECT_EQ(json::dump(*v, json::Layout::pretty),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": null,\n"
            "    \"y\": [\n"
            "      true\n"
            "    ]\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": -5\n"
            "}");
  EXPECT_EQ(json::dump(json::Value(json::Object{}), json::Layout::pretty), "{}");
  EXPECT_EQ(json::dump(json::Value(json::Array{}), json::Layout::pretty), "[]");
}

TEST(JsonWriterTest, FreeFormObjectsKeepNamesInByteOrder) {
  json::Object o;
  o.set("b", 1);
  o.set("\xc3\xa9", 2);  // é sorts after every ASCII name
  o.set("B", 3);
  o.set("a", 4);
  o.set("ab", 5);
  o.set("a", 6);  // replaces
  o.set("kind", std::nan(""));
  EXPECT_EQ(json::dump(json::Value(std::move(o))), "{\"B\":3,\"a\":6,\"ab\":5,\"b\":1,\"kind\":null,\"\xc3\xa9\":2}");
}

}  // namespace
