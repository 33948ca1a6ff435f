/*
 * Runs the HTTP server on loopback ports the system picks and checks what clients see of it:
 * answers, body limits, upgrades, stopping and fairness between connections. A small service
 * supplies the routes and hooks through which a test learns that a request has arrived or holds it
 * there. Simple cases run client and server on the test's own thread, where io.run() returns only
 * once the server has ended and nothing is left to do. Cases with blocking raw clients or several
 * threads run the loop elsewhere, and must stop the server before they join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarvelline/base/net/http_client.h"
#include "quarvelline/base/net/http_server.h"
#include "quarvelline/base/net/websocket.h"
#include "quarvelline/testing/raw_client.h"

namespace qv::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Answers /echo with the body, holds /held until released or cancelled, takes /small bodies of
// up to 16 bytes, and upgrades /events, echoing text messages.
class TestService final : public HttpService {
 public:
  explicit TestService(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Runs inside the handler before it waits, so a test can act while the request is certainly
  // open.
  std::function<void()> on_held;
  std::function<void(std::string_view path)> on_request;  // called as each request reaches the service
  std::shared_ptr<asio::steady_timer> held;
  std::mutex ports_mutex;
  // A kept-alive connection keeps its port, so the size of the set tells how many connections
  // carried the requests.
  std::set<unsigned short> client_ports;
  std::atomic<int> cancelled{0};

  std::size_t body_limit(const ServerRequestHead& head) const override {
    return head.path() == "/small" ? 16 : 1024 * 1024;
  }

  asio::awaitable<ServerReply> handle(ServerRequest request) override {
    if (on_request) on_request(request.head.path());
    {
      // Handlers may run on several threads. The block ends before the first co_await, so the lock
      // is never held across a suspension.
      std::lock_guard lock(ports_mutex);
      client_ports.insert(request.head.remote.port());
    }
    const auto path = request.head.path();
    if (path == "/held") {
      held = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
      if (on_held) on_held();
      // on_held may already have called release(). Its cancel() then found no wait to end, and a
      // wait begun now would never finish.
      if (!released_) {
        auto [ec] = co_await held->async_wait(asio::as_tuple(asio::use_awaitable));
        // An ended wait without a release means the server cancelled the handler.
        if (ec && !released_) ++cancelled;
      }
      co_return ServerResponse::text(200, "released");
    }
    if (path == "/echo" || path == "/small") co_return ServerResponse::text(200, request.body);
    if (path == "/events" && request.head.is_websocket_upgrade()) {
      WebSocketAccept accept;
      for (const auto& offered : offered_subprotocols(request.head.headers)) {
        if (offered == "quarvelline.v1") accept.subprotocol = offered;
      }
      accept.session = [](WebSocket ws) -> asio::awaitable<void> {
        for (;;) {
          auto message = co_await ws.read();
          if (!message || message->kind == WebSocketMessage::Kind::close) co_return;
          if (!co_await ws.send_text("echo:" + message->data)) co_return;
        }
      };
      co_return accept;
    }
    co_return ServerResponse::text(404, "");
  }

  // Needs a /held request to have arrived, since the timer is made there. The flag is set before
  // the cancel so the woken handler sees a release and does not count a cancellation.
  void release() {
    released_ = true;
    held->cancel();
  }

 private:
  asio::any_io_executor ex_;
  bool released_ = false;
};

// The loop does not run until a test calls io.run(), so all can be set up first. io comes first
// because the service and the client are built from its executor.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<TestService> service = std::make_shared<TestService>(io.get_executor());
  HttpClient client = *HttpClient::create(io.get_executor(), HttpClientSettings{.timeout = 5s});

  // Port 0 asks the system for a free port, so tests do not collide; the real one is read from
  // local_endpoints().
  HttpServer bind(std::vector<tcp::endpoint> at = {{asio::ip::make_address("127.0.0.1"), 0}}) {
    auto server = HttpServer::bind(io.get_executor(), at, service);
    EXPECT_TRUE(server) << server.error().message();
    return *server;
  }
  static std::string url(const tcp::endpoint& at, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(at.port()) + std::string(path);
  }
};

// Two listeners of one server each answer two requests. Each body names the port it was sent to,
// so an answer can be matched to its listener.
TEST(HttpServerTest, ServesEveryListenerAndReportsItsAddress) {
  Fixture f;
  auto server = f.bind({{asio::ip::make_address("127.0.0.1"), 0}, {asio::ip::make_address("127.0.0.1"), 0}});
  const auto at = server.local_endpoints();
  ASSERT_EQ(at.size(), 2u);
  EXPECT_NE(at[0].port(), 0);
  EXPECT_NE(at[1].port(), 0);
  EXPECT_NE(at[0].port(), at[1].port());

  bool stopped = false;
  asio::co_spawn(f.io, server.run(), [&](std::exception_ptr) { stopped = true; });
  std::vector<std::string> bodies;
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    for (const auto& endpoint : at) {
      for (int i = 0; i < 2; ++i) {
        HttpRequest request{.method = "POST", .url = Fixture::url(endpoint, "/echo"), .body = "to " + std::to_string(endpoint.port())};
        auto response = co_await f.client.send(request);
        bodies.push_back(response ? response->body : response.error().message());
      }
    }
    // The client keeps its connections alive; the graceful stop closes them while idle.
    server.begin_graceful_stop();
  }, asio::detached);
  // Returns only when no work is left, so getting past it already shows that the idle kept-alive
  // connections were closed.
  f.io.run();

  EXPECT_TRUE(stopped);
  EXPECT_EQ(bodies, (std::vector<std::string>{"to " + std::to_string(at[0].port()), "to " + std::to_string(at[0].port()),
                                              "to " + std::to_string(at[1].port()), "to " + std::to_string(at[1].port())}));
  EXPECT_EQ(f.service->client_ports.size(), 2u) << "two requests per listener on one kept-alive connection each";
  EXPECT_EQ(f.client.connections_opened(), 2u);
}

// Both cases begin the stop from inside the open request. One releases it straight away, the other
// leaves it waiting and sets a 30 ms limit.
TEST(HttpServerTest, GracefulStopLetsOpenRequestsFinishWithinTheWindowAndCutsTheRest) {
  struct Case { std::string_view name; bool release_in_time; bool want_answer; };
  const Case cases[] = {
      {"finishes inside the window", true, true},
      {"still running when the window ends", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto server = f.bind();
    const auto at = server.local_endpoints().front();
    f.service->on_held = [&] {
      server.begin_graceful_stop();
      if (c.release_in_time) {
        f.service->release();
      } else {
        server.stop_after(30ms);
      }
    };
    bool stopped = false;
    // A run() that ends by an exception does not count as stopped.
    asio::co_spawn(f.io, server.run(), [&](std::exception_ptr e) { stopped = e == nullptr; });
    // Stays empty if the request never completes, which is different from completing with an
    // error.
    std::optional<Result<HttpResponse, NetError>> answer;
    asio::co_spawn(f.io, f.client.get(Fixture::url(at, "/held")),
                   [&](std::exception_ptr, Result<HttpResponse, NetError> r) { answer = std::move(r); });
    f.io.run();

    EXPECT_TRUE(stopped);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->has_value(), c.want_answer) << (*answer ? "" : answer->error().message());
    if (c.want_answer) {
      EXPECT_EQ((*answer)->body, "released");
      // The answer tells the client that the connection ends here, so it will not be kept for
      // another request.
      EXPECT_EQ((*answer)->headers.get("Connection"), "close");
    } else {
      // The kind is io and not timeout: the server cuts the connection after 30 ms, long before
      // the client's 5 s are up.
      EXPECT_EQ(answer->error().kind(), NetError::Kind::io);
      EXPECT_EQ(f.service->cancelled.load(), 1) << "the cut-off handler is cancelled";
    }
    EXPECT_EQ(server.open_connections(), 0u);
  }
}

// A stop asked for before run() must be remembered. If it were lost, run() would go on accepting
// and f.io.run() would never return.
TEST(HttpServerTest, StopBeforeRunEndsAtOnceAndLeavesTheAddressReported) {
  Fixture f;
  auto server = f.bind();
  server.begin_graceful_stop();
  bool stopped = false;
  asio::co_spawn(f.io, server.run(), [&](std::exception_ptr) { stopped = true; });
  f.io.run();
  EXPECT_TRUE(stopped);
  EXPECT_NE(server.local_endpoints().front().port(), 0);
}

// 16 bytes is the last size /small takes and 17 the first it refuses, while 1000 bytes pass on
// /echo, whose limit is 1 MiB.
TEST(HttpServerTest, CapsRequestBodiesPerRoute) {
  struct Case { std::string_view path; std::string body; int want; };
  const Case cases[] = {
      {"/small", std::string(16, 'a'), 200},
      {"/small", std::string(17, 'a'), 413},
      {"/echo", std::string(1000, 'b'), 200},
  };
  Fixture f;
  auto server = f.bind();
  const auto at = server.local_endpoints().front();
  asio::co_spawn(f.io, server.run(), asio::detached);
  std::vector<int> got;
  asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      HttpRequest request{.method = "POST", .url = Fixture::url(at, c.path), .body = c.body};
      auto response = co_await f.client.send(request);
      // A request that got no answer is recorded as -1, which no status can equal.
      got.push_back(response ? response->status : -1);
    }
    server.begin_graceful_stop();
  }, asio::detached);
  f.io.run();
  // Checked first and fatally, because the loop below indexes both lists by the same position.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].body.size());
    EXPECT_EQ(got[i], cases[i].want);
  }
}

// A client that writes its whole oversized body before it reads still gets the refusal: the
// server drops what follows the refused head instead of resetting the connection under it.
TEST(HttpServerTest, AClientStillWritingARefusedBodyReadsTheRefusal) {
  Fixture f;
  auto server = f.bind();
  const auto at = server.local_endpoints().front();
  asio::co_spawn(f.io, server.run(), asio::detached);
  // The raw client blocks the test's thread, so the server needs one of its own.
  std::thread serving([&] { f.io.run(); });

  qv::testing::RawClient client(at.port());
  ASSERT_TRUE(client.connected());
  // Far past the 16 bytes allowed, and more than socket buffers usually hold, so the send below
  // can finish only if the server goes on reading.
  const std::size_t body_bytes = 8 * 1024 * 1024;
  // The head goes first and alone; its Content-Length is enough for the server to refuse the
  // request.
  ASSERT_TRUE(client.send("POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body_bytes) +
                          "\r\n\r\n"));
  EXPECT_TRUE(client.send(std::string(body_bytes, 'x')));
  const auto answer = client.read_to_close();
  EXPECT_TRUE(answer.closed);
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 413")) << answer.bytes.substr(0, 80);

  // Posted so that the stop runs on the loop's thread. The join then waits for the server to end.
  asio::post(f.io, [&] { server.begin_graceful_stop(); });
  serving.join();
}

TEST(HttpServerTest, UpgradesToWebSocketAndSelectsOnlyItsOwnSubprotocol) {
  struct Case { std::vector<std::string> offered; bool require; std::string_view want_selected; };
  // The service selects only its own exact name. The token beside it is never echoed back, and a
  // name in capitals does not match. The last two cases do not require a subprotocol, so the
  // connection opens with none selected.
  const Case cases[] = {
      {{"quarvelline.v1", "auth.bearer.secret-token"}, true, "quarvelline.v1"},
      {{"auth.bearer.secret-token"}, false, ""},
      {{"QUARVELLINE.V1"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered.front());
    Fixture f;
    auto server = f.bind();
    const auto at = server.local_endpoints().front();
    asio::co_spawn(f.io, server.run(), asio::detached);
    // Tells a connection that never opened from one that opened with an empty selection.
    std::string selected = "unset";
    std::string reply;
    asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
      WebSocketSettings settings{.subprotocols = c.offered, .require_subprotocol = c.require};
      auto ws = co_await WebSocket::connect(f.io.get_executor(), "ws://127.0.0.1:" + std::to_string(at.port()) + "/events", settings);
      if (!ws) {
        reply = ws.error().message();
        co_return;
      }
      selected = ws->subprotocol();
      EXPECT_EQ(server.open_connections(), 0u) << "an upgraded connection leaves the count";
      server.begin_graceful_stop();  // does not touch upgraded sessions
      (void)co_await ws->send_text("hi");
      // Sent and answered after the graceful stop began, so the echo shows that the session goes
      // on.
      auto message = co_await ws->read();
      reply = message ? message->data : message.error().message();
      (void)co_await ws->close();
    }, asio::detached);
    // Returns once both the server's run() and the upgraded session have ended.
    f.io.run();
    EXPECT_EQ(selected, c.want_selected);
    EXPECT_EQ(reply, "echo:hi");
  }
}

// Many clients at once on a pool of threads: every answer goes to the request that asked for it.
TEST(HttpServerTest, ServesConcurrentClientsOnSeveralThreads) {
  // The pool's four threads run from the start, so the server and the clients work as soon as they
  // are spawned.
  asio::thread_pool pool(4);
  auto service = std::make_shared<TestService>(pool.get_executor());
  auto server = HttpServer::bind(pool.get_executor(), {{asio::ip::make_address("127.0.0.1"), 0}}, service);
  ASSERT_TRUE(server);
  const auto at = server->local_endpoints().front();
  auto served = asio::co_spawn(pool, server->run(), asio::use_future);
  auto client = *HttpClient::create(pool.get_executor(), HttpClientSettings{.timeout = 10s});
  std::vector<std::future<std::vector<std::string>>> tasks;
  // Four tasks send 25 requests each, and a body such as "2-17" names its task and its turn. An
  // answer given to the wrong request would show up in the comparison below.
  for (int t = 0; t < 4; ++t) {
    // The lambda has captures, which the coroutine reads from the lambda object; co_spawn keeps
    // that object until the coroutine has finished.
    tasks.push_back(asio::co_spawn(pool, [client, at, t]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      for (int i = 0; i < 25; ++i) {
        HttpRequest request{.method = "POST", .url = Fixture::url(at, "/echo"), .body = fmt::format("{}-{}", t, i)};
        auto response = co_await client.send(request);
        out.push_back(response ? response->body : response.error().message());
      }
      co_return out;
    }, asio::use_future));
  }
  for (int t = 0; t < 4; ++t) {
    auto got = tasks[static_cast<std::size_t>(t)].get();
    ASSERT_EQ(got.size(), 25u);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], fmt::format("{}-{}", t, i));
  }
  // Stopped only after every task has its answers, and get() then waits for run() to end before
  // the count is read.
  server->begin_graceful_stop();
  served.get();
  EXPECT_EQ(server->open_connections(), 0u);
  // 100 requests over at most 8 connections, so connections must have been reused.
  EXPECT_LE(client.connections_opened(), 8u);
}

// Clients waiting in the listener's queue are taken together at the listener's turn, not one
// at each turn of a loop that has other work to do at every turn: a client that came after
// many others (a crowd reconnecting as fast as it is let in) is served within a few turns.
TEST(HttpServerTest, AClientQueuedBehindManyOthersIsServedWithinAFewTurnsOfTheLoop) {
  Fixture f;
  auto server = f.bind();
  const auto port = server.local_endpoints().front().port();
  // The system completes these connections in the listener's queue while the server is not yet
  // running, so all 200 wait ahead of the last client.
  constexpr std::size_t kQueued = 200;
  std::vector<std::unique_ptr<qv::testing::RawClient>> crowd;
  for (std::size_t i = 0; i < kQueued; ++i) {
    crowd.push_back(std::make_unique<qv::testing::RawClient>(port));
    ASSERT_TRUE(crowd.back()->connected());
  }
  qv::testing::RawClient last(port);
  ASSERT_TRUE(last.connected());
  ASSERT_TRUE(last.send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  // Other work at every turn of the loop: a handler that posts itself again, counting turns.
  std::size_t turns = 0;
  // Atomic because the test's thread sets it while the loop reads it. turns and served_at are used
  // by the loop's thread alone until the join.
  std::atomic<bool> done{false};
  // Each run posts a copy that refers back to this object, so it must outlive the loop.
  std::function<void()> other = [&] {
    ++turns;
    if (!done) asio::post(f.io, other);
  };
  std::optional<std::size_t> served_at;
  // Only the last client sends a request, so this is set once, at the turn in which that request
  // reaches the service.
  f.service->on_request = [&](std::string_view) { served_at = turns; };
  asio::post(f.io, other);
  asio::co_spawn(f.io, server.run(), asio::detached);
  std::thread loop([&] { f.io.run(); });
  const auto answer = last.read_to_close(10s);
  // Set before the join, since a handler that keeps posting itself would never let f.io.run()
  // return.
  done = true;
  server.stop_now();
  crowd.clear();
  loop.join();
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 ")) << answer.bytes;
  ASSERT_TRUE(served_at.has_value());
  // 200 / 16 allows 12 turns. Taking one client at each turn would need about 200 before the last
  // one was reached.
  EXPECT_LE(*served_at, kQueued / 16) << "turns of the loop before the client queued behind " << kQueued
                                       << " others was served";
}

// A connection's work runs on its own task, never inside the listener's turn: a handler that
// holds its thread (one that computes at length before it first waits) holds neither the
// listener nor the clients that come meanwhile, which the other thread serves.
TEST(HttpServerTest, AHandlerThatHoldsItsThreadHoldsNeitherTheListenerNorOtherClients) {
  Fixture f;
  auto server = f.bind();
  const auto port = server.local_endpoints().front().port();
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool let_go = false;
  f.service->on_request = [&](std::string_view path) {
    if (path != "/hold") return;
    // This blocks the thread itself, unlike a coroutine that waits. wait_for gives up the mutex
    // meanwhile, so the test can see `holding` and later set `let_go`.
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    // Bounded only so that a failing run ends.
    changed.wait_for(lock, 20s, [&] { return let_go; });
  };
  asio::co_spawn(f.io, server.run(), asio::detached);
  // With exactly two threads, one is held by the handler and the other has to do all the rest.
  std::thread one([&] { f.io.run(); });
  std::thread two([&] { f.io.run(); });
  qv::testing::RawClient holder(port);
  ASSERT_TRUE(holder.connected());
  ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  bool held = false;
  {
    std::unique_lock lock(mutex);
    // The second client connects only after a thread is known to be held; otherwise its answer
    // would prove nothing.
    held = changed.wait_for(lock, 10s, [&] { return holding; });
  }
  std::string answer;
  // A failure is only noted here and asserted after the joins. Leaving the test earlier would
  // destroy running threads, which ends the program, with the handler still holding its thread.
  if (held) {
    qv::testing::RawClient other(port);
    if (other.connected() && other.send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
      answer = other.read_to_close(10s).bytes;
    }
  }
  {
    std::lock_guard lock(mutex);
    let_go = true;
    changed.notify_all();
  }
  const auto held_answer = holder.read_to_close(10s);
  server.stop_now();
  one.join();
  two.join();
  ASSERT_TRUE(held) << "the request to hold its thread never reached the service";
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << "a client that came while a handler held its thread: " << answer;
  // /hold is no route of the service, so 404 is the proper answer, and it shows that the held
  // request went on to its end.
  EXPECT_TRUE(held_answer.bytes.starts_with("HTTP/1.1 404 ")) << held_answer.bytes;
}

TEST(HttpServerTest, ReportsTheSystemTextWhenAnAddressIsTaken) {
  Fixture f;
  auto first = f.bind();
  // `first` is still in scope and keeps the port, so the second bind to the same address has to
  // fail.
  auto second = HttpServer::bind(f.io.get_executor(), {first.local_endpoints().front()}, f.service);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Address already in use");
}

TEST(HttpServerTest, ListensOnLoopbackAddressesOnly) {
  Fixture f;
  struct Case { std::string_view address; bool ok; };
  const Case cases[] = {{"127.0.0.1", true}, {"127.3.0.1", true}, {"0.0.0.0", false}, {"::", false}, {"::ffff:127.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto server = HttpServer::bind(f.io.get_executor(), {{asio::ip::make_address(c.address), 0}}, f.service);
    if (c.ok) {
      EXPECT_TRUE(server) << server.error().message();
    } else {
      ASSERT_FALSE(server);
      // The text shows that the loopback rule refused the address, and not some error of the
      // system.
      EXPECT_NE(server.error().message().find("loopback"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qv::net
