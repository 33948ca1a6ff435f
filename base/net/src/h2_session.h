// The HTTP/2 side of the server: a connection that opens with the HTTP/2 preface (prior
// knowledge, no TLS) is served here, stream by stream, by the same service and under the same
// limits as an HTTP/1.1 connection. Internal: used by http_server.cpp only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/net/http_server.h"
#include "transport.h"

namespace qv::net::detail {

// The client connection preface of HTTP/2.
inline constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// What the HTTP/2 session needs of the server that accepted the connection.
struct H2ServerLink {
  std::shared_ptr<HttpService> service;
  const HttpServerSettings* settings = nullptr;
  const std::atomic<bool>* stopping = nullptr;  // a graceful stop was asked for
  const std::atomic<bool>* hard = nullptr;      // the hard stop came
  // Tells the server where the connection's stream now lives (null once it is gone), so that a
  // hard stop can close it.
  std::function<void(TcpStream*)> publish_stream;
  // Hands the server the action that starts this connection's graceful end (GOAWAY, then the
  // open streams finish); run on the connection's strand. An empty action once the session ended.
  std::function<void(std::function<void()>)> publish_graceful;
  // Tells the server whether the connection is idle (no stream open), so that at the cap it
  // can give way to a new connection as an idle HTTP/1.1 one does.
  std::function<void(bool)> set_waiting;
  // A place among the upgraded connections, held while a WebSocket over the connection lives;
  // none when they are all taken, and then `upgrades_full` is the answer.
  std::function<std::shared_ptr<void>()> reserve_upgrade;
  ServerResponse upgrades_full;
  // Shared by the upgraded connections' messages (none: no shared bound).
  std::shared_ptr<MessageBudget> websocket_budget;
  // The server's count of answer bytes its clients have not taken yet.
  std::atomic<std::size_t>* held_answers = nullptr;
};

// Serves the connection until it ends. `received` holds the bytes already read, the preface
// first. Runs on the stream's strand; never throws.
boost::asio::awaitable<void> serve_h2(TcpStream stream, std::string received, H2ServerLink link);

}  // namespace qv::net::detail
