/*
 * Drives the WebSocket client against a scripted peer, or in the last test a bare listener, and
 * checks what it reports for handshakes, limits, timeouts, TLS, concurrent use and cancellation.
 * Tests of one linear exchange go through follow(), which connects, sends, reads and returns a
 * Seen to assert on. Tests with several tasks run their own io_context and share locals with the
 * coroutines by reference, so io.run() has to return before those locals go out of scope. As it
 * returns only when no work is left, an operation that never ends shows as a hang and not as a
 * failed check.
 */
#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <fmt/format.h>

#include "net_run.h"
#include "quarvelline/base/async/select.h"
#include "quarvelline/base/async/wake_signal.h"
#include "quarvelline/base/net/websocket.h"
#include "quarvelline/testing/peer_server.h"
#include "quarvelline/testing/test_ca.h"

namespace qv::testing {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::NetError;
using net::WebSocket;
using net::WebSocketMessage;
using net::WebSocketSettings;

std::unique_ptr<PeerServer> peer(PeerServer::Options options = {}) {
  auto started = PeerServer::start(std::move(options));
  // EXPECT and not ASSERT, because the fatal form can be used only in a function that returns
  // void.
  EXPECT_TRUE(started) << started.error().message();
  return std::move(*started);
}

// What a client saw: the handshake's outcome, then each message read until the first failure.
struct Seen {
  // Empty when the connection was opened; when set, the other fields keep their defaults.
  std::optional<NetError> handshake;
  std::string subprotocol;
  std::vector<WebSocketMessage> messages;
  // The last send or read error. A close message from the peer is no failure: it is stored in
  // `messages`.
  std::optional<NetError> failure;
};

// Connects, sends all of `to_send`, then reads up to `reads` messages, stopping early at a close
// or an error. A test that expects silence or an error after n messages has to allow a read more
// than n, or the failure is never met.
Seen follow(std::string url, WebSocketSettings settings, std::vector<std::string> to_send = {}, std::size_t reads = 8) {
  return run_to_end<Seen>([&](asio::any_io_executor ex) -> asio::awaitable<Seen> {
    Seen seen;
    auto ws = co_await WebSocket::connect(ex, url, settings);
    if (!ws) {
      seen.handshake = ws.error();
      co_return seen;
    }
    seen.subprotocol = ws->subprotocol();
    for (auto& text : to_send) {
      // A failed send is noted but does not stop the rest, and a later read error replaces it.
      if (auto sent = co_await ws->send_text(text); !sent) seen.failure = sent.error();
    }
    for (std::size_t i = 0; i < reads; ++i) {
      auto message = co_await ws->read();
      if (!message) {
        seen.failure = message.error();
        break;
      }
      seen.messages.push_back(*message);
      // Nothing follows a close, so another read would add a failure to an exchange that ended in
      // order.
      if (message->kind == WebSocketMessage::Kind::close) break;
    }
    co_return seen;
  });
}

TEST(WebSocketClientTest, RequiresTheServerToSelectAnOfferedSubprotocol) {
  struct Case { std::string_view name; std::optional<std::string> selected; bool ok; };
  // The last case begins with the offered name, so a client that compared only a prefix would
  // wrongly accept it.
  const Case cases[] = {
      {"selects the offered one", "quarvelline.algorithm", true},
      {"selects none", std::nullopt, false},
      {"selects another", "other.v2", false},
      {"selects a list starting with it", "quarvelline.algorithm, other.v2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = peer();
    server->websocket("/rpc", {.subprotocol = c.selected, .frames = {PeerFrame::text("hello")}, .then = PeerSocketScript::Then::close});
    auto seen = follow(server->ws_url("/rpc"), {.subprotocols = {"quarvelline.algorithm"}, .handshake_timeout = 5s});
    // No handshake error must coincide with `ok`. This is an ASSERT because the branches below
    // rely on it: the failing one dereferences the error.
    ASSERT_EQ(!seen.handshake.has_value(), c.ok) << (seen.handshake ? seen.handshake->message() : "");
    if (c.ok) {
      EXPECT_EQ(seen.subprotocol, "quarvelline.algorithm");
      // The greeting and then the close that the script ends with; 1000 is the code for a normal
      // closure.
      ASSERT_EQ(seen.messages.size(), 2u);
      EXPECT_EQ(seen.messages[0].data, "hello");
      EXPECT_EQ(seen.messages[1].kind, WebSocketMessage::Kind::close);
      EXPECT_EQ(seen.messages[1].close_code, 1000);
    } else {
      EXPECT_EQ(seen.handshake->kind(), NetError::Kind::handshake) << seen.handshake->message();
    }
    // Checked in the refused cases too: the offer must have gone out before the server's selection
    // was judged.
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.get("Sec-WebSocket-Protocol"), "quarvelline.algorithm");
  }
}

TEST(WebSocketClientTest, RefusesMessagesOverTheLimit) {
  struct Case { std::string_view name; PeerFrame frame; bool ok; };
  // The limit is inclusive: 1024 bytes pass and 1025 do not. The third frame announces 4ull << 30,
  // or 4,294,967,296 bytes, a length that no longer fits in 32 bits.
  const Case cases[] = {
      {"at the limit", PeerFrame::text(std::string(1024, 'k')), true},
      {"one byte over", PeerFrame::text(std::string(1025, 'k')), false},
      {"a frame announcing 4 GiB", PeerFrame::oversized_header(4ull << 30), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = peer();
    // The small message goes first to show that the connection works and that the refusal comes
    // from the second frame alone.
    server->websocket("/ws", {.frames = {PeerFrame::text("small"), c.frame}});
    WebSocketSettings settings;
    settings.limits.max_message_bytes = 1024;
    // Two reads, one for each frame; a third would wait on a peer that has nothing more to send.
    auto seen = follow(server->ws_url("/ws"), settings, {}, 2);
    ASSERT_FALSE(seen.handshake);
    ASSERT_GE(seen.messages.size(), 1u);
    EXPECT_EQ(seen.messages[0].data, "small");
    if (c.ok) {
      ASSERT_EQ(seen.messages.size(), 2u);
      EXPECT_EQ(seen.messages[1].data.size(), 1024u);
    } else {
      ASSERT_TRUE(seen.failure);
      EXPECT_EQ(seen.failure->kind(), NetError::Kind::too_large) << seen.failure->message();
    }
  }
}

TEST(WebSocketClientTest, TellsAProtocolViolationAndBoundsTheWaitForThePeersClose) {
  // The length is passed explicitly because the bytes contain a zero, at which a string built from
  // the bare literal would end.
  const PeerFrame reserved_opcode{PeerFrame::Kind::raw, std::string("\x83\x00", 2), 1000, {}};
  // The high bit of the second byte marks the frame as masked, which the protocol allows only from
  // client to server.
  const PeerFrame masked_from_server{PeerFrame::Kind::raw, std::string("\x81\x81\x01\x02\x03\x04\x61", 7), 1000, {}};
  struct Case { std::string_view name; PeerFrame frame; PeerSocketScript::Then then; std::string_view want; };
  // The same violation appears with a peer that goes on reading and with one that stalls, because
  // the error text tells whether the closing handshake was completed.
  const Case cases[] = {
      {"reserved opcode, peer answers the close", reserved_opcode, PeerSocketScript::Then::read,
       "the peer broke the WebSocket protocol: The WebSocket frame contained an illegal opcode"},
      {"masked frame from a server, peer answers the close", masked_from_server, PeerSocketScript::Then::read,
       "the peer broke the WebSocket protocol: The WebSocket frame was masked"},
      {"reserved opcode, peer never answers", reserved_opcode, PeerSocketScript::Then::stall,
       "the peer broke the WebSocket protocol and did not answer the close within 100 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = peer();
    server->websocket("/ws", {.frames = {c.frame}, .then = c.then});
    WebSocketSettings settings;
    // Appears in the third expected message as "within 100 ms", so the two have to change
    // together.
    settings.limits.close_timeout = 100ms;
    // A single read has to bring the failure: the bad frame is the first thing the server sends.
    auto seen = follow(server->ws_url("/ws"), settings, {}, 1);
    ASSERT_FALSE(seen.handshake);
    ASSERT_TRUE(seen.failure);
    EXPECT_EQ(seen.failure->kind(), NetError::Kind::closed);
    EXPECT_EQ(seen.failure->message(), c.want);
  }
}

TEST(WebSocketClientTest, DropsAPeerThatStaysSilent) {
  auto server = peer();
  server->websocket("/ws", {.frames = {PeerFrame::text("only this")}, .then = PeerSocketScript::Then::stall});
  WebSocketSettings settings;
  // Short, since the test really waits it out: the second read has no frame coming and ends only
  // through this limit.
  settings.limits.idle_timeout = 200ms;
  auto seen = follow(server->ws_url("/ws"), settings, {}, 2);
  ASSERT_EQ(seen.messages.size(), 1u);
  ASSERT_TRUE(seen.failure);
  EXPECT_EQ(seen.failure->kind(), NetError::Kind::timeout) << seen.failure->message();
}

TEST(WebSocketClientTest, HandshakeFailuresAreTold) {
  struct Case { std::string_view name; PeerSocketScript script; NetError::Kind want; std::string_view text; };
  // Each case expects a kind and a piece of the message: a refusal must carry the server's status,
  // a stall must say that the handshake did not complete.
  const Case cases[] = {
      {"refused", {.refuse_status = 403}, NetError::Kind::handshake, "403"},
      {"stalled", {.stall_handshake = true}, NetError::Kind::timeout, "did not complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = peer();
    server->websocket("/ws", c.script);
    // The stalled case lasts the full 150 ms; the refused one is answered and needs no deadline.
    auto seen = follow(server->ws_url("/ws"), {.handshake_timeout = 150ms});
    ASSERT_TRUE(seen.handshake);
    EXPECT_EQ(seen.handshake->kind(), c.want) << seen.handshake->message();
    EXPECT_NE(seen.handshake->message().find(c.text), std::string::npos) << seen.handshake->message();
  }
}

TEST(WebSocketClientTest, SendsExtraHeadersAndTellsAConnectionCutWithoutClose) {
  auto server = peer();
  // After its frame the script cuts the connection without a close frame, so the second read must
  // give an error of kind closed and not a close message.
  server->websocket("/ws", {.frames = {PeerFrame::text("one")}, .then = PeerSocketScript::Then::drop});
  auto seen = follow(server->ws_url("/ws"), {.headers = {{"Authorization", "Bearer token-1"}}});
  ASSERT_FALSE(seen.handshake);
  // Exactly one: had the cut been reported as a close message, there would be two.
  ASSERT_EQ(seen.messages.size(), 1u);
  ASSERT_TRUE(seen.failure);
  EXPECT_EQ(seen.failure->kind(), NetError::Kind::closed) << seen.failure->message();
  EXPECT_EQ(server->requests().at(0).headers.get("Authorization"), "Bearer token-1");
}

TEST(WebSocketClientTest, RefusesCredentialsOverPlainWsToAnotherMachine) {
  struct Case { std::string_view name; WebSocketSettings settings; };
  const Case cases[] = {
      {"authorization header", {.headers = {{"Authorization", "Bearer t"}}}},
      {"token subprotocol", {.subprotocols = {"quarvelline.v1", "auth.bearer.t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No server is started, and names under .invalid never resolve. The kind wanted is
    // invalid_request, so a failed lookup would not satisfy the test: the refusal has to come from
    // the settings.
    auto seen = follow("ws://peer.invalid/v1/events", c.settings);
    ASSERT_TRUE(seen.handshake);
    EXPECT_EQ(seen.handshake->kind(), NetError::Kind::invalid_request) << seen.handshake->message();
  }
}

TEST(WebSocketClientTest, ExchangesMessagesOverTlsAndClosesCleanly) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca);
  auto identity = ca->issue({"127.0.0.1"});
  ASSERT_TRUE(identity);
  auto server = peer({.tls = *identity});
  server->websocket("/ws", {.echo = true});
  WebSocketSettings settings;
  // The test CA is in no system store, so the client has to be given it as an extra anchor.
  settings.tls.extra_trust_anchors_pem = {ca->certificate_pem()};
  auto result = run_to_end<std::vector<std::string>>([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ws = co_await WebSocket::connect(ex, server->ws_url("/ws"), settings);
    if (!ws) co_return std::vector<std::string>{ws.error().message()};
    (void)co_await ws->send_text("ping-1");
    (void)co_await ws->ping("p");
    (void)co_await ws->send_binary(std::string("\x00\x01", 2));
    // Three things were sent but two messages come back: the ping in between is a control frame
    // and is not delivered by read().
    for (int i = 0; i < 2; ++i) {
      auto m = co_await ws->read();
      out.push_back(m ? m->data : m.error().message());
    }
    auto closed = co_await ws->close();
    out.push_back(closed ? "closed" : closed.error().message());
    out.push_back(ws->is_open() ? "open" : "not open");
    co_return out;
  });
  // The binary message contains a zero byte, so its length is given here as well, and a client or
  // server that cut it there would be noticed.
  EXPECT_EQ(result, (std::vector<std::string>{"ping-1", std::string("\x00\x01", 2), "closed", "not open"}));
  EXPECT_EQ(server->messages(), (std::vector<std::string>{"ping-1", std::string("\x00\x01", 2)}));
}

// A message of many frames and buffer pieces arrives whole and in order either way, over plain
// TCP and over TLS alike.
TEST(WebSocketClientTest, CarriesALargeMessageWholeOverPlainTcpAndTls) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca);
  auto identity = ca->issue({"127.0.0.1"});
  ASSERT_TRUE(identity);
  // 5,242,887 bytes. Against the 64 KiB frame limit set below that is 80 full pieces and 7 bytes
  // over, so the last piece is a short one.
  std::string large(5 * 1024 * 1024 + 7, '\0');
  // 7919 % 26 is 15, so the letters run a, p, e and so on, repeating after 26. As 65536 is no
  // multiple of 26, neighbouring 64 KiB pieces start on different letters and a swap would show.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7919 % 26));
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    PeerServer::Options options;
    if (tls) options.tls = *identity;
    auto server = peer(std::move(options));
    server->websocket("/ws", {.echo = true});
    WebSocketSettings settings;
    settings.tls.extra_trust_anchors_pem = {ca->certificate_pem()};
    settings.limits.max_frame_bytes = 64 * 1024;
    // One read is enough for the echo, and it leaves `failure` empty because nothing is read after
    // it.
    const auto seen = follow(server->ws_url("/ws"), settings, {large}, 1);
    ASSERT_FALSE(seen.handshake) << seen.handshake->message();
    ASSERT_FALSE(seen.failure) << seen.failure->message();
    ASSERT_EQ(seen.messages.size(), 1u);
    // Compared with == inside EXPECT_TRUE so that a mismatch prints a size instead of two strings
    // of 5 MB.
    EXPECT_TRUE(seen.messages[0].data == large) << "got " << seen.messages[0].data.size() << " bytes";
    ASSERT_EQ(server->messages().size(), 1u);
    EXPECT_TRUE(server->messages()[0] == large);
  }
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

// A task waiting for a frame stops when it is cancelled, and the connection closes with it; on a
// serial loop too, where a task that can be cancelled has its operations handed to the loop.
TEST(WebSocketClientTest, CancellingAReaderEndsItsWait) {
  for (const bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "on a serial loop" : "on a strand");
    auto server = peer();
    // The script has no frames, so the read below has nothing to receive and can end only through
    // the cancellation.
    server->websocket("/ws", PeerSocketScript{});
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    // Stays as it is if the task never reaches a result, which makes the final check fail with a
    // telling text.
    std::string outcome = "still waiting";
    WebSocketSettings settings;
    settings.serial_loop = serial;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto ws = co_await WebSocket::connect(io.get_executor(), server->ws_url("/ws"), settings);
          if (!ws) {
            outcome = ws.error().message();
            co_return;
          }
          // post() never runs its handler inline. On this single thread the signal therefore fires
          // only after the coroutine has suspended in read().
          boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
          auto message = co_await ws->read();
          outcome = message ? "a message" : message.error().message();
          // The cancellation may surface here as an error from read() or as an exception in the
          // completion handler; both count as "cancelled".
          if (!message && message.error().kind() == NetError::Kind::cancelled) outcome = "cancelled";
        },
        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
          if (e) outcome = "cancelled";
        }));
    // Returns once nothing is pending, so a read that ignored the signal would keep the test here.
    io.run();
    EXPECT_EQ(outcome, "cancelled");
  }
}

// On a serial loop the operations run in the calling tasks themselves: a read waiting in one task
// while another writes, pings and the closing handshake all go as they do on a strand.
TEST(WebSocketClientTest, ASerialLoopCarriesMessagesPingsAndTheClose) {
  for (const bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "on a serial loop" : "on a strand");
    auto server = peer();
    server->websocket("/ws", {.echo = true});
    boost::asio::io_context io;
    WebSocketSettings settings;
    settings.serial_loop = serial;
    std::vector<std::string> echoed;
    std::optional<NetError> failure;
    // Starts as an error, so a run that never gets as far as close() fails the last check.
    Status<NetError> closed = std::unexpected(NetError(NetError::Kind::io, "not closed"));
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto ws = co_await WebSocket::connect(io.get_executor(), server->ws_url("/ws"), settings);
      if (!ws) {
        failure = ws.error();
        co_return;
      }
      async::WakeSignal all_read;
      bool reading = true;
      // The reader uses its own handle to the same connection, but refers to `reading` and
      // `all_read` in the outer coroutine's frame. That frame must outlive it, which the wait
      // before close() ensures.
      boost::asio::co_spawn(io, [&, w = *ws]() -> boost::asio::awaitable<void> {
        while (echoed.size() < 3) {
          auto message = co_await w.read();
          if (!message) {
            failure = message.error();
            break;
          }
          echoed.push_back(message->data);
        }
        // Reached after a failed read too, so the outer task is not left waiting. The flag is set
        // before the notification because the waiter tests the flag and not the signal: a reader
        // that finishes before the wait begins is still seen.
        reading = false;
        all_read.notify_all();
      }, boost::asio::detached);
      // These writes and pings go out while the reader may be suspended in read() on the same
      // connection, the overlap under test.
      for (const char* text : {"one", "two", "three"}) {
        if (auto sent = co_await ws->send_text(text); !sent) failure = sent.error();
        if (auto pinged = co_await ws->ping("p"); !pinged) failure = pinged.error();
      }
      while (reading) (void)co_await all_read.wait();
      // Closes only after the reader has ended, so the closing handshake can't cut off an echo
      // still on its way.
      closed = co_await ws->close();
    }, boost::asio::detached);
    io.run();
    EXPECT_FALSE(failure) << failure->message();
    EXPECT_EQ(echoed, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(closed) << closed.error().message();
  }
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

// Several tasks writing at once: every message arrives whole.
TEST(WebSocketClientTest, WritesFromSeveralTasksGoOutOneAtATime) {
  auto server = peer();
  server->websocket("/ws", PeerSocketScript{});
  boost::asio::io_context io;
  // Counts the writers that are done. No lock is needed, as all of them run on the one thread in
  // io.run().
  int finished = 0;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto ws = co_await WebSocket::connect(io.get_executor(), server->ws_url("/ws"));
    if (!ws) co_return;
    for (int t = 0; t < 3; ++t) {
      // `t` is captured by value because the loop moves on and ends while the writers still run;
      // `finished` belongs to the test body and outlives them.
      boost::asio::co_spawn(io, [&finished, w = *ws, t]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) (void)co_await w.send_text(std::string(3000, static_cast<char>('a' + t)));
        // Whichever writer comes third closes the connection, by which time all 60 sends have
        // returned. An earlier close would cost the other writers their messages.
        if (++finished == 3) (void)co_await w.close();
      }, boost::asio::detached);
    }
  }, boost::asio::detached);
  io.run();
  const auto received = server->messages();
  // 3 writers with 20 messages each. A failed connect also shows here, as 0.
  ASSERT_EQ(received.size(), 60u);
  for (const auto& m : received) {
    ASSERT_EQ(m.size(), 3000u);
    // A message holds one letter throughout, so any other letter in it means that two writers'
    // bytes were mixed.
    EXPECT_EQ(m.find_first_not_of(m.front()), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

// A reader and a writer, each spawned with its own cancellation slot, are cancelled over and over
// while their operations are in flight; every completion must land safely and the reader must see
// the cancellation.
TEST(WebSocketClientTest, CancellingBoundTasksMidOperationIsSafe) {
  using boost::asio::cancellation_type;
  // `emits` lists the signals sent one after another in each turn of the loop; the last case sends
  // both types in a single signal.
  struct Case { std::string_view name; std::vector<cancellation_type> emits; };
  const Case cases[] = {
      {"terminal", {cancellation_type::terminal}},
      {"partial, then terminal", {cancellation_type::partial, cancellation_type::terminal}},
      {"terminal and partial at once", {cancellation_type::terminal | cancellation_type::partial}},
  };
  // One server takes the connections of all 450 rounds (3 cases of 150), while the event loop and
  // the signals are new in each round.
  auto server = peer();
  server->websocket("/ws", PeerSocketScript{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 150; ++round) {
      boost::asio::io_context io;
      boost::asio::cancellation_signal stop_reader;
      boost::asio::cancellation_signal stop_writer;
      std::optional<NetError> read_failure;
      std::string read_outcome = "not finished";
      bool reader_done = false;
      bool writer_done = false;
      // Emits the signals, then posts itself again, so they fall at a different point of the
      // operations from turn to turn. It is a std::function so that the lambda can name itself,
      // and it has to stay alive until io.run() returns.
      std::function<void()> poke = [&] {
        // The way out of the repetition: without it there would always be one more handler and
        // io.run() would not return.
        if (reader_done && writer_done) return;
        for (auto type : c.emits) {
          // The flags are tested before each signal and not once per turn, because a task may
          // finish between two of them.
          if (!reader_done) stop_reader.emit(type);
          if (!writer_done) stop_writer.emit(type);
        }
        boost::asio::post(io, poke);
      };
      boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        auto ws = co_await WebSocket::connect(io.get_executor(), server->ws_url("/ws"));
        if (!ws) {
          read_outcome = ws.error().message();
          // No tasks were spawned in this case, so both count as done and the check on
          // `read_failure` reports the connect error.
          reader_done = writer_done = true;
          co_return;
        }
        boost::asio::co_spawn(io, [&read_failure, &read_outcome, w = *ws]() -> boost::asio::awaitable<void> {
          auto message = co_await w.read();
          read_outcome = message ? "a message" : "failed";
          // Set only when read() returns an error. The completion handler drops an exception, so a
          // cancellation thrown out of read() would leave this empty and fail the round.
          if (!message) read_failure = message.error();
        }, boost::asio::bind_cancellation_slot(stop_reader.slot(), [&](std::exception_ptr) { reader_done = true; }));
        boost::asio::co_spawn(io, [w = *ws]() -> boost::asio::awaitable<void> {
          const std::string block(256 * 1024, 'w');
          // Writes 256 KiB blocks until one fails, so that a signal is likely to find a write half
          // done.
          while (co_await w.send_text(block)) {
          }
        }, boost::asio::bind_cancellation_slot(stop_writer.slot(), [&](std::exception_ptr) { writer_done = true; }));
        // Started after both tasks are spawned, so that both slots are in use before the first
        // signal.
        boost::asio::post(io, poke);
      }, boost::asio::detached);
      io.run();
      ASSERT_TRUE(reader_done && writer_done) << "round " << round;
      // The reader must have been given an error; `read_outcome` tells whether it got a message or
      // never finished.
      ASSERT_TRUE(read_failure) << "round " << round << ": " << read_outcome;
      ASSERT_EQ(read_failure->kind(), NetError::Kind::cancelled) << "round " << round << ": " << read_failure->message();
    }
  }
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

// Whether this machine has a connection to 127.0.0.1:`port` still being opened: its SYN sent and
// not answered.
bool connecting_to(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  const std::string remote = fmt::format("0100007F:{:04X}", port);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    // State 02 is SYN_SENT. The remote column is compared, since the connection is looked at from
    // the client's end.
    if (peer == remote && state == "02") return true;
  }
  return false;
}

// A caller that gives up opening a WebSocket ends the attempt at once, whatever the handshake
// deadline, in the step it is in, and the connection goes with it; no exception escapes. The
// stand-ins on 127.0.0.1 either take the connection and read what the client sends without ever
// answering, or never take it (their queue of pending connections is full, so the client's SYN
// goes unanswered). The signal to give up comes once the client is seen waiting: the stand-in
// has read the upgrade request (or the TLS hello), or the connection shows as being opened. A
// client that went on waiting would keep this test waiting for an hour.
TEST(WebSocketClientTest, ACallerThatGivesUpOpeningEndsTheAttemptAtOnceAndItsConnection) {
  enum class Peer { never_answers, never_accepts };
  enum class GivesUp { cancels, loses_a_select_to_a_stop };
  struct Case {
    std::string_view name;
    std::string_view scheme;
    Peer peer;
    GivesUp how;
    std::string_view message;  // {0}: the port
  };
  // Three stages of opening, each given up in both ways. The message is empty for the select cases
  // because the losing attempt delivers no result to compare.
  const Case cases[] = {
      {"waiting for the upgrade answer", "ws", Peer::never_answers, GivesUp::cancels,
       "the WebSocket handshake with ws://127.0.0.1:{0}/ws was cancelled"},
      {"waiting for the upgrade answer, stopped", "ws", Peer::never_answers, GivesUp::loses_a_select_to_a_stop, ""},
      {"waiting for the TLS answer", "wss", Peer::never_answers, GivesUp::cancels,
       "the TLS handshake with 127.0.0.1 was cancelled"},
      {"waiting for the TLS answer, stopped", "wss", Peer::never_answers, GivesUp::loses_a_select_to_a_stop, ""},
      {"connecting", "ws", Peer::never_accepts, GivesUp::cancels, "the connection to 127.0.0.1:{0} was cancelled"},
      {"connecting, stopped", "ws", Peer::never_accepts, GivesUp::loses_a_select_to_a_stop, ""},
  };
  using Opened = Result<WebSocket, NetError>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::v4());
    // Port 0 lets the system pick a free one, which is read back below for the URL and the
    // expected messages.
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    // On Linux a backlog of 0 still holds one finished connection, and the filler takes that
    // place.
    acceptor.listen(c.peer == Peer::never_accepts ? 0 : asio::socket_base::max_listen_connections);
    const auto port = acceptor.local_endpoint().port();
    const auto url = fmt::format("{}://127.0.0.1:{}/ws", c.scheme, port);
    // Fills the queue of a listener that never accepts: the next SYN goes unanswered.
    asio::ip::tcp::socket filler(io);
    if (c.peer == Peer::never_accepts) filler.connect(acceptor.local_endpoint());

    asio::cancellation_signal cancel;
    async::WakeSignal stop;
    auto give_up = [&] {
      if (c.how == GivesUp::loses_a_select_to_a_stop) {
        stop.notify_one();
      } else {
        cancel.emit(asio::cancellation_type::terminal);
      }
    };

    std::string received;
    std::optional<boost::system::error_code> after_giving_up;  // what the stand-in read then
    std::string extra;
    if (c.peer == Peer::never_answers) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        if (c.scheme == "ws") {
          (void)co_await asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n", asio::use_awaitable);
        } else {
          // One read is enough to know that the client has begun its TLS handshake; whatever is
          // left of the hello is collected in the loop below.
          std::array<char, 512> hello{};
          received.append(hello.data(), co_await socket.async_read_some(asio::buffer(hello), asio::use_awaitable));
        }
        give_up();
        std::array<char, 4096> bytes{};
        for (;;) {
          // as_tuple hands the error back as a value: the end of the connection is the result
          // looked for here, and a throw would skip recording it.
          auto [ec, got] = co_await socket.async_read_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
          if (ec) {
            after_giving_up = ec;
            break;
          }
          // The rest of a TLS hello may come in a later segment; a WebSocket client sends nothing more.
          (c.scheme == "ws" ? extra : received).append(bytes.data(), got);
        }
      }, asio::detached);
    } else {
      // Looks again on each turn of the loop; posting in between lets the client's own handlers
      // run, without which the connect would never start.
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        while (!connecting_to(port)) co_await asio::post(io, asio::use_awaitable);
        give_up();
      }, asio::detached);
    }

    // Far longer than any test run, so the deadline can't be what ends the attempt.
    const WebSocketSettings settings{.handshake_timeout = 1h};
    // Empty means that the attempt gave no result at all, as opposed to an error result.
    std::optional<Opened> opened;
    bool threw = false;
    // Wraps connect() to note an exception before passing it on, so that it is noticed even where
    // the code awaiting the attempt would not report it.
    auto attempt = [&]() -> asio::awaitable<Opened> {
      try {
        co_return co_await WebSocket::connect(io.get_executor(), url, settings);
      } catch (...) {
        threw = true;
        throw;
      }
    };
    bool stopped = false;
    if (c.how == GivesUp::loses_a_select_to_a_stop) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // Index 0 is the stop signal and 1 the attempt. If the attempt came first, its result is
        // kept, and the check that `opened` is empty fails.
        auto first = co_await async::select_biased(stop.wait(), attempt());
        stopped = first.index() == 0;
        if (first.index() == 1) opened = std::get<1>(std::move(first));
      }, asio::detached);
    } else {
      // Here the attempt is awaited directly, so the cancellation has to come back as a value in
      // `opened`; an exception reaching the handler counts as an escape.
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { opened = co_await attempt(); },
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       if (e) threw = true;
                     }));
    }
    io.run();

    EXPECT_FALSE(threw) << "no exception escapes the attempt";
    if (c.how == GivesUp::loses_a_select_to_a_stop) {
      EXPECT_TRUE(stopped);
      EXPECT_FALSE(opened.has_value());
    } else {
      ASSERT_TRUE(opened.has_value());
      ASSERT_FALSE(*opened);
      EXPECT_EQ(opened->error().kind(), NetError::Kind::cancelled) << opened->error().message();
      // fmt::runtime is needed because the format text comes from the case and can't be checked
      // when compiling. Messages without {0} simply ignore the port.
      EXPECT_EQ(opened->error().message(), fmt::format(fmt::runtime(c.message), port));
    }
    if (c.peer == Peer::never_answers) {
      // Over TLS the first bytes are a handshake record, so the request line can be checked only
      // for plain ws.
      if (c.scheme == "ws") {
        EXPECT_TRUE(received.starts_with("GET /ws HTTP/1.1\r\n")) << received;
      }
      EXPECT_FALSE(received.empty());
      ASSERT_TRUE(after_giving_up.has_value());
      // Closed by the client: a plain end, or a reset when the client closes with unread bytes.
      EXPECT_TRUE(*after_giving_up == asio::error::eof || *after_giving_up == asio::error::connection_reset)
          << after_giving_up->message();
      // Filled only for ws; in the TLS cases the later bytes went to `received`.
      EXPECT_EQ(extra, "") << "nothing more is sent on it";
    } else {
      // The filler's connection is established and so doesn't match; only an attempt still in
      // SYN_SENT would.
      EXPECT_FALSE(connecting_to(port)) << "the connection being opened is dropped";
    }
  }
}

}  // namespace
}  // namespace qv::testing
