// The running program over HTTP on 127.0.0.1, with tokens of the identity stand-in: the layers
// in front of every route and the plain-text refusals of the catalogue routes.
#include <gtest/gtest.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/e2e/client.h"
#include "quarvelline/testing/raw_client.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {
namespace {

// Each test starts an engine through the shared fixture, sends requests from a table of cases and
// compares status, headers and body with what the table expects. start_engine() has to come before
// any request; the clients then take their port from setup_. SCOPED_TRACE names the case in a
// failure message, and the EXPECT checks let the rest of the table run after one. The test of
// unread bodies writes its own bytes through RawClient, because it must announce a body and then
// never send it.
class EngineHttpTest : public EngineTest {};

TEST_F(EngineHttpTest, PreflightsNeedNoTokenAndOnlyListedOriginsAreAllowed) {
  start_engine();
  const ApiClient anonymous(setup_.port, "");
  struct Case {
    std::string origin;
    bool allowed;
  };
  // Matching is exact: the last two origins differ from the listed one only in host case and a
  // trailing slash, so a comparison that normalised either would fail here.
  const Case cases[] = {
      {"http://localhost:3000", true},
      {"http://evil.test", false},
      {"http://LOCALHOST:3000", false},
      {"http://localhost:3000/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const Reply r = anonymous.bare("OPTIONS", "/v1/runner",
                                   {{"Origin", c.origin}, {"Access-Control-Request-Method", "POST"},
                                    {"Access-Control-Request-Headers", "authorization,content-type"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // A listed origin is echoed back unchanged. For the others the header must be absent, which is
    // the only sign of refusal, since status, methods and headers stay the same.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allowed ? std::optional<std::string>(c.origin) : std::nullopt);
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), std::optional<std::string>("GET,POST,PUT,PATCH,DELETE,OPTIONS"));
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), std::optional<std::string>("authorization,content-type"));
    // The answer depends on the Origin sent, so a cache must be told not to reuse it across
    // origins. Only the header's presence is checked.
    EXPECT_TRUE(r.header("Vary"));
  }
  // A plain request from an unlisted origin is answered, without the allow-origin.
  const Reply health = anonymous.bare("GET", "/v1/health", {{"Origin", "http://evil.test"}});
  EXPECT_EQ(health.status, 200);
  EXPECT_FALSE(health.header("Access-Control-Allow-Origin"));
}

TEST_F(EngineHttpTest, OnlyHealthIsOpenAndRefusalsComeInOrder) {
  start_engine();
  struct Case {
    std::string method, target;
    bool with_token;
    int status;
  };
  // The pairs show that the token is checked before the route: an unknown path gives 401 without a
  // token and 404 with one, and DELETE on /v1/info gives 401, then 405. Health skips the token
  // check, so an anonymous POST there goes straight to 405.
  const Case cases[] = {
      {"GET", "/v1/health", false, 200},
      {"GET", "/v1/info", false, 401},
      {"GET", "/v1/info", true, 200},
      {"GET", "/v1/no/such/route", false, 401},
      {"GET", "/v1/no/such/route", true, 404},
      {"GET", "/outside/v1", false, 401},
      {"GET", "/outside/v1", true, 404},
      {"DELETE", "/v1/info", false, 401},
      {"DELETE", "/v1/info", true, 405},
      {"POST", "/v1/asset", true, 405},
      {"POST", "/v1/health", false, 405},
      {"GET", "/v1/asset?type=Fiat", false, 401},
      // A target in absolute form is served by its path (RFC 9112, 3.2.2).
      {"GET", "http://x.example/v1/health", false, 200},
      {"GET", "http://x.example/v1/info", false, 401},
      {"GET", "http://x.example/v1/info", true, 200},
      {"GET", "HTTP://127.0.0.1:8080/v1/asset?type=fiat", true, 200},
      {"GET", "http://user@x.example/v1/health", false, 400},
      {"GET", "ftp://x.example/v1/health", false, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Reply r = ApiClient(setup_.port, c.with_token ? token() : "").request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Only these two statuses must have an empty body; a 401 carries JSON, which is checked after
    // the loop.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(r.body, "");
    }
  }
  const json::Value refused = ApiClient(setup_.port, "").get("/v1/info").json();
  EXPECT_EQ(text_of(refused, "result"), "Error");
  EXPECT_EQ(text_of(member(refused, "details"), "reason"), "missing_token");

  const json::Value health = ApiClient(setup_.port, "").get("/v1/health").json();
  EXPECT_EQ(text_of(health, "status"), "ok");
  EXPECT_TRUE(text_of(health, "time").ends_with("+00:00")) << text_of(health, "time");
  const json::Value info = client().get("/v1/info").json();
  EXPECT_EQ(text_of(info, "name"), "quarvelline");
  // Comparing the two routes with each other keeps the test valid when the version changes.
  EXPECT_EQ(text_of(info, "version"), text_of(health, "version"));
}

// The health route takes no body: a request that announces one is answered at once, without
// waiting for it, and its connection then closes.
TEST_F(EngineHttpTest, HealthIsAnsweredWithoutWaitingForABodyItDoesNotRead) {
  start_engine();
  struct Case { std::string name; std::string head; int status; };
  // Each head ends with its blank line, so the request is complete except for the promised body. A
  // server that read the body first would keep waiting.
  const Case cases[] = {
      {"a length and no body", "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n", 200},
      {"chunked and no chunk", "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", 200},
      {"a method it does not serve", "POST /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n", 405},
      {"a preflight", "OPTIONS /v1/runner HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(setup_.port);
    client.send(c.head);
    const auto answer = client.read_answer();
    EXPECT_EQ(answer.status, c.status) << answer.error;
    // On a connection kept open, late body bytes could be taken for the start of the next request.
    EXPECT_EQ(answer.header("Connection"), std::optional<std::string>("close"));
    EXPECT_TRUE(client.read_to_close().closed);
  }
}

TEST_F(EngineHttpTest, CatalogueQueriesAreReadExactly) {
  start_engine();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // With two bad values, only `broker` is reported. An empty `type` is refused as an unknown
  // value, while an empty `q` is accepted and yields an empty list, even beside a symbol.
  const Case cases[] = {
      {"/v1/asset?type=Fiat", 400, "Unknown value for `type`: Fiat"},
      {"/v1/asset?type=", 400, "Unknown value for `type`: "},
      {"/v1/ticker?provider=Binance", 400, "Unknown value for `provider`: Binance"},
      {"/v1/ticker?broker=kraken&provider=nope", 400, "Unknown value for `broker`: kraken"},
      {"/v1/ticker?q=", 200, "[]"},
      {"/v1/ticker?q=&symbol=BTCUSDT", 200, "[]"},
      {"/v1/venue/live", 200, R"([{"id":"binance","name":"Binance","market":"binance"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply r = client().get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"),
              std::optional<std::string>(c.status == 400 ? "text/plain; charset=utf-8" : "application/json"));
  }
  const json::Value assets = client().get("/v1/asset?type=fiat").json();
  ASSERT_TRUE(assets.is_array());
  // Without this check an empty list would let the loop below pass without testing anything.
  EXPECT_FALSE(assets.as_array().empty());
  for (const auto& a : assets.as_array()) EXPECT_EQ(text_of(a, "type"), "fiat");
}

}  // namespace
}  // namespace qv::testing::e2e
