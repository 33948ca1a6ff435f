// WebSocket stream operations over an HTTP/2 tunnel (an extended CONNECT stream), and the
// server's opening of a WebSocket on one.

#include "h2_tunnel.h"
#include "websocket_accept.h"
#include "websocket_stream_ops.h"

namespace qv::net::detail {

void configure(WsState& state, TunnelWs& ws) { stream_ops::configure(state, ws); }

boost::asio::awaitable<Result<WebSocketMessage, NetError>> read_on(std::shared_ptr<WsState> self, TunnelWs& ws,
                                                                   Gate gate) {
  return stream_ops::read_on(std::move(self), ws, std::move(gate));
}

boost::asio::awaitable<Status<NetError>> write_on(std::shared_ptr<WsState> self, TunnelWs& ws, WsState::Op op,
                                                  std::string data, std::uint16_t code, Gate gate) {
  return stream_ops::write_on(std::move(self), ws, op, std::move(data), code, std::move(gate));
}

boost::asio::awaitable<Result<WebSocket, NetError>> accept_websocket_tunnel(std::shared_ptr<H2Tunnel> tunnel,
                                                                            HttpHeaders request_headers,
                                                                            std::string subprotocol,
                                                                            WebSocketLimits limits) {
  namespace http = boost::beast::http;
  auto state = std::make_shared<WsState>(tunnel->executor);
  state->limits = limits;
  state->subprotocol = std::move(subprotocol);
  state->handshake_headers = std::move(request_headers);
  auto& ws = state->socket.emplace<TunnelWs>(H2TunnelStream(tunnel));
  configure(*state, ws);
  // HTTP/2 has answered the CONNECT already (200). Beast's stream opens on an HTTP/1.1 request,
  // so it is given one, and the 101 it writes in answer is dropped by the tunnel.
  http::request<http::string_body> request{http::verb::get, "/", 11};
  request.set(http::field::host, "localhost");
  request.set(http::field::connection, "upgrade");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  auto [ec] = co_await ws.async_accept(request, stream_ops::use_tuple);
  tunnel->discard_writes = false;
  if (ec) {
    tunnel->close();
    co_return std::unexpected(state->io_error("upgrade", ec));
  }
  state->open = true;
  WsState::start_watch(state);
  co_return WebSocket(std::make_shared<WebSocket::Impl>(std::move(state)));
}

}  // namespace qv::net::detail
