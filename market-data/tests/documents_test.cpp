/*
 * Checks how the venue, asset, ticker and coverage readers turn JSON text into values, and pins
 * the exact wording and position of their faults. The reader tests walk a table of texts, boil
 * each result down to one string and compare it with the wanted one, so accepted and refused input
 * share a table. The last test takes one coverage document through the reader and on into
 * effective_coverage, which layers venue and ticker patches over a provider's default. Columns are
 * part of the expected strings, so editing a text ahead of its faulty spot moves the number too.
 */
#include "quarvelline/market_data/documents.h"

#include <gtest/gtest.h>

#include "support/catalog_fixture.h"

namespace qv::market_data {
namespace {

using testing::id;

// Works for any reader's result because it looks only at success or the error's message, never at
// the value read. Tests that need the value read it separately.
template <class T>
std::string fault_of(const json::ReadResult<T>& r) {
  return r ? std::string("read") : r.error().message();
}

// A venue may be an object with named fields or an array with fixed positions. In the object form
// `mic` and `country` may be null or absent and unknown keys are skipped, however deeply their
// values nest; the array form needs its four elements even when some are null.
TEST(DocumentsTest, ReadsVenuesInBothFormsAndRefusesBadOnes) {
  struct Case {
    std::string_view text;
    std::string want;  // "read" or the fault
  };
  // Columns count bytes from 1. In [{"code": "XNAS"}] the closing brace is byte 17, which is where
  // a missing field is noticed; a duplicate is noticed at the closing quote of the second key,
  // byte 24. A wrong outermost type is refused before anything is consumed, hence column 0.
  const Case cases[] = {
      {R"([{"code": "XNAS", "name": "Nasdaq"}])", "read"},
      {R"([{"code": "XNAS", "name": "Nasdaq", "mic": null, "country": null, "x": [1, {"y": 2}]}])", "read"},
      {R"([["XNAS", "Nasdaq", "XNAS", "US"]])", "read"},
      {"[]\n", "read"},
      {R"([{"code": "XNAS"}])", "missing field `name` at line 1 column 17"},
      {R"([{"code": "XNAS", "code": "X"}])", "duplicate field `code` at line 1 column 24"},
      {R"([["XNAS", "Nasdaq", "XNAS"]])", "invalid length 3, expected struct Venue with 4 elements at line 1 column 27"},
      {R"([{"code": 5, "name": "N"}])", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"code": "X"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[] x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fault_of(read_venues(c.text)), c.want);
  }
  // One document may mix both forms. The array lists code, name, mic, country in that order, while
  // the object gives its keys in reverse to show that their order does not matter.
  auto venues = read_venues(R"([["us", "United States", null, "US"], {"name": "Nasdaq", "code": "XNAS"}])");
  ASSERT_TRUE(venues);
  EXPECT_EQ((*venues)[0], (sdk::market::Venue{"us", "United States", std::nullopt, "US"}));
  // Absent fields end up as nullopt, the same as the explicit null in the first venue.
  EXPECT_EQ((*venues)[1], (sdk::market::Venue{"XNAS", "Nasdaq", std::nullopt, std::nullopt}));
}

// The `type` tag chooses the variant but may come after other members, so those have to be held
// until it is known. In the array form the tag must come first, and the length in a fault leaves
// it out: ["stock", id, "AAPL"] has length 2, not 3.
TEST(DocumentsTest, ReadsAssetsByTheirTagWhereverItStands) {
  const std::string a = id(0xa1);
  struct Case {
    std::string text;
    std::string want;
  };
  // The wanted columns already include the bracket that the loop puts in front. In {"type":
  // "stock", "type": "etf"} the second key ends at byte 24, so the fault is expected at column 25.
  const Case cases[] = {
      {R"({"id": ")" + a + R"(", "symbol": "AAPL", "name": "Apple", "type": "stock"})", "stock AAPL Apple"},
      {R"({"id": ")" + a + R"(", "type": "stock", "symbol": "AAPL", "name": "Apple", "isin": "US0378331005"})",
       "stock AAPL Apple"},
      {R"(["stock", ")" + a + R"(", "AAPL", "Apple"])", "stock AAPL Apple"},
      {R"({"type": "crypto", "id": ")" + a + R"(", "symbol": "BTC", "name": "Bitcoin"})", "crypto BTC Bitcoin"},
      {R"({"type": "fiat", "id": ")" + a + R"(", "symbol": "EUR", "name": "Euro", "sign": "\u20ac"})",
       "fiat EUR Euro \u20ac"},
      // a field of another variant is skipped like any unknown key
      {R"({"type": "etf", "id": ")" + a + R"(", "symbol": "SPY", "name": "S&P", "sign": 7})", "etf SPY S&P"},
      {R"({"type": "fiat", "id": ")" + a + R"(", "symbol": "EUR", "name": "Euro"})",
       "missing field `sign` at line 1 column 96"},
      {R"({"type": "fiat", "id": ")" + a + R"(", "symbol": "EUR", "name": "Euro", "sign": null})",
       "invalid type: null, expected a string at line 1 column 110"},
      {R"({"type": "bond", "id": ")" + a + R"("})",
       "unknown variant `bond`, expected one of `fiat`, `crypto`, `stock`, `etf`, `fund` at line 1 column 16"},
      {R"({"id": ")" + a + R"(", "symbol": "X", "name": "Y"})", "missing field `type` at line 1 column 75"},
      {R"({"type": "stock", "type": "etf"})", "duplicate field `type` at line 1 column 25"},
      // faults of held members point at the end of the asset
      {R"({"type": "stock", "id": "nope", "symbol": "X", "name": "Y"})",
       "UUID parsing failed: " + Uuid::parse("nope").error().message() + " at line 1 column 60"},
      {R"({"type": "stock", "id": ")" + a + R"(", "id": ")" + a + R"(", "symbol": "X", "name": "Y"})",
       "duplicate field `id` at line 1 column 138"},
      {"[]", "missing field `type` at line 1 column 3"},
      {R"(["stock", ")" + a + R"(", "AAPL"])", "invalid length 2, expected struct StockAsset with 3 elements at line 1 column 58"},
      {R"(["stock", ")" + a + R"(", "AAPL", "Apple", 1])",
       "invalid length 4, expected 3 elements in sequence at line 1 column 70"},
      {R"("stock")", "invalid type: string \"stock\", expected internally tagged enum Asset at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The reader takes a list, so each case is wrapped as its single element.
    auto assets = read_assets(fmt::format("[{}]", c.text));
    std::string got;
    if (!assets) {
      got = assets.error().message();
      // the document's opening bracket shifts every column by one
    } else {
      // Safe to index because each accepted case holds exactly one asset.
      const auto& x = assets->at(0);
      got = fmt::format("{} {} {}", sdk::market::asset_type_text(x.type()), x.symbol(), x.name());
      // The sign is printed only when the asset has one. That is how the etf case shows that its
      // `sign` of 7 was skipped: the wanted text ends after the name.
      if (x.sign()) got += fmt::format(" {}", *x.sign());
      EXPECT_EQ(x.id().to_string(), a);
    }
    EXPECT_EQ(got, c.want);
  }
}

// A provider or broker may be a plain string or an object with one member whose value is null. The
// broker is optional and accepts fewer names than the provider: `eodhd` is a provider but is
// refused as a broker.
TEST(DocumentsTest, ReadsTickersWithTheirProviderAndBroker) {
  // An object left open on purpose: each case supplies the remaining members and the closing
  // brace. With the list's bracket in front this part ends at byte 184, so a case that is just a
  // brace reports its missing provider at column 185. Changing this text shifts the column of each
  // fault below.
  const std::string head = R"({"id": ")" + id(1) + R"(", "symbol": "ETHBTC", "base": ")" + id(2) +
                           R"(", "quote": ")" + id(3) + R"(", "market": "binance")";
  struct Case {
    std::string rest;
    std::string want;  // provider text and broker, or the fault
  };
  const Case cases[] = {
      {R"(, "provider": "binance", "broker": "binance"})", "binance broker"},
      {R"(, "provider": "eodhd"})", "eodhd"},
      {R"(, "provider": "eodhd", "broker": null})", "eodhd"},
      {R"(, "provider": {"eodhd": null}, "broker": {"binance": null}})", "eodhd broker"},
      {R"(, "provider": "ngnmarket", "isin": "x"})", "ngnmarket"},
      {R"(, "provider": "eodhd", "broker": "eodhd"})",
       "unknown variant `eodhd`, expected `binance` at line 1 column 224"},
      {R"(, "provider": "yahoo"})",
       "unknown variant `yahoo`, expected one of `binance`, `eodhd`, `ngnmarket` at line 1 column 205"},
      {"}", "missing field `provider` at line 1 column 185"},
      // an enumeration's object form holds exactly one member: the fault counts the byte where
      // the object cannot go on (the closing brace of {}, the comma before a second member)
      {R"(, "provider": {}})", "expected value at line 1 column 200"},
      {R"(, "provider": {"eodhd":null,"binance":null}})", "expected value at line 1 column 212"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    auto tickers = read_tickers(fmt::format("[{}{}]", head, c.rest));
    std::string got;
    if (!tickers) {
      got = tickers.error().message();
    } else {
      const auto& t = tickers->at(0);
      // The broker is reduced to a word for its presence, which is enough to tell null or absent
      // from given.
      got = fmt::format("{}{}", sdk::market::provider_text(t.provider), t.broker ? " broker" : "");
      EXPECT_EQ(t.symbol, "ETHBTC");
      EXPECT_EQ(t.quote.to_string(), id(3));
      // Reading alone attaches no coverage; tickers get theirs when a catalogue is built.
      EXPECT_EQ(t.coverage(), nullptr);
    }
    EXPECT_EQ(got, c.want);
  }
  // Array order is id, symbol, base, quote, market, broker, provider. The broker stands before the
  // provider, so its null has to be written out here.
  auto positional = read_tickers(R"([[")" + id(1) + R"(", "BTC", ")" + id(2) + R"(", ")" + id(3) +
                                 R"(", "us", null, "eodhd"]])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->at(0).market, "us");
}

// Only `providers` is required. `venues` and `feeds` may be left out, but a null in their place is
// refused, as the `"venues": null` case shows. Within a provider's entry `from` may be missing
// while `live` may not.
TEST(DocumentsTest, ReadsTheCoverageDocument) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  // The second case is the array form at both levels: the file stops after its providers, and the
  // coverage lists intervals, from and live. Keys are checked as well as values: a feed key must
  // parse as a UUID and a provider key must be a known variant.
  const Case cases[] = {
      {R"({"providers": {"eodhd": {"intervals": ["1d"], "live": false}}})", "read"},
      {R"([{"eodhd": [["1d"], null, false]}])", "read"},
      {R"({"providers": {"eodhd": 5}})", "invalid type: integer `5`, expected struct Coverage at line 1 column 25"},
      {R"({"providers": {"eodhd": {"intervals": ["1d"]}}})", "missing field `live` at line 1 column 45"},
      {R"({"providers": {}, "venues": null})", "invalid type: null, expected a map at line 1 column 32"},
      {R"({"providers": {}, "feeds": {"abc": {}}})",
       "UUID parsing failed: " + Uuid::parse("abc").error().message() + " at line 1 column 33"},
      {R"({"providers": {"yahoo": {}}})",
       "unknown variant `yahoo`, expected one of `binance`, `eodhd`, `ngnmarket` at line 1 column 22"},
      {R"({"venues": {}})", "missing field `providers` at line 1 column 14"},
      {R"("x")", "invalid type: string \"x\", expected struct File at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fault_of(read_coverage(c.text)), c.want);
  }
}

// The layers are applied from general to specific: provider default, then the patch for that
// provider and venue, then the patch for the ticker. A patch changes only the fields it gives a
// value for.
TEST(DocumentsTest, EffectiveCoverageAppliesVenueThenTickerPatches) {
  // The one ticker with a patch under `feeds`; cases reach it with ticker number 7, while number 1
  // has none.
  const std::string t = id(7);
  auto file = read_coverage(R"({
    "providers": {
      "binance": {"intervals": ["1m"], "from": "2017-01-01", "live": true},
      "eodhd": {"intervals": ["1w"], "live": true},
      "eodhd": {"intervals": ["1d"], "from": "2000-01-01", "live": false}
    },
    "venues": {"eodhd": {"XNAS": {"from": "2010-01-01", "live": true}, "XLON": {"from": null, "intervals": []}}},
    "feeds": {")" + t + R"(": {"from": "2015-06-01", "live": null}}
  })");
  ASSERT_TRUE(file) << file.error().message();
  using P = sdk::market::HistoricalDataProvider;
  struct Case {
    P provider;
    std::string_view market;
    unsigned ticker;
    std::optional<Coverage> want;
  };
  // Worked through for eodhd, XNAS and ticker 7: the default is 2000-01-01 and not live, the venue
  // patch makes it 2010-01-01 and live, and the ticker patch moves the date to 2015-06-01 while
  // its null `live` leaves true in place. The intervals come from the default throughout.
  const Case cases[] = {
      // the later of two entries for one provider counts
      {P::eodhd, "XETR", 1, Coverage{{"1d"}, "2000-01-01", false}},
      {P::eodhd, "XNAS", 1, Coverage{{"1d"}, "2010-01-01", true}},
      // a ticker patch wins over the venue patch; nulls leave fields unchanged
      {P::eodhd, "XNAS", 7, Coverage{{"1d"}, "2015-06-01", true}},
      // an empty list is a list; a null from cannot clear a date
      {P::eodhd, "XLON", 1, Coverage{{}, "2000-01-01", false}},
      {P::binance, "XNAS", 1, Coverage{{"1m"}, "2017-01-01", true}},
      {P::ngnmarket, "XNSA", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.market << " " << c.ticker);
    // The answer depends on the file and the three keys alone, so the market and ticker need not
    // exist in any catalogue. A provider without a default yields nullopt.
    EXPECT_EQ(effective_coverage(*file, c.provider, c.market, *Uuid::parse(id(c.ticker))), c.want);
  }
}

}  // namespace
}  // namespace qv::market_data
