#include <gtest/gtest.h>

#include "quarvelline/market_data/market_catalog.h"
#include "support/catalog_fixture.h"

namespace qv::market_data {
namespace {

std::vector<std::string> search(const MarketCatalog& catalog, std::string_view query, std::size_t limit) {
  std::vector<std::string> out;
  for (const auto* t : catalog.search_tickers(query, limit)) out.push_back(t->symbol + "@" + t->market);
  return out;
}

TEST(SearchTickersTest, RanksSymbolsThenAssetSymbolsThenAssetNames) {
  testing::Fixture f;
  auto built = f.build();
  ASSERT_TRUE(built) << built.error().message();
  using V = std::vector<std::string>;
  struct Case {
    std::string_view query;
    std::size_t limit;
    V want;
  };
  const Case cases[] = {
      // exact symbol, then prefix; both BTC assets lead only to tickers already listed
      {"btc", 200, V{"BTC@us", "BTCUSDT@binance"}},
      {"  BTC\t", 200, V{"BTC@us", "BTCUSDT@binance"}},
      {"\u3000Btc\u00a0", 200, V{"BTC@us", "BTCUSDT@binance"}},
      {"btc", 1, V{"BTC@us"}},
      // the second AAPL asset is listed as 0R2V
      {"aapl", 200, V{"AAPL@XNAS", "0R2V@XLON"}},
      // names, in asset order: Bitcoin, then the ETF, then Bitfarms (already listed)
      {"bitcoin", 200, V{"BTCUSDT@binance", "BTC@us"}},
      {"bit", 200, V{"BITF@XNAS", "BTCUSDT@binance", "BTC@us"}},
      // prefix matches in symbol order; Tether contains "eth" but is no ticker's base
      {"eth", 200, V{"ETHBTC@binance", "ETHUSDT@binance"}},
      // USDT is only a quote, and no symbol starts with it
      {"usdt", 200, V{}},
      // names are lower-cased beyond ASCII
      {"MÜNCHENER", 200, V{"MUV2@us"}},
      {"rück", 200, V{"MUV2@us"}},
      {"zzzz", 200, V{}},
      {"", 200, V{}},
      {" \n ", 200, V{}},
      {"btc", 0, V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.query << "' limit " << c.limit);
    EXPECT_EQ(search(*built, c.query, c.limit), c.want);
  }
}

TEST(SearchTickersTest, EqualSymbolsKeepDocumentOrder) {
  testing::Fixture f;
  f.tickers.push_back(testing::ticker(0x9, "btc", 0xa7, 0xa1, "XNAS", "eodhd"));
  f.tickers.push_back(testing::ticker(0xa, "BTC", 0xa7, 0xa1, "XLON", "eodhd"));
  auto built = f.build();
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(search(*built, "BTC", 3), (std::vector<std::string>{"BTC@us", "btc@XNAS", "BTC@XLON"}));
}

// Names are matched by the bytes they hold anywhere; holding every piece of the query is not
// enough, and a name no longer than the query must equal it.
TEST(SearchTickersTest, NameMatchesHoldTheWholeQuery) {
  testing::Fixture f;
  f.assets = {
      testing::asset("fiat", 0xa1, "USD", "US Dollar"),
      testing::asset("stock", 0xb1, "S1", "abcxbcd"),
      testing::asset("stock", 0xb2, "S2", "xabcdx"),
      testing::asset("stock", 0xb3, "S3", "bcd abc"),
      testing::asset("stock", 0xb4, "S4", "ab"),
      testing::asset("stock", 0xb5, "S5", "\\u00dcn\\u00efcode \\u00c9\\u00c9"),
      testing::asset("stock", 0xb6, "S6", "Ab#"),
  };
  f.tickers = {
      testing::ticker(0x1, "T1", 0xb1, 0xa1, "XNAS", "eodhd"), testing::ticker(0x2, "T2", 0xb2, 0xa1, "XNAS", "eodhd"),
      testing::ticker(0x3, "T3", 0xb3, 0xa1, "XNAS", "eodhd"), testing::ticker(0x4, "T4", 0xb4, 0xa1, "XNAS", "eodhd"),
      testing::ticker(0x5, "T5", 0xb5, 0xa1, "XNAS", "eodhd"), testing::ticker(0x6, "T6", 0xb6, 0xa1, "XNAS", "eodhd"),
  };
  auto built = f.build();
  ASSERT_TRUE(built) << built.error().message();
  using V = std::vector<std::string>;
  struct Case {
    std::string_view query;
    V want;
  };
  const Case cases[] = {
      {"abcd", V{"T2@XNAS"}},
      {"bcd a", V{"T3@XNAS"}},
      {"abc", V{"T1@XNAS", "T2@XNAS", "T3@XNAS"}},
      {"ab", V{"T1@XNAS", "T2@XNAS", "T3@XNAS", "T4@XNAS", "T6@XNAS"}},
      {"c", V{"T1@XNAS", "T2@XNAS", "T3@XNAS", "T5@XNAS"}},
      {"#", V{"T6@XNAS"}},
      {"ab#", V{"T6@XNAS"}},
      {"abx", V{}},
      {"abcxbcdabcxbcd", V{}},
      {"\u00e9\u00e9", V{"T5@XNAS"}},
      {"\u00c9", V{"T5@XNAS"}},
      {"\u00e9e", V{}},
      {"\u00fcn\u00efcode \u00e9\u00e9", V{"T5@XNAS"}},
      {"dollar", V{}},  // the dollar is the base of no ticker
      {"%", V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(search(*built, c.query, 200), c.want);
  }
}

}  // namespace
}  // namespace qv::market_data
