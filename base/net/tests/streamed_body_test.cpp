// Request bodies that the handler reads as they arrive (HttpService::stream_body).
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarvelline/base/net/http_server.h"
#include "quarvelline/testing/raw_client.h"

namespace qv::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

// What the handler of /stream saw.
struct Seen {
  std::string body;
  // Counts the non-empty pieces; the empty one that marks the end is left out.
  std::size_t pieces = 0;
  std::optional<BodyFault> fault;
  // What the stream says of itself once the handler stops reading. It is false after a fault and
  // when the handler leaves early.
  bool finished = false;
};

// Streams the bodies of /stream (up to 1000 bytes) and /first (which reads only the first
// piece); buffers everything else. Each handler's view is handed to the test through `seen`.
class StreamingService final : public HttpService {
 public:
  std::promise<void> first_piece;  // set when /stream got its first piece
  // A promise can be set only once, so a service instance can take a single streamed request.
  // Buffered requests do not touch it and may follow.
  std::promise<Seen> seen;

  std::size_t body_limit(const ServerRequestHead&) const override { return 1000; }
  // For a streamed body this answer comes back as the fault: its status and text are what the
  // handler gets from `read` when chunks pass the limit.
  ServerResponse too_large(const ServerRequestHead&) const override { return ServerResponse::text(413, "too big"); }
  bool stream_body(const ServerRequestHead& head) const override {
    return head.path() == "/stream" || head.path() == "/first" || head.path() == "/pause";
  }
  // How long /pause waits after its first piece before it reads on.
  std::chrono::milliseconds pause{0};

  asio::awaitable<ServerReply> handle(ServerRequest request) override {
    // Paths that `stream_body` declines have no stream, and their body is already complete in
    // `request.body`.
    if (!request.body_stream) co_return ServerResponse::text(200, "buffered:" + request.body);
    Seen view;
    for (;;) {
      // 7 is the most a read may return; a piece may be shorter. The small size makes even short
      // bodies take several reads.
      auto piece = co_await request.body_stream->read(7);
      if (!piece) {
        view.fault = piece.error();
        break;
      }
      // An empty piece is the normal end of the body, distinct from a fault.
      if (piece->empty()) break;
      EXPECT_LE(piece->size(), 7u);
      // The count stands left of the && so that it rises for the other paths as well. Testing it
      // for zero keeps the promise from being set twice.
      if (view.pieces++ == 0 && request.head.path() == "/stream") first_piece.set_value();
      view.body.append(*piece);
      if (request.head.path() == "/first") break;
      if (request.head.path() == "/pause" && view.pieces == 1) {
        // Waiting on a timer suspends only this coroutine. The single io thread stays free, so the
        // server's own deadline could fire during the pause.
        asio::steady_timer wait(co_await asio::this_coro::executor, pause);
        co_await wait.async_wait(asio::use_awaitable);
      }
    }
    view.finished = request.body_stream->finished();
    const int status = view.fault ? view.fault->status : 200;
    const std::string text = view.fault ? view.fault->text : "streamed:" + view.body;
    // Set before the answer is returned, so a test still gets the view when the client has gone
    // and no answer can reach it.
    seen.set_value(view);
    co_return ServerResponse::text(status, text);
  }
};

// Members are built in this order, and the server's initializer uses both `io` and `service`, so
// they must stay above it. Tests make a fresh one per streamed request because the service's
// promises are single-use.
struct Served {
  asio::io_context io;
  std::shared_ptr<StreamingService> service = std::make_shared<StreamingService>();
  HttpServer server;
  std::thread thread;

  explicit Served(HttpServerSettings settings = {})
      : server(*HttpServer::bind(io.get_executor(), {{asio::ip::make_address("127.0.0.1"), 0}}, service, settings)) {
    // Spawned before the thread starts: `io.run()` returns at once when it finds no work.
    asio::co_spawn(io, server.run(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Served() {
    // Posted so that the stop runs on the io thread, where the server itself runs, and not beside
    // it. The join then waits for `io.run()` to run out of work.
    asio::post(io, [this] { server.stop_now(); });
    thread.join();
  }
  // The server is bound to port 0, so the system picks a free port and the test has to ask which.
  std::uint16_t port() const { return server.local_endpoints().front().port(); }
};

// `framing` holds whole header lines with their own line breaks; the one added here is the blank
// line that ends the head. Callers append the body.
std::string post(std::string_view path, std::string_view framing) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(framing) + "\r\n";
}

TEST(StreamedBodyTest, TheHandlerReadsTheBodyInPiecesWhateverItsFraming) {
  struct Case {
    std::string name;
    std::string request;
    std::string want_body;
  };
  const std::string text(300, 'q');
  const Case cases[] = {
      {"content length", post("/stream", "Content-Length: 300\r\n") + text, text},
      {"chunked", post("/stream", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n3;ext=1\r\n, w\r\n0\r\n\r\n",
       "hello, w"},
      {"empty chunked", post("/stream", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    qv::testing::RawClient client(s.port());
    ASSERT_TRUE(client.send(c.request));
    const auto answer = client.read_answer();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "streamed:" + c.want_body);
    const Seen seen = s.service->seen.get_future().get();
    EXPECT_TRUE(seen.finished);
    // A lower bound, as pieces may be shorter than 7 bytes: 300 / 7 rounds down to 42, "hello, w"
    // gives 1 and the empty body 0.
    EXPECT_GE(seen.pieces, c.want_body.size() / 7);
    // A body read to its end leaves the connection fit for the next request.
    ASSERT_TRUE(client.send(post("/other", "Content-Length: 2\r\n") + "ok"));
    EXPECT_EQ(client.read_answer().body, "buffered:ok");
  }
}

TEST(StreamedBodyTest, PiecesReachTheHandlerBeforeTheBodyEnds) {
  Served s;
  qv::testing::RawClient client(s.port());
  // Only 10 of the 20 announced bytes are sent, so a server that waited for the whole body could
  // not hand over a piece yet.
  ASSERT_TRUE(client.send(post("/stream", "Content-Length: 20\r\n") + "0123456789"));
  // The handler has the first piece while the client still holds the rest back.
  s.service->first_piece.get_future().get();
  ASSERT_TRUE(client.send("abcdefghij"));
  EXPECT_EQ(client.read_answer().body, "streamed:0123456789abcdefghij");
}

TEST(StreamedBodyTest, AFaultyBodyReachesTheHandlerAsAFault) {
  struct Case {
    std::string name;
    std::string request;
    bool close_after_send;
    int want_status;
    std::string want_text;
  };
  // The first case sends 3e8 hex, exactly the 1000 bytes allowed, and then one byte more. Chunked
  // framing announces no total, so the excess shows only while the handler is already reading.
  const Case cases[] = {
      {"chunks past the limit", post("/stream", "Transfer-Encoding: chunked\r\n") + "3e8\r\n" + std::string(1000, 'a') +
                                    "\r\n1\r\nb\r\n0\r\n\r\n",
       false, 413, "too big"},
      {"a malformed chunk", post("/stream", "Transfer-Encoding: chunked\r\n") + "zz\r\nabc\r\n", false, 400,
       "The request body is malformed"},
      {"a client that goes away mid-body", post("/stream", "Content-Length: 100\r\n") + "only this", true, 400,
       "The client ended the request before its body was complete"},
      {"chunk extensions past the head limit",
       post("/stream", "Transfer-Encoding: chunked\r\n") + "1;" + std::string(70 * 1024, 'e') + "\r\n", false, 431,
       "The chunk extensions or trailer of the request are too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    auto seen_future = s.service->seen.get_future();
    {
      // The client lives only in this inner scope. When the case asks for it, leaving the scope is
      // what ends the connection mid-body, before the test waits for the handler's view.
      qv::testing::RawClient client(s.port());
      client.send(c.request);
      if (!c.close_after_send) {
        // After a fault the server must answer and then close, as the rest of the body cannot be
        // told from a next request.
        const auto answer = client.read_to_close();
        EXPECT_TRUE(answer.closed);
        EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 " + std::to_string(c.want_status))) << answer.bytes.substr(0, 60);
      }
    }
    const Seen seen = seen_future.get();
    ASSERT_TRUE(seen.fault.has_value());
    EXPECT_EQ(seen.fault->status, c.want_status);
    EXPECT_EQ(seen.fault->text, c.want_text);
    EXPECT_FALSE(seen.finished);
  }
}

TEST(StreamedBodyTest, ABodyThatStopsArrivingFaultsAtTheRequestDeadline) {
  HttpServerSettings settings;
  settings.request_timeout = 300ms;
  Served s(settings);
  qv::testing::RawClient client(s.port());
  ASSERT_TRUE(client.send(post("/stream", "Content-Length: 100\r\n") + "a trickle"));
  const Seen seen = s.service->seen.get_future().get();  // the server's deadline ends the wait
  ASSERT_TRUE(seen.fault.has_value());
  EXPECT_EQ(seen.fault->status, 408);
  // The 9 bytes that arrived before the deadline still reached the handler; the fault came on a
  // later read.
  EXPECT_EQ(seen.body, "a trickle");
}

// The deadline bounds the client's sending, not the handler's work between its reads.
TEST(StreamedBodyTest, TheHandlersOwnTimeBetweenReadsIsNotTheClientsDeadline) {
  HttpServerSettings settings;
  settings.request_timeout = 300ms;
  Served s(settings);
  // Three times the request timeout, so a deadline that kept running while the handler paused
  // would surely expire.
  s.service->pause = 900ms;
  qv::testing::RawClient client(s.port());
  // The whole body is sent at once, so the client owes nothing during the pause. At least 13 bytes
  // are still to be read after it.
  ASSERT_TRUE(client.send(post("/pause", "Content-Length: 20\r\n") + std::string(20, 'p')));
  const auto answer = client.read_answer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "streamed:" + std::string(20, 'p'));
}

TEST(StreamedBodyTest, ABodyLeftUnreadClosesTheConnectionAfterTheAnswer) {
  Served s;
  qv::testing::RawClient client(s.port());
  // The handler stops after its first piece; the rest, and the request behind it, are dropped.
  ASSERT_TRUE(client.send(post("/first", "Content-Length: 30\r\n") + std::string(30, 'x') +
                          post("/other", "Content-Length: 2\r\n") + "ok"));
  const auto answer = client.read_to_close();
  EXPECT_TRUE(answer.closed);
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200")) << answer.bytes;
  // Seven x's are the one piece the handler took; the other 23 bytes of the body stay unread.
  EXPECT_NE(answer.bytes.find("streamed:xxxxxxx"), std::string::npos);
  // The second request would be answered with "buffered:ok". Its absence shows that it was dropped
  // with the unread body.
  EXPECT_EQ(answer.bytes.find("buffered:"), std::string::npos);
  EXPECT_FALSE(s.service->seen.get_future().get().finished);
}

}  // namespace
}  // namespace qv::net
