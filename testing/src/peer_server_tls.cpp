// The stand-in peer over TLS: the handshake, then the same HTTP handling as over plain TCP.

#include "quarvelline/base/async/asio.h"
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "peer_server_impl.h"

namespace qv::testing {

asio::awaitable<void> PeerServer::Impl::serve_tls(beast::tcp_stream stream) {
  TlsStream secure(std::move(stream), *tls);
  auto [hec] = co_await secure.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (hec) co_return;
  co_await run_http(net::AnyStream::over(std::move(secure)));
}

}  // namespace qv::testing
