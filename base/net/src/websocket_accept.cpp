// Server side of the WebSocket upgrade: answers the upgrade request on a plain connection, or
// opens the WebSocket on an HTTP/2 stream whose extended CONNECT was answered already.

#include "websocket_accept.h"

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "h2_tunnel.h"
#include "websocket_state.h"

namespace qv::net::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

std::shared_ptr<WsState> accepting_state(AnyStream stream, HttpHeaders request_headers, std::string subprotocol,
                                         WebSocketLimits limits) {
  auto state = std::make_shared<WsState>(stream.get_executor());
  state->limits = std::move(limits);
  state->subprotocol = std::move(subprotocol);
  state->handshake_headers = std::move(request_headers);
  configure(*state, state->socket.emplace(std::move(stream)));
  return state;
}

// Answers `request` on the state's stream; the stream is closed when that fails.
asio::awaitable<Status<NetError>> accept_on(const std::shared_ptr<WsState>& state,
                                            const http::request<http::string_body>& request) {
  auto [ec] = co_await state->socket->async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    state->socket->next_layer().close();
    co_return std::unexpected(state->io_error("upgrade", ec));
  }
  co_return Status<NetError>{};
}

WebSocket opened(std::shared_ptr<WsState> state) {
  state->open = true;
  WsState::start_watch(state);
  return WebSocket(std::make_shared<WebSocket::Impl>(std::move(state)));
}

}  // namespace

asio::awaitable<Result<WebSocket, NetError>> accept_websocket(TcpStream stream, http::request<http::string_body> request,
                                                              HttpHeaders request_headers, std::string subprotocol,
                                                              HttpHeaders response_headers, WebSocketLimits limits) {
  stream.expires_never();
  auto state = accepting_state(AnyStream::over(std::move(stream)), std::move(request_headers), subprotocol,
                               std::move(limits));
  state->socket->set_option(websocket::stream_base::decorator([subprotocol, response_headers](websocket::response_type& res) {
    res.set(http::field::server, "quarvelline");
    if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
    for (const auto& [name, value] : response_headers.fields()) res.insert(name, value);
  }));
  if (auto accepted = co_await accept_on(state, request); !accepted) co_return std::unexpected(accepted.error());
  co_return opened(std::move(state));
}

asio::awaitable<Result<WebSocket, NetError>> accept_websocket_tunnel(std::shared_ptr<H2Tunnel> tunnel,
                                                                     HttpHeaders request_headers,
                                                                     std::string subprotocol,
                                                                     WebSocketLimits limits) {
  auto state = accepting_state(tunnel_stream(tunnel), std::move(request_headers), std::move(subprotocol),
                               std::move(limits));
  // HTTP/2 has answered the CONNECT already (200). Beast's stream opens on an HTTP/1.1 request,
  // so it is given one, and the 101 it writes in answer is dropped by the tunnel.
  http::request<http::string_body> request{http::verb::get, "/", 11};
  request.set(http::field::host, "localhost");
  request.set(http::field::connection, "upgrade");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  auto accepted = co_await accept_on(state, request);
  tunnel->discard_writes = false;
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return opened(std::move(state));
}

}  // namespace qv::net::detail
