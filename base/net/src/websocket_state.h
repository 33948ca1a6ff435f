// The state behind a WebSocket, shared by the units that build it: websocket.cpp (the public
// operations and the client's connect), websocket_stream.cpp (Beast's stream operations, over the
// one erased stream whatever carries it) and websocket_accept.cpp (the server side).
// Internal: includes Boost.Beast.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/multi_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "quarvelline/base/net/any_stream.h"
#include "quarvelline/base/net/websocket.h"
#include "transport.h"

namespace qv::net::detail {

// One WebSocket type over plain TCP, TLS and a stream of an HTTP/2 connection (server side only).
using Ws = boost::beast::websocket::stream<AnyStream>;

struct H2Tunnel;
// A stream of an HTTP/2 connection opened by an extended CONNECT, as an AnyStream.
AnyStream tunnel_stream(std::shared_ptr<H2Tunnel> tunnel);

bool is_peer_gone(const boost::system::error_code& ec);

struct WsState {
  boost::asio::any_io_executor executor;  // a strand
  std::optional<Ws> socket;
  std::string subprotocol;
  HttpHeaders handshake_headers;
  WebSocketLimits limits;
  std::atomic<bool> open{false};
  bool serial_loop = false;  // the executor is the caller's own loop, not a strand (see WebSocketSettings)
  // In pieces of one read each: a message being read holds what arrived of it and no more (a
  // buffer in one piece would grow by doubling, copying what it held each time).
  boost::beast::multi_buffer read_buffer;
  // Writes (messages, pings, the close) go out one at a time; later writers wait here in order.
  bool writing = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiting_writers;
  // Watches a connection that is closing because the peer broke the protocol: Beast then waits
  // for the peer's answer with no timer of its own. Touched on the strand only.
  std::shared_ptr<boost::asio::steady_timer> watch_timer;
  bool close_overdue = false;

  explicit WsState(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
  WsState(const WsState&) = delete;
  WsState& operator=(const WsState&) = delete;
  ~WsState() { stop_watch(); }

  enum class Op : std::uint8_t { text, binary, ping, close };

  void stop_watch();
  bool stream_open() const;
  // Closes the socket at once, without a closing handshake.
  void drop();
  NetError io_error(std::string_view what, const boost::system::error_code& ec) const;

  // Ticks every half close timeout while the connection is open; a connection found closing
  // on two ticks in a row, without our having closed it, is dropped.
  static void start_watch(const std::shared_ptr<WsState>& self);

  // A cancellation through `gate` ends them; without a gate they end by themselves or with the
  // connection (an abort).
  static boost::asio::awaitable<Result<WebSocketMessage, NetError>> read(std::shared_ptr<WsState> self, Gate gate);
  static boost::asio::awaitable<Status<NetError>> write(std::shared_ptr<WsState> self, Op op, std::string data,
                                                        std::uint16_t code, Gate gate);
  // The client's opening. A cancellation through `gate` (on the strand) ends it in any step with
  // NetError::Kind::cancelled and closes what was opened.
  static boost::asio::awaitable<Result<std::shared_ptr<WsState>, NetError>> connect(std::shared_ptr<WsState> self,
                                                                                    std::string text,
                                                                                    WebSocketSettings settings,
                                                                                    Gate gate);
};

// Beast's operations, defined in websocket_stream.cpp.
void configure(WsState& state, Ws& ws);
boost::asio::awaitable<Result<WebSocketMessage, NetError>> read_on(std::shared_ptr<WsState> self, Ws& ws, Gate gate);
boost::asio::awaitable<Status<NetError>> write_on(std::shared_ptr<WsState> self, Ws& ws, WsState::Op op,
                                                  std::string data, std::uint16_t code, Gate gate);
boost::asio::awaitable<Status<NetError>> handshake_on(std::shared_ptr<WsState> self, Ws& ws, const Url& url,
                                                      const WebSocketSettings& settings, Gate gate);

}  // namespace qv::net::detail

namespace qv::net {

struct WebSocket::Impl {
  std::shared_ptr<detail::WsState> state;
  explicit Impl(std::shared_ptr<detail::WsState> s) : state(std::move(s)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();
};

}  // namespace qv::net
