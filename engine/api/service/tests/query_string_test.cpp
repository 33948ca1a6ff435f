// The one reader of query strings, attacked with what clients and fuzzers send.
#include "quarvelline/engine/api/service/query_string.h"

#include <string>

#include <gtest/gtest.h>

namespace qv::engine::api::service {
namespace {

TEST(QueryStringTest, SplitsFormsAsTheUrlStandardDoes) {
  struct Case {
    std::string raw;
    Result<QueryPairs, std::string> want;
  };
  const auto refused = [](std::string text) -> Result<QueryPairs, std::string> {
    return std::unexpected(std::move(text));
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
      {"k=a+b%20c%2", refused("invalid percent escape `%2`")},
      {"k=%zz%4", refused("invalid percent escape `%zz`")},
      {"k=%4", refused("invalid percent escape `%4`")},
      {"k=%", refused("invalid percent escape `%`")},
      {"%zz=1", refused("invalid percent escape `%zz`")},
      {"ok=1&k=%%41", refused("invalid percent escape `%%4`")},
      {"k=%+1", refused("invalid percent escape `%+1`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(query_pairs(c.raw), c.want);
  }
}

TEST(QueryStringTest, HugeQueriesAreReadOrRefusedWithoutEchoingThem) {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "x=%41&";
  auto read = query_pairs(many);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 100000u);
  EXPECT_EQ(read->back(), (std::pair<std::string, std::string>{"x", "A"}));

  const std::string percent(1 << 20, '%');
  EXPECT_EQ(query_pairs("k=" + percent), (Result<QueryPairs, std::string>(std::unexpected("invalid percent escape `%%%`"))));
  EXPECT_EQ(query_pairs(std::string(1 << 20, 'a') + "=%4").error(), "invalid percent escape `%4`");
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

}  // namespace
}  // namespace qv::engine::api::service
