// Smoke tests of the documents compiled into the library.
#include <set>

#include <gtest/gtest.h>

#include "quarvelline/market_data/market_catalog.h"

namespace qv::market_data {
namespace {

// The namespace of the catalogue's name-based identifiers (see data/source/generate.py).
const Uuid kNamespace = *Uuid::parse("3f9a2c71-5b8e-4d06-a1c4-7e2b9d5f8c30");

// The venue count is exact, so adding or removing a shipped venue means changing this test,
// whereas the ticker count is a lower bound that leaves room for growth.
TEST(EmbeddedCatalogTest, BuildsFromTheShippedDocuments) {
  // Has to hold before the next line dereferences the instance; a failed build stops here with its
  // message.
  ASSERT_TRUE(market_catalog().has_value()) << market_catalog().error().message();
  const MarketCatalog& catalog = *MarketCatalog::instance();
  EXPECT_EQ(catalog.venues().size(), 19u);
  EXPECT_EQ(catalog.venues().front().code, "binance");
  EXPECT_GE(catalog.tickers().size(), 1500u);
  std::set<sdk::market::HistoricalDataProvider> providers;
  for (const auto& t : catalog.tickers()) {
    providers.insert(t.provider);
    // Asserts rather than expects, so the first ticker without coverage ends the test and names
    // its symbol.
    ASSERT_NE(t.coverage(), nullptr) << t.symbol;
  }
  EXPECT_EQ(providers.size(), 3u);
  // binance; eodhd together with ngnmarket on XNSA
  EXPECT_EQ(catalog.coverage_count(), 2u);
}

// Version 5 UUIDs depend only on the namespace and the name, so these lookups fail if either the
// naming scheme or the namespace changes.
TEST(EmbeddedCatalogTest, IdentifiersAreDerivedFromProviderVenueAndSymbol) {
  // The name is made of kind, provider, venue and symbol; `binance` appears twice because it is
  // both a provider and a venue code.
  const auto* btc = MarketCatalog::instance()->ticker(Uuid::v5(kNamespace, "ticker:binance:binance:BTCUSDT"));
  ASSERT_NE(btc, nullptr);
  EXPECT_EQ(btc->symbol, "BTCUSDT");
  EXPECT_EQ(btc->base, Uuid::v5(kNamespace, "asset:crypto:BTC"));
  EXPECT_EQ(btc->coverage()->intervals.size(), 16u);
  EXPECT_TRUE(btc->coverage()->live);

  const auto* aapl = MarketCatalog::instance()->ticker(Uuid::v5(kNamespace, "ticker:eodhd:XNAS:AAPL"));
  ASSERT_NE(aapl, nullptr);
  // A stock's asset name carries provider and venue, unlike the crypto and fiat names, which hold
  // just the kind and symbol.
  EXPECT_EQ(aapl->base, Uuid::v5(kNamespace, "asset:eodhd:XNAS:AAPL"));
  EXPECT_EQ(aapl->quote, Uuid::v5(kNamespace, "asset:fiat:USD"));
}

TEST(EmbeddedCatalogTest, SearchesAndFindsCoverageOfForeignTickers) {
  const auto found = search_tickers(" BTC ", 5);
  ASSERT_TRUE(found.has_value());
  ASSERT_FALSE(found->empty());
  EXPECT_EQ(found->front()->symbol, "BTC");  // exact symbol matches first
  // A zero limit or a blank query is a successful search with no hits, not an error.
  EXPECT_EQ(search_tickers("btc", 0), std::vector<const sdk::market::Ticker*>{});
  EXPECT_EQ(search_tickers("\t", 10), std::vector<const sdk::market::Ticker*>{});

  sdk::market::Ticker copy = *found->front();
  // With its own pointer cleared, the copy can get its coverage only through the catalogue, by its
  // id. The result is the same object the original points to, not an equal one.
  copy.coverage_ref = nullptr;
  EXPECT_EQ(coverage_of(copy), found->front()->coverage());
  // An id the catalogue does not know gives null, even though the symbol and market still match a
  // listed ticker.
  copy.id = Uuid::v5(kNamespace, "no such ticker");
  EXPECT_EQ(coverage_of(copy), nullptr);
}

}  // namespace
}  // namespace qv::market_data
