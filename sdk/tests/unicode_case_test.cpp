#include "quarvelline/sdk/market/unicode_case.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "quarvelline/base/text.h"

namespace qv::sdk::market {
namespace {

TEST(UnicodeCaseTest, LowerCasesWholeTexts) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"BTCUSDT", "btcusdt"},
      {"ABRpD", "abrpd"},
      {"M\u00dcNCHENER R\u00dcCK", "m\u00fcnchener r\u00fcck"},
      {"\u00c9COLE", "\u00e9cole"},
      // one character may become two
      {"\u0130STANBUL", "i\u0307stanbul"},
      // capital sigma: final at the end of a word, also before punctuation; medial otherwise
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"\u039f\u0394\u039f\u03a3 A.E.", "\u03bf\u03b4\u03bf\u03c2 a.e."},
      {"\u03a3\u039f\u03a3.", "\u03c3\u03bf\u03c2."},
      {"\u03a3", "\u03c3"},
      {"A\u03a3'B", "a\u03c3'b"},  // the apostrophe is skipped: a letter follows
      {"\u0410\u041a\u0426\u0418\u042f", "\u0430\u043a\u0446\u0438\u044f"},
      {"\U00010400", "\U00010428"},  // outside the BMP
      {"\xff" "AB\xc3", "\xff" "ab\xc3"},  // invalid bytes are kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lower_case(c.text), c.want);
  }
}

// Every code point on a line of its own, lower-cased here and by Python's str.lower.
TEST(UnicodeCaseTest, AgreesWithPythonOnEveryCodePoint) {
  std::string text;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    text::append_utf8(text, c);
    text += '\n';
  }
  const std::string command = std::string(QV_PYTHON) +
                              " -c \"import sys; sys.stdout.buffer.write(''.join(chr(c) + '\\n' for c in "
                              "range(0x110000) if not 0xD800 <= c <= 0xDFFF).lower().encode('utf-8', 'surrogatepass'))\"";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string want;
  char buffer[65536];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) want.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0);
  const std::string got = lower_case(text);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace qv::sdk::market
