// The time texts of the query replies: the fixed-layout writer against the text form it
// stands in for, and what it leaves to that form.
#include "query_json.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quarvelline/base/json/writer.h"

namespace qv::engine::core::runner::queries::detail {
namespace {

std::string written(std::int64_t ms) {
  std::string out;
  json::Writer writer(out);
  write_millis_text(writer, ms);
  return out;
}

TEST(QueryJson, MillisTextsMatchTheTextFormWhereverItHasOneLayout) {
  const struct {
    std::int64_t ms;
    std::string_view text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1'709'251'200'250, "2024-03-01T00:00:00.250Z"},
      {1'709'164'799'999, "2024-02-28T23:59:59.999Z"},
      {1'709'164'800'000, "2024-02-29T00:00:00.000Z"},  // a leap day
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {-2'203'891'200'001, "1900-02-28T23:59:59.999Z"},  // 1900 has no 29 February
      {4'102'444'799'999, "2099-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    char text[24];
    ASSERT_TRUE(put_millis_text(c.ms, text));
    EXPECT_EQ(std::string_view(text, sizeof text), c.text);
    EXPECT_EQ(std::string_view(text, sizeof text), millis_text(c.ms));
    std::string quoted(1, '"');
    quoted.append(c.text).push_back('"');
    EXPECT_EQ(written(c.ms), quoted);
  }
  // Every hour of four years around a leap year and every millisecond of one second agree
  // with the text form.
  for (std::int64_t ms = 1'640'995'200'000; ms < 1'767'225'600'000; ms += 3'600'000 + 7) {
    char text[24];
    ASSERT_TRUE(put_millis_text(ms, text));
    ASSERT_EQ(std::string_view(text, sizeof text), millis_text(ms)) << ms;
  }
  for (std::int64_t ms = -1000; ms < 1000; ++ms) {
    char text[24];
    ASSERT_TRUE(put_millis_text(ms, text));
    ASSERT_EQ(std::string_view(text, sizeof text), millis_text(ms)) << ms;
  }
}

TEST(QueryJson, TheYearsZeroToNineThousandNineHundredAndNinetyNineBoundTheFixedLayout) {
  char text[24];
  ASSERT_TRUE(put_millis_text(kYear0Ms, text));
  EXPECT_EQ(std::string_view(text, sizeof text), "0000-01-01T00:00:00.000Z");
  ASSERT_TRUE(put_millis_text(kYear10000Ms - 1, text));
  EXPECT_EQ(std::string_view(text, sizeof text), "9999-12-31T23:59:59.999Z");
  for (const std::int64_t outside : {kYear0Ms - 1, kYear10000Ms, std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max()}) {
    std::fill(std::begin(text), std::end(text), '#');
    EXPECT_FALSE(put_millis_text(outside, text)) << outside;
    EXPECT_EQ(std::string_view(text, sizeof text), std::string(24, '#')) << "nothing written for " << outside;
  }
}

}  // namespace
}  // namespace qv::engine::core::runner::queries::detail
