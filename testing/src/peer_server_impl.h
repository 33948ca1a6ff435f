// The stand-in peer's state. Its connections, plain or TLS, are handled over one erased stream:
// HTTP in peer_server.cpp, WebSocket sessions in peer_server_socket.cpp.
// Internal to the testing library.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "quarvelline/base/net/any_stream.h"
#include "quarvelline/testing/peer_server.h"

namespace qv::testing {
namespace peer_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = qv::net;
using asio::ip::tcp;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
}  // namespace peer_detail

using namespace peer_detail;

struct PeerServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  asio::steady_timer stopped{io};  // never expires; cancelled when the peer stops
  std::thread thread;
  std::uint16_t port = 0;
  bool running = false;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::deque<PeerReply>> replies;
  std::map<std::pair<std::string, std::string>, std::function<PeerReply(const RecordedRequest&)>> handlers;
  std::map<std::string, std::deque<PeerSocketScript>> sockets;
  // Open sessions per path, each able to queue a frame (used on the io thread only).
  std::map<std::string, std::map<std::uint64_t, std::function<void(PeerFrame)>>> sessions;
  std::uint64_t next_session = 0;
  std::vector<RecordedRequest> requests;
  std::vector<std::string> messages;
  std::size_t connections = 0;

  std::optional<PeerReply> next_reply(const std::string& method, const std::string& path, const RecordedRequest& request) {
    std::function<PeerReply(const RecordedRequest&)> handler;
    {
      std::lock_guard lock(mutex);
      if (auto h = handlers.find({method, path}); h != handlers.end()) handler = h->second;
    }
    if (handler) return handler(request);
    std::lock_guard lock(mutex);
    auto it = replies.find({method, path});
    if (it == replies.end() || it->second.empty()) return std::nullopt;
    PeerReply r = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return r;
  }

  std::optional<PeerSocketScript> socket_script(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = sockets.find(path);
    if (it == sockets.end() || it->second.empty()) return std::nullopt;
    PeerSocketScript script = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return script;
  }

  asio::awaitable<void> wait_for_stop() {
    co_await stopped.async_wait(use_tuple);
  }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(io, d);
    co_await t.async_wait(use_tuple);
  }

  // Serves one accepted connection; the TLS handshake lives in peer_server_tls.cpp. Either way
  // the connection's requests are answered by run_http, over the one erased stream.
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> serve_tls(beast::tcp_stream stream);
  asio::awaitable<void> run_http(net::AnyStream stream);
  // A WebSocket session (peer_server_socket.cpp), one kind for plain TCP and TLS. Its frames go
  // out one at a time from its outbox, in the order they were queued.
  struct Outbox;
  asio::awaitable<void> drain(std::shared_ptr<Outbox> box);
  void enqueue(const std::shared_ptr<Outbox>& box, PeerFrame frame);
  asio::awaitable<void> run_socket(net::AnyStream stream, http::request<http::string_body> request,
                                   PeerSocketScript script, std::string path);

  asio::awaitable<void> accept_loop();
};


}  // namespace qv::testing
