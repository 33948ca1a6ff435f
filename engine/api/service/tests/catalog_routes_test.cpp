// The catalogue and algorithm routes over a real socket, against the embedded catalogue and the
// built-in algorithm factory.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <set>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/api/service/algorithm_routes.h"
#include "quarvelline/engine/api/service/asset_routes.h"
#include "quarvelline/engine/quant/algorithm/order_source.h"
#include "quarvelline/engine/quant/remote/remote_algorithm.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/sdk/quant/algorithm/definition_json.h"
#include "quarvelline/engine/api/routes/route_table.h"
#include "support/api_harness.h"

namespace qv::engine::api::service {
namespace {

using testing::ApiHarness;

// Orders stamped by a fixed clock with ids from a fixed seed.
quant::algorithm::OrderSource test_orders() {
  // 1,704,067,200,000 ms after the Unix epoch is 2024-01-01T00:00:00 UTC.
  return quant::algorithm::OrderSource(std::make_shared<ManualClock>(UtcMillis{std::chrono::milliseconds{1'704'067'200'000}}),
                                       std::make_shared<SeededRandom>(7));
}

// Dereferences without a check, so the suite's setup asserts that the catalogue loaded before it
// calls this.
const market_data::MarketCatalog& catalog() { return *market_data::MarketCatalog::instance(); }

// One server is shared by the whole suite. That works because the tests just send GET requests and
// leave the catalogue and the factory unchanged.
class CatalogRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::install(std::make_shared<log::CapturingSink>(), log::Level::warn);
    auto router = std::make_shared<Router>();
    ASSERT_TRUE(market_data::MarketCatalog::instance());
    ASSERT_TRUE(routes::mount(*router, routes::route_table({.catalog = catalog_handlers(catalog()),
                                            .algorithms = algorithm_list_handler(factory_)})));
    auto harness = ApiHarness::start(router);
    ASSERT_TRUE(harness) << harness.error().message();
    // Ownership moves to a plain static pointer, so the suite's teardown decides when the server
    // ends and not the destruction of statics at exit.
    harness_ = harness->release();
  }
  // Deletes the server while the static factory and runtime still exist. Deleting null is harmless
  // if the setup failed before the harness was made.
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }

  // Uses EXPECT because ASSERT cannot return a value. After a failed parse the caller gets a
  // default value in place of a dereferenced error.
  static json::Value get_json(const std::string& target) {
    auto r = harness_->authed("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    auto v = json::parse_value(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }

  static inline ApiHarness* harness_ = nullptr;
  // What the Remote kind's sessions would run on; no session opens here.
  static inline std::unique_ptr<async::Runtime> remote_runtime_ =
      std::move(*async::Runtime::create({.workers = 1, .blocking_threads = 1, .waiting_threads = 1}));
  // The built-ins and the Remote kind, as the application state registers them.
  static quant::algorithm::AlgorithmFactory engine_factory() {
    auto factory = quant::algorithm::AlgorithmFactory::with_builtins(test_orders());
    // The timers are a process-wide instance that nobody may delete, hence the shared pointer with
    // an empty deleter.
    auto services = std::make_shared<quant::remote::RemoteServices>(quant::remote::RemoteServices{
        test_orders(), std::make_shared<SeededRandom>(5),
        quant::remote::SessionSeams{std::shared_ptr<async::Timers>(&async::SystemTimers::instance(), [](async::Timers*) {}),
                                    std::make_shared<quant::remote::RemoteSessions>(*remote_runtime_), nullptr},
        "0.1.0-alpha.1"});
    EXPECT_TRUE(quant::remote::register_remote_algorithm(factory, services));
    return factory;
  }
  // Must stay below remote_runtime_: statics are initialised in order of declaration, and
  // engine_factory() dereferences that runtime.
  static inline async::RwLock<quant::algorithm::AlgorithmFactory> factory_{engine_factory()};
};

// Names are matched by exact case, and the reply repeats the value that was refused.
TEST_F(CatalogRoutesTest, BadFilterValuesAreRefusedAsPlainText) {
  struct Case {
    std::string target;
    std::string body;
  };
  // An empty type is a bad value and not an absent filter. With two bad values the broker is
  // reported, so it is checked before the provider. The last case shows the check also comes
  // before an empty search, which would otherwise answer with an empty list.
  const std::vector<Case> cases = {
      {"/v1/asset?type=Fiat", "Unknown value for `type`: Fiat"},
      {"/v1/asset?type=", "Unknown value for `type`: "},
      {"/v1/ticker?provider=Binance", "Unknown value for `provider`: Binance"},
      {"/v1/ticker?broker=kraken&provider=nope", "Unknown value for `broker`: kraken"},
      {"/v1/ticker?q=&broker=x", "Unknown value for `broker`: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = harness_->authed("GET", c.target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("Content-Type"), std::optional<std::string_view>("text/plain; charset=utf-8"));
  }
}

// A "%" that is not followed by two hex digits is kept as written, as the URL Standard's form
// parser reads a query: the rest of the query still counts ("%2B" is a plus), and the value
// reaches the route's own check as it was sent.
TEST_F(CatalogRoutesTest, AMalformedEscapeIsKeptAsWritten) {
  // The replies to well-formed queries serve as the expected bodies below, so the cases do not
  // depend on what the catalogue holds.
  const std::string btc = harness_->authed("GET", "/v1/ticker?symbol=BTCUSDT").body;
  const std::string fiat = harness_->authed("GET", "/v1/asset?type=fiat").body;
  // With an empty list here, the cases that expect this body could not be told from those that
  // expect no match.
  ASSERT_NE(btc, "[]");
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // "BTC%55SDT" decodes to BTCUSDT, since 55 hex is "U", while "%2B%2" becomes "+%2": the good
  // escape is decoded and the cut one kept. A stray "%" on a symbol gives 200 and an empty list,
  // because any text may be a symbol, but on a type it gives 400. The bytes E2 82 begin a
  // three-byte character that never ends, so they turn into a single replacement character.
  const std::vector<Case> cases = {
      {"/v1/ticker?symbol=C%2B%2B&x=%zz", 200, "[]"},
      {"/v1/ticker?symbol=BTCUSDT&x=%zz", 200, btc},
      {"/v1/ticker?x=%zz&symbol=BTC%55SDT&y=%", 200, btc},
      {"/v1/ticker?symbol=BTCUSDT%", 200, "[]"},
      {"/v1/asset?type=fiat&%G1=2", 200, fiat},
      {"/v1/asset?type=%zz&type=fiat", 200, fiat},  // the last value counts
      {"/v1/asset?type=%zz", 400, "Unknown value for `type`: %zz"},
      {"/v1/asset?type=fiat%", 400, "Unknown value for `type`: fiat%"},
      {"/v1/asset?type=%4", 400, "Unknown value for `type`: %4"},
      {"/v1/ticker?provider=%2B%2", 400, "Unknown value for `provider`: +%2"},
      {"/v1/asset?type=fi%E2%82at", 400, "Unknown value for `type`: fi\xEF\xBF\xBD" "at"},  // one U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = harness_->authed("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(CatalogRoutesTest, AssetsComeInCatalogueOrderAndFilterByKind) {
  // The filter is called type; kind is an unknown parameter and is ignored, so the whole catalogue
  // comes back.
  auto all = get_json("/v1/asset?kind=fiat");
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.as_array().size(), catalog().assets().size());
  EXPECT_EQ(all.as_array()[0].find("id")->as_string(), catalog().assets()[0].id().to_string());
  auto fiat = harness_->authed("GET", "/v1/asset?type=fiat");
  // Compared as text because a lookup in the parsed value would not show that type is written
  // before id.
  ASSERT_TRUE(fiat.body.starts_with(R"([{"type":"fiat","id":")")) << fiat.body.substr(0, 80);
  auto fiat_values = json::parse_value(fiat.body);
  for (const auto& a : fiat_values->as_array()) {
    EXPECT_EQ(a.find("type")->as_string(), "fiat");
    EXPECT_TRUE(a.find("sign")->is_string());
  }
  // Kept in a named value because the loop walks a reference into it; a temporary would be gone
  // before the first step. For crypto the sign key must exist but may be null, and for stock the
  // key is left out.
  const auto crypto = get_json("/v1/asset?type=crypto");
  for (const auto& a : crypto.as_array()) EXPECT_TRUE(a.find("sign") != nullptr);
  const auto stock = get_json("/v1/asset?type=stock");
  for (const auto& a : stock.as_array()) EXPECT_EQ(a.find("sign"), nullptr);
}

// Field filters compare exact text, while q goes through the catalogue's search, which ignores
// letter case.
TEST_F(CatalogRoutesTest, TickersFilterExactlyAndSearchThroughTheCatalogue) {
  // An empty search finds nothing, which differs from leaving q out: that lists the whole
  // catalogue, as checked below. A provider beside it does not change this.
  EXPECT_EQ(harness_->authed("GET", "/v1/ticker?q=").body, "[]");
  EXPECT_EQ(harness_->authed("GET", "/v1/ticker?q=&provider=eodhd").body, "[]");
  // The lower-case symbol matches nothing as a filter, yet the same text finds BTCUSDT first as a
  // search.
  EXPECT_EQ(harness_->authed("GET", "/v1/ticker?symbol=btcusdt").body, "[]");
  auto found = get_json("/v1/ticker?q=btcusdt");
  ASSERT_FALSE(found.as_array().empty());
  EXPECT_EQ(found.as_array()[0].find("symbol")->as_string(), "BTCUSDT");

  auto all = get_json("/v1/ticker");
  ASSERT_EQ(all.as_array().size(), catalog().tickers().size());
  const auto& first = all.as_array()[0];
  // Keys in their written order: the ticker's fields, then its coverage.
  auto text = harness_->authed("GET", "/v1/ticker?symbol=BTCUSDT").body;
  EXPECT_TRUE(text.starts_with(R"([{"id":"d3b8109e-dc52-5f87-96aa-3f82f0b5a5e8","symbol":"BTCUSDT","base":")")) << text;
  EXPECT_NE(text.find(R"("market":"binance","broker":"binance","provider":"binance","coverage":)"), std::string::npos)
      << text;
  EXPECT_TRUE(first.find("coverage") != nullptr);

  auto with_broker = get_json("/v1/ticker?broker=binance");
  std::size_t brokered = 0;
  // Counts the tickers that name some broker. The filter for binance must return that same number,
  // so a second broker in the catalogue would make this fail.
  for (const auto& t : catalog().tickers()) brokered += t.broker ? 1u : 0u;
  EXPECT_EQ(with_broker.as_array().size(), brokered);
  for (const auto& t : with_broker.as_array()) EXPECT_EQ(t.find("broker")->as_string(), "binance");

  const std::string base = catalog().tickers()[0].base.to_string();
  std::string upper = base;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(get_json("/v1/ticker?base=" + base).as_array().empty());
  // The base filter compares text and does not parse an id, so the same id in capitals matches
  // nothing.
  EXPECT_EQ(harness_->authed("GET", "/v1/ticker?base=" + upper).body, "[]");
  const auto ngn = get_json("/v1/ticker?provider=ngnmarket");
  // Guards the loop below, which would pass without checking anything on an empty list.
  EXPECT_FALSE(ngn.as_array().empty());
  for (const auto& t : ngn.as_array()) EXPECT_EQ(t.find("provider")->as_string(), "ngnmarket");
}

// The full list follows the catalogue, while the live list is one fixed venue and is compared as
// exact text.
TEST_F(CatalogRoutesTest, VenuesAndTheLiveVenue) {
  EXPECT_EQ(get_json("/v1/venue").as_array().size(), catalog().venues().size());
  EXPECT_EQ(harness_->authed("GET", "/v1/venue/live").body, R"([{"id":"binance","name":"Binance","market":"binance"}])");
  EXPECT_EQ(harness_->get("/v1/venue/live").status, 401);
}

TEST_F(CatalogRoutesTest, AlgorithmsAreListedByNameWithAvailability) {
  auto listing = get_json("/v1/algorithms");
  std::vector<std::string> names;
  for (const auto& a : listing.as_array()) {
    names.push_back(a.find("name")->as_string());
    EXPECT_TRUE(a.find("available")->as_bool());
  }
  // The order is by character code, capitals before small letters: "RSI Threshold" precedes
  // "Random" because "S" sorts before "a". Group and Remote are listed beside the trading
  // strategies.
  const std::vector<std::string> want = {"ATR Trailing Stop", "Bollinger Band Reversion", "Buy and Hold", "Cash",
                                         "Constant Mix", "Dollar-Cost Averaging", "Donchian Breakout", "Equal Weight",
                                         "Group", "MACD Crossover", "RSI Threshold", "Random", "Remote", "SMA Crossover",
                                         "SMA Long/Short", "Time-Series Momentum"};
  EXPECT_EQ(names, want);
  auto text = harness_->authed("GET", "/v1/algorithms").body;
  EXPECT_NE(text.find(R"("name":"Cash",)"), std::string::npos);
  // A kind without parameters writes a null schema and does not leave the key out.
  EXPECT_NE(text.find(R"("category":["simple_baseline"],"parameter_schema":null,"available":true})"), std::string::npos)
      << text.substr(0, 400);
}

// Builds its own factory, because unloading a kind in the shared one would change what the suite's
// other tests see.
TEST(AlgorithmListingTest, AKindWithoutAConstructorIsListedUnavailable) {
  auto factory = quant::algorithm::AlgorithmFactory::with_builtins(test_orders());
  // Taken before the unload, so the id and name are still at hand for the comparison.
  auto definitions = factory.definitions();
  ASSERT_FALSE(definitions.empty());
  // Takes away the constructor but keeps the definition, so the kind stays in the listing with
  // available set to false.
  factory.unload(definitions[0].id);
  auto listing = json::parse_value(algorithm_listing(factory));
  ASSERT_TRUE(listing);
  std::size_t unavailable = 0;
  for (const auto& a : listing->as_array()) {
    if (!a.find("available")->as_bool()) {
      ++unavailable;
      EXPECT_EQ(a.find("name")->as_string(), definitions[0].name);
    }
  }
  EXPECT_EQ(unavailable, 1u);
  // A factory with no kinds gives an empty array, not null.
  EXPECT_EQ(algorithm_listing(quant::algorithm::AlgorithmFactory()), "[]");
}

}  // namespace
}  // namespace qv::engine::api::service
