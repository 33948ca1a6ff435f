// Server side of the WebSocket upgrade: answers the upgrade request on a plain connection.

#include "websocket_accept.h"

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "websocket_state.h"

namespace qv::net::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

asio::awaitable<Result<WebSocket, NetError>> accept_websocket(TcpStream stream, http::request<http::string_body> request,
                                                              HttpHeaders request_headers, std::string subprotocol,
                                                              HttpHeaders response_headers, WebSocketLimits limits) {
  auto state = std::make_shared<WsState>(stream.get_executor());
  state->limits = limits;
  state->subprotocol = subprotocol;
  state->handshake_headers = std::move(request_headers);
  stream.expires_never();
  auto& ws = state->socket.emplace<PlainWs>(std::move(stream));
  configure(*state, ws);
  ws.set_option(websocket::stream_base::decorator([subprotocol, response_headers](websocket::response_type& res) {
    res.set(http::field::server, "quarvelline");
    if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
    for (const auto& [name, value] : response_headers.fields()) res.insert(name, value);
  }));
  auto [ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    beast::get_lowest_layer(ws).close();
    co_return std::unexpected(state->io_error("upgrade", ec));
  }
  state->open = true;
  WsState::start_watch(state);
  co_return WebSocket(std::make_shared<WebSocket::Impl>(std::move(state)));
}

}  // namespace qv::net::detail
