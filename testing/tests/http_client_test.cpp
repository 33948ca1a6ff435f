/*
 * Runs the HTTP client against servers on this machine and checks deadlines, cancellation,
 * connection reuse, redirects, refused requests, body limits, repeated sending and certificate
 * checks. The cancellation test has its own acceptor on the client's io_context, which lets it
 * choose the moment the caller gives up. The other tests script a PeerServer and compare the
 * client's answers, and often the requests and connections the server saw, with what they expect.
 * send makes a new client for each request, so tests about reuse go through send_in_turn or keep a
 * client of their own.
 */
#include <gtest/gtest.h>

#include "net_run.h"
#include "quarvelline/base/async/select.h"
#include "quarvelline/base/async/wake_signal.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/net/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include "quarvelline/testing/peer_server.h"
#include "quarvelline/testing/test_ca.h"

namespace qv::testing {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::HttpClient;
using net::HttpClientSettings;
using net::HttpRequest;
using net::HttpResponse;
using net::NetError;
using Answer = Result<HttpResponse, NetError>;

std::unique_ptr<PeerServer> peer(PeerServer::Options options = {}) {
  auto started = PeerServer::start(std::move(options));
  EXPECT_TRUE(started) << started.error().message();
  return std::move(*started);
}

Answer send(HttpClientSettings settings, HttpRequest request) {
  return run_to_end<Answer>([&](asio::any_io_executor ex) -> asio::awaitable<Answer> {
    auto client = HttpClient::create(ex, settings);
    // A client that cannot be created shows up as invalid_request, the same kind a refused request
    // gives; the message tells them apart.
    if (!client) co_return std::unexpected(NetError(NetError::Kind::invalid_request, client.error().message()));
    co_return co_await client->send(request);
  });
}

TEST(HttpClientTest, DeadlineCoversTheWholeExchange) {
  // An empty want means that the request succeeds.
  struct Case { std::string_view name; PeerReply reply; std::optional<NetError::Kind> want; };
  PeerReply slow_body = PeerReply::ok("late");
  // Far beyond the 150 ms deadline used below, so a loaded machine does not turn this into an
  // answer in time.
  slow_body.delay = 2000ms;
  const Case cases[] = {
      {"answered", PeerReply::ok("{}"), std::nullopt},
      {"stalled", PeerReply::stalled(), NetError::Kind::timeout},
      {"answer after the deadline", slow_body, NetError::Kind::timeout},
      {"dropped", PeerReply::dropped(), NetError::Kind::io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = peer();
    server->reply("GET", "/x", c.reply);
    auto answer = send({.timeout = 150ms}, {.url = server->http_url("/x")});
    if (!c.want) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->status, 200);
    } else {
      ASSERT_FALSE(answer);
      // A dropped connection has to be reported as io at once, not as a timeout after waiting out
      // the deadline.
      EXPECT_EQ(answer.error().kind(), *c.want) << answer.error().message();
    }
  }
}

// A caller that gives up on a request ends it at once, whatever the request's own deadline, and
// the request's connection is closed. The stand-in server on 127.0.0.1 reads the request, sends
// what the case says and never more. It gives the signal to give up once it has read the request,
// or once the client's body sink has taken the part of the body it sent (or the sink gives it
// itself), then waits for the client to close the connection. A client that went on waiting
// would keep this test waiting for an hour.
TEST(HttpClientTest, ACallerThatGivesUpEndsTheRequestAtOnceAndItsConnection) {
  // The ways differ in where the signal comes from: the server coroutine emits a cancellation, the
  // server coroutine wakes the other side of a select, or the client's own sink emits the
  // cancellation while it is handling a piece.
  enum class GivesUp { cancels, loses_a_select_to_a_stop, cancels_from_the_body_sink };
  struct Case {
    std::string_view name;
    std::string sent;  // by the server after reading the request
    GivesUp how;
  };
  // A head that announces more body than is sent: the client streams what came and waits.
  const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'x');
  const Case cases[] = {
      {"waiting for the head", "", GivesUp::cancels},
      {"waiting for the head, stopped", "", GivesUp::loses_a_select_to_a_stop},
      {"waiting for the rest of the body", part, GivesUp::cancels},
      {"waiting for the rest of the body, stopped", part, GivesUp::loses_a_select_to_a_stop},
      {"between two reads of the body", part, GivesUp::cancels_from_the_body_sink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the address below then asks for.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto url = fmt::format("http://127.0.0.1:{}/x", acceptor.local_endpoint().port());
    asio::cancellation_signal cancel;
    async::WakeSignal stop;
    async::WakeSignal part_taken;
    auto give_up = [&] {
      if (c.how == GivesUp::loses_a_select_to_a_stop) {
        stop.notify_one();
      } else {
        // Terminal is the strongest kind of cancellation: the operation need not leave its
        // connection usable.
        cancel.emit(asio::cancellation_type::terminal);
      }
    };

    std::string request_head;
    // Stays empty if the server coroutine fails before it sees the connection end, which the
    // ASSERT after the run reports.
    std::optional<boost::system::error_code> after_giving_up;  // what the server read then
    std::string extra;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      const auto n = co_await asio::async_read_until(socket, asio::dynamic_buffer(request_head), "\r\n\r\n",
                                                     asio::use_awaitable);
      // async_read_until may read beyond the blank line; n counts up to and including it, so only
      // the head is kept.
      request_head.resize(n);
      if (!c.sent.empty()) {
        // The wait that follows makes sure the client is already streaming the body. Without it
        // the signal could arrive while the client was still reading the head, which is a
        // different case.
        co_await asio::async_write(socket, asio::buffer(c.sent), asio::use_awaitable);
        (void)co_await part_taken.wait();
      }
      // In the sink case the signal has already been given by the time part_taken wakes this
      // coroutine.
      if (c.how != GivesUp::cancels_from_the_body_sink) give_up();
      std::array<char, 256> bytes{};
      for (;;) {
        // as_tuple returns the error as a value, so the end of the connection can be recorded
        // instead of thrown.
        auto [ec, got] = co_await socket.async_read_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        if (ec) {
          after_giving_up = ec;
          break;
        }
        extra.append(bytes.data(), got);
      }
    }, asio::detached);

    // With an hour to go, a request that ends during the test was ended by the caller and not by
    // its deadline.
    auto client = *HttpClient::create(io.get_executor(), {.timeout = 1h});
    HttpRequest request{.url = url};
    std::string streamed;
    request.body_sink = [&](std::string_view piece) -> Status<> {
      streamed.append(piece);
      // Runs for each piece; the server coroutine waits for it just once.
      part_taken.notify_one();
      if (c.how == GivesUp::cancels_from_the_body_sink) give_up();
      return {};
    };
    std::optional<Answer> answer;
    bool stopped = false;
    if (c.how == GivesUp::loses_a_select_to_a_stop) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // When the stop wins, the select gives up the request and the index is 0. The request's
        // own result is then lost, so answer stays empty in these cases.
        auto first = co_await async::select_biased(stop.wait(), client.send(request));
        stopped = first.index() == 0;
        if (first.index() == 1) answer = std::get<1>(std::move(first));
      }, asio::detached);
    } else {
      // The slot is bound to the completion handler, which is how co_spawn passes the emitted
      // cancellation on to the request's coroutine.
      asio::co_spawn(io, client.send(request),
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Answer a) {
                       // Thrown out of io.run(), so an unexpected exception fails the test instead
                       // of vanishing.
                       if (e) std::rethrow_exception(e);
                       answer = std::move(a);
                     }));
    }
    // Returns when no work is left, so both the request and the server's reading loop must have
    // ended. A connection the client left open would keep it here.
    io.run();

    EXPECT_TRUE(request_head.starts_with("GET /x HTTP/1.1\r\n")) << request_head;
    ASSERT_TRUE(after_giving_up.has_value());
    // Closed by the client: a plain end, or a reset when the client closes with unread bytes.
    EXPECT_TRUE(*after_giving_up == asio::error::eof || *after_giving_up == asio::error::connection_reset)
        << after_giving_up->message();
    EXPECT_EQ(extra, "") << "nothing more is sent on it";
    if (c.how == GivesUp::loses_a_select_to_a_stop) {
      EXPECT_TRUE(stopped);
      // The select dropped the request, so there is no error to look at; a plain cancellation has
      // to report one.
      EXPECT_FALSE(answer.has_value());
    } else {
      ASSERT_TRUE(answer.has_value());
      ASSERT_FALSE(*answer);
      EXPECT_EQ(answer->error().kind(), NetError::Kind::cancelled) << answer->error().message();
      EXPECT_EQ(answer->error().message(), fmt::format("the request to {} was cancelled", url));
    }
    if (c.sent.empty()) {
      EXPECT_EQ(streamed, "");
    } else {
      EXPECT_FALSE(streamed.empty());
      EXPECT_LT(streamed.size(), 100000u) << "the sink took a part, not the whole body sent";
      EXPECT_EQ(streamed.find_first_not_of('x'), std::string::npos);
    }
    EXPECT_EQ(client.connections_opened(), 1u);
  }
}

// Sends `requests` one after another on one client; the answers (or errors) and the number of
// connections the client opened.
std::pair<std::vector<std::string>, std::size_t> send_in_turn(const std::vector<HttpRequest>& requests) {
  using Out = std::pair<std::vector<std::string>, std::size_t>;
  return run_to_end<Out>([&](asio::any_io_executor ex) -> asio::awaitable<Out> {
    // One client for the whole list, since the connections it keeps belong to it.
    auto client = *HttpClient::create(ex, {.timeout = 5s});
    Out out;
    for (const auto& request : requests) {
      auto answer = co_await client.send(request);
      // An answer reads as status, space, body: "200 fresh", or "204 " with the space left at the
      // end when the body is empty.
      out.first.push_back(answer ? fmt::format("{} {}", answer->status, answer->body) : answer.error().message());
    }
    out.second = client.connections_opened();
    co_return out;
  });
}

TEST(HttpClientTest, PoolsAConnectionOnlyWhenItsAnswerWasReadToItsEnd) {
  // first_bytes holds a complete answer and then a second one. A client that put the connection
  // back in its pool would take "stale" as the answer to its next request.
  struct Case { std::string_view name; std::string first_bytes; std::string want_first; };
  const Case cases[] = {
      {"a second answer nobody asked for",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirstHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale", "200 first"},
      {"bytes after a 204", "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale",
       "204 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = peer();
    // The first request gets the raw bytes and the second gets "fresh", on whatever connection it
    // comes.
    server->reply("GET", "/x", std::vector<PeerReply>{PeerReply::raw(c.first_bytes), PeerReply::ok("fresh")});
    const auto [answers, opened] = send_in_turn({{.url = server->http_url("/x")}, {.url = server->http_url("/x")}});
    EXPECT_EQ(answers, (std::vector<std::string>{c.want_first, "200 fresh"}));
    EXPECT_EQ(opened, 2u) << "the connection with unread bytes is not reused";
  }
}

TEST(HttpClientTest, PassesOverInterimAnswersToTheFinalOne) {
  auto server = peer();
  // Two interim answers and the final one arrive together in one reply. The client has to skip
  // both heads, neither of which has a body, and then read exactly the 4 bytes of "done".
  server->reply("GET", "/x", std::vector<PeerReply>{
      PeerReply::raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                     "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"),
      PeerReply::ok("again")});
  const auto [answers, opened] = send_in_turn({{.url = server->http_url("/x")}, {.url = server->http_url("/x")}});
  EXPECT_EQ(answers, (std::vector<std::string>{"200 done", "200 again"}));
  EXPECT_EQ(opened, 1u) << "a fully read answer leaves the connection reusable";
}

TEST(HttpClientTest, FollowsRedirectsOnlyWhenAskedAndNeverCarriesCredentialsAcross) {
  auto server = peer();
  // The redirect has a body of its own, so the last part of the test can tell whether it leaks
  // into the sink.
  auto moved = PeerReply::redirect(302, "/new");
  moved.body = "see /new";
  server->reply("GET", "/old", moved);
  server->reply("GET", "/new", PeerReply::ok("moved here"));
  HttpRequest request{.url = server->http_url("/old"), .headers = {{"Authorization", "Bearer secret"}}};

  // Default settings follow nothing: the caller gets the 302 itself and the server sees a single
  // request.
  auto not_followed = send({}, request);
  ASSERT_TRUE(not_followed) << not_followed.error().message();
  EXPECT_EQ(not_followed->status, 302);
  EXPECT_EQ(not_followed->headers.get("Location"), "/new");
  ASSERT_EQ(server->requests().size(), 1u);

  // One redirect is allowed, which is just enough for /old to /new.
  auto followed = send({.max_redirects = 1}, request);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "moved here");
  EXPECT_EQ(followed->url, server->http_url("/new"));
  const auto seen = server->requests();
  // One request from the first send and two from the second, so seen[1] is /old again and seen[2]
  // is the redirected one.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].headers.get("Authorization"), "Bearer secret");
  EXPECT_EQ(seen[2].target, "/new");
  // The header is gone although /new is on the same server, so it is dropped on a redirect
  // whatever the target.
  EXPECT_FALSE(seen[2].headers.contains("Authorization"));

  // A streamed body holds only the final answer, not the redirect's own body.
  std::string streamed;
  HttpRequest to_sink = request;
  to_sink.body_sink = [&](std::string_view piece) -> Status<> {
    streamed.append(piece);
    return {};
  };
  auto sunk = send({.max_redirects = 1}, to_sink);
  ASSERT_TRUE(sunk) << sunk.error().message();
  EXPECT_EQ(streamed, "moved here");
  // What goes to the sink is not kept in the answer as well.
  EXPECT_TRUE(sunk->body.empty());
}

TEST(HttpClientTest, RefusesUnsafeRequestsBeforeSendingAnything) {
  auto server = peer();
  server->reply("GET", "/x", PeerReply::ok("{}"));
  struct Case { std::string_view name; HttpRequest request; };
  // The line break would end the header and start a new one, "Injected: 1". Names under .invalid
  // are reserved and never resolve, so the case with the token must be refused before any lookup
  // to give invalid_request.
  const Case cases[] = {
      {"line break in a value", {.url = server->http_url("/x"), .headers = {{"X-Note", "a\r\nInjected: 1"}}}},
      {"bad header name", {.url = server->http_url("/x"), .headers = {{"Bad Name", "v"}}}},
      {"token over plain http to another machine", {.url = "http://peer.invalid/x", .headers = {{"Authorization", "Bearer t"}}}},
      {"not an http address", {.url = "ws://127.0.0.1/x"}},
      {"no address", {.url = "/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send({}, c.request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), NetError::Kind::invalid_request) << answer.error().message();
  }
  // Checked after all the cases: the server has seen no request, and not even a connection was
  // opened for one.
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(server->connections(), 0u);
}

TEST(HttpClientTest, CapsResponseBodies) {
  auto server = peer();
  server->reply("GET", "/big", PeerReply::ok(std::string(5000, 'x')));
  struct Case { std::size_t cap; bool ok; };
  // The limit itself is allowed: 5000 bytes pass a cap of 5000 and fail a cap of 4999.
  const Case cases[] = {{5000, true}, {4999, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    auto answer = send({.max_body_bytes = c.cap}, {.url = server->http_url("/big")});
    ASSERT_EQ(answer.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(answer->body.size(), 5000u);
    else EXPECT_EQ(answer.error().kind(), NetError::Kind::too_large);
  }
  // A streamed body is capped the same way.
  std::size_t streamed = 0;
  // Here the cap is set on the request, while the client keeps its default settings.
  HttpRequest request{.url = server->http_url("/big"), .max_body_bytes = 1000,
                      .body_sink = [&](std::string_view piece) -> Status<> { streamed += piece.size(); return {}; }};
  auto answer = send({}, request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), NetError::Kind::too_large);
  // The sink may already have taken bytes when the cap is hit, but no more than the cap.
  EXPECT_LE(streamed, 1000u);
}

TEST(HttpClientTest, ReusesKeptAliveConnections) {
  auto server = peer();
  server->reply("GET", "/x", PeerReply::ok("one"));
  std::size_t opened = 0;
  auto answers = run_to_end<std::vector<std::string>>([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    // Made once outside the loop; a client for each request would open three connections.
    auto client = *HttpClient::create(ex);
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      auto answer = co_await client.get(server->http_url("/x"));
      out.push_back(answer ? answer->body : answer.error().message());
    }
    // Read inside the coroutine because the client is gone once it returns.
    opened = client.connections_opened();
    co_return out;
  });
  EXPECT_EQ(answers, (std::vector<std::string>{"one", "one", "one"}));
  EXPECT_EQ(opened, 1u);
  // The server's count confirms the client's own: three requests came over one connection.
  EXPECT_EQ(server->connections(), 1u);
}

// A request is sent once; only a GET (or HEAD) whose kept-alive connection turns out to have been
// closed by the server before any byte of its answer is sent once more, on a new connection, and
// says so at debug level. The stand-in answers a first GET (so that its connection is pooled),
// then reads each request under test and closes the connection without answering, as many times
// as the case says.
TEST(HttpClientTest, SendsARequestOnceAndAGetAgainOnlyAfterItsKeptAliveConnectionClosed) {
  struct Case {
    std::string_view name;
    std::string method;
    int drops;                 // requests read and left unanswered before the answer
    std::string want;          // "200 <body>" or the start of the error
    std::size_t want_requests; // what the stand-in received for the path
    bool logged;               // the debug line of a second sending
  };
  const Case cases[] = {
      {"a POST dropped on a kept-alive connection", "POST", 1, "no answer from ", 1, false},
      {"a PUT dropped on a kept-alive connection", "PUT", 1, "no answer from ", 1, false},
      {"a DELETE dropped on a kept-alive connection", "DELETE", 1, "no answer from ", 1, false},
      {"a GET dropped once", "GET", 1, "200 answered", 2, true},
      {"a GET dropped twice: never a third sending", "GET", 2, "no answer from ", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<log::CapturingSink>();
    // NET logs at debug level and the rest at info, because the line looked for below is a debug
    // line and would otherwise be filtered out.
    log::install(capture, log::Level::info, {{"NET", log::Level::debug}});
    auto server = peer();
    server->reply("GET", "/prime", PeerReply::ok("primed"));
    // With two drops the queue is dropped, dropped, "answered": a GET sent twice uses up both
    // drops and fails, and only a third sending would reach "answered".
    std::vector<PeerReply> replies(static_cast<std::size_t>(c.drops), PeerReply::dropped());
    replies.push_back(PeerReply::ok("answered"));
    server->reply(c.method, "/x", replies);
    HttpRequest request{.method = c.method, .url = server->http_url("/x")};
    if (c.method != "GET") request.body = R"({"series":[]})";
    // The request to /prime leaves a connection in the pool, so the request under test starts on a
    // kept-alive connection, the only situation in which it may be sent again.
    auto [answers, opened] = send_in_turn({{.url = server->http_url("/prime")}, request});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "200 primed");
    EXPECT_TRUE(answers[1].starts_with(c.want)) << answers[1];
    std::size_t asked = 0;
    // Leaves out the request to /prime, which the server also recorded.
    for (const auto& r : server->requests()) asked += r.target == "/x" ? 1u : 0u;
    EXPECT_EQ(asked, c.want_requests);
    EXPECT_EQ(capture->contains("NET", log::Level::debug, "the kept-alive connection was closed by the server"),
              c.logged);
    // The first connection serves /prime and the first sending, and a second sending adds one. A
    // GET dropped once thus gives 2 requests for /x and 2 connections, a POST 1 and 1.
    EXPECT_EQ(opened, c.want_requests) << "a second sending goes on a new connection";
  }
  // The log sink is global, so a new one takes the place of the last case's capture.
  log::install(std::make_shared<log::CapturingSink>());
}

TEST(HttpClientTest, VerifiesServerCertificates) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca) << ca.error().message();
  // Carries both names, so the same certificate serves the cases that ask by address and those
  // that ask by name.
  auto good = ca->issue({"localhost", "127.0.0.1"});
  auto other_name = ca->issue({"peer.example"});
  auto self_signed = TestCa::self_signed({"127.0.0.1"});
  auto other_ip = ca->issue({"127.0.0.2"});
  auto expired = ca->issue({"127.0.0.1"}, CertValidity::expired());
  auto not_yet = ca->issue({"127.0.0.1"}, CertValidity::not_yet_valid());
  // Checked together before the table below dereferences them.
  ASSERT_TRUE(good && other_name && self_signed && other_ip && expired && not_yet);

  struct Case {
    std::string_view name;
    TlsIdentity served;
    std::vector<std::string> anchors;
    bool ok;
    // Part of the error text expected. The wording comes from OpenSSL's verification messages, so
    // a different OpenSSL may need other strings here.
    std::string_view reason;
    bool by_name = false;  // ask for https://localhost rather than the IP address
  };
  // With the CA as anchor the chain is good, so those failures come from the name or the dates
  // alone; without an anchor the chain itself fails.
  const Case cases[] = {
      {"issued by the test CA, anchor given", *good, {ca->certificate_pem()}, true, ""},
      {"issued by the test CA, no anchor", *good, {}, false, "unable to get local issuer certificate"},
      {"self-signed, no anchor", *self_signed, {}, false, "self-signed certificate"},
      {"self-signed, itself as anchor", *self_signed, {self_signed->certificate_pem}, true, ""},
      {"wrong host name", *other_name, {ca->certificate_pem()}, false, "certificate verify failed: IP address mismatch"},
      {"wrong host name asked by name", *other_name, {ca->certificate_pem()}, false,
       "certificate verify failed: hostname mismatch", true},
      {"right host name asked by name", *good, {ca->certificate_pem()}, true, "", true},
      {"wrong IP address", *other_ip, {ca->certificate_pem()}, false, "certificate verify failed: IP address mismatch"},
      {"expired", *expired, {ca->certificate_pem()}, false, "certificate has expired"},
      {"not yet valid", *not_yet, {ca->certificate_pem()}, false, "certificate is not yet valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The identity is given when the server starts, so each case needs a server of its own.
    auto server = peer({.tls = c.served});
    server->reply("GET", "/x", PeerReply::ok("secure"));
    HttpClientSettings settings{.timeout = 5s};
    settings.tls.extra_trust_anchors_pem = c.anchors;
    const auto url = c.by_name ? fmt::format("https://localhost:{}/x", server->port()) : server->http_url("/x");
    auto answer = send(settings, {.url = url});
    ASSERT_EQ(answer.has_value(), c.ok) << (answer ? "" : answer.error().message());
    if (c.ok) {
      EXPECT_EQ(answer->body, "secure");
    } else {
      // The handshake fails before any HTTP is sent, so the error counts as a failed connect and
      // the server has recorded no request.
      EXPECT_EQ(answer.error().kind(), NetError::Kind::connect);
      EXPECT_NE(answer.error().message().find(c.reason), std::string::npos) << answer.error().message();
      EXPECT_TRUE(server->requests().empty());
    }
  }
}

}  // namespace
}  // namespace qv::testing
