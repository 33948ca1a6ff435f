// A session's way to its program: the WebSocket connection (opened, reopened once after a loss,
// given up), the HTTP exchange, and the delivery of notifications.
#include "session_state.h"

#include <fmt/format.h>

#include "quarvelline/base/async/deadline.h"
#include "quarvelline/base/json/writer.h"
#include "quarvelline/base/net/http_message.h"

#include "remote_log.h"

namespace qv::engine::quant::remote::session {

using namespace std::chrono_literals;

// Marks the session lost even when no connection is open, which sends the next open_connection
// down its one-time reopening path. An abort_reason, such as the one bounded() sets, replaces the
// caller's reason in the log; it is cleared afterwards so that it cannot label a later drop.
void drop_connection(ClientState& st, std::string_view reason) {
  if (st.connection) {
    st.connection->socket.abort();
    st.connection.reset();
    remote_log.debug("the connection was dropped: {}", st.abort_reason ? std::string_view(*st.abort_reason) : reason);
  }
  st.abort_reason.reset();
  st.lost = true;
}

namespace {

// Not named quoted: a std::string argument would find std::quoted, a better match, wherever
// <iomanip> is read.
std::string json_quoted(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// Makes the client on first use and keeps it in the state for later exchanges. A failed creation
// stores nothing, so the next call tries again. The pointer leads into st.http and holds only
// while that client stays in place.
CallOutcome<net::HttpClient*> http_client(ClientState& st) {
  if (!st.http) {
    net::HttpClientSettings settings;
    settings.connect_timeout = st.options.connect_timeout;
    settings.max_redirects = 0;
    settings.log_target = std::string(remote_log.name());
    settings.name_lookups = st.name_lookups;
    if (st.tls) settings.tls = *st.tls;
    auto made = net::HttpClient::create(st.executor, std::move(settings));
    if (!made) return Fail(RemoteCallError::transport(made.error().message()));
    st.http = std::move(*made);
  }
  return &*st.http;
}

}  // namespace

// A session that has not lost a connection opens one directly; after a loss it gets one attempt, a
// second later. Nothing here clears lost, so a second drop finds reopen_tried set and ends in
// gave_up, after which calls fail without using the network.
asio::awaitable<CallOutcome<>> open_connection(ClientState& st) {
  if (st.connection) co_return CallOutcome<>{};
  if (st.gave_up) co_return Fail(RemoteCallError::transport("the connection was already lost"));
  if (st.lost) {
    if (st.reopen_tried) {
      st.gave_up = true;
      co_return Fail(RemoteCallError::transport("the reopened connection was lost too"));
    }
    st.reopen_tried = true;
    if (auto paused = co_await st.timers->sleep_for(1s); !paused) {
      // Cut short (the call was given up): the reopen was not tried, so the next use still may.
      st.reopen_tried = false;
      co_return Fail(RemoteCallError::transport("the connection was not reopened: " + paused.error().message()));
    }
  }
  net::WebSocketSettings settings;
  settings.subprotocols = {std::string(kSubprotocol)};
  // Leaves the decision to the comparison after the handshake, whose error names what the server
  // offered.
  settings.require_subprotocol = false;
  // Our own timer decides; the client's deadline only backs it up.
  settings.handshake_timeout = st.options.connect_timeout + 1s;
  settings.limits.idle_timeout = std::nullopt;  // the session keeps the connection alive itself
  settings.limits.close_timeout = 1s;
  // The session's loop is run by one thread at a time, which starts every operation itself.
  settings.serial_loop = true;
  settings.name_lookups = st.name_lookups;
  auto pongs = std::make_shared<Pongs>();
  // The callback holds its own share of the counter, which therefore outlives this coroutine.
  settings.limits.on_pong = [pongs] {
    ++pongs->count;
    pongs->arrived.notify_all();
  };
  if (st.tls) settings.tls = *st.tls;
  auto opened = co_await async::with_timeout(*st.timers, st.options.connect_timeout,
                                             net::WebSocket::connect(st.executor, st.options.url, std::move(settings)));
  // A failure is final only while reopening. When the very first opening fails, lost is still
  // false and a later call may try again.
  const auto give_up_if_lost = [&] {
    if (st.lost) st.gave_up = true;
  };
  if (!opened) {
    give_up_if_lost();
    co_return Fail(RemoteCallError::transport(fmt::format("no connection within {}", duration_text(st.options.connect_timeout))));
  }
  if (!*opened) {
    // An invalid request does not set gave_up here. After a loss reopen_tried stays set, though,
    // so the next call gives up at that check.
    if (opened->error().kind() != net::NetError::Kind::invalid_request) give_up_if_lost();
    co_return Fail(RemoteCallError::transport(opened->error().message()));
  }
  net::WebSocket socket = std::move(**opened);
  std::string offered;
  if (auto header = socket.handshake_headers().get("Sec-WebSocket-Protocol")) {
    bool visible = true;
    // A header with a byte other than a tab or printable ASCII counts as absent: offered stays
    // empty.
    for (char c : *header) visible = visible && (c == '\t' || (c >= 0x20 && c <= 0x7E));
    if (visible) offered = std::string(*header);
  }
  if (offered != kSubprotocol) {
    socket.abort();
    give_up_if_lost();
    co_return Fail(RemoteCallError::transport(
        fmt::format("the server did not select the {} subprotocol (it offered {})", kSubprotocol, json_quoted(offered))));
  }
  // The reader takes copies of the socket and of pongs, so it has to be made before the next line
  // moves both into the connection.
  auto reader = std::make_shared<Reader>(socket, st.executor, pongs);
  st.connection.emplace(Connection{std::move(socket), std::move(reader), std::move(pongs)});
  co_return CallOutcome<>{};
}

// Needs an open connection, as after a successful open_connection. A failed send only returns the
// error; dropping the connection is left to the caller.
asio::awaitable<CallOutcome<>> send_message(ClientState& st, const std::string& bytes) {
  const net::WebSocket& socket = st.connection->socket;
  Status<net::NetError> sent;
  if (st.options.encoding == RemoteEncoding::Json) {
    // The JSON writer only writes UTF-8 (a stray byte becomes U+FFFD), so the text goes as it is.
    sent = co_await socket.send_text(bytes);
  } else {
    sent = co_await socket.send_binary(bytes);
  }
  if (!sent) co_return Fail(RemoteCallError::transport(sent.error().message()));
  co_return CallOutcome<>{};
}

asio::awaitable<CallOutcome<Received>> http_exchange(ClientState& st, const std::string& bytes,
                                                    std::chrono::nanoseconds limit, bool step) {
  auto client = http_client(st);
  if (!client) co_return Fail(std::move(client.error()));
  const std::string media =
      st.options.encoding == RemoteEncoding::Json ? "application/json" : "application/msgpack";
  net::HttpRequest request;
  request.method = "POST";
  request.url = st.options.url;
  request.headers.add("Content-Type", media);
  request.headers.add("Accept", media);
  request.body = bytes;
  // Rounding up and adding a second lets the caller's own limit pass first: 1.5 ms becomes 2 ms,
  // then 1002 ms.
  request.timeout = std::chrono::ceil<std::chrono::milliseconds>(limit) + 1s;
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return Fail(RemoteCallError::transport(response.error().message()));
  if (response->status != 200) {
    std::string_view reason = net::status_reason(response->status);
    co_return Fail(RemoteCallError::transport(fmt::format("the server answered {} {}", response->status,
                                                          reason.empty() ? "<unknown status code>" : reason)));
  }
  // An empty body with status 200 counts as an empty result object and is not decoded.
  if (response->body.empty()) {
    Incoming empty;
    empty.result = json::Value(json::Object());
    co_return Received(std::move(empty));
  }
  // A refusal by the one-pass reading is no error, as the same body is then decoded in full. No id
  // is passed, because HTTP already pairs the response with its request.
  if (step && st.options.encoding == RemoteEncoding::Json) {
    if (auto read = read_step_reply(response->body, std::nullopt)) co_return Received(std::move(*read));
  }
  auto decoded = decode_message(response->body, st.options.encoding);
  if (!decoded) co_return Fail(RemoteCallError::protocol(std::move(decoded.error())));
  co_return Received(std::move(*decoded));
}

// Over HTTP a notification is a whole exchange whose answer is discarded but whose failure is
// reported. Over a WebSocket it is done once sent, and the connection is opened first if need be.
asio::awaitable<CallOutcome<>> send_notification(ClientState& st, const std::string& bytes) {
  if (!st.websocket()) {
    auto answered = co_await http_exchange(st, bytes, st.options.call_timeout);
    if (!answered) co_return Fail(std::move(answered.error()));
    co_return CallOutcome<>{};
  }
  if (auto open = co_await open_connection(st); !open) co_return open;
  co_return co_await send_message(st, bytes);
}

}  // namespace qv::engine::quant::remote::session
