// The engine as an outside client meets it: the built program started as a child process with
// a test configuration and the identity stand-in, spoken to over HTTP and the event socket only.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

using Api = EngineTest;

const json::Value* find_by(const json::Value& list, std::string_view key, std::string_view value) {
  if (!list.is_array()) return nullptr;
  for (const auto& item : list.as_array()) {
    if (text_of(item, key) == value) return &item;
  }
  return nullptr;
}

TEST_F(Api, ListsAlgorithmsTickersAndVenues) {
  start_engine();
  const ApiClient api = client();

  const Reply algorithms = api.get("/v1/algorithms");
  ASSERT_EQ(algorithms.status, 200) << algorithms.body;
  const json::Value list = algorithms.json();
  ASSERT_TRUE(list.is_array()) << algorithms.body;
  const json::Value* sma = find_by(list, "name", "SMA Crossover");
  ASSERT_NE(sma, nullptr) << algorithms.body;
  EXPECT_EQ(text_of(*sma, "id"), "3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05");
  EXPECT_TRUE(member(*sma, "available").is_bool() && member(*sma, "available").as_bool());
  // The built-in kinds and the Remote kind, which reaches a program of the user's.
  EXPECT_EQ(list.as_array().size(), 16u) << algorithms.body;
  const json::Value* remote = find_by(list, "name", "Remote");
  ASSERT_NE(remote, nullptr) << algorithms.body;
  EXPECT_EQ(text_of(*remote, "id"), "7b0e2c4a-5d61-4f8e-9a3b-2c1d0e9f8a77");
  // Sorted by name, as a client shows them.
  for (std::size_t i = 1; i < list.as_array().size(); ++i) {
    EXPECT_LE(text_of(list.as_array()[i - 1], "name"), text_of(list.as_array()[i], "name"));
  }

  const Reply tickers = api.get("/v1/ticker?symbol=BTCUSDT&provider=binance");
  ASSERT_EQ(tickers.status, 200) << tickers.body;
  const json::Value btc = tickers.json();
  ASSERT_TRUE(btc.is_array());
  ASSERT_EQ(btc.as_array().size(), 1U) << tickers.body;
  const json::Value& ticker = btc.as_array()[0];
  EXPECT_EQ(text_of(ticker, "symbol"), "BTCUSDT");
  EXPECT_EQ(text_of(ticker, "provider"), "binance");
  EXPECT_EQ(text_of(ticker, "broker"), "binance");
  EXPECT_EQ(text_of(ticker, "id").size(), 36U);

  // The search finds it too, and the quote asset is an asset of the catalogue.
  const Reply search = api.get("/v1/ticker?q=btcusdt");
  ASSERT_EQ(search.status, 200);
  EXPECT_NE(find_by(search.json(), "id", text_of(ticker, "id")), nullptr);
  const Reply assets = api.get("/v1/asset?type=crypto");
  ASSERT_EQ(assets.status, 200);
  EXPECT_NE(find_by(assets.json(), "id", text_of(ticker, "base")), nullptr);

  const Reply venues = api.get("/v1/venue");
  ASSERT_EQ(venues.status, 200);
  EXPECT_NE(find_by(venues.json(), "code", "binance"), nullptr) << venues.body;
  const Reply live = api.get("/v1/venue/live");
  ASSERT_EQ(live.status, 200);
  EXPECT_EQ(live.body, R"([{"id":"binance","name":"Binance","market":"binance"}])");

  // Bad query values are refused in plain text.
  const Reply fiat = api.get("/v1/asset?type=Fiat");
  EXPECT_EQ(fiat.status, 400);
  EXPECT_EQ(fiat.body, "Unknown value for `type`: Fiat");

  // Health is open; the build description is not.
  const Reply health = api.with_token("").get("/v1/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(text_of(health.json(), "status"), "ok");
  const Reply info = api.get("/v1/info");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(text_of(info.json(), "name"), "quarvelline");
}

// What a client meets when it holds no acceptable token or comes from the wrong place.
TEST_F(Api, RefusesClientsWithoutAnAcceptableTokenOrOrigin) {
  start_engine();
  struct Case {
    std::string name;
    std::string token;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no token", "", 401, "missing_token"},
      {"expired token", token("alice", "app-1", std::chrono::seconds(-120)), 401, "expired_token"},
      {"token of another client id", token("alice", "other-app"), 401, "unknown_client"},
      {"token of another issuer's key", [] {
         auto other = identity::SigningKey::generate("e2e-key-1");  // same key id, other key
         return other->token(R"({"alg":"RS256","kid":"e2e-key-1"})", R"({"sub":"mallory","exp":4102444800})");
       }(),
       401, "invalid_signature"},
      {"not a token", "not-a-token", 401, "malformed_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string target : {"/v1/info", "/v1/algorithms", "/v1/runner", "/v1/no-such-route"}) {
      SCOPED_TRACE(target);
      const Reply reply = ApiClient(setup_.port, c.token).get(target);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      const json::Value body = reply.json();
      EXPECT_EQ(text_of(body, "result"), "Error");
      EXPECT_EQ(text_of(member(body, "details"), "reason"), c.reason) << reply.body;
    }
  }
  // The refusal is logged with the request and never with the token.
  ASSERT_TRUE(engine().wait_for_log("Refused GET /v1/info: unauthorized: the token has expired"));
  for (const auto& line : engine().log()) {
    EXPECT_EQ(line.raw.find(cases[1].token), std::string::npos) << line.raw;
  }

  // The event socket refuses an origin the configuration does not name, even with a good token.
  const std::string good = token();
  const HeaderList upgrade = {{"Upgrade", "websocket"},
                              {"Connection", "Upgrade"},
                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                              {"Sec-WebSocket-Version", "13"},
                              {"Sec-WebSocket-Protocol", "quarvelline.v1, auth.bearer." + good}};
  struct OriginCase {
    std::string origin;
    int status;
  };
  for (const auto& c : std::vector<OriginCase>{{"http://evil.example", 403},
                                               {"http://localhost:3000/", 403},
                                               {"HTTP://LOCALHOST:3000", 403}}) {
    SCOPED_TRACE(c.origin);
    HeaderList headers = upgrade;
    headers.emplace_back("Origin", c.origin);
    const Reply reply = ApiClient(setup_.port, "").bare("GET", "/v1/events", headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(text_of(reply.json(), "message"), "This origin is not allowed to open the event socket");
    EXPECT_EQ(text_of(member(reply.json(), "details"), "reason"), "origin_not_allowed");
  }
  EXPECT_TRUE(engine().wait_for_log(
      "Refused a websocket upgrade from an origin server.allowed_origins does not name: \"http://evil.example\""));
  // A refused token on the socket is refused like any request.
  HeaderList expired = {{"Upgrade", "websocket"},
                        {"Connection", "Upgrade"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Protocol", "quarvelline.v1, auth.bearer." + cases[1].token},
                        {"Origin", "http://localhost:3000"}};
  const Reply refused = ApiClient(setup_.port, "").bare("GET", "/v1/events", expired);
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(text_of(member(refused.json(), "details"), "reason"), "expired_token");
}

// SIGTERM (the stop control of a service manager, and what `kill` sends) shuts the engine down
// in order and ends it with status 0; started again, it finds what it had.
TEST_F(Api, ShutsDownInOrderOnSigtermAndStartsAgain) {
  start_engine();
  ASSERT_EQ(client().get("/v1/info").status, 200);
  engine().signal(SIGTERM);
  const EngineProcess::Exit exit = engine().wait();
  EXPECT_FALSE(exit.signalled);
  EXPECT_EQ(exit.code, 0) << engine().standard_error();
  const auto said = messages(engine().log(), "Interrupted");
  ASSERT_FALSE(said.empty());
  const std::size_t shutting = find_message(said, "Shutting down");
  const std::size_t stopped = find_message(said, "Stopped");
  ASSERT_NE(shutting, std::string::npos);
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_LT(shutting, stopped);
  EXPECT_EQ(said.back(), "Stopped");
  EXPECT_EQ(engine().standard_error(), "");

  start_engine();
  EXPECT_TRUE(engine().wait_for_log("Loaded 0 runners from storage", std::chrono::seconds(1)));
  EXPECT_EQ(client().get("/v1/info").status, 200);
}

}  // namespace
}  // namespace qv::testing::e2e
