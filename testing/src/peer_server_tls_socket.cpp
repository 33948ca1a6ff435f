// WebSocket sessions of the stand-in peer over TLS, instantiated apart from its TLS HTTP handling.

#include "quarvelline/base/async/asio.h"
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "peer_server_impl.h"

namespace qv::testing {

asio::awaitable<void> PeerServer::Impl::run_tls_socket(TlsStream stream, http::request<http::string_body> request,
                                                       PeerSocketScript script, std::string path) {
  co_await run_socket(std::move(stream), std::move(request), std::move(script), std::move(path));
}

}  // namespace qv::testing
