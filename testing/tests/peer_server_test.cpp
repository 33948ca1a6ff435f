/*
 * Checks the scripted HTTP and WebSocket peer by talking to it with the project's own clients.
 * Each test starts a server, installs a script or handler for a path, then runs one coroutine
 * through run_to_end, which returns the collected answers. Failures are turned into strings in the
 * same list, so one comparison covers both order and outcome. The server's own record of requests
 * or messages is checked after the client side has ended.
 */
#include <gtest/gtest.h>

#include "net_run.h"
#include "quarvelline/base/net/http_client.h"
#include "quarvelline/base/net/websocket.h"
#include "quarvelline/testing/peer_server.h"

namespace qv::testing {
namespace {
namespace asio = boost::asio;
using net::HttpClient;
using net::HttpRequest;

TEST(PeerServerTest, AnswersInScriptOrderRepeatsTheLastAndRecordsRequests) {
  auto server = std::move(*PeerServer::start());
  // Scripted for the bare path, yet the requests below carry a query: the script must match
  // without it.
  server->reply("GET", "/v1/tasks/status", {PeerReply::ok("first"), PeerReply::status_only(503), PeerReply::ok("last")});
  auto seen = run_to_end<std::vector<std::string>>([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    auto client = *HttpClient::create(ex);
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) {
      // A new query value for each request lets the recorded targets show which one is which.
      auto answer = co_await client.get(server->http_url("/v1/tasks/status?ids=" + std::to_string(i)));
      out.push_back(answer ? std::to_string(answer->status) + " " + answer->body : answer.error().message());
    }
    // No script was installed for this path, so the answer expected is a 404, and the request must
    // still be recorded.
    HttpRequest post{.method = "POST", .url = server->http_url("/unscripted"), .body = R"({"a":1})"};
    auto missing = co_await client.send(post);
    out.push_back(missing ? std::to_string(missing->status) : missing.error().message());
    co_return out;
  });
  // Three replies serve four GETs: the fourth repeats "last". The 503 has no body, which leaves
  // "503 " with its trailing space.
  EXPECT_EQ(seen, (std::vector<std::string>{"200 first", "503 ", "200 last", "200 last", "404"}));
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1].target, "/v1/tasks/status?ids=1");
  EXPECT_EQ(requests[4].method, "POST");
  EXPECT_EQ(requests[4].body, R"({"a":1})");
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {
using net::WebSocket;

// A session script per connection, answers computed from received messages, and frames pushed
// by the test while the session is open.
TEST(PeerServerTest, ScriptsEachConnectionAnswersMessagesAndPushesFrames) {
  auto server = std::move(*PeerServer::start());
  // Three connections meet two scripts, so the third must get the second script again.
  PeerSocketScript first{.frames = {PeerFrame::text("first connection")}, .then = PeerSocketScript::Then::drop};
  PeerSocketScript later{.frames = {PeerFrame::text("later connection")}};
  later.respond = [](const std::string& message) {
    return std::vector<PeerFrame>{PeerFrame::text("got " + message)};
  };
  server->websocket_sequence("/events", {first, later});
  auto seen = run_to_end<std::vector<std::string>>([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int connection = 0; connection < 3; ++connection) {
      auto ws = co_await WebSocket::connect(ex, server->ws_url("/events"));
      // Returns a fresh list holding the error alone, so a failed connect can't pass for a partial
      // match.
      if (!ws) co_return std::vector<std::string>{ws.error().message()};
      auto greeting = co_await ws->read();
      out.push_back(greeting ? greeting->data : greeting.error().message());
      // The first script drops the connection after its greeting, so there is nobody to answer a
      // message.
      if (connection == 0) continue;
      (void)co_await ws->send_text("subscribe");
      auto answer = co_await ws->read();
      out.push_back(answer ? answer->data : answer.error().message());
      if (connection == 2) {
        // Pushed only after the answer was read, which fixes the order of the two frames.
        server->push("/events", PeerFrame::text("pushed"));
        auto pushed = co_await ws->read();
        out.push_back(pushed ? pushed->data : pushed.error().message());
      }
      (void)co_await ws->close();
    }
    co_return out;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"first connection", "later connection", "got subscribe", "later connection",
                                            "got subscribe", "pushed"}));
  // Two entries for three connections, as the first one sent nothing.
  EXPECT_EQ(server->messages(), (std::vector<std::string>{"subscribe", "subscribe"}));
}

TEST(PeerServerTest, ComputesAnswersFromRequests) {
  auto server = std::move(*PeerServer::start());
  server->handle("POST", "/rpc", [](const RecordedRequest& request) { return PeerReply::ok("echo " + request.body); });
  auto answer = run_to_end<Result<net::HttpResponse, net::NetError>>(
      [&](asio::any_io_executor ex) -> asio::awaitable<Result<net::HttpResponse, net::NetError>> {
        auto client = *HttpClient::create(ex);
        // A named request: g++ 12 may destroy a braced temporary argument of a coroutine twice.
        HttpRequest request{.method = "POST", .url = server->http_url("/rpc"), .body = "[1]"};
        co_return co_await client.send(request);
      });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "echo [1]");
}

}  // namespace
}  // namespace qv::testing
