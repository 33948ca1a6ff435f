/*
 * Tests building a catalogue from four documents, looking things up in it, and the cell that
 * builds it on first use. Each test starts from the small valid fixture, edits rows or whole texts
 * where it needs to, and then builds. The build tests fix which fault is reported when several are
 * present and which tickers share a coverage object. The cell tests check that the documents are
 * read once and that the outcome, good or bad, is kept for later callers.
 */
#include "quarvelline/market_data/market_catalog.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/catalog_fixture.h"

namespace qv::market_data {
namespace {

using testing::asset;
using testing::Fixture;
using testing::id;
using testing::ticker;
using testing::venue;

// Flattens the result to text so that faults and successful builds can sit in one table.
std::string build_message(const Fixture& f) {
  auto built = f.build();
  return built ? std::string("built") : built.error().message();
}

// Documents are checked in the order venues, assets, coverage, tickers, and the first fault ends
// the build. Several cases plant two faults at once to pin that order, so moving a check in the
// build can change which message is expected here.
TEST(MarketCatalogBuildTest, ReportsTheFirstFaultInBuildOrder) {
  struct Case {
    std::string_view name;
    // Receives a fresh, valid fixture, so each case states just what it breaks.
    std::function<void(Fixture&)> edit;
    std::string want;
  };
  // Ids 0x1 and 0x2 belong to fixture tickers; 0x9 is unused there and marks rows that the cases
  // add.
  const std::string t1 = id(0x1), t2 = id(0x2), t9 = id(0x9);
  const Case cases[] = {
      {"venues unreadable, assets too", [](Fixture& f) { f.venues_text = "[1]\n"; f.assets_text = "{"; },
       "data/v3/venues.json: invalid type: integer `1`, expected struct Venue at line 1 column 2"},
      {"duplicate venue code", [](Fixture& f) { f.venues.push_back(venue("us")); },
       "data/v3/venues.json: duplicate venue code us"},
      {"venue code with a slash", [](Fixture& f) { f.venues.push_back(venue("a/b")); },
       "data/v3/venues.json: venue code \"a/b\" cannot be part of a file path"},
      {"assets and tickers both broken: assets win",
       [](Fixture& f) { f.assets_text = "[{\"type\": \"bond\"}]"; f.tickers_text = "x"; },
       "data/v3/assets.json: unknown variant `bond`, expected one of `fiat`, `crypto`, `stock`, `etf`, "
       "`fund` at line 1 column 16"},
      {"duplicate asset id", [](Fixture& f) { f.assets.push_back(asset("stock", 0xa5, "X", "X")); },
       "data/v3/assets.json: duplicate asset id " + id(0xa5)},
      {"coverage and tickers both broken: coverage wins", [](Fixture& f) { f.coverage = "[]"; f.tickers_text = "x"; },
       "data/v3/coverage.json: invalid length 0, expected struct File with 3 elements at line 1 column 2"},
      {"tickers unreadable", [](Fixture& f) { f.tickers_text = "[]  ]"; },
       "data/v3/tickers.json: trailing characters at line 1 column 5"},
      {"base and market both missing: base",
       [](Fixture& f) { f.tickers.push_back(ticker(0x9, "NOPE", 0xff, 0xa1, "XNYS", "eodhd")); },
       "data/v3/tickers.json: NOPE (" + t9 + ") base " + id(0xff) + " is not in the catalog"},
      {"quote missing",
       [](Fixture& f) { f.tickers.push_back(ticker(0x9, "NOPE", 0xa5, 0xfe, "XNAS", "eodhd")); },
       "data/v3/tickers.json: NOPE (" + t9 + ") quote " + id(0xfe) + " is not in the catalog"},
      {"unknown venue after a duplicate id: the venue",
       [](Fixture& f) {
         // Reuses the id of BTCUSDT and is otherwise valid. It stands before the row with the
         // unknown venue, yet that later row is the one reported, so references are checked for
         // the whole list before duplicate ids are looked for.
         f.tickers.push_back(ticker(0x1, "DUP", 0xa5, 0xa1, "XNAS", "eodhd"));
         // XNYS is not among the four fixture venues, while base and quote exist, which leaves the
         // venue as this row's only fault.
         f.tickers.push_back(ticker(0x9, "NOPE", 0xa5, 0xa1, "XNYS", "eodhd"));
       },
       "data/v3/tickers.json: NOPE (" + t9 + ") trades on XNYS, which data/v3/venues.json does not list"},
      {"provider without default coverage",
       [](Fixture& f) {
         // Leaves out ngnmarket. MUV2 is the only fixture ticker of that provider, so the message
         // names it as the one that needs the default.
         f.coverage = R"({"providers": {"binance": {"intervals": [], "live": true},
                                        "eodhd": {"intervals": [], "live": false}}})";
       },
       "data/v3/coverage.json: no default for NgnMarket, the provider of MUV2 (" + id(0x8) + ")"},
      {"ticker symbol that climbs out of its folder",
       [](Fixture& f) { f.tickers.push_back(ticker(0x9, "..", 0xa5, 0xa1, "XNAS", "eodhd")); },
       "data/v3/tickers.json: ticker symbol \"..\" (" + t9 + ") cannot be part of a file path"},
      {"ticker symbol with a NUL",
       [](Fixture& f) { f.tickers.push_back(ticker(0x9, "A\\u0000B", 0xa5, 0xa1, "XNAS", "eodhd")); },
       "data/v3/tickers.json: ticker symbol \"A\\0B\" (" + t9 + ") cannot be part of a file path"},
      {"duplicate ticker id",
       [](Fixture& f) { f.tickers.push_back(ticker(0x1, "OTHER", 0xa5, 0xa1, "XNAS", "eodhd")); },
       "data/v3/tickers.json: duplicate ticker id " + t1},
      {"duplicate feed names the earlier ticker first",
       [](Fixture& f) { f.tickers.push_back(ticker(0x9, "ETHBTC", 0xa4, 0xa2, "binance", "binance")); },
       "data/v3/tickers.json: Binance serves ETHBTC on binance twice (" + t2 + ", " + t9 + ")"},
      {"us and US are two venues", [](Fixture& f) { f.venues.push_back(venue("US")); }, "built"},
      {"same symbol under two providers, on two markets, or in another case",
       [](Fixture& f) {
         // Compared with the fixture's AAPL from eodhd on XNAS, this row changes the provider, the
         // next the market and the last the letter case. Each difference alone makes a separate
         // feed, so a feed is told apart by all three, with case counting.
         f.tickers.push_back(ticker(0x9, "AAPL", 0xa5, 0xa1, "XNAS", "ngnmarket"));
         f.tickers.push_back(ticker(0xa, "AAPL", 0xa5, 0xa1, "us", "eodhd"));
         f.tickers.push_back(ticker(0xb, "aapl", 0xa5, 0xa1, "XNAS", "eodhd"));
       },
       "built"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.edit(f);
    EXPECT_EQ(build_message(f), c.want);
  }
}

// Tickers whose effective coverage is equal point to one shared object, and coverage_count counts
// the distinct ones. The comparisons below are of pointers, so they test sharing and not merely
// equal contents.
TEST(MarketCatalogBuildTest, SharesEqualCoveragesAndSplitsChangedOnes) {
  Fixture f;
  auto built = f.build();
  ASSERT_TRUE(built) << built.error().message();
  // binance; eodhd with ngnmarket off "us"; ngnmarket on "us" from 2021-08-03.
  EXPECT_EQ(built->coverage_count(), 3u);
  const auto* btc = built->ticker(*Uuid::parse(id(0x1)));
  const auto* eth = built->ticker(*Uuid::parse(id(0x3)));
  const auto* aapl = built->ticker(*Uuid::parse(id(0x4)));
  const auto* muv = built->ticker(*Uuid::parse(id(0x8)));
  ASSERT_TRUE(btc && eth && aapl && muv);
  // These two rows are not adjacent: ETHBTC, also from binance, lies between them.
  EXPECT_EQ(btc->coverage(), eth->coverage());
  EXPECT_NE(btc->coverage(), aapl->coverage());
  // MUV2 is on `us`, where the venue patch sets a start date that the ngnmarket default lacks.
  // That is what separates it from the eodhd tickers.
  EXPECT_EQ(muv->coverage()->from, std::optional<std::string>("2021-08-03"));

  // A patch for one ticker in the middle of a run gives it a coverage of its own; its
  // neighbours keep sharing theirs.
  f.coverage.replace(f.coverage.find("\"feeds\": {}"), 11,
                     "\"feeds\": {\"" + id(0x2) + "\": {\"from\": \"2020-01-01\"}}");
  // Replaces the earlier catalogue, so pointers taken from it must not be used any more; the
  // tickers are looked up again below.
  built = f.build();
  ASSERT_TRUE(built) << built.error().message();
  // The three from before plus one for ETHBTC.
  EXPECT_EQ(built->coverage_count(), 4u);
  btc = built->ticker(*Uuid::parse(id(0x1)));
  const auto* ethbtc = built->ticker(*Uuid::parse(id(0x2)));
  eth = built->ticker(*Uuid::parse(id(0x3)));
  EXPECT_EQ(btc->coverage(), eth->coverage());
  EXPECT_NE(btc->coverage(), ethbtc->coverage());
  EXPECT_EQ(ethbtc->coverage()->from, std::optional<std::string>("2020-01-01"));
  // The patch names only `from`, so the intervals still come from the binance default.
  EXPECT_EQ(ethbtc->coverage()->intervals, btc->coverage()->intervals);
}

// Lookups return pointers into the catalogue's own list, so they are compared by address. An
// unknown id gives null for a ticker and an empty list for an asset's tickers.
TEST(MarketCatalogTest, LooksUpTickersAndTheTickersOfAnAsset) {
  Fixture f;
  auto built = f.build();
  ASSERT_TRUE(built) << built.error().message();
  const MarketCatalog& catalog = *built;
  EXPECT_EQ(catalog.venues().size(), 4u);
  EXPECT_EQ(catalog.assets().size(), 9u);
  ASSERT_EQ(catalog.tickers().size(), 8u);
  // Row 0x5 of the fixture at index 4: the list keeps the order of the document.
  EXPECT_EQ(catalog.tickers()[4].symbol, "0R2V");

  EXPECT_EQ(catalog.ticker(*Uuid::parse(id(0x4))), &catalog.tickers()[3]);
  EXPECT_EQ(catalog.ticker(*Uuid::parse(id(0xa5))), nullptr);  // an asset's id

  // Matches on the base alone. ETH is the base of two tickers, and USDT, though it is the quote of
  // two, finds none.
  const auto symbols = [&](unsigned asset_id) {
    std::vector<std::string> out;
    for (const auto* t : catalog.tickers_of_asset(*Uuid::parse(id(asset_id)))) out.push_back(t->symbol);
    return out;
  };
  EXPECT_EQ(symbols(0xa4), (std::vector<std::string>{"ETHBTC", "ETHUSDT"}));
  EXPECT_EQ(symbols(0xa3), std::vector<std::string>{});  // USDT is only ever the quote
  EXPECT_EQ(symbols(0xee), std::vector<std::string>{});  // not in the catalogue
}

// Runs once with good documents and once with a duplicate venue code, since a failure has to be
// kept just as a success is.
TEST(CatalogCellTest, BuildsOnceForManyThreadsAndKeepsItsError) {
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken);
    Fixture f;
    if (broken) f.venues.push_back(venue("us"));
    // Counts calls of the loader. It is atomic because whichever thread gets there first runs the
    // loader.
    std::atomic<int> reads{0};
    CatalogCell cell([&] {
      ++reads;
      return f.documents();
    });
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // The threads race for the first call; those that do not run the loader must still see the
    // finished result.
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (cell.get().has_value()) ++ok;
      });
    }
    // Joining first makes both counters final before they are checked.
    for (auto& t : threads) t.join();
    EXPECT_EQ(reads.load(), 1);
    EXPECT_EQ(ok.load(), broken ? 0 : 8);
    if (broken) {
      // Takes a copy, so the next line compares two separate calls.
      const CatalogLoadError first = cell.get().error();
      EXPECT_EQ(cell.get().error(), first);
      EXPECT_EQ(first.message(), "data/v3/venues.json: duplicate venue code us");
    }
    // In the broken case get has been called again since the first check, so this also shows that
    // a failed build is not retried.
    EXPECT_EQ(reads.load(), 1);
  }
}

// Repeated calls return the same error as an ordinary result, leaving it to the caller to decide
// what a missing catalogue means.
TEST(CatalogCellTest, AFailedCatalogueIsAnErrorForEveryCallerNotTheEndOfTheProcess) {
  Fixture f;
  f.venues.push_back(venue("us"));
  CatalogCell cell([&] { return f.documents(); });
  for (int call = 0; call < 2; ++call) {
    const auto& result = cell.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "data/v3/venues.json: duplicate venue code us");
  }
}

}  // namespace
}  // namespace qv::market_data
