// The one reader of query strings, attacked with what clients and fuzzers send.
#include "quarvelline/engine/api/service/query_string.h"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/utf8_cases.h"

namespace qv::engine::api::service {
namespace {

TEST(QueryStringTest, SplitsFormsAsTheUrlStandardDoes) {
  struct Case {
    std::string raw;
    QueryPairs want;
  };
  const Case cases[] = {
      {"", QueryPairs{}},
      {"&&&", QueryPairs{}},
      {"a=1&&b&c=x=y&=v&", QueryPairs{{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"", "v"}}},
      {"a=1&a=2", QueryPairs{{"a", "1"}, {"a", "2"}}},  // both kept, in order
      {"k=a+b%20c", QueryPairs{{"k", "a b c"}}},
      {"k=%2B%2b+", QueryPairs{{"k", "++ "}}},
      {"%2B=+", QueryPairs{{"+", " "}}},
      {"k=%25zz", QueryPairs{{"k", "%zz"}}},
      {"k=%FF%C3%A9%E2%82", QueryPairs{{"k", "\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD"}}},
      {"k=\xC3\xA9&\xFF=1", QueryPairs{{"k", "\xC3\xA9"}, {"\xEF\xBF\xBD", "1"}}},
      {"k=%00", QueryPairs{{"k", std::string(1, '\0')}}},
      {"k=[1]|{2}", QueryPairs{{"k", "[1]|{2}"}}},
      // A "%" without two hex digits is kept as written, as the form parser of the URL Standard does.
      {"k=a+b%20c%2", QueryPairs{{"k", "a b c%2"}}},
      {"k=%zz%4", QueryPairs{{"k", "%zz%4"}}},
      {"k=%4", QueryPairs{{"k", "%4"}}},
      {"k=%", QueryPairs{{"k", "%"}}},
      {"%zz=1", QueryPairs{{"%zz", "1"}}},
      {"ok=1&k=%%41", QueryPairs{{"ok", "1"}, {"k", "%A"}}},
      {"k=%+1", QueryPairs{{"k", "% 1"}}},
      {"symbol=C%2B%2B&x=%zz", QueryPairs{{"symbol", "C++"}, {"x", "%zz"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(query_pairs(c.raw), c.want);
  }
}

// The byte sequences every reader of outside text is tested with, escaped in a key and a value.
TEST(QueryStringTest, ReadsTheSharedUtf8CasesByTheOneRule) {
  for (const auto& c : text::utf8_cases()) {
    SCOPED_TRACE(c.name);
    const std::string escaped = text::percent_escaped(c.bytes);
    const QueryPairs want{{std::string(c.repaired), std::string(c.repaired)}};
    EXPECT_EQ(query_pairs(escaped + "=" + escaped), want);
    EXPECT_EQ(query_pairs(std::string(c.bytes) + "=" + std::string(c.bytes)), want);  // raw bytes alike
  }
}

TEST(QueryStringTest, HugeQueriesAreReadWhole) {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "x=%41&";
  const QueryPairs read = query_pairs(many);
  EXPECT_EQ(read.size(), 100000u);
  EXPECT_EQ(read.back(), (std::pair<std::string, std::string>{"x", "A"}));

  const std::string percent(1 << 20, '%');
  EXPECT_EQ(query_pairs("k=" + percent), (QueryPairs{{"k", percent}}));
  EXPECT_EQ(query_pairs(std::string(1 << 20, 'a') + "=%4").front().second, "%4");
}

TEST(QueryStringTest, TheQueryOfATarget) {
  struct Case {
    std::string_view target;
    std::string_view want;
  };
  const Case cases[] = {
      {"/v1/asset", ""}, {"/v1/asset?", ""}, {"/v1/asset?a=1", "a=1"}, {"/v1/asset?a=1#f", "a=1"},
      {"/v1/asset?a=?b", "a=?b"}, {"/v1/asset#?a=1", ""}, {"?", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(query_of_target(c.target), c.want);
  }
}

struct Sample {
  std::optional<std::string> name;
  std::optional<int> count;
  std::string must;
};

const std::array<QueryField<Sample>, 3> kSample = {
    text_query_field("name", &Sample::name),
    optional_query_field("count", &Sample::count,
                         [](std::string_view text) -> Result<int> {
                           if (text != "1" && text != "2") return fail("not one or two");
                           return text == "1" ? 1 : 2;
                         }),
    required_query_field("must", &Sample::must, [](std::string_view text) -> Result<std::string> { return std::string(text); }),
};

// Each route says what a name given twice means; the rest of the reading is the same for all.
TEST(QueryStringTest, ARecordIsReadByTheRuleItsRouteNames) {
  struct Case {
    std::string raw;
    Repeated repeated;
    std::optional<std::string> name;  // the name read, when the record reads
    std::string failure;              // else the reason
  };
  const Case cases[] = {
      {"must=x&name=a", Repeated::refused, "a", ""},
      {"must=x&name=a&name=b", Repeated::last_counts, "b", ""},
      {"must=x&name=a&name=b", Repeated::refused, std::nullopt, "duplicate field `name`"},
      {"must=x&other=1&other=2", Repeated::refused, std::nullopt, ""},  // names no field reads are skipped
      {"name=a", Repeated::refused, std::nullopt, "missing field `must`"},
      {"count=3&name=a&name=b", Repeated::refused, std::nullopt, "count: not one or two"},  // the first fault in order
      {"count=1&count=3&must=x", Repeated::last_counts, std::nullopt, "count: not one or two"},
      {"Name=a&must=x", Repeated::refused, std::nullopt, ""},  // names are matched exactly
      {"must=x&name=%zz", Repeated::refused, "%zz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto read = read_query<Sample>(c.raw, kSample, c.repeated);
    if (!c.failure.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.failure);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->name, c.name);
    EXPECT_EQ(read->must, "x");
  }
}

}  // namespace
}  // namespace qv::engine::api::service
