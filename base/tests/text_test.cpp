#include "quarvelline/base/text.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/utf8_cases.h"

namespace qv::text {
namespace {

// Every well-formed sequence, built from the code point ranges of the Unicode standard's
// table of well-formed byte sequences, packed big-endian into a word (the lead byte says the
// length). The oracle of the tests below: it shares no code with the library.
std::vector<std::uint32_t> all_well_formed() {
  std::vector<std::uint32_t> out;
  out.reserve(0x110000);
  for (std::uint32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x80) {
      out.push_back(c);
    } else if (c < 0x800) {
      out.push_back(((0xC0 | (c >> 6)) << 8) | (0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(((0xE0 | (c >> 12)) << 16) | ((0x80 | ((c >> 6) & 0x3F)) << 8) | (0x80 | (c & 0x3F)));
    } else {
      out.push_back(((0xF0 | (c >> 18)) << 24) | ((0x80 | ((c >> 12) & 0x3F)) << 16) |
                    ((0x80 | ((c >> 6) & 0x3F)) << 8) | (0x80 | (c & 0x3F)));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::uint32_t pack(std::string_view bytes) {
  std::uint32_t w = 0;
  for (const char b : bytes) w = (w << 8) | static_cast<unsigned char>(b);
  return w;
}

TEST(TextTest, AppendsEveryScalarValueAndReplacesTheRest) {
  const std::vector<std::uint32_t> valid = all_well_formed();
  std::size_t i = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    std::string out = "x";
    append_utf8(out, c);
    if (c >= 0xD800 && c <= 0xDFFF) {
      ASSERT_EQ(out, "x\xEF\xBF\xBD") << static_cast<std::uint32_t>(c);
      continue;
    }
    ASSERT_TRUE(std::binary_search(valid.begin(), valid.end(), pack(std::string_view(out).substr(1))))
        << static_cast<std::uint32_t>(c);
    const Utf8Char back = decode_utf8(out, 1);
    ASSERT_EQ(back.code, c);
    ASSERT_EQ(back.size, out.size() - 1);
    ++i;
  }
  EXPECT_EQ(i, valid.size());
  for (const char32_t beyond : {char32_t{0x110000}, char32_t{0x7FFFFFFF}, char32_t{0xFFFFFFFF}}) {
    std::string out;
    append_utf8(out, beyond);
    EXPECT_EQ(out, "\xEF\xBF\xBD");
  }
}

// Every lead byte, followed by continuation and other bytes at the edges of the ranges the
// well-formed forms allow, cut short at every length: the sequence the library finds at the
// start is the one well-formed prefix the oracle knows, or none.
TEST(TextTest, FindsExactlyTheWellFormedSequences) {
  const std::vector<std::uint32_t> valid = all_well_formed();
  // Every proper start (one to three bytes) of a well-formed sequence of two or more, keyed by
  // its length and bytes.
  const auto start_key = [](std::string_view bytes) { return (std::uint32_t{static_cast<std::uint32_t>(bytes.size())} << 24) | pack(bytes); };
  std::vector<std::uint32_t> starts;
  for (const std::uint32_t w : valid) {
    const std::size_t length = w < 0x100 ? 1 : w < 0x10000 ? 2 : w < 0x1000000 ? 3 : 4;
    for (std::size_t n = 1; n < length; ++n) {
      const std::uint32_t bytes = w >> (8 * (length - n));
      starts.push_back((static_cast<std::uint32_t>(n) << 24) | bytes);
    }
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xF4, 0xF5, 0xFF};
  for (int lead = 0; lead < 256; ++lead) {
    for (const unsigned char b1 : edges) {
      for (const unsigned char b2 : edges) {
        for (const unsigned char b3 : edges) {
          const char bytes[] = {static_cast<char>(lead), static_cast<char>(b1), static_cast<char>(b2),
                                static_cast<char>(b3)};
          for (std::size_t length = 1; length <= 4; ++length) {
            const std::string_view s(bytes, length);
            std::size_t want = 0;
            for (std::size_t n = 1; n <= length; ++n) {
              if (std::binary_search(valid.begin(), valid.end(), pack(s.substr(0, n))) &&
                  (n == 1 ? lead < 0x80 : lead >= 0xC0)) {
                want = n;
                break;
              }
            }
            ASSERT_EQ(utf8_length(s, 0), want) << std::hex << lead << ' ' << int{b1} << ' ' << int{b2} << ' '
                                               << int{b3} << " cut at " << length;
            ASSERT_EQ(is_valid_utf8(s.substr(0, want == 0 ? length : want)), want != 0);
            // Else the maximal subpart: the longest start of a well-formed sequence, one byte at least.
            std::size_t subpart = 1;
            for (std::size_t n = 1; n <= std::min<std::size_t>(length, 3); ++n) {
              if (std::binary_search(starts.begin(), starts.end(), start_key(s.substr(0, n)))) subpart = n;
            }
            const Utf8Span span = utf8_span(s, 0);
            ASSERT_EQ(span.valid, want != 0);
            ASSERT_EQ(span.size, want != 0 ? want : subpart)
                << std::hex << lead << ' ' << int{b1} << ' ' << int{b2} << ' ' << int{b3} << " cut at " << length;
            ASSERT_EQ(span.cut_short, want == 0 && subpart == length &&
                                          std::binary_search(starts.begin(), starts.end(), start_key(s)));
          }
        }
      }
    }
  }
}

TEST(TextTest, DecodesAndRepairsTexts) {
  struct Case {
    std::string_view text;
    bool valid;
    std::string_view repaired;
  };
  const Case cases[] = {
      {"", true, ""},
      {"BTC/USDT", true, "BTC/USDT"},
      {"M\xC3\xBCnchen \xE2\x82\xAC \xF0\x9F\x98\x80", true, "M\xC3\xBCnchen \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xC0\xA0", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                       // an overlong space
      {"\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},       // an overlong slash
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},       // a surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"ab\xE2\x82", false, "ab\xEF\xBF\xBD"},                   // cut short at the end: one subpart
      {"a\xE2\x82" "b", false, "a\xEF\xBF\xBD" "b"},              // cut short inside: one subpart
      {"\xF0\x9F\x98" "x\xF0\x9F", false, "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"\xE0\xA0\xE0\xA0\x80", false, "\xEF\xBF\xBD\xE0\xA0\x80"},  // a start, then a whole U+0800
      {"\x80x", false, "\xEF\xBF\xBDx"},                                    // a lone continuation byte
      {"\xFF\xFE", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    EXPECT_EQ(replace_invalid_utf8(c.text), c.repaired);
    EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.text)));
  }
  EXPECT_EQ(decode_utf8("\xE2\x82\xAC", 0).code, char32_t{0x20AC});
  EXPECT_EQ(decode_utf8("\xE2\x82", 0).size, 0u);
  EXPECT_EQ(decode_utf8("\xE2\x82", 0).code, kReplacement);
}

// The table every caller of the UTF-8 rule runs: repaired, checked, located and trimmed here.
TEST(TextTest, TheSharedCasesReadByTheOneRule) {
  for (const auto& c : utf8_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace_invalid_utf8(c.bytes), c.repaired);
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.fault);
    EXPECT_EQ(first_utf8_fault(c.bytes), c.fault);
    const std::string padded = " \t" + std::string(c.bytes) + "\u3000";
    EXPECT_EQ(trim_white_space(padded), c.bytes);
    EXPECT_FALSE(contains_white_space(c.bytes));
    EXPECT_TRUE(contains_white_space(padded));
  }
  EXPECT_EQ(decode_utf8("\xC0\xA0", 0).size, 0u);  // never U+0020
  EXPECT_EQ(decode_utf8("\xED\xA0\x80", 0).size, 0u);  // never U+D800
}

TEST(TextTest, FindsTheFirstFault) {
  struct Case {
    std::string_view text;
    std::optional<Utf8Fault> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"\xFF", Utf8Fault{0, 1, false}},
      {"ab\xE2\x82", Utf8Fault{2, 2, true}},
      {"ab\xE2\x41", Utf8Fault{2, 1, false}},  // a start, then no continuation: not cut short
      {"\xE2\x82\xAC\xF4\x90\x80\x80", Utf8Fault{3, 1, false}},  // past U+10FFFF
      {"\xF0\x9F\x98\x41", Utf8Fault{0, 3, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(first_utf8_fault(c.text), c.want);
  }
}

TEST(TextTest, PercentDecodesAsTheUrlStandardDoes) {
  struct Case {
    std::string_view text;
    std::string_view path;  // "+" kept
    std::string_view form;  // "+" a blank
  };
  const Case cases[] = {
      {"", "", ""},
      {"a%20b+c", "a b+c", "a b c"},
      {"%2B%2b+", "+++", "++ "},
      {"%zz%4%", "%zz%4%", "%zz%4%"},  // a "%" without two hex digits stays as written
      {"%%41", "%A", "%A"},
      {"%E2%82%AC%C0%A0", "\xE2\x82\xAC\xC0\xA0", "\xE2\x82\xAC\xC0\xA0"},  // bytes are not checked here
      {"%00", std::string_view("\0", 1), std::string_view("\0", 1)},
      {"%+1", "%+1", "% 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text, PlusSign::kept), c.path);
    EXPECT_EQ(percent_decode(c.text, PlusSign::blank), c.form);
  }
  const std::string many(1 << 20, '%');
  EXPECT_EQ(percent_decode(many, PlusSign::blank), many);
}

TEST(TextTest, TrimsWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"  btc\t\n", "btc"},
      {"\u3000\u00a0btc usdt\u2029", "btc usdt"},
      {"\u0085\u1680x\u205f", "x"},
      {"\u200bbtc", "\u200bbtc"},  // a zero-width space is no white space
      {" \r\v\f", ""},
      {"", ""},
      {" \xC0\xA0 x \xC0\xA0 ", "\xC0\xA0 x \xC0\xA0"},  // an overlong space is no space
      {"\xFF \xE2\x80", "\xFF \xE2\x80"},                // bytes that are no UTF-8 are kept
      {"\xE2\x80\x80\xE2\x80\x8A", ""},                    // U+2000 and U+200A
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim_white_space(c.text), c.want);
  }
}

TEST(TextTest, ReadsAndWritesHexDigits) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    ASSERT_EQ(hex_value(c), want) << b;
    char two[2];
    write_hex_byte(static_cast<std::uint8_t>(b), two);
    ASSERT_EQ(hex_value(two[0]) * 16 + hex_value(two[1]), b);
    ASSERT_TRUE(two[0] < 'A' || two[0] > 'F') << "lower case";
    ASSERT_TRUE(two[1] < 'A' || two[1] > 'F') << "lower case";
  }
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_text(bytes), "000fa5ff");
  EXPECT_EQ(hex_text({}), "");
}

}  // namespace
}  // namespace qv::text
