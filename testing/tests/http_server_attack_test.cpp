// The HTTP server as an outsider meets it: hostile, malformed, idle and slow clients on
// loopback, written byte for byte with plain sockets.

#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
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
#include "support/raw_client.h"
#include "quarvelline/base/net/websocket.h"

namespace qv::net {
namespace {
namespace asio = boost::asio;
using qv::testing::RawClient;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Answers every request with "ok <path>" and records the paths it saw; upgrades /ws to a
// WebSocket session that reads until the connection ends.
class RecordingService final : public HttpService {
 public:
  WebSocketLimits ws_limits{};

  asio::awaitable<ServerReply> handle(ServerRequest request) override {
    const std::string path(request.head.path());
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
    }
    if (path == "/ws" && request.head.is_websocket_upgrade()) {
      WebSocketAccept accept;
      accept.limits = ws_limits;
      accept.session = [](WebSocket ws) -> asio::awaitable<void> {
        for (;;) {
          auto message = co_await ws.read();
          if (!message || message->kind == WebSocketMessage::Kind::close) co_return;
        }
      };
      co_return accept;
    }
    co_return ServerResponse::text(200, "ok " + path);
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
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

TEST(HttpServerAttackTest, HoldsNoMoreThanTheCapAndServesTheQueuedOnceASlotFrees) {
  RunningServer running(HttpServerSettings{.max_connections = 2});
  RawClient first(running.port());
  RawClient second(running.port());
  for (auto* c : {&first, &second}) {
    c->send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(status_line(c->read_answer()), "HTTP/1.1 200 OK");  // accepted, now idle and kept
  }
  RawClient queued(running.port());
  ASSERT_TRUE(queued.connected()) << "the listener's queue takes it";
  queued.send("GET /queued HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(running.server().open_connections(), 2u);
  first.send("GET /bye HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(first.read_to_close().closed);
  const auto got = queued.read_to_close();
  EXPECT_EQ(status_line(got.bytes), "HTTP/1.1 200 OK");
  EXPECT_LE(running.server().open_connections(), 2u);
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

}  // namespace
}  // namespace qv::net
