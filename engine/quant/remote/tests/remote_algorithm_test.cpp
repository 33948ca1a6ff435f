#include "quarvelline/engine/quant/remote/remote_algorithm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/random.h"
#include "quarvelline/testing/strategy_server.h"

namespace qv::engine::quant::remote {
namespace {

using namespace std::chrono_literals;
using testing::StrategyReply;
using testing::StrategyServer;

sdk::market::Ticker ticker(std::uint8_t n, std::string symbol) {
  sdk::market::Ticker t;
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0x0a;
  bytes[15] = n;
  t.id = Uuid(bytes);
  bytes[0] = 0x0b;
  t.base = Uuid(bytes);
  bytes[0] = 0x0c;
  t.quote = Uuid(bytes);
  t.symbol = std::move(symbol);
  t.market = "binance";
  return t;
}

class RemoteAlgorithmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = StrategyServer::start();
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    log::install(capture_, log::Level::trace);
    auto services = std::make_shared<RemoteServices>(RemoteServices{
        algorithm::OrderSource(std::make_shared<ManualClock>(UtcMillis{1'700'000'000'000ms}),
                               std::make_shared<SeededRandom>(1)),
        std::make_shared<SeededRandom>(2),
        SessionSeams{std::shared_ptr<async::Timers>(&async::SystemTimers::instance(), [](async::Timers*) {}), threads_,
                     nullptr},
        "0.1.0-alpha.1"});
    services_ = services;
  }
  void TearDown() override { EXPECT_EQ(threads_->join_all(30s), 0u); }

  std::unique_ptr<RemoteAlgorithm> make(std::optional<std::string> parameters_json,
                                         RemoteTimeouts timeouts = RemoteTimeouts{}) {
    std::optional<json::Value> parameters;
    if (parameters_json) parameters = *json::parse_value(*parameters_json);
    return std::make_unique<RemoteAlgorithm>(parameters, services_, timeouts);
  }
  std::unique_ptr<RemoteAlgorithm> make_http() { return make(R"({"url":")" + server_->http_url() + R"("})"); }

  static std::string status_text(const algorithm::AlgorithmStatus& s) { return s ? "ok" : s.error().message(); }

  std::unique_ptr<StrategyServer> server_;
  // The sessions' duties between calls run on this runtime's one waiting thread.
  std::unique_ptr<async::Runtime> runtime_ =
      std::move(*async::Runtime::create({.workers = 2, .blocking_threads = 1, .waiting_threads = 1}));
  std::shared_ptr<RemoteSessions> threads_ = std::make_shared<RemoteSessions>(*runtime_);
  std::shared_ptr<const RemoteServices> services_;
  std::shared_ptr<log::CapturingSink> capture_ = std::make_shared<log::CapturingSink>();
  const algorithm::Tickers tickers_ = {ticker(1, "BTCUSDT"), ticker(2, "ETHUSDT")};
};

TEST_F(RemoteAlgorithmTest, ParametersAreCheckedWhenTheSessionOpens) {
  struct Case {
    std::optional<std::string> parameters;
    std::string want;
  };
  const std::string p = "Invalid Parameters for Algorithm Remote: ";
  const Case cases[] = {
      {std::nullopt, p + "a remote algorithm needs a url"},
      {"[]", p + "invalid length 0, expected struct Parameters with 3 elements"},
      {R"({"url":"ftp://127.0.0.1/x"})", p + "url ftp://127.0.0.1/x has the scheme ftp; a remote algorithm is reached over http, https, ws or wss"},
      {R"({"url":"not a url"})", p + "url not a url is not a URL: relative URL without a base"},
      {R"({"url":"http://192.0.2.7:9000/rpc"})",
       p + "url http://192.0.2.7:9000/rpc reaches 192.0.2.7 over plain http; a program on another machine is reached "
           "over https, so that account data does not cross the network in the clear"},
      {R"({"url":"ws://user:secret@127.0.0.1:9/rpc"})",
       p + "url ws://127.0.0.1:9/rpc carries a user name or password, which a remote algorithm never sends"},
      {R"({"url":"http://127.0.0.1:9/","encoding":"JSON"})", p + "encoding JSON is not json or msgpack"},
      {R"({"url":"http://127.0.0.1:9/","version":2})", p + "version 2 is not one this engine speaks (it speaks 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto remote = make(c.parameters);
    EXPECT_EQ(status_text(remote->validate(tickers_)), c.want);
  }
  EXPECT_EQ(server_->received().size(), 0u);
  EXPECT_FALSE(capture_->contains("ALGORITHM", log::Level::trace, "secret"));
}

TEST_F(RemoteAlgorithmTest, TheHandshakeNamesTheProgramOrSaysWhyNot) {
  struct Case {
    StrategyReply reply;
    std::string want;
  };
  const std::string at = server_->http_url();
  const std::string v = "Algorithm Validation Error: ";
  const Case cases[] = {
      {StrategyReply::ok(R"({"protocol":1,"name":"alpha","description":"d"})"), "ok"},
      {StrategyReply::ok(R"({"protocol":2})"),
       v + "Remote: the program chose protocol version 2, which was not offered ([1])"},
      {StrategyReply::failure(-32002, "only 7"),
       v + "Remote: the program at " + at + " speaks none of the offered protocol versions (-32002: only 7)"},
      {StrategyReply::failure(-32000, "no"), v + "Remote: the program at " + at + " refused the handshake: -32000: no"},
      {StrategyReply::ok(R"({"protocol":1.0})"),
       v + "Remote: the program's initialize reply is not readable: invalid type: floating point `1.0`, expected u32"},
      {StrategyReply::http_status(503), v + "Remote: could not reach the program at " + at +
                                            ": transport: the server answered 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    server_->on("initialize", c.reply);
    auto remote = make_http();
    EXPECT_EQ(status_text(remote->validate(tickers_)), c.want);
    if (c.want == "ok") {
      EXPECT_EQ(remote->label(), "Remote (alpha)");
    }
  }
  // Two failed handshakes use two session ids.
  const auto inits = server_->received("initialize");
  ASSERT_GE(inits.size(), 2u);
  EXPECT_NE(json::parse_value(inits[1].params)->find("session")->as_string(),
            json::parse_value(inits[2].params)->find("session")->as_string());
  EXPECT_EQ(json::dump(*json::parse_value(inits[0].params)).substr(0, 53),
            R"({"engine":{"version":"0.1.0-alpha.1"},"protocol":[1],)");
}

TEST_F(RemoteAlgorithmTest, PrepareOpensTheSessionBeforeBuildingTheDeclaredIndicators) {
  server_->on("initialize", StrategyReply::ok(R"({"protocol":1,"name":"alpha",)"
                                              R"("indicators":{"version":1,"indicators":[{"name":"fast","kind":"sma","params":[2],"source":"all"}]}})"));
  auto remote = make_http();
  remote->set_seed(42);
  ASSERT_EQ(status_text(remote->prepare(tickers_)), "ok");
  EXPECT_FALSE(remote->indicator_names().empty());
  EXPECT_EQ(json::parse_value(server_->received("initialize").at(0).params)->find("seed")->as_unsigned(), 42u);
  const auto setups = server_->received("setup");
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_NE(setups[0].params.find(R"("symbol":"ETHUSDT")"), std::string::npos);
  // Seeding an open session changes nothing; its own seed again is no fault.
  remote->set_seed(42);
  EXPECT_FALSE(capture_->contains("ALGORITHM", log::Level::error, "seeded after"));
  remote->set_seed(7);
  EXPECT_TRUE(capture_->contains("ALGORITHM", log::Level::error,
                                 "Remote (alpha): seeded after its session was opened; the seed will not take effect."));
  // The first step sends the warming indicators as null.
  remote->step({}, {}, {}, sdk::quant::AccountView{});
  const auto steps = server_->received("step");
  ASSERT_EQ(steps.size(), 1u);
  auto params = json::parse_value(steps[0].params);
  const json::Value* indicators = params->find("indicators");
  ASSERT_NE(indicators, nullptr) << steps[0].params;
  for (const json::Member& m : indicators->as_object()) EXPECT_TRUE(m.value.is_null()) << m.name;
}

TEST_F(RemoteAlgorithmTest, FillsStayPendingUntilAStepIsAnswered) {
  auto remote = make(R"({"url":")" + server_->http_url() + R"("})", RemoteTimeouts{5000, 30000, 200});
  ASSERT_EQ(status_text(remote->prepare(tickers_)), "ok");
  algorithm::OrderFill fill;
  fill.ticker = tickers_[0].id;
  fill.price = 10;
  fill.quantity = 1;
  remote->fills({fill});
  server_->on("step", {StrategyReply::no_answer(), StrategyReply::ok(R"({"actions":[]})")});
  EXPECT_TRUE(remote->step({}, {}, {}, sdk::quant::AccountView{}).empty());
  EXPECT_TRUE(capture_->contains("ALGORITHM", log::Level::error,
                                 "Remote (stand-in): step failed: Algorithm Execution Error: Remote (stand-in): step failed: no reply within 200ms"));
  EXPECT_EQ(remote->pending_fills().size(), 1u);
  EXPECT_TRUE(remote->step({}, {}, {}, sdk::quant::AccountView{}).empty());
  EXPECT_TRUE(remote->pending_fills().empty());
  const auto steps = server_->received("step");
  ASSERT_EQ(steps.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto params = json::parse_value(steps[i].params);
    EXPECT_EQ(params->find("seq")->as_unsigned(), i + 1);
    EXPECT_EQ(params->find("fills")->as_array().size(), 1u);  // sent again until answered
  }
}

TEST_F(RemoteAlgorithmTest, StepActionsBecomeOrdersOrTheWholeReplyIsRefused) {
  auto remote = make_http();
  const std::string btc = tickers_[0].id.to_string();
  const std::string buy = R"({"type":"submit_order","order":{"ticker":")" + btc +
                          R"(","side":"buy","order_type":{"type":"market"},"quantity":0.5,"time_in_force":{"type":"good_till_canceled"}}})";
  const std::string elsewhere = R"({"type":"submit_order","order":{"ticker":"99999999-0000-4000-8000-000000000000",)"
                                R"("side":"buy","order_type":{"type":"market"},"quantity":1,"time_in_force":{"type":0}}})";
  const StrategyReply mixed = StrategyReply::ok(R"({"actions":[)" + buy + "," + buy + "," + elsewhere + "]}");
  server_->on("step", {mixed, mixed,
                       StrategyReply::ok(R"({"actions":[)" + buy + R"(,{"type":"cancel_order","order_id":")" + btc + R"("}]})"),
                       StrategyReply::ok(R"({"actions":null})")});
  // No setup yet: every order is refused.
  EXPECT_TRUE(remote->step({}, {}, {}, sdk::quant::AccountView{}).empty());
  ASSERT_EQ(status_text(remote->setup(tickers_)), "ok");
  EXPECT_TRUE(remote->step({}, {}, {}, sdk::quant::AccountView{}).empty());
  EXPECT_TRUE(capture_->contains("ALGORITHM", log::Level::error,
                                 "asked for an order on 99999999-0000-4000-8000-000000000000, which this instance does not read"));
  const algorithm::Actions actions = remote->step({}, {}, {}, sdk::quant::AccountView{});
  ASSERT_EQ(actions.size(), 2u);
  const auto& order = std::get<sdk::quant::Action::SubmitOrder>(actions[0].value).order;
  EXPECT_EQ(order.quantity, 0.5);
  EXPECT_EQ(order.ticker, tickers_[0].id);
  EXPECT_EQ(order.leverage, 1.0);
  EXPECT_TRUE(std::holds_alternative<sdk::quant::Action::CancelOrder>(actions[1].value));
  EXPECT_TRUE(remote->step({}, {}, {}, sdk::quant::AccountView{}).empty());
  EXPECT_TRUE(capture_->contains("ALGORITHM", log::Level::error,
                                 "the step reply is not readable: invalid type: null, expected a sequence"));
}

TEST_F(RemoteAlgorithmTest, ParametersStateAndTheEndOfAnInstance) {
  {
    auto never = make_http();
    EXPECT_EQ(json::dump(*never->parameters()), R"({"encoding":"json","url":")" + server_->http_url() + R"("})");
    EXPECT_EQ(never->store_state(), std::nullopt);
    EXPECT_EQ(never->capture(), std::nullopt);
  }
  EXPECT_EQ(threads_->join_all(30s), 0u);
  EXPECT_TRUE(server_->received().empty());  // an instance that never opened a session sends nothing

  server_->on("parameters", {StrategyReply::ok(R"({"parameters":{"fast":3},"other":1})"), StrategyReply::ok("7"),
                             StrategyReply::ok("null"), StrategyReply::failure(-5, "no")});
  server_->on("store_state", {StrategyReply::ok(R"({"state":{"n":4}})"), StrategyReply::ok("[1,2]")});
  {
    auto remote = make_http();
    ASSERT_EQ(status_text(remote->validate(tickers_)), "ok");
    const std::string url = R"("url":")" + server_->http_url() + R"("})";
    EXPECT_EQ(json::dump(*remote->parameters()), R"({"encoding":"json","program":{"fast":3},)" + url);
    EXPECT_EQ(json::dump(*remote->parameters()), R"({"encoding":"json","program":7,)" + url);
    EXPECT_EQ(json::dump(*remote->parameters()), R"({"encoding":"json",)" + url);
    EXPECT_EQ(json::dump(*remote->parameters()), R"({"encoding":"json",)" + url);
    EXPECT_TRUE(capture_->contains("ALGORITHM", log::Level::warn, "Remote (stand-in): could not read the program's parameters: "));
    EXPECT_EQ(json::dump(*remote->capture()), R"({"algorithm":{"n":4}})");
    EXPECT_EQ(remote->store_state(), std::nullopt);
    EXPECT_EQ(status_text(remote->restore(*json::parse_value(R"({"algorithm":{"n":4}})"))), "ok");
    EXPECT_EQ(status_text(remote->restore(json::Value(5))),
              "Invalid Parameters for Algorithm Remote: saved state is not readable: invalid type: integer `5`, expected struct InstanceState");
    auto copy = remote->clone_box();
    EXPECT_EQ(copy->store_state(), std::nullopt);  // a clone shares no session
  }
  EXPECT_EQ(threads_->join_all(30s), 0u);
  const auto restored = server_->received("restore_state");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_NE(restored[0].params.find(R"("state":{"n":4})"), std::string::npos);
  const auto ends = server_->received("terminate");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(json::parse_value(ends[0].params)->as_object().size(), 1u);
}

TEST_F(RemoteAlgorithmTest, TheKindIsRegisteredWithItsDefinitionAndTimeOuts) {
  auto factory = algorithm::AlgorithmFactory::with_builtins(services_->orders);
  const std::size_t builtins = factory.definitions().size();
  ASSERT_TRUE(register_remote_algorithm(factory, services_));
  EXPECT_EQ(factory.definitions().size(), builtins + 1);
  EXPECT_EQ(builtins + 1, 16u);
  const sdk::quant::algorithm::Definition d = remote_algorithm_definition();
  EXPECT_EQ(d.id.to_string(), "7b0e2c4a-5d61-4f8e-9a3b-2c1d0e9f8a77");
  EXPECT_EQ(d.name, "Remote");
  EXPECT_TRUE(d.category.empty());
  EXPECT_EQ(json::dump(*d.parameter_schema->find("required")), R"(["url"])");
  auto created = factory.create(d.id, std::nullopt);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)->name(), "Remote");
  EXPECT_EQ(remote_algorithm_config(), RemoteTimeouts{});
  set_remote_algorithm_config({1, 2, 3});
  EXPECT_EQ(remote_algorithm_config(), (RemoteTimeouts{1, 2, 3}));
  set_remote_algorithm_config({});
}

}  // namespace
}  // namespace qv::engine::quant::remote
