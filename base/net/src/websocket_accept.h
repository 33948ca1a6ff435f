// Server side of the WebSocket upgrade, used by the HTTP server. Internal: includes Beast.
#pragma once

#include <memory>
#include <string>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "quarvelline/base/net/websocket.h"
#include "transport.h"

namespace qv::net::detail {

// Answers the upgrade `request` on `stream` (whose executor must be a strand) and hands back
// the open connection.
boost::asio::awaitable<Result<WebSocket, NetError>> accept_websocket(
    TcpStream stream, boost::beast::http::request<boost::beast::http::string_body> request,
    HttpHeaders request_headers, std::string subprotocol, HttpHeaders response_headers, WebSocketLimits limits);

struct H2Tunnel;

// Opens the server side of a WebSocket on an HTTP/2 tunnel whose CONNECT was answered already.
boost::asio::awaitable<Result<WebSocket, NetError>> accept_websocket_tunnel(std::shared_ptr<H2Tunnel> tunnel,
                                                                            HttpHeaders request_headers,
                                                                            std::string subprotocol,
                                                                            WebSocketLimits limits);

}  // namespace qv::net::detail
