// The layers in front of the routes over a real socket: cross-origin rules, the WebSocket
// origin check, the access layer with tokens of the identity stand-in, and the router's refusals.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/api/service/api_response.h"
#include "quarvelline/engine/api/service/info_routes.h"
#include "quarvelline/engine/api/routes/route_table.h"
#include "support/api_harness.h"
#include "quarvelline/testing/raw_client.h"

namespace qv::engine::api::service {
namespace {

using testing::ApiHarness;
using testing::Headers;

// Runs a live server per test and checks which layer answers a request before its handler does.
// The fixture mounts the info routes plus three small routes of its own, then starts the harness
// on that router. The expected statuses fix the order: OPTIONS is answered first, then an
// upgrade's origin is judged, then the token, then path, method and id, and last the handler runs.
// Two of the fixture's handlers raise a shared counter, so a test can show that a refusal came
// before them, and a capturing log sink shows what was written about it.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Fixed values, so a reply can be compared as exact text: the version set here is the "1.2.3"
// expected in the health body.
BuildInfo test_build() {
  BuildInfo b;
  b.version = "1.2.3";
  b.built_at = "2026-01-01T00:00:00Z";
  b.profile = "release";
  b.target = "x86_64-linux";
  b.compiler = "g++ 12";
  b.os = "linux";
  return b;
}

// Holds one server and its collaborators for a single test. The route lambdas capture this
// fixture, so it has to outlive the server that calls them.
class ApiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::CapturingSink>();
    // AUTH is lowered to debug because one test looks for a refusal logged at that level, which
    // the general info level would drop. API at trace widens what the search for leaked tokens
    // covers.
    log::install(sink_, log::Level::info, {{"AUTH", log::Level::debug}, {"API", log::Level::trace}});
    router_ = std::make_shared<Router>();
    auto info = info_handlers(test_build(), clock_);
    ASSERT_TRUE(info);
    // Just the info group is filled in; the other groups of the table keep their defaults.
    ASSERT_TRUE(routes::mount(*router_, routes::route_table({.info = std::move(*info)})));
    // Echoes the caller's subject and the parsed id, so a test can see what the access layer and
    // the router handed over. A missing caller would show as "?" and fail the comparison.
    ASSERT_TRUE(router_->add("GET", "runner/{id}", [this](ApiRequest r) -> boost::asio::awaitable<ApiReply> {
      ++handled_;
      auto caller = r.require_caller();
      co_return net::ServerResponse::json(200, "{\"subject\":\"" + (caller ? (*caller)->subject : "?") + "\",\"id\":\"" +
                                                   r.id("id").to_string() + "\"}");
    }));
    // Looks at neither body nor caller, so a 201 means just that the request got through the
    // layers in front.
    ASSERT_TRUE(router_->add("POST", "runner", [this](ApiRequest) -> boost::asio::awaitable<ApiReply> {
      ++handled_;
      co_return ApiResponse::success("made", Instant(clock_.now_utc())).reply(201);
    }));
    // The co_return after the throw is unreachable but needed: it makes the lambda a coroutine, so
    // the exception surfaces when the reply is awaited and not when the handler is called.
    ASSERT_TRUE(router_->add("GET", "boom", [](ApiRequest) -> boost::asio::awaitable<ApiReply> {
      throw std::runtime_error("handler bug");
      co_return net::ServerResponse{};
    }));
    // Started last, so no request can meet a half-filled router.
    auto harness = ApiHarness::start(router_);
    ASSERT_TRUE(harness) << harness.error().message();
    harness_ = std::move(*harness);
  }
  // Drops the harness while the other members still exist. Left to the destructor, handled_ would
  // go first, being declared after harness_, though the handlers increment it.
  void TearDown() override { harness_.reset(); }

  // Milliseconds since the Unix epoch: 1,780,000,000,250 is 2026-05-28T20:26:40.250 UTC, the time
  // the health body must show.
  ManualClock clock_{UtcMillis{std::chrono::milliseconds{1'780'000'000'250}}};
  std::shared_ptr<log::CapturingSink> sink_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<ApiHarness> harness_;
  // Atomic because a handler may raise it on a server thread while the test thread reads it.
  std::atomic<int> handled_{0};
};

// A browser sends its preflight without credentials, so OPTIONS must succeed before the token
// check. Permission lies in the allow-origin header, not in the status.
TEST_F(ApiServiceTest, OptionsIsAnsweredWithoutATokenAndOnlyListedOriginsAreAllowed) {
  auto listed = harness_->request("OPTIONS", "/v1/runner",
                                  {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.headers.get("Access-Control-Allow-Origin"), std::optional<std::string_view>("http://localhost:3000"));
  EXPECT_EQ(listed.headers.get("Access-Control-Allow-Methods"),
            std::optional<std::string_view>("GET,POST,PUT,PATCH,DELETE,OPTIONS"));
  EXPECT_EQ(listed.headers.get("Access-Control-Allow-Headers"),
            std::optional<std::string_view>("authorization,content-type"));
  EXPECT_EQ(listed.headers.get("Vary"),
            std::optional<std::string_view>("origin, access-control-request-method, access-control-request-headers"));
  EXPECT_EQ(listed.body, "");

  // Origins are compared as exact text: a change of letter case or a trailing slash makes a
  // different origin. The path asked for has no route, which shows that OPTIONS is answered before
  // routing.
  for (std::string origin : {"http://evil.test", "http://LOCALHOST:3000", "http://localhost:3000/"}) {
    SCOPED_TRACE(origin);
    auto other = harness_->request("OPTIONS", "/v1/anything/at/all", {{"Origin", origin}});
    EXPECT_EQ(other.status, 200);
    EXPECT_FALSE(other.headers.contains("Access-Control-Allow-Origin"));
    EXPECT_TRUE(other.headers.contains("Access-Control-Allow-Methods"));
  }
  // Ordinary replies carry the allow-origin of a listed origin, and vary on it always.
  auto health = harness_->get("/v1/health", {{"Origin", "quarvelline://localhost"}});
  EXPECT_EQ(health.headers.get("Access-Control-Allow-Origin"), std::optional<std::string_view>("quarvelline://localhost"));
  auto unlisted = harness_->get("/v1/health", {{"Origin", "http://evil.test"}});
  EXPECT_EQ(unlisted.status, 200);  // plain requests are not refused for their origin
  EXPECT_FALSE(unlisted.headers.contains("Access-Control-Allow-Origin"));
  // Vary is needed on the unlisted reply too, or a cache could hand a reply made for one origin to
  // another.
  EXPECT_TRUE(unlisted.headers.contains("Vary"));
}

// Without a token the answer is 401 whether or not the route exists, so a stranger cannot map the
// paths. The finer refusals appear once a token is sent.
TEST_F(ApiServiceTest, HealthIsOpenAndEverythingElsePassesTheAccessLayer) {
  // The query string plays no part in matching the open path.
  auto health = harness_->get("/v1/health?x=1");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","time":"2026-05-28T20:26:40.250+00:00","version":"1.2.3"})");

  struct Case {
    std::string method, target;
    bool with_token;
    int status;
  };
  // Mostly pairs of one request without and with a token: DELETE /v1/info goes from 401 to 405,
  // and an unknown path from 401 to 404. POST /v1/health gives 405 without a token, so the path is
  // open whatever the method. HEAD is served by the GET route, and a throwing handler becomes a
  // 500.
  const std::vector<Case> cases = {
      {"GET", "/v1/info", false, 401},
      {"GET", "/v1/info", true, 200},
      {"GET", "/v1/nothing-here", false, 401},
      {"GET", "/v1/nothing-here", true, 404},
      {"GET", "/elsewhere", false, 401},
      {"GET", "/elsewhere", true, 404},
      {"DELETE", "/v1/info", false, 401},
      {"DELETE", "/v1/info", true, 405},
      {"POST", "/v1/health", false, 405},
      {"GET", "/v1/runner/not-a-uuid", false, 401},
      {"GET", "/v1/runner/not-a-uuid", true, 400},
      {"HEAD", "/v1/info", true, 200},
      {"GET", "/v1/boom", true, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = c.with_token ? harness_->authed(c.method, c.target) : harness_->request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  auto refused = harness_->get("/v1/info");
  auto body = json::parse_value(refused.body);
  ASSERT_TRUE(body) << refused.body;
  EXPECT_EQ(refused.headers.get("Content-Type"), std::optional<std::string_view>("application/json"));
  // Refusals by the access layer are JSON with a fixed result, a readable message and a short
  // reason code under details for programs to test.
  EXPECT_EQ(body->find("result")->as_string(), "Error");
  EXPECT_EQ(body->find("message")->as_string(), "unauthorized: the request carries no Authorization header");
  EXPECT_EQ(body->find("details")->find("reason")->as_string(), "missing_token");
  EXPECT_TRUE(sink_->contains("AUTH", log::Level::debug,
                              "Refused GET /v1/info: unauthorized: the request carries no Authorization header"));

  // An id that does not parse is refused in plain text, unlike the JSON of the access layer.
  auto bad_id = harness_->authed("GET", "/v1/runner/abc");
  EXPECT_TRUE(bad_id.body.starts_with("Invalid URL: ")) << bad_id.body;
  EXPECT_EQ(bad_id.headers.get("Content-Type"), std::optional<std::string_view>("text/plain; charset=utf-8"));
  EXPECT_EQ(harness_->authed("HEAD", "/v1/info").body, "");
  // Stays zero although runner/{id} was asked for with a token: the handler counts on entry, so
  // the bad ids were turned away before it was called.
  EXPECT_EQ(handled_.load(), 0);
}

// Follows one accepted request into its handler, then checks the reason code for several unusable
// credentials.
TEST_F(ApiServiceTest, TheCallerReachesTheHandlerAndRefusalsCarryTheirCodes) {
  // Sent in capitals but expected back as kId in lower case, because the id is parsed and written
  // out again.
  auto ok = harness_->authed("GET", "/v1/runner/67E55044-10B1-426F-9247-BB680E5FE0C8");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, std::string(R"({"subject":"alice","id":")") + std::string(kId) + "\"}");

  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string reason;
  };
  // The last case holds a valid token in the place a WebSocket client puts it. On a plain request
  // that place is not read, so the reason is missing_token.
  const std::vector<Case> cases = {
      {"basic", {{"Authorization", "Basic dXNlcjpwdw=="}}, 401, "not_bearer"},
      {"expired", {{"Authorization", "Bearer " + harness_->expired_token()}}, 401, "expired_token"},
      {"garbage", {{"Authorization", "Bearer abc"}}, 401, "malformed_token"},
      {"token in a subprotocol of a plain request", {{"Sec-WebSocket-Protocol", "auth.bearer." + harness_->token()}}, 401,
       "missing_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = harness_->request("POST", "/v1/runner", c.headers);
    EXPECT_EQ(r.status, c.status);
    auto body = json::parse_value(r.body);
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ(body->find("details")->find("reason")->as_string(), c.reason);
  }
  // The one is the GET above; none of the four refused POSTs reached its handler, which would have
  // counted too.
  EXPECT_EQ(handled_.load(), 1);
  // Nothing of a token reaches the log.
  for (const auto& line : sink_->lines()) EXPECT_EQ(line.message.find(harness_->token()), std::string::npos);
}

// A refused origin gets 403 although no token is sent. A 401 therefore means that the origin check
// let the request pass.
TEST_F(ApiServiceTest, WebSocketUpgradesFromUnlistedOriginsAreRefusedBeforeTheAccessLayer) {
  // The loop below overwrites the second entry by its index, so Upgrade must stay in that
  // position.
  const Headers upgrade = {{"Connection", "Upgrade, close"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    std::string name;
    std::optional<std::string> origin;
    std::string upgrade_value;
    int status;
  };
  // A missing origin is let through, since clients other than browsers need not send one. The
  // protocol name is matched without regard to case, so "WebSocket" is still checked, while an
  // upgrade to h2c is not a socket and skips the check.
  const std::vector<Case> cases = {
      {"unlisted", "http://evil.test", "websocket", 403},
      {"letter case differs", "http://Localhost:3000", "websocket", 403},
      {"trailing slash", "http://localhost:3000/", "websocket", 403},
      {"upgrade in capitals still checked", "http://evil.test", "WebSocket", 403},
      {"listed goes on to the access layer", "http://localhost:3000", "websocket", 401},
      {"no origin goes on to the access layer", std::nullopt, "websocket", 401},
      {"not an upgrade", "http://evil.test", "h2c", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = upgrade;
    h[1].second = c.upgrade_value;
    if (c.origin) h.emplace_back("Origin", *c.origin);
    auto r = harness_->request("GET", "/v1/events", h);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      auto body = json::parse_value(r.body);
      ASSERT_TRUE(body) << r.body;
      EXPECT_EQ(body->find("message")->as_string(), "This origin is not allowed to open the event socket");
      EXPECT_EQ(body->find("details")->find("reason")->as_string(), "origin_not_allowed");
    }
  }
  EXPECT_TRUE(sink_->contains(
      "API", log::Level::warn,
      "Refused a websocket upgrade from an origin server.allowed_origins does not name: \"http://evil.test\""));
  // The origin comes from the client, so it is escaped before it is logged: a quote gains a
  // backslash, byte 1 becomes \x1 without padding and byte 255 becomes \xff, while a tab stays as
  // it is.
  EXPECT_EQ(quoted_origin("a\"b\x01\xff\tc"), "\"a\\\"b\\x1\\xff\tc\"");
}

// A token is sent with the large body, so the refusal is about size and not about access.
TEST_F(ApiServiceTest, OversizedBodiesAndHeadsAreRefusedBeforeAnyHandler) {
  // 2,097,153 bytes, one more than 2 MiB.
  const std::string big(2 * 1024 * 1024 + 1, 'x');
  auto r = harness_->authed("POST", "/v1/runner", {{"Content-Type", "application/json"}}, big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  // One header of 70 KiB makes the head too large, even on the open route.
  auto head = harness_->get("/v1/health", {{"X-Pad", std::string(70 * 1024, 'a')}});
  EXPECT_EQ(head.status, 431);
  std::string query = "/v1/health?";
  // Adds 5000 times 6 bytes, about 30 kB of malformed escapes. That fits in the head, and the
  // broken escapes alone do not cause a refusal.
  for (int i = 0; i < 5000; ++i) query += "a=%zz&";
  EXPECT_EQ(harness_->get(query).status, 200);
  EXPECT_EQ(handled_.load(), 0);
}

// The access layer decides on the head: a caller without a usable token is refused before one
// byte of its body is read (here none is ever sent), and one with a token asking whether to
// send its body hears that it may.
TEST_F(ApiServiceTest, TheTokenIsCheckedOnTheHeadBeforeTheBodyIsRead) {
  // The auth text goes into the raw head as it stands, so it brings its own line ends, and may
  // hold another header, as the Expect case does.
  struct Case { std::string_view name; std::string auth; std::string_view want_reason; };
  const Case cases[] = {
      {"no token", "", "missing_token"},
      {"expired token", "Authorization: Bearer " + harness_->expired_token() + "\r\n", "expired_token"},
      {"no token, asking to continue", "Expect: 100-continue\r\n", "missing_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::RawClient client(harness_->port());
    // Announces 2 MiB and sends none of it. A server that read the body before checking the token
    // would wait here and not answer.
    client.send("POST /v1/runner HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + c.auth +
                "Content-Length: 2097152\r\n\r\n");
    const auto got = client.read_answer();
    // The announced body is still outstanding, so the connection cannot carry another request and
    // must end after the refusal.
    EXPECT_TRUE(client.read_to_close().closed);
    const auto reply = testing::reply_of(got);
    EXPECT_EQ(reply.status, 401) << got.bytes.substr(0, 200) << got.error;
    EXPECT_NE(reply.body.find(fmt::format("\"reason\":\"{}\"", c.want_reason)), std::string::npos) << reply.body;
  }
  qv::testing::RawClient client(harness_->port());
  client.send("POST /v1/runner HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + harness_->token() +
              "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // The interim answer is compared byte for byte and must come before the two body bytes are sent;
  // the final 201 follows them.
  EXPECT_EQ(client.read_answer().bytes, "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("{}");
  EXPECT_EQ(client.read_answer().status, 201);
  EXPECT_EQ(handled_.load(), 1);
}

// Walks the router's own list, so a route mounted by the fixture is covered without being named
// here.
TEST_F(ApiServiceTest, EveryRouteButHealthRefusesARequestWithoutAToken) {
  const std::string id(kId);
  for (const auto& route : router_->routes()) {
    std::string path = "/v1/" + route.path;
    for (std::string placeholder : {"{id}", "{run_id}", "{algorithm_id}", "{simulation_id}"}) {
      // Repeats for a placeholder that occurs more than once in a path. It ends because the id put
      // in contains no placeholder itself.
      for (auto at = path.find(placeholder); at != std::string::npos; at = path.find(placeholder))
        path.replace(at, placeholder.size(), id);
    }
    SCOPED_TRACE(route.method + " " + path);
    auto r = harness_->request(route.method, path);
    EXPECT_EQ(r.status, route.path == "health" ? 200 : 401);
    EXPECT_EQ(harness_->request("OPTIONS", path).status, 200);
  }
}

}  // namespace
}  // namespace qv::engine::api::service
