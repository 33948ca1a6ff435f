/*
 * Checks a whole indicator set built from a declaration and a list of tickers: how its series are
 * named, ordered and found, which declarations are refused, and how candles reach the right
 * indicators. One entry yields a bound indicator per ticker it reads, and each of those yields a
 * series per output; names, series_descriptions and current_values share that order. Candles
 * arrive as a map by ticker, for a single ticker, or at places, which bind_places fixes
 * beforehand.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/sdk/quant/indicators/indicator_set.h"

namespace qv::sdk::quant::indicators {
namespace {

market::Ticker ticker(std::uint8_t n, std::string symbol, std::string market = "binance") {
  market::Ticker t;
  std::array<std::uint8_t, 16> bytes{};
  // n becomes the last byte of the id, so ticker(2, ...) is the one the declarations below call
  // 00000000-0000-0000-0000-000000000002.
  bytes[15] = n;
  t.id = Uuid(bytes);
  t.symbol = std::move(symbol);
  t.market = std::move(market);
  return t;
}

// Index 0 is the ticker an entry without a source reads, and the expected tables refer to tickers
// by their index here.
const std::vector<market::Ticker> three = {ticker(1, "BTCUSDT"), ticker(2, "ETHUSDT"), ticker(3, "SOLUSDT")};

std::string declare(std::string_view entries) {
  return R"({"version":1,"indicators":[)" + std::string(entries) + "]}";
}

IndicatorSet build(std::string_view entries, const std::vector<market::Ticker>& tickers = three) {
  auto set = IndicatorSet::from_declaration(declare(entries), tickers);
  EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().display());
  // A refused declaration is already reported above; the empty set lets the test run on to its
  // other checks.
  return set ? std::move(*set) : IndicatorSet();
}

OHLC candle(double close) {
  OHLC c;
  c.high = close + 1.0;
  c.low = close - 1.0;
  c.close = close;
  return c;
}

TEST(IndicatorSetTest, EmptyDeclarationGivesAnEmptySet) {
  IndicatorSet set = build("");
  EXPECT_EQ(set.series_count(), 0U);
  EXPECT_TRUE(set.names().empty());
  EXPECT_TRUE(set.current_values().empty());
  // A candle for a known ticker has to pass through a set that has nothing to update.
  set.update(std::unordered_map<market::TickerId, OHLC>{{three[0].id, candle(1.0)}});
  EXPECT_EQ(json::dump(set.save_state()), "{}");
}

TEST(IndicatorSetTest, NamesLabelsAndPlacesTheSeries) {
  IndicatorSet set = build(R"({"name":"bands","kind":"bollinger","label":"Bands"},)"
                           R"({"name":"fast","kind":"sma","params":[2],"source":"all"},)"
                           R"({"name":"m","kind":"macd","source":{"symbol":"ETHUSDT","market":"binance"}},)"
                           R"({"name":"quiet","kind":"rsi","label":""},)"
                           R"({"name":"ch","kind":"donchian","label":"","source":"all"})");
  struct Want {
    std::string_view id, entry, label;
    std::optional<std::string_view> output;
    // An index into three, not an id.
    std::size_t ticker;
    Placement placement;
  };
  // An id is the entry name, then .output if the kind names its outputs, then @symbol if the
  // source is all. Labels follow the same pattern, starting from the declared label or, without
  // one, from the name. An empty label counts as declared, so quiet gets an empty text and ch gets
  // " upper (BTCUSDT)" with its leading space.
  const Want want[] = {
      {"bands.upper", "bands", "Bands upper", "upper", 0, Placement::overlay},
      {"bands.middle", "bands", "Bands middle", "middle", 0, Placement::overlay},
      {"bands.lower", "bands", "Bands lower", "lower", 0, Placement::overlay},
      {"fast@BTCUSDT", "fast", "fast (BTCUSDT)", std::nullopt, 0, Placement::overlay},
      {"fast@ETHUSDT", "fast", "fast (ETHUSDT)", std::nullopt, 1, Placement::overlay},
      {"fast@SOLUSDT", "fast", "fast (SOLUSDT)", std::nullopt, 2, Placement::overlay},
      {"m.macd", "m", "m macd", "macd", 1, Placement::pane},
      {"m.signal", "m", "m signal", "signal", 1, Placement::pane},
      {"m.histogram", "m", "m histogram", "histogram", 1, Placement::pane},
      {"quiet", "quiet", "", std::nullopt, 0, Placement::pane},
      {"ch.upper@BTCUSDT", "ch", " upper (BTCUSDT)", "upper", 0, Placement::overlay},
      {"ch.lower@BTCUSDT", "ch", " lower (BTCUSDT)", "lower", 0, Placement::overlay},
      {"ch.upper@ETHUSDT", "ch", " upper (ETHUSDT)", "upper", 1, Placement::overlay},
      {"ch.lower@ETHUSDT", "ch", " lower (ETHUSDT)", "lower", 1, Placement::overlay},
      {"ch.upper@SOLUSDT", "ch", " upper (SOLUSDT)", "upper", 2, Placement::overlay},
      {"ch.lower@SOLUSDT", "ch", " lower (SOLUSDT)", "lower", 2, Placement::overlay},
  };
  const auto descriptions = set.series_descriptions();
  const auto names = set.names();
  // The loop indexes want by the size of descriptions, so a differing length has to stop the test
  // first.
  ASSERT_EQ(descriptions.size(), std::size(want));
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(names[i], want[i].id);
    EXPECT_EQ(descriptions[i].id, want[i].id);
    EXPECT_EQ(descriptions[i].entry, want[i].entry);
    EXPECT_EQ(descriptions[i].label, want[i].label);
    EXPECT_EQ(descriptions[i].output, want[i].output);
    EXPECT_EQ(descriptions[i].ticker, three[want[i].ticker].id);
    EXPECT_EQ(descriptions[i].placement, want[i].placement);
  }
  std::vector<std::string_view> keys;
  for (const BoundIndicator& b : set.bound_indicators()) keys.push_back(b.key);
  // A key has the ticker but not the output, so 9 bound indicators stand behind the 16 series:
  // bands and m give three each, fast one and ch two per ticker, and quiet one.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"bands", "fast@BTCUSDT", "fast@ETHUSDT", "fast@SOLUSDT", "m",
                                                 "quiet", "ch@BTCUSDT", "ch@ETHUSDT", "ch@SOLUSDT"}));
  // No candle has come in yet, so nothing may show a number.
  for (double v : set.current_values()) EXPECT_TRUE(std::isnan(v));
}

TEST(IndicatorSetTest, LooksSeriesUpByName) {
  IndicatorSet set = build(R"({"name":"bands","kind":"bollinger"},{"name":"fast","kind":"sma","params":[2],"source":"all"},)"
                           R"({"name":"r","kind":"rsi"},{"name":"ch","kind":"donchian","source":"all"})");
  struct Case {
    std::string_view entry;
    std::optional<std::string_view> output;  // none: series_index
    std::optional<std::size_t> want;
  };
  // Series lie in the order of declaration: bands 0 to 2, fast 3 to 5, r 6, ch 7 to 12. Without an
  // output name only an entry with a single series is found, so fast, which has three, gives
  // nothing; neither does upper of ch, which exists once per ticker. The output of r has no name,
  // so asking for "value" or "" finds nothing either.
  const Case cases[] = {
      {"bands", "middle", 1},     {"bands", std::nullopt, std::nullopt}, {"bands", "centre", std::nullopt},
      {"fast", std::nullopt, std::nullopt}, {"fast", "", std::nullopt},  {"r", std::nullopt, 6},
      {"r", "value", std::nullopt}, {"r", "", std::nullopt},           {"ch", "upper", std::nullopt},
      {"nobody", std::nullopt, std::nullopt}, {"nobody", "upper", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + std::string(c.output.value_or("-")));
    // An empty output name still counts as given and goes to output_index; only nullopt selects
    // series_index.
    EXPECT_EQ(c.output ? set.output_index(c.entry, *c.output) : set.series_index(c.entry), c.want);
  }
}

TEST(IndicatorSetTest, BuildRefusalsComeInTheirOrder) {
  const std::vector<market::Ticker> none;
  // The same symbol on two markets. A series id carries the symbol alone, so reading both would
  // produce a@BTCUSDT twice.
  const std::vector<market::Ticker> twins = {ticker(1, "BTCUSDT", "binance"), ticker(2, "BTCUSDT", "other")};
  struct Case {
    std::string_view entries;
    // Points at one of the lists above, which therefore have to outlive the table.
    const std::vector<market::Ticker>* tickers;
    std::string_view want;
  };
  // With no tickers, a source of all meets the same refusal as the default one. Market names are
  // matched with their case, and a ticker id is reported in lower case even when written in upper
  // case. In the last row b's missing period is reported ahead of a's unknown symbol, although a
  // comes first.
  const Case cases[] = {
      {R"({"name":"a","kind":"rsi","source":"all"})", &twins,
       "the indicator declaration would write the series 'a@BTCUSDT' twice"},
      {R"({"name":"a","kind":"rsi","source":"all"})", &none,
       "indicator 'a' asks for the first ticker, but this algorithm reads none"},
      {R"({"name":"a","kind":"rsi"})", &none, "indicator 'a' asks for the first ticker, but this algorithm reads none"},
      {R"({"name":"a","kind":"rsi","source":{"ticker_id":"00000000-0000-0000-0000-0000000000FF"}})", &three,
       "indicator 'a' asks for ticker 00000000-0000-0000-0000-0000000000ff, which this algorithm does not read"},
      {R"({"name":"a","kind":"rsi","source":{"symbol":"ETHUSDT","market":"Binance"}})", &three,
       "indicator 'a' asks for ETHUSDT on Binance, which is not in the catalog"},
      // Parameters are checked for every entry before any source is bound.
      {R"({"name":"a","kind":"rsi","params":[0],"source":{"symbol":"X","market":"Y"}})", &three,
       "indicator 'a': indicator 'rsi': period must be at least 1"},
      {R"({"name":"a","kind":"rsi","source":{"symbol":"X","market":"Y"}},{"name":"b","kind":"sma"})", &three,
       "indicator 'b': indicator 'sma': missing field `period`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    // Returns the error itself, so a value here means a refusal and an empty optional means the
    // declaration is accepted.
    auto error = IndicatorSet::check_declaration(declare(c.entries), *c.tickers);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->display(), c.want);
  }
  EXPECT_FALSE(IndicatorSet::check_declaration(declare(R"({"name":"a","kind":"rsi","source":{"ticker_id":)"
                                                       R"("00000000-0000-0000-0000-000000000002"}})"),
                                               three)
                   .has_value());
}

TEST(IndicatorSetTest, ATickerWithoutACandleKeepsItsIndicator) {
  // With a period of 1 the output equals the last close, so each value tells which candle reached
  // which ticker.
  IndicatorSet set = build(R"({"name":"f","kind":"sma","params":[1],"source":"all"})");
  set.update(std::map<market::TickerId, OHLC>{{three[0].id, candle(1.0)}, {three[1].id, candle(2.0)}});
  // Names only the first ticker; the second has to keep 2.0 from the update before.
  set.update(std::unordered_map<market::TickerId, OHLC>{{three[0].id, candle(5.0)}});
  set.update(three[2].id, candle(7.0));
  const auto values = set.current_values();
  ASSERT_EQ(values.size(), 3U);
  EXPECT_EQ(values[0], 5.0);
  EXPECT_EQ(values[1], 2.0);
  EXPECT_EQ(values[2], 7.0);
  EXPECT_EQ(set.value(1), 2.0);
}


// Candles handed at the places of a list of tickers update the set as the same candles in a
// map do: bit for bit, an indicator whose ticker has no candle (or is not in the list) left as
// it is. A set built anew holds no places until it is bound.
TEST(IndicatorSetTest, CandlesAtPlacesUpdateAsTheMapDoes) {
  const std::string entries =
      R"({"name":"f","kind":"sma","params":[2],"source":"all"},)"
      R"({"name":"b","kind":"bollinger","params":{"period":3,"multiplier":2.0},"source":"all"},)"
      R"({"name":"r","kind":"rsi","params":{"period":2},"source":"all"})";
  // Two equal sets, one fed by map and one by place, so the map way serves as the reference.
  IndicatorSet by_map = build(entries);
  IndicatorSet by_place = build(entries);
  EXPECT_FALSE(by_place.places_bound());
  // Another order than the set's, a ticker the set does not know, and one of its own missing.
  market::TickerId stranger = ticker(9, "XRPUSDT").id;
  const std::vector<market::TickerId> places = {three[2].id, stranger, three[0].id};
  // From here on place k of a list given to update_at stands for places[k]: 0 is the third ticker,
  // 1 the stranger and 2 the first.
  by_place.bind_places(places);
  EXPECT_TRUE(by_place.places_bound());
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    // Sized in full before an address is taken, since at points into it and growth would move the
    // candles.
    std::vector<OHLC> made(places.size());
    // A null pointer says that the place has no candle in this step.
    std::vector<const OHLC*> at(places.size(), nullptr);
    std::map<market::TickerId, OHLC> candles;
    for (std::size_t k = 0; k < places.size(); ++k) {
      // Leaves out at most one place per step: place 2 at i = 1, place 1 at i = 2, place 0 at i =
      // 3, and none at i = 4.
      if ((i + static_cast<int>(k)) % 4 == 3) continue;  // no candle for it in this step
      made[k] = candle(10.0 + std::sin(i * 0.7 + static_cast<double>(k)) * 3.0);
      at[k] = &made[k];
      // The stranger goes into the map too, so both ways of updating have to pass it over.
      candles.emplace(places[k], made[k]);
    }
    by_map.update(candles);
    by_place.update_at(at);
    const std::vector<double> want = by_map.current_values();
    const std::vector<double> got = by_place.current_values();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t v = 0; v < want.size(); ++v) {
      // Stricter than comparing values: the NaN of a warming series has to have the same bits in
      // both sets as well.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[v]), std::bit_cast<std::uint64_t>(want[v])) << v;
    }
  }
  // The second ticker's series never had a candle; the others did.
  auto value_of = [&](std::string_view id) {
    // The position of a description is also the index value takes, so finding the id gives the
    // place to read.
    const std::vector<SeriesDescription> series = by_place.series_descriptions();
    for (std::size_t v = 0; v < series.size(); ++v) {
      if (series[v].id == id) return by_place.value(v);
    }
    // The 0.0 returned next would satisfy the checks that expect a number, so a misspelt id has to
    // be recorded as a failure here.
    ADD_FAILURE() << "no series " << id;
    return 0.0;
  };
  EXPECT_TRUE(std::isnan(value_of("f@ETHUSDT")));
  EXPECT_FALSE(std::isnan(value_of("f@BTCUSDT")));
  EXPECT_FALSE(std::isnan(value_of("f@SOLUSDT")));
  // Places belong to one set object; binding by_place does nothing for another set built from the
  // same entries.
  EXPECT_FALSE(build(entries).places_bound());
}

}  // namespace
}  // namespace qv::sdk::quant::indicators
