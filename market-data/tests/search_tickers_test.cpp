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

}  // namespace
}  // namespace qv::market_data
