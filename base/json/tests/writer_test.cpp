// base/json/tests/writer_test.cpp
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>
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


// The JSON form of floats as the writer built it before its fast paths, digit by digit from
// the shortest scientific form: the writer must give the same text for every value.
namespace reference {
struct Decimal {
  bool negative = false;
  char digits[20] = {};
  int count = 0;   // number of significant digits
  int point = 0;   // position of the decimal point relative to the first digit
};

Decimal decompose(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold the scientific form of a double
  Decimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  int exponent = 0;
  if (p < end) {
    ++p;  // 'e'
    bool minus = false;
    if (*p == '+' || *p == '-') minus = (*p++ == '-');
    for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (minus) exponent = -exponent;
  }
  d.point = exponent + 1;
  return d;
}

void append_zeros(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), '0');
}

std::string_view digits_of(const Decimal& d, int from, int to) {
  return std::string_view(d.digits + from, static_cast<std::size_t>(to - from));
}

// Plain decimal digits without exponent; `keep_fraction` adds ".0" to a whole number.
void append_plain(std::string& out, const Decimal& d, bool keep_fraction) {
  if (d.negative) out.push_back('-');
  if (d.point <= 0) {
    out.append("0.");
    append_zeros(out, -d.point);
    out.append(digits_of(d, 0, d.count));
  } else if (d.point >= d.count) {
    out.append(digits_of(d, 0, d.count));
    append_zeros(out, d.point - d.count);
    if (keep_fraction) out.append(".0");
  } else {
    out.append(digits_of(d, 0, d.point));
    out.push_back('.');
    out.append(digits_of(d, d.point, d.count));
  }
}

void reference_float_json(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  const Decimal d = decompose(value);
  const int last_exponent = d.point - d.count;  // exponent of the last digit
  if ((last_exponent >= 0 && d.point <= 16) || (d.point > 0 && d.point <= 16) ||
      (d.point > -5 && d.point <= 0)) {
    append_plain(out, d, true);
    return;
  }
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(digits_of(d, 1, d.count));
  }
  out.push_back('e');
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d.point - 1);
  (void)ec;
  out.append(buf, end);
}

}  // namespace reference

TEST(JsonWriterTest, FloatsReadTheSameAsTheDigitByDigitForm) {
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.5, 1e-5, 9.999999999999999e-6, 1e16, 9999999999999998.0,
                                9007199254740991.0, 9007199254740992.0, 9007199254740993.0, -9007199254740992.0,
                                4503599627370495.5, 1e15 + 0.5, 123456789.0, 5e-324, 2.2250738585072014e-308,
                                1.7976931348623157e308, -1.7976931348623157e308, 0.1, 0.2, 0.30000000000000004,
                                1e-5, std::nextafter(1e-5, 0.0), std::nextafter(1e-5, 1.0), -1e-5,
                                std::nextafter(1e16, 0.0), -std::nextafter(1e16, 0.0), 1e-4 + 1e-20, 0.00012345678901234567,
                                100.25, 1e21, 1e22, 1e23, 12345678901234567890.0};
  for (int e = -330; e <= 310; ++e) {
    const double p = std::pow(10.0, e);
    values.insert(values.end(), {p, -p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), 3 * p, p / 7});
  }
  for (std::int64_t n = -2000; n <= 2000; ++n) {
    values.insert(values.end(), {static_cast<double>(n), static_cast<double>(n) / 4, static_cast<double>(n) / 100,
                                 static_cast<double>(n) * 1e13 + 1});
  }
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 200'000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double bits;
    std::memcpy(&bits, &state, sizeof bits);
    values.push_back(bits);  // every exponent, every mantissa
    values.push_back(static_cast<double>(state % 100'000'000) / 1000.0);  // prices of three decimals
    values.push_back(static_cast<double>(static_cast<std::int64_t>(state >> 11)) * (state % 2 == 0 ? 1.0 : -1.0));
    // Any mantissa between 2^-20 and 2^56, where the text has no exponent or is about to.
    const std::uint64_t in_range = (state & 0x800FFFFFFFFFFFFFULL) | ((1023ULL - 20 + (state >> 52) % 77) << 52);
    std::memcpy(&bits, &in_range, sizeof bits);
    values.push_back(bits);
  }
  for (const double v : values) {
    std::string fast;
    std::string reference;
    json::append_float_json(fast, v);
    reference::reference_float_json(reference, v);
    ASSERT_EQ(fast, reference) << std::hexfloat << v;
  }
}

// The fast paths for texts and names known to need no escape write what the general ones do,
// in every layout and into a value, wherever they stand; needs_no_escape tells them apart.
TEST(JsonWriterTest, PlainTextsAndNamesWriteWhatTheGeneralPathsDo) {
  const auto write = [](auto&& into, bool plain) {
    json::Writer& w = into;
    const auto text = [&](std::string_view t) { plain ? w.plain_string(t) : w.string(t); };
    const auto name = [&](std::string_view n) { plain ? w.plain_key(n) : w.key(n); };
    w.begin_array();
    text("first");
    w.begin_object();
    name("id");
    text("00000000-0000-4000-8000-000000000033");
    name("at");
    text("2024-01-01T00:00:00.000Z");
    name("n");
    w.number(std::int64_t{-7});
    name("x");
    w.number(std::uint64_t{18446744073709551615u});
    name("empty");
    text("");
    w.end_object();
    text("last");
    w.end_array();
  };
  for (const json::Layout layout : {json::Layout::compact, json::Layout::pretty}) {
    std::string general;
    std::string plain;
    {
      json::Writer w(general, layout);
      write(w, false);
    }
    {
      json::Writer w(plain, layout);
      write(w, true);
    }
    EXPECT_EQ(plain, general);
  }
  json::Value general;
  json::Value plain;
  {
    json::Writer w(general);
    write(w, false);
  }
  {
    json::Writer w(plain);
    write(w, true);
  }
  EXPECT_EQ(json::dump(plain), json::dump(general));
  EXPECT_EQ(json::dump(plain),
            R"(["first",{"at":"2024-01-01T00:00:00.000Z","empty":"","id":"00000000-0000-4000-8000-000000000033",)"
            R"("n":-7,"x":18446744073709551615},"last"])");

  struct Case {
    std::string_view text;
    bool plain;
  };
  const Case cases[] = {{"", true},          {"order_id", true}, {"a b~", true},   {"say \"x\"", false},
                        {"back\\slash", false}, {"tab\t", false},  {"\x7f", false}, {"caf\xc3\xa9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(json::detail::needs_no_escape(c.text), c.plain);
  }
}

// Room made for a long text holds it; what is written is the same.
TEST(JsonWriterTest, RoomForALongTextIsMadeOnce) {
  std::string out = "[";
  json::reserve_text(out, 64u << 20);
  EXPECT_GE(out.capacity(), 64u << 20);
  EXPECT_EQ(out, "[");
  const char* at = out.data();
  for (int i = 0; i < 100'000; ++i) json::append_string(out, "00000000-0000-4000-8000-000000000033");
  EXPECT_EQ(out.data(), at);
  EXPECT_EQ(out.size(), 1u + 100'000u * 38u);
  std::string small;
  json::reserve_text(small, 10);
  EXPECT_GE(small.capacity(), 10u);
}

}  // namespace
