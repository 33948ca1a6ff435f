/*
 * Checks the text that the JSON writer and its float helpers produce, partly against fixed
 * expected strings and partly against rules tested with the standard library's number conversions.
 * Small tables pin exact output for floats, escapes, layout and name order. A wide sweep of
 * doubles then goes through expect_sound_json_float, which needs no expected text because it
 * derives the rules from the value itself. The last tests run one sequence of writes through the
 * general and the plain calls and require equal results, then check that reserved room is really
 * used. Tests share no state, so their order is free.
 */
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
    // Non-finite values become null here, since JSON has no number for them. Finite ones switch to
    // an exponent at the thresholds that expect_sound_json_float spells out.
    std::string in_json;
    // Written without an exponent at any size, and a whole number gets no point: 1e16 is a 1 and
    // sixteen zeros.
    std::string display;
    // Same as display, except that a finite whole number gains ".0", so 100 becomes 100.0 while
    // NaN and inf stay bare.
    std::string found;
  };
  // Long forms pad the shortest digits with zeros instead of printing the exact binary value:
  // 1.8446744073709552e19 is exactly 18446744073709551616 but shows as 18446744073709552000. For
  // 5e-324 the 5 stands at decimal place 324, hence 323 zeros before it. The largest double has
  // 309 digits: 17 significant ones and 292 zeros.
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
      {9007199254740991.0, "9007199254740991.0", "9007199254740991", "9007199254740991.0"},
      {9007199254740992.0, "9007199254740992.0", "9007199254740992", "9007199254740992.0"},
      {-9007199254740992.0, "-9007199254740992.0", "-9007199254740992", "-9007199254740992.0"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998", "9999999999999998.0"},
      {4503599627370495.5, "4503599627370495.5", "4503599627370495.5", "4503599627370495.5"},
      {1e15 + 0.5, "1000000000000000.5", "1000000000000000.5", "1000000000000000.5"},
      {9.999999999999999e-6, "9.999999999999999e-6", "0.000009999999999999999", "0.000009999999999999999"},
      {-1e-5, "-0.00001", "-0.00001", "-0.00001"},
      {0.00012345678901234567, "0.00012345678901234567", "0.00012345678901234567", "0.00012345678901234567"},
      {100.25, "100.25", "100.25", "100.25"},
      {1e21, "1e21", "1" + std::string(21, '0'), "1" + std::string(21, '0') + ".0"},
      {-1.7976931348623157e308, "-1.7976931348623157e308", "-17976931348623157" + std::string(292, '0'),
       "-17976931348623157" + std::string(292, '0') + ".0"},
      {2.2250738585072014e-308, "2.2250738585072014e-308", "0." + std::string(307, '0') + "22250738585072014",
       "0." + std::string(307, '0') + "22250738585072014"},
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
    // NaN and the infinities were written as null, which cannot read back as a float.
    if (std::isfinite(c.value)) {
      // The JSON form reads back as the same float.
      auto back = json::parse_value(c.in_json);
      ASSERT_TRUE(back);
      // The kind matters as much as the value: 3.0 has to come back as a float, not as the integer
      // 3.
      EXPECT_EQ(back->kind(), json::Value::Kind::floating);
      // Compares by value, so 0.0 and -0.0 count as equal here; the sign of zero is pinned by the
      // text comparison above.
      EXPECT_EQ(back->as_float(), c.value);
    }
  }
  // The double nearest 1e300 is not exactly that power of ten, so exact expansion would show other
  // digits after the 1.
  EXPECT_EQ(json::float_display(1e300), "1" + std::string(300, '0'));
}

TEST(JsonWriterTest, EscapesTextsAndKeepsOutputReadable) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The view holding a NUL needs its explicit length, because construction from a plain pointer
  // would stop at the NUL. Literals are split before "b" since a hex escape would take that letter
  // as another digit. A cut-off but well-begun character gives one U+FFFD, whereas ED A0 80, an
  // encoded surrogate, gives one for each of its three bytes.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {std::string_view("\b\t\n\f\r\x01\x1f\x7f", 8), R"("\b\t\n\f\r\u0001\u001f)" "\x7f\""},
      {std::string_view("nul\0x", 5), R"("nul\u0000x")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      // bytes that are no UTF-8 are written as U+FFFD, so the output reads back
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"a\xe2\x82" "b", "\"a\xef\xbf\xbd" "b\""},  // one U+FFFD for the start of a character
      {"\"\xf0\x9f\x98", "\"\\\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    json::Writer(out).string(c.text);
    EXPECT_EQ(out, c.want);
    // Only asks that the output parses. The parsed text may differ from the input, as replaced
    // bytes do not come back.
    EXPECT_TRUE(json::parse_value(out));
  }
}

TEST(JsonWriterTest, PrettyLayoutIndentsTwoSpacesWithoutFinalLineFeed) {
  // Names are given as b, a, c so that both layouts also show the sorting.
  auto v = json::parse_value(R"({"b":[1,[],{}],"a":{"x":null,"y":[true]},"c":-5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), R"({"a":{"x":null,"y":[true]},"b":[1,[],{}],"c":-5})");
  // Empty containers stay on one line as [] and {}, even when nested, while a container with one
  // element is still opened over several lines.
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
  // Bytes compare as unsigned: B is 0x42, a is 0x61 and é starts with 0xC3, so é comes last; as
  // signed values it would come first. A name sorts before a longer one that it begins, so a
  // precedes ab.
  EXPECT_EQ(json::dump(json::Value(std::move(o))), "{\"B\":3,\"a\":6,\"ab\":5,\"b\":1,\"kind\":null,\"\xc3\xa9\":2}");
}


// What a JSON float text must be, checked from outside: it reads back (std::from_chars) as
// the same bits; its significant digits are the shortest that do (those of std::to_chars);
// an exponent is used exactly below 1e-5 and from 1e16 up in magnitude, written "d.ddde-7"
// with no "+" and no padding; a plain text has a point, and ".0" only on a whole number.
void expect_sound_json_float(double v, const std::string& text) {
  if (!std::isfinite(v)) {
    ASSERT_EQ(text, "null");
    return;
  }
  double back = 0;
  // Success alone is not enough, since from_chars stops at the first character it cannot use;
  // read_end must reach the end of the text.
  const auto [read_end, read_ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  ASSERT_TRUE(read_ec == std::errc() && read_end == text.data() + text.size()) << text;
  // Comparing bytes tells -0.0 from 0.0, which == would not.
  ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;

  // Reduces a number's text to its bare digits, without sign, point, exponent or outer zeros, so
  // that different notations compare equal: 1000000000000000.0 and 1e+15 both give 1.
  const auto significant = [](std::string_view t) {
    // The exponent goes first, or its digits would be counted: 1.5e-7 would give 157 instead of
    // 15.
    if (const auto e = t.find_first_of("eE"); e != std::string_view::npos) t = t.substr(0, e);
    std::string digits;
    for (const char c : t) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return std::string("0");
    // For -0.0012 the digits are 00012, first is 3 and the last non-zero digit is at 4, so two
    // characters remain: 12.
    return digits.substr(first, digits.find_last_not_of('0') - first + 1);
  };
  char shortest[64];
  // Without a precision argument, to_chars gives the shortest digits that read back exactly. The
  // longest such text for a double has 24 characters, well within the buffer.
  const auto [end, ec] = std::to_chars(shortest, shortest + sizeof shortest, v, std::chars_format::scientific);
  ASSERT_TRUE(ec == std::errc());
  // Compares digits only, not where the point stands; a misplaced point is already caught by the
  // read-back above.
  ASSERT_EQ(significant(text), significant(std::string_view(shortest, static_cast<std::size_t>(end - shortest))))
      << text;

  const double magnitude = std::fabs(v);
  // Zero is excluded because it lies below 1e-5 yet is written plainly. The lower bound itself is
  // plain (0.00001) and the upper one is not (1e16).
  const bool wants_exponent = magnitude != 0 && (magnitude < 1e-5 || magnitude >= 1e16);
  const auto e = text.find('e');
  ASSERT_EQ(e != std::string::npos, wants_exponent) << text;
  // Cuts off sign and exponent. In -1.5e-7 the e is at index 4, so three characters are taken from
  // index 1: 1.5.
  const std::string_view body = std::string_view(text).substr(text[0] == '-' ? 1 : 0, e == std::string::npos
                                                                                        ? std::string::npos
                                                                                        : e - (text[0] == '-'));
  const auto point = body.find('.');
  if (wants_exponent) {
    const std::string_view exponent = std::string_view(text).substr(e + 1);
    ASSERT_TRUE(body[0] >= '1' && body[0] <= '9') << text;
    // Accepts 1e16 and 1.5e-7, but neither 1.0e16, for its trailing zero, nor 1.e16, which the
    // size check rejects.
    ASSERT_TRUE(point == std::string_view::npos || (point == 1 && body.back() != '0' && body.size() > 2)) << text;
    // Must come before the next line, which reads the first character of the exponent.
    ASSERT_FALSE(exponent.empty()) << text;
    const std::string_view exponent_digits = exponent.substr(exponent[0] == '-' ? 1 : 0);
    ASSERT_TRUE(!exponent_digits.empty() && exponent_digits[0] != '0' &&
                exponent_digits.find_first_not_of("0123456789") == std::string_view::npos)
        << text;
    return;
  }
  ASSERT_NE(point, std::string_view::npos) << text;
  ASSERT_TRUE(point == 1 || body[0] != '0') << text;  // no leading zero but the units' one
  const std::string_view fraction = body.substr(point + 1);
  ASSERT_FALSE(fraction.empty()) << text;
  // A lone 0 is the one fraction that may end in zero, and only for a whole value; 3.00 or 2.50
  // would fail in the other branch.
  if (fraction == "0") {
    ASSERT_EQ(v, std::trunc(v)) << text;
  } else {
    ASSERT_NE(fraction.back(), '0') << text;
  }
}

TEST(JsonWriterTest, FloatsReadBackInTheirShortestFormEverywhere) {
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.5, 1e-5, 9.999999999999999e-6, 1e16, 9999999999999998.0,
                                9007199254740991.0, 9007199254740992.0, 9007199254740993.0, -9007199254740992.0,
                                4503599627370495.5, 1e15 + 0.5, 123456789.0, 5e-324, 2.2250738585072014e-308,
                                1.7976931348623157e308, -1.7976931348623157e308, 0.1, 0.2, 0.30000000000000004,
                                1e-5, std::nextafter(1e-5, 0.0), std::nextafter(1e-5, 1.0), -1e-5,
                                std::nextafter(1e16, 0.0), -std::nextafter(1e16, 0.0), 1e-4 + 1e-20, 0.00012345678901234567,
                                100.25, 1e21, 1e22, 1e23, 12345678901234567890.0};
  // The range overshoots what a double can hold on purpose: the smallest powers underflow to zero
  // and the largest overflow to infinity, so both ends and their neighbours are covered, including
  // the null case.
  for (int e = -330; e <= 310; ++e) {
    const double p = std::pow(10.0, e);
    values.insert(values.end(), {p, -p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), 3 * p, p / 7});
  }
  // Quarters are exact in binary while most hundredths are not. The last product passes 1e16 in
  // magnitude once n is beyond 1000 either way.
  for (std::int64_t n = -2000; n <= 2000; ++n) {
    values.insert(values.end(), {static_cast<double>(n), static_cast<double>(n) / 4, static_cast<double>(n) / 100,
                                 static_cast<double>(n) * 1e13 + 1});
  }
  // A fixed start makes each run test the same values, so a failure can be repeated. It must not
  // be zero, because the shifts and xors below would then yield zero for ever.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 200'000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double bits;
    std::memcpy(&bits, &state, sizeof bits);
    values.push_back(bits);  // every exponent, every mantissa
    values.push_back(static_cast<double>(state % 100'000'000) / 1000.0);  // prices of three decimals
    // The shift leaves 53 bits, which a double holds exactly, and the lowest bit of state picks
    // the sign.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(state >> 11)) * (state % 2 == 0 ? 1.0 : -1.0));
    // Any mantissa between 2^-20 and 2^56, where the text has no exponent or is about to.
    const std::uint64_t in_range = (state & 0x800FFFFFFFFFFFFFULL) | ((1023ULL - 20 + (state >> 52) % 77) << 52);
    // The mask kept the sign and the 52 mantissa bits, and the new exponent runs from -20 to 56.
    // That spans both switches to exponent form, as 2^-20 is about 9.5e-7 and 2^56 about 7.2e16.
    std::memcpy(&bits, &in_range, sizeof bits);
    values.push_back(bits);
  }
  for (const double v : values) {
    std::string text = "x";  // appended to, never replaced
    json::append_float_json(text, v);
    ASSERT_EQ(text[0], 'x');
    text.erase(0, 1);
    // Hexadecimal shows the exact value on failure, independent of the decimal conversion under
    // test.
    SCOPED_TRACE(testing::Message() << std::hexfloat << v);
    expect_sound_json_float(v, text);
    // A fatal assertion in the helper returns only from the helper, so without this check the loop
    // would go on through more than 800,000 values.
    if (HasFatalFailure()) return;
  }
}

// The fast paths for texts and names known to need no escape write what the general ones do,
// in every layout and into a value, wherever they stand; needs_no_escape tells them apart.
TEST(JsonWriterTest, PlainTextsAndNamesWriteWhatTheGeneralPathsDo) {
  // One script for both paths; the flag changes only which calls write texts and names. Texts
  // stand first, last, inside an object and empty, so separators are checked in each place.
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
  // Equality alone would hold if both paths were wrong alike, so the text is pinned too. Names
  // were written as id, at, n, x, empty and come out sorted.
  EXPECT_EQ(json::dump(plain),
            R"(["first",{"at":"2024-01-01T00:00:00.000Z","empty":"","id":"00000000-0000-4000-8000-000000000033",)"
            R"("n":-7,"x":18446744073709551615},"last"])");

  struct Case {
    std::string_view text;
    bool plain;
  };
  // False means that the general path must be taken, not that the text would change: 0x7F and é
  // are refused here although the general path writes them unaltered. Space and ~ are the two ends
  // of printable ASCII, and both pass.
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
  // Kept only to compare addresses: a string that had to grow would normally move its characters
  // elsewhere.
  const char* at = out.data();
  for (int i = 0; i < 100'000; ++i) json::append_string(out, "00000000-0000-4000-8000-000000000033");
  EXPECT_EQ(out.data(), at);
  // Each text is 36 characters and two quotes, 38 in all, after the opening bracket. The total of
  // 3,800,001 bytes is far below the 67,108,864 reserved, so no growth is needed.
  EXPECT_EQ(out.size(), 1u + 100'000u * 38u);
  std::string small;
  json::reserve_text(small, 10);
  EXPECT_GE(small.capacity(), 10u);
}

}  // namespace
