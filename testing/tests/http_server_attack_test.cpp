// The HTTP server as an outsider meets it: hostile, malformed, idle and slow clients on
// loopback, written byte for byte with plain sockets.

#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "quarvelline/base/net/http_server.h"
#include "quarvelline/testing/raw_client.h"
#include "quarvelline/testing/raw_h2.h"
#include "quarvelline/base/net/websocket.h"

namespace qv::net {
namespace {
namespace asio = boost::asio;
using qv::testing::RawClient;
using qv::testing::RawH2;
namespace h2 = qv::testing::h2;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Answers every request with "ok <path>" and records the paths and hosts it saw; answers /big
// with kBigAnswer bytes; upgrades /ws to a WebSocket session that reads until the connection
// ends; refuses every head under /private with 401 before its body. A head with an
// Authorization field comes from a known caller; /ignored is answered without its body.
constexpr std::size_t kBigAnswer = 472 * 1024;

class RecordingService final : public HttpService {
 public:
  WebSocketLimits ws_limits{};

  bool ignores_body(const ServerRequestHead& head) const override { return head.path() == "/ignored"; }

  asio::awaitable<HeadVerdict> screen(const ServerRequestHead& head) override {
    {
      std::lock_guard lock(mutex_);
      screened_.emplace_back(head.path());
    }
    screened_changed_.notify_all();
    HeadVerdict verdict;
    if (head.path().starts_with("/private")) verdict.refusal = ServerResponse::text(401, "no token");
    verdict.known_caller = head.headers.contains("Authorization");
    co_return verdict;
  }

  asio::awaitable<ServerReply> handle(ServerRequest request) override {
    const std::string path(request.head.path());
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
      hosts_.emplace_back(request.head.headers.get("Host").value_or(""));
    }
    if (path == "/big") {
      ++big_answers;
      co_return ServerResponse::text(200, std::string(kBigAnswer, 'b'));
    }
    if (path == "/ws" && request.head.is_websocket_upgrade()) {
      WebSocketAccept accept;
      accept.limits = ws_limits;
      accept.session = [this](WebSocket ws) -> asio::awaitable<void> {
        for (;;) {
          auto message = co_await ws.read();
          if (!message || message->kind == WebSocketMessage::Kind::close) break;
        }
        std::lock_guard lock(mutex_);
        ++sessions_ended_;
        ended_.notify_all();
      };
      co_return accept;
    }
    co_return ServerResponse::text(200, "ok " + path);
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::vector<std::string> hosts() const {
    std::lock_guard lock(mutex_);
    return hosts_;
  }
  std::atomic<std::size_t> big_answers{0};
  // Waits until the server has read a whole head for `path` (false if that takes longer than a
  // broken server would).
  bool await_screened(std::string_view path) {
    std::unique_lock lock(mutex_);
    return screened_changed_.wait_for(lock, 20s, [&] { return std::ranges::find(screened_, path) != screened_.end(); });
  }
  // Waits until `n` sessions have ended (false if that takes longer than a broken server would).
  bool await_sessions_ended(int n) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, 20s, [&] { return sessions_ended_ >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::condition_variable screened_changed_;
  int sessions_ended_ = 0;
  std::vector<std::string> paths_;
  std::vector<std::string> hosts_;
  std::vector<std::string> screened_;
};

// A server on a thread of its own; stopped gracefully (with a hard stop after `window`) at the end.
class RunningServer {
 public:
  explicit RunningServer(HttpServerSettings settings = {}, std::size_t threads = 1, WebSocketLimits ws_limits = {}) {
    service_->ws_limits = ws_limits;
    auto bound = HttpServer::bind(io_.get_executor(), {{asio::ip::make_address("127.0.0.1"), 0}}, service_, settings);
    EXPECT_TRUE(bound) << bound.error().message();
    server_.emplace(*bound);
    done_ = asio::co_spawn(io_, server_->run(), asio::use_future);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RunningServer() { stop(); }

  std::uint16_t port() const { return server_->local_endpoints().front().port(); }

  // Occupies the server's thread (a server of one thread) until the returned promise is kept
  // or dropped: what clients send meanwhile waits in the sockets, unread.
  std::promise<void> hold() {
    std::promise<void> release;
    auto entered = std::make_shared<std::promise<void>>();
    auto held = entered->get_future();
    asio::post(io_, [entered, released = release.get_future().share()] {
      entered->set_value();
      released.wait();
    });
    held.wait();
    return release;
  }
  HttpServer& server() { return *server_; }
  RecordingService& service() { return *service_; }

  // Graceful stop with a long window: true when run() ended without needing the window.
  bool stops_promptly() {
    server_->begin_graceful_stop();
    server_->stop_after(60s);
    const bool prompt = done_.wait_for(20s) == std::future_status::ready;
    if (!prompt) server_->stop_now();
    return prompt;
  }

  void stop() {
    if (threads_.empty()) return;
    server_->stop_now();
    done_.wait();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  asio::io_context io_;
  std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>();
  std::optional<HttpServer> server_;
  std::future<void> done_;
  std::vector<std::thread> threads_;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string status_line(const qv::testing::RawAnswer& answer) { return answer.status_line(); }

std::string chunked_head(std::string_view path = "/health") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", path);
}

TEST(HttpServerAttackTest, RefusesHostileFramingWithAnAnswerAndACloseAndServesNothingHidden) {
  std::string long_extensions;
  for (int i = 0; i < 80; ++i) long_extensions += "1;e=" + std::string(1000, 'x') + "\r\nx\r\n";
  std::string many_trailer_fields;
  for (int i = 0; i < 4; ++i) many_trailer_fields += "X-T" + std::to_string(i) + ": " + std::string(60 * 1024, 'v') + "\r\n";
  struct Case {
    std::string_view name;
    std::string request;
    std::string_view want_status;
  };
  const Case cases[] = {
      {"trailer field over 64 KiB", chunked_head() + "0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"trailer of several 60 KiB fields", chunked_head() + "0\r\n" + many_trailer_fields + "\r\n", "HTTP/1.1 431"},
      {"chunk extensions over the head limit", chunked_head() + long_extensions + "0\r\n\r\n", "HTTP/1.1 431"},
      {"chunk extension without an end", chunked_head() + "1;" + std::string(1024 * 1024, 'e'), "HTTP/1.1 431"},
      {"no Host", "GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"two Host headers", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
      {"Host with a space", "GET /health HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400"},
      {"Host with a tab", "GET /health HTTP/1.1\r\nHost: a\tb\r\n\r\n", "HTTP/1.1 400"},
      {"Host folded over two lines", "GET /health HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", "HTTP/1.1 400"},
      {"Host folded after an empty value", "GET /health HTTP/1.1\r\nHost:\r\n b\r\n\r\n", "HTTP/1.1 400"},
      {"Host with a slash", "GET /health HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400"},
      {"another field folded", "GET /health HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n", "HTTP/1.1 400"},
      {"coding that is not chunked",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400"},
      {"chunked not last",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400"},
      {"two codings over two fields",
       "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"coding on HTTP/1.0", "POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.0 400"},
      {"bad chunk size", chunked_head() + "zz\r\nab\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"chunk size over 64 bits", chunked_head() + "10000000000000000\r\nab\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"chunk without its line end", chunked_head() + "2\r\nabXY0\r\n\r\n", "HTTP/1.1 400"},
  };
  RunningServer running;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(running.port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    const auto got = client.read_to_close();
    EXPECT_EQ(status_line(got.bytes).substr(0, c.want_status.size()), c.want_status) << status_line(got.bytes);
    if (c.want_status.starts_with("HTTP/1.1")) {
      EXPECT_NE(got.bytes.find("Connection: close"), std::string::npos);
    }
    EXPECT_TRUE(got.closed);
  }
  EXPECT_TRUE(running.service().paths().empty()) << running.service().paths().front();
  EXPECT_TRUE(running.stops_promptly()) << "every refused connection left the server's books";
}

TEST(HttpServerAttackTest, ServesEveryWellFormedHost) {
  RunningServer running;
  for (std::string_view host : {"x", "127.0.0.1:8080", "[::1]:8080", "localhost", "my-host.example_1"}) {
    SCOPED_TRACE(host);
    RawClient client(running.port());
    client.send(fmt::format("GET /h HTTP/1.1\r\nHost: {}\r\n\r\n", host));
    EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 200 OK");
  }
}

// One head limit, whatever the pieces the head arrives in.
TEST(HttpServerAttackTest, HoldsTheHeadLimitWhateverTheReads) {
  auto head_of_size = [](std::size_t total) {
    std::string head = "GET /big HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; head.size() + 1100 < total; ++i) head += fmt::format("X-Pad-{:05}: {}\r\n", i, std::string(1000, 'p'));
    head += "X-End: " + std::string(total - head.size() - 11, 'e') + "\r\n\r\n";
    return head;
  };
  struct Case { std::size_t head_bytes; std::string_view want; };
  const Case cases[] = {
      {60 * 1024, "HTTP/1.1 200 OK"},
      {64 * 1024, "HTTP/1.1 200 OK"},
      {64 * 1024 + 1, "HTTP/1.1 431 Request Header Fields Too Large"},
      {70 * 1024, "HTTP/1.1 431 Request Header Fields Too Large"},
      {162807, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  RunningServer running;
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{8192}, std::size_t{1000}}) {
      SCOPED_TRACE(fmt::format("{} bytes in pieces of {}", c.head_bytes, piece));
      const std::string head = head_of_size(c.head_bytes);
      ASSERT_EQ(head.size(), c.head_bytes);
      RawClient client(running.port());
      if (piece == 0) {
        client.send(head);
      } else {
        for (std::size_t at = 0; at < head.size(); at += piece) {
          if (!client.send(std::string_view(head).substr(at, piece))) break;
        }
      }
      EXPECT_EQ(status_line(client.read_answer()), c.want);
    }
  }
}

// A head that arrives too slowly is cut long before the request's own deadline (30 s here),
// while a client that sends its head at once is served.
TEST(HttpServerAttackTest, CutsAHeadThatArrivesBelowTheMinimumRate) {
  RunningServer running(HttpServerSettings{.min_head_rate = 1000, .head_grace = 100ms});
  RawClient slow(running.port());
  slow.send("G");
  RawClient fast(running.port());
  fast.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(fast.read_answer()), "HTTP/1.1 200 OK");
  const auto got = slow.read_to_close(10s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(running.service().paths(), (std::vector<std::string>{"/fast"}));
}

// A head refused by the service is answered at once, before any of its body is read: the
// client sends none of it and still gets the answer and the close.
TEST(HttpServerAttackTest, RefusesOnTheHeadBeforeReadingTheBody) {
  struct Case { std::string_view name; std::string head; std::string_view want; };
  const Case cases[] = {
      {"refused by the service", "POST /private HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"refused by the service, with Expect",
       "POST /private HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2097152\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"chunked, refused by the service",
       "POST /private HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"too large, with Expect",
       "POST /open HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3145728\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  RunningServer running;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(running.port());
    client.send(c.head);
    const auto got = client.read_to_close();
    EXPECT_EQ(status_line(got.bytes), c.want);
    EXPECT_TRUE(got.closed);
  }
  EXPECT_TRUE(running.service().paths().empty());
  EXPECT_TRUE(running.stops_promptly());
}

TEST(HttpServerAttackTest, AnswersExpectContinueBeforeTheBody) {
  struct Case { std::string_view name; std::string head; std::string body; };
  const Case cases[] = {
      {"sized body", "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "hello"},
      {"expectation in capitals",
       "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n", "hello"},
      {"chunked body",
       "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n"},
  };
  RunningServer running;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(running.port());
    client.send(c.head);
    EXPECT_EQ(client.read_answer().bytes, "HTTP/1.1 100 Continue\r\n\r\n");
    client.send(c.body);
    const auto answer = client.read_answer();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.body, "ok /up") << answer.bytes;
  }
  // No interim answer for a request without a body.
  RawClient client(running.port());
  client.send("GET /plain HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 200 OK");
}

TEST(HttpServerAttackTest, HoldsFieldsTooLongToStoreEvenUnderALargeHeadLimit) {
  // Beyond 64 KiB a field cannot be stored at all; the parser's failure must stay this
  // connection's, answered and closed, whatever the head limit allows.
  RunningServer running(HttpServerSettings{.max_header_bytes = 1024 * 1024});
  struct Case { std::string_view name; std::string request; };
  const Case cases[] = {
      {"in the head", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"},
      {"in the trailer", chunked_head() + "0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(running.port());
    client.send(c.request);
    const auto got = client.read_to_close();
    EXPECT_EQ(status_line(got.bytes), "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_TRUE(got.closed);
  }
  // The server still works.
  RawClient client(running.port());
  client.send("GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(client.read_to_close().bytes), "HTTP/1.1 200 OK");
  EXPECT_TRUE(running.stops_promptly());
}

TEST(HttpServerAttackTest, ServesAWellFormedChunkedRequestWithATrailerAndKeepsTheConnection) {
  RunningServer running;
  RawClient client(running.port());
  client.send(chunked_head("/first") + "3;name=value\r\nabc\r\n0\r\nX-Checksum: 1\r\n\r\n");
  EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 200 OK");
  client.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(running.service().paths(), (std::vector<std::string>{"/first", "/second"}));
}

TEST(HttpServerAttackTest, CutsConnectionsThatStayIdleOrTrickle) {
  struct Case {
    std::string_view name;
    std::vector<std::string> sends;  // sent in order, then nothing more
    std::string_view want_answer;    // status line of an answer received before the cut, if any
  };
  const Case cases[] = {
      {"never sends a byte", {}, ""},
      {"idle after an answer", {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 200 OK"},
      {"stops half-way through a head", {"GET /a HTTP/1.1\r\nHo"}, ""},
      {"stops half-way through a body", {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"}, ""},
  };
  RunningServer running(HttpServerSettings{.first_byte_timeout = 100ms, .request_timeout = 200ms, .idle_timeout = 100ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(running.port());
    for (const auto& bytes : c.sends) client.send(bytes);
    const auto got = client.read_to_close();
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(status_line(got.bytes), c.want_answer);
  }
  EXPECT_TRUE(running.stops_promptly());
}

// At the cap, a new client takes the place of the connection that has waited longest
// without a complete request head: idle ones, and ones whose head is still arriving.
TEST(HttpServerAttackTest, AtTheCapTheLongestWaitingHeadlessConnectionMakesRoom) {
  struct Case { std::string_view name; std::string first_sends; std::string second_sends; };
  const Case cases[] = {
      {"both idle after an answer", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"both without a byte", "", ""},
      {"half a head, then idle", "GET /a HTTP/1.1\r\nHo", "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningServer running(HttpServerSettings{.max_connections = 2});
    RawClient first(running.port());
    first.send(c.first_sends);
    if (c.first_sends.ends_with("\r\n\r\n")) {
      ASSERT_EQ(status_line(first.read_answer()), "HTTP/1.1 200 OK");
    }
    RawClient second(running.port());
    second.send(c.second_sends);
    if (c.second_sends.ends_with("\r\n\r\n")) {
      ASSERT_EQ(status_line(second.read_answer()), "HTTP/1.1 200 OK");
    }
    // Both are accepted before the next client comes: the second's first request is
    // answered, or, sending nothing, it waits for its request until the server counts it.
    while (running.server().open_connections() < 2) std::this_thread::yield();

    RawClient newcomer(running.port());
    newcomer.send("GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(newcomer.read_to_close().bytes), "HTTP/1.1 200 OK");
    const auto cut = first.read_to_close();
    EXPECT_TRUE(cut.closed);
    second.send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(second.read_answer()), "HTTP/1.1 200 OK") << "the younger one is kept";
    EXPECT_LE(running.server().open_connections(), 2u);
  }
}

// When every connection is busy with a known caller's request, a new one waits in the
// listener's queue.
TEST(HttpServerAttackTest, AtTheCapBusyConnectionsAreKeptAndTheQueuedIsServedOnceOneEnds) {
  RunningServer running(HttpServerSettings{.max_connections = 1});
  RawClient busy(running.port());
  busy.send("POST /busy HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\nConnection: close\r\n"
            "Content-Length: 6\r\n\r\nabc");
  // Busy once the server has read its head (accepted, it still counts as waiting for one).
  ASSERT_TRUE(running.service().await_screened("/busy"));
  RawClient queued(running.port());
  ASSERT_TRUE(queued.connected()) << "the listener's queue takes it";
  queued.send("GET /queued HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(running.server().open_connections(), 1u);
  busy.send("def");
  const auto answered = busy.read_to_close();
  EXPECT_EQ(status_line(answered.bytes), "HTTP/1.1 200 OK") << "a request in progress is never cut for another";
  EXPECT_EQ(status_line(queued.read_to_close().bytes), "HTTP/1.1 200 OK");
}

// A whole request that came in while the server's thread was busy elsewhere is served, though a
// newcomer reached the full server before the server read it: the newcomer waits its turn.
TEST(HttpServerAttackTest, AtTheCapAWholeRequestNotYetReadIsServedBeforeANewcomer) {
  RunningServer running(HttpServerSettings{.max_connections = 1});
  RawClient first(running.port());
  first.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(status_line(first.read_answer()), "HTTP/1.1 200 OK");
  auto release = running.hold();
  RawClient newcomer(running.port());
  ASSERT_TRUE(newcomer.connected());
  newcomer.send("GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  first.send("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(first.await_delivered());
  release.set_value();
  EXPECT_EQ(status_line(first.read_to_close().bytes), "HTTP/1.1 200 OK") << "a whole request is never cut for another";
  EXPECT_EQ(status_line(newcomer.read_to_close().bytes), "HTTP/1.1 200 OK");
  EXPECT_LE(running.server().open_connections(), 1u);
}

TEST(HttpServerAttackTest, RefusesUpgradesBeyondTheirCapWith503UntilOneEnds) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  RunningServer running(HttpServerSettings{.max_upgraded = 2});
  std::deque<RawClient> sessions;
  for (int i = 0; i < 2; ++i) {
    sessions.emplace_back(running.port());
    sessions.back().send(upgrade);
    ASSERT_EQ(status_line(sessions.back().read_answer()), "HTTP/1.1 101 Switching Protocols");
  }
  EXPECT_EQ(running.server().open_upgraded(), 2u);
  {
    RawClient refused(running.port());
    refused.send(upgrade);
    const auto got = refused.read_to_close();
    EXPECT_EQ(status_line(got.bytes), "HTTP/1.1 503 Service Unavailable");
    EXPECT_TRUE(got.closed);
  }
  // Plain requests go on meanwhile.
  RawClient plain(running.port());
  plain.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_line(plain.read_answer()), "HTTP/1.1 200 OK");
  // A masked close frame from the first client ends its session and frees its place.
  sessions.front().send(std::string("\x88\x80\x01\x02\x03\x04", 6));
  sessions.pop_front();
  ASSERT_TRUE(running.service().await_sessions_ended(1));
  while (running.server().open_upgraded() > 1) std::this_thread::yield();
  RawClient again(running.port());
  again.send(upgrade);
  EXPECT_EQ(status_line(again.read_answer()), "HTTP/1.1 101 Switching Protocols");
}

TEST(HttpServerAttackTest, BoundsWebSocketSessionsThatGoSilentOrBreakTheProtocol) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string after_upgrade;  // then silence: no pong, no close answer
    char want_first_frame;      // first byte of what the server sends before it closes
  };
  const Case cases[] = {
      {"silent client", "", '\x89'},                                 // pinged, then dropped
      {"unmasked frame from a client", std::string("\x81\x01" "a", 3), '\x88'},  // closed with 1002, then dropped
  };
  RunningServer running({}, 1, WebSocketLimits{.close_timeout = 100ms, .idle_timeout = 200ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(running.port());
    client.send(upgrade);
    ASSERT_EQ(status_line(client.read_answer()), "HTTP/1.1 101 Switching Protocols");
    client.send(c.after_upgrade);
    const auto got = client.read_to_close();
    EXPECT_TRUE(got.closed);
    ASSERT_FALSE(got.bytes.empty());
    EXPECT_EQ(got.bytes.front(), c.want_first_frame);
  }
}

// A client frame of `length` bytes of 'x' (only the header when `payload` is false).
std::string client_frame(std::uint8_t first, std::uint64_t length, bool payload = true) {
  if (!payload) return qv::testing::websocket_client_frame_header(first, length);
  return qv::testing::websocket_client_frame(first, std::string(length, 'x'));
}

// Frames are held to 16 MiB each, within messages of up to 64 MiB: a frame over the limit is
// refused with a close frame of code 1009 as soon as its header announces it.
TEST(HttpServerAttackTest, HoldsEveryFrameToItsLimitAndClosesWith1009) {
  constexpr std::uint64_t mib = 1024 * 1024;
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string ping_then_close = client_frame(0x89, 0) + client_frame(0x88, 0);
  struct Case { std::string_view name; std::string frames; std::string_view want_start; };
  const Case cases[] = {
      {"header announcing 16 MiB + 1", client_frame(0x82, 16 * mib + 1, false), std::string_view("\x88\x02\x03\xF1", 4)},
      {"20 MiB frame sent whole", client_frame(0x82, 20 * mib), std::string_view("\x88\x02\x03\xF1", 4)},
      {"second fragment over 16 MiB", client_frame(0x02, mib) + client_frame(0x80, 16 * mib + 1, false),
       std::string_view("\x88\x02\x03\xF1", 4)},
      {"frame of exactly 16 MiB", client_frame(0x82, 16 * mib) + ping_then_close, std::string_view("\x8A\x00\x88", 3)},
      {"20 MiB message in two frames", client_frame(0x02, 10 * mib) + client_frame(0x80, 10 * mib) + ping_then_close,
       std::string_view("\x8A\x00\x88", 3)},
  };
  RunningServer running({}, 1, WebSocketLimits{.close_timeout = 100ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(running.port());
    client.send(upgrade);
    ASSERT_EQ(status_line(client.read_answer()), "HTTP/1.1 101 Switching Protocols");
    client.send(c.frames);
    const auto got = client.read_to_close();
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.bytes.starts_with(c.want_start)) << fmt::format("{:02x}", fmt::join(got.bytes.substr(0, 8), " "));
  }
  // The message limit still holds across frames: five frames of 16 MiB make one over 64 MiB.
  RawClient client(running.port());
  client.send(upgrade);
  ASSERT_EQ(status_line(client.read_answer()), "HTTP/1.1 101 Switching Protocols");
  std::string frames = client_frame(0x02, 16 * mib);
  for (int i = 0; i < 3; ++i) frames += client_frame(0x00, 16 * mib);
  frames += client_frame(0x80, 1, false);
  client.send(frames);
  const auto got = client.read_to_close();
  EXPECT_TRUE(got.bytes.starts_with(std::string_view("\x88\x02\x03\xF1", 4)));
}

// Messages still being read on the upgraded connections share one budget: a message that grows
// past it is refused with a close of code 1013 and gives back its room at once, and a message
// read whole gives back what it took.
TEST(HttpServerAttackTest, MessagesBeingReadShareOneBudgetAndOnePastItIsClosedWith1013) {
  constexpr std::uint64_t mib = 1024 * 1024;
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string ping = client_frame(0x89, 0);
  static constexpr std::string_view pong("\x8A\x00", 2);
  static constexpr std::string_view try_again_later("\x03\xF5", 2);  // a close frame's code 1013
  RunningServer running(HttpServerSettings{.websocket_budget = 5 * mib}, 1, WebSocketLimits{.close_timeout = 100ms});
  auto open = [&] {
    RawClient client(running.port());
    client.send(upgrade);
    EXPECT_EQ(status_line(client.read_answer()), "HTTP/1.1 101 Switching Protocols");
    return client;
  };
  // 3 MiB of a message not yet finished hold 2 MiB of the budget (a little more, in whole MiB):
  // the pong after them tells that the server has read them.
  RawClient first = open();
  first.send(client_frame(0x02, 3 * mib) + ping);
  ASSERT_TRUE(first.read_until(pong).starts_with(pong));
  // Another connection's message of 4 MiB cannot grow past what is left.
  RawClient second = open();
  second.send(client_frame(0x02, 4 * mib) + ping);
  const std::string refused = second.read_until(try_again_later);
  EXPECT_TRUE(refused.starts_with('\x88')) << fmt::format("{:02x}", fmt::join(refused.substr(0, 8), " "));
  EXPECT_NE(refused.find(try_again_later), std::string::npos);
  // The first message ends and is read whole, the connection closes; both gave their room back,
  // so a third connection's 4 MiB now fit.
  first.send(client_frame(0x80, 1) + client_frame(0x88, 0));
  ASSERT_TRUE(running.service().await_sessions_ended(2));
  RawClient third = open();
  third.send(client_frame(0x02, 4 * mib) + ping);
  EXPECT_TRUE(third.read_until(pong).starts_with(pong));
}

TEST(HttpServerAttackTest, StoppedServerLetsGoOfItsService) {
  struct Case { std::string_view name; bool hard; };
  for (const Case c : {Case{"graceful", false}, Case{"hard", true}}) {
    SCOPED_TRACE(c.name);
    auto service = std::make_shared<RecordingService>();
    std::weak_ptr<RecordingService> watch = service;
    asio::io_context io;
    auto server = HttpServer::bind(io.get_executor(), {{asio::ip::make_address("127.0.0.1"), 0}}, std::move(service));
    ASSERT_TRUE(server);
    asio::co_spawn(io, server->run(), asio::detached);
    if (c.hard) server->stop_now(); else server->begin_graceful_stop();
    io.run();
    EXPECT_TRUE(watch.expired()) << "a service holding its server would otherwise keep both alive";
  }
}

// 500 connections that never send, 100 that stop half-way through a head, and 50 clients
// making real requests, all at once: every real request is answered, the rest are cut at
// their timeouts. The cap is below the total, so real clients also wait for cut ones.
TEST(HttpServerAttackTest, SoakOfIdleSlowAndRealClients) {
  RunningServer running(HttpServerSettings{.first_byte_timeout = 300ms, .request_timeout = 500ms,
                                           .idle_timeout = 300ms, .max_connections = 512});
  std::vector<RawClient> idle;
  std::vector<RawClient> slow;
  for (int i = 0; i < 500; ++i) idle.emplace_back(running.port());
  for (int i = 0; i < 100; ++i) {
    slow.emplace_back(running.port());
    slow.back().send("GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: ");
  }
  constexpr int real_clients = 50;
  constexpr int requests_each = 4;
  std::vector<std::future<int>> real;
  for (int c = 0; c < real_clients; ++c) {
    real.push_back(std::async(std::launch::async, [port = running.port(), c] {
      int answered = 0;
      RawClient client(port);
      for (int i = 0; i < requests_each; ++i) {
        client.send(fmt::format("GET /real/{}/{} HTTP/1.1\r\nHost: x\r\n\r\n", c, i));
        if (status_line(client.read_answer(20s)) == "HTTP/1.1 200 OK") ++answered;
      }
      return answered;
    }));
  }
  int answered = 0;
  for (auto& r : real) answered += r.get();
  EXPECT_EQ(answered, real_clients * requests_each);
  int idle_cut = 0;
  for (auto& c : idle) idle_cut += c.read_to_close(20s).closed ? 1 : 0;
  int slow_cut = 0;
  for (auto& c : slow) slow_cut += c.read_to_close(20s).closed ? 1 : 0;
  EXPECT_EQ(idle_cut, 500);
  EXPECT_EQ(slow_cut, 100);
  EXPECT_TRUE(running.stops_promptly());
}

using qv::testing::h2_frame;
using qv::testing::h2_request_block;

// A client that has sent `bytes`.
std::unique_ptr<RawClient> opened(std::uint16_t port, const std::string& bytes) {
  auto client = std::make_unique<RawClient>(port, 10s);
  client->send(bytes);
  return client;
}

// The status line of the answer to GET /health on a fresh connection, within `limit`.
std::string probe_health(std::uint16_t port, std::chrono::milliseconds limit) {
  RawClient client(port, limit);
  client.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return status_line(client.read_to_close(limit).bytes);
}

// Attackers that each hold a connection, every one reopened as soon as the server closes it, on
// a thread of their own for as long as this lives.
class Crowd {
 public:
  Crowd(std::size_t size, std::function<std::unique_ptr<RawClient>()> open) : open_(std::move(open)) {
    for (std::size_t i = 0; i < size; ++i) clients_.push_back(open_());
    thread_ = std::thread([this] { hold(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  std::size_t reopened() {
    std::lock_guard lock(mutex_);
    return reopened_;
  }
  // Waits until `n` attackers were cut and reopened (false if that takes longer than a broken
  // server would).
  bool await_reopened(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return reopened_ >= n; });
  }

 private:
  void hold() {
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.clear();
      for (const auto& c : clients_) fds.push_back({c->descriptor(), POLLIN | POLLRDHUP, 0});
      const int stirred = ::poll(fds.data(), fds.size(), 50);
      for (std::size_t i = 0; i < clients_.size() && !stop_; ++i) {
        const bool gone = !clients_[i]->connected() ||
                          (stirred > 0 && fds[i].revents != 0 && clients_[i]->drain());
        if (!gone) continue;
        clients_[i] = open_();
        {
          std::lock_guard lock(mutex_);
          ++reopened_;
        }
        changed_.notify_all();
      }
    }
  }

  std::function<std::unique_ptr<RawClient>()> open_;
  std::vector<std::unique_ptr<RawClient>> clients_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t reopened_ = 0;  // under mutex_
  std::thread thread_;
};

// At the cap, connections busy with requests of callers the service does not know give way as
// idle ones do: heads whose body never comes, HTTP/2 streams left without their end, header
// blocks left without their end, each reopened as soon as the server cuts it. Nothing else frees
// a place here (no pace, ten minutes for a request), so only that lets the probes in.
TEST(HttpServerAttackTest, AtTheCapRequestsInProgressOfUnknownCallersGiveWay) {
  const std::string h2_open = std::string(qv::testing::h2_preface()) + qv::testing::h2_settings({});
  struct Case { std::string_view name; std::string bytes; };
  const Case cases[] = {
      {"HTTP/1.1 head whose body never comes", "GET /busy HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"},
      {"HTTP/2 HEADERS without END_STREAM",
       h2_open + h2_frame(h2::headers, h2::end_headers, 1, h2_request_block("GET", "/busy"))},
      {"HTTP/2 HEADERS without END_HEADERS", h2_open + h2_frame(h2::headers, 0, 1, h2_request_block("GET", "/busy"))},
  };
  constexpr std::size_t cap = 32;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningServer running(
        HttpServerSettings{.request_timeout = 10min, .min_head_rate = 0, .min_body_rate = 0, .max_connections = cap}, 2);
    const auto port = running.port();
    Crowd crowd(cap + cap / 2, [&] { return opened(port, c.bytes); });
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(probe_health(port, 20s), "HTTP/1.1 200 OK") << "probe " << i << ", " << crowd.reopened() << " reopened";
    }
    EXPECT_TRUE(crowd.await_reopened(1)) << "attackers past the cap made room for each other";
  }
}

// A body that arrives below the minimum rate is cut long before the request's own deadline
// (30 s here), over HTTP/1.1 and HTTP/2 alike, while a body sent at once is served.
TEST(HttpServerAttackTest, CutsABodyThatArrivesBelowTheMinimumRate) {
  RunningServer running(HttpServerSettings{.min_body_rate = 1000, .body_grace = 100ms});
  RawClient slow(running.port());
  slow.send("POST /slow HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\nContent-Length: 100\r\n\r\nab");
  RawH2 slow_h2(running.port());
  const auto slow_stream = slow_h2.request("POST", "/slow", {{"authorization", "Bearer t"}, {"content-length", "100"}},
                                           h2::end_headers);
  slow_h2.send(h2_frame(h2::data, 0, slow_stream, "ab"));

  RawClient fast(running.port());
  fast.send("POST /fast HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(status_line(fast.read_answer()), "HTTP/1.1 200 OK");
  RawH2 fast_h2(running.port());
  const auto fast_stream = fast_h2.request("POST", "/fast", {{"authorization", "Bearer t"}, {"content-length", "5"}},
                                           h2::end_headers);
  fast_h2.send(h2_frame(h2::data, h2::end_stream, fast_stream, "hello"));
  ASSERT_TRUE(fast_h2.read_until([&] { return fast_h2.answers().contains(fast_stream) && fast_h2.answers().at(fast_stream).ended; }));
  EXPECT_EQ(fast_h2.answers().at(fast_stream).status, 200);

  const auto cut = slow.read_to_close(10s);
  EXPECT_TRUE(cut.closed);
  EXPECT_EQ(cut.bytes, "");
  ASSERT_TRUE(slow_h2.read_until([&] { return slow_h2.answers().contains(slow_stream) && slow_h2.answers().at(slow_stream).reset; }));
  EXPECT_EQ(*slow_h2.answers().at(slow_stream).reset, h2::cancel);
  EXPECT_EQ(slow_h2.answers().at(slow_stream).status, 0);
  auto paths = running.service().paths();
  std::ranges::sort(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"/fast", "/fast"}));
}

// A head whose route takes no body is answered at once, without waiting for the body it
// announces; the connection then closes (HTTP/2: the stream is reset), since what follows could
// not be told from a next request.
TEST(HttpServerAttackTest, AnswersARouteThatTakesNoBodyWithoutWaitingForIt) {
  RunningServer running(HttpServerSettings{.request_timeout = 10min, .min_body_rate = 0});
  struct Case { std::string_view name; std::string head; };
  const Case cases[] = {
      {"a length and no body", "GET /ignored HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"},
      {"chunked and no chunk", "POST /ignored HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"a part of the body", "GET /ignored HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(running.port());
    client.send(c.head);
    const auto answer = client.read_answer();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.body, "ok /ignored");
    EXPECT_EQ(answer.header("Connection"), std::optional<std::string>("close"));
    EXPECT_TRUE(client.read_to_close().closed);
  }
  RawH2 client(running.port());
  const auto stream = client.request("GET", "/ignored", {{"content-length", "100"}}, h2::end_headers);
  ASSERT_TRUE(client.read_until([&] { return client.answers().contains(stream) && client.answers().at(stream).reset; }));
  const auto& answer = client.answers().at(stream);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ok /ignored");
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(*answer.reset, h2::no_error);
  EXPECT_TRUE(running.stops_promptly());
}

// A request target in absolute form names the path and the host (RFC 9112, 3.2.2): the path is
// served as if sent alone, and the target's authority replaces the Host field. A target that
// names no host of ours, carries user information or is not an http address is refused.
TEST(HttpServerAttackTest, ServesATargetInAbsoluteFormByItsPathAndHost) {
  struct Case { std::string_view target; std::string_view want_status; std::string_view path; std::string_view host; };
  const Case cases[] = {
      {"http://x.example/health", "HTTP/1.1 200 OK", "/health", "x.example"},
      {"HTTP://X.Example:8080/a/b?c=1", "HTTP/1.1 200 OK", "/a/b", "X.Example:8080"},
      {"https://x.example/a", "HTTP/1.1 200 OK", "/a", "x.example"},
      {"http://x.example", "HTTP/1.1 200 OK", "/", "x.example"},
      {"http://x.example?q=1", "HTTP/1.1 200 OK", "/", "x.example"},
      {"http://[::1]:8080/a", "HTTP/1.1 200 OK", "/a", "[::1]:8080"},
      {"http://user@x.example/a", "HTTP/1.1 400 Bad Request", "", ""},
      {"http:///a", "HTTP/1.1 400 Bad Request", "", ""},
      {"http:/a", "HTTP/1.1 400 Bad Request", "", ""},
      {"http://x.example:port/a", "HTTP/1.1 400 Bad Request", "", ""},
      {"ftp://x.example/a", "HTTP/1.1 400 Bad Request", "", ""},
  };
  RunningServer running;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawClient client(running.port());
    client.send(fmt::format("GET {} HTTP/1.1\r\nHost: other\r\n\r\n", c.target));
    const auto answer = client.read_answer();
    EXPECT_EQ(status_line(answer), c.want_status);
    if (c.path.empty()) continue;
    EXPECT_EQ(answer.body, fmt::format("ok {}", c.path));
    const auto hosts = running.service().hosts();
    ASSERT_FALSE(hosts.empty());
    EXPECT_EQ(hosts.back(), c.host);
  }
}

// Floods end the connection with GOAWAY ENHANCE_YOUR_CALM: acknowledgements the client never
// reads (PING, SETTINGS), a header block continued without end, requests reset as soon as sent.
TEST(HttpServerAttackTest, Http2FloodsEndWithEnhanceYourCalm) {
  // 1 MiB of PINGs, and of empty SETTINGS, each sent 40 times: more than the server's socket
  // buffers hold, so the server reads on while its acknowledgements wait unsent.
  std::string pings;
  while (pings.size() < 1024 * 1024) pings += h2_frame(h2::ping, 0, 0, std::string(8, 'p'));
  std::string settings;
  while (settings.size() < 1024 * 1024) settings += h2_frame(h2::settings, 0, 0, "");
  std::string continuations = h2_frame(h2::headers, 0, 1, h2_request_block("GET", "/health"));
  for (int i = 0; i < 10'000; ++i) continuations += h2_frame(h2::continuation, 0, 1, "");
  std::string resets;
  for (std::uint32_t i = 0; i < 4000; ++i) {
    resets += h2_frame(h2::headers, h2::end_headers | h2::end_stream, 1 + 2 * i, h2_request_block("GET", "/health"));
    resets += h2_frame(h2::rst_stream, 0, 1 + 2 * i, std::string("\0\0\0\x08", 4));
  }
  struct Case { std::string_view name; const std::string& frames; int times; };
  const Case cases[] = {
      {"PING flood", pings, 40},
      {"SETTINGS flood", settings, 40},
      {"CONTINUATION flood", continuations, 1},
      {"rapid reset", resets, 1},
  };
  RunningServer running({}, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A client with a small receive buffer: the acknowledgements it does not read back up soon.
    RawH2 client(running.port(), {}, 10s, 4096);
    for (int i = 0; i < c.times && client.send(c.frames); ++i) {
    }
    ASSERT_TRUE(client.read_to_close(20s));
    EXPECT_EQ(client.goaway(), std::optional<std::uint32_t>(h2::enhance_your_calm));
  }
  EXPECT_EQ(probe_health(running.port(), 10s), "HTTP/1.1 200 OK");
}

// A client that opens no window and asks for large answers on many streams holds the server to
// a bound on each connection (its budget and the answers of the handlers running), not to every
// answer it asked for; resetting the streams frees what was held, and the connections go on.
TEST(HttpServerAttackTest, Http2AnswersAClientDoesNotTakeAreHeldWithinABudgetAndFreedOnReset) {
  constexpr std::size_t connections = 4;
  constexpr std::uint32_t streams = 100;
  const HttpServerSettings settings;
  RunningServer running(settings, 2);
  const qv::testing::HeaderList known{{"authorization", "Bearer t"}};
  std::vector<RawH2> clients;
  for (std::size_t i = 0; i < connections; ++i) {
    clients.emplace_back(running.port(), std::vector<std::pair<std::uint16_t, std::uint32_t>>{{h2::initial_window_size, 0}});
    for (std::uint32_t s = 0; s < streams; ++s) clients.back().request("GET", "/big", known);
  }
  // Two round trips each: every handler the server started by the first has answered by the second.
  for (auto& c : clients) {
    ASSERT_TRUE(c.ping());
    ASSERT_TRUE(c.ping());
  }
  const std::size_t held = running.server().held_answer_bytes();
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, connections * (settings.h2_answer_budget + kBigAnswer)) << "the answers held for clients that take none";
  EXPECT_LE(running.service().big_answers.load(), connections * (settings.h2_answer_budget / kBigAnswer + 2));

  for (auto& c : clients) {
    std::string frames;
    for (std::uint32_t id = 1; id < c.next_stream(); id += 2) frames += h2_frame(h2::rst_stream, 0, id, std::string("\0\0\0\x08", 4));
    c.send(frames);
    ASSERT_TRUE(c.ping());
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (running.server().held_answer_bytes() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(running.server().held_answer_bytes(), 0u) << "what the reset streams held";

  for (auto& c : clients) {
    c.open_windows(true);
    c.send(qv::testing::h2_settings({{h2::initial_window_size, 65535}}));
    const auto id = c.request("GET", "/health", known);
    ASSERT_TRUE(c.read_until([&] { return c.answers().contains(id) && c.answers().at(id).ended; }));
    EXPECT_EQ(c.answers().at(id).status, 200);
    EXPECT_EQ(c.answers().at(id).body, "ok /health");
  }
}

}  // namespace
}  // namespace qv::net
