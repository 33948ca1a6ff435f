// The stand-in peer's state and its connection handling, written once for plain and TLS
// streams; peer_server.cpp instantiates it for plain TCP, peer_server_tls.cpp for TLS. Its
// WebSocket sessions run over the one erased stream (peer_server_socket.cpp).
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

  template <class Stream>
  asio::awaitable<void> run_http(Stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(stream, buffer, request, use_tuple);
      (void)n;
      if (ec) co_return;
      RecordedRequest record;
      record.method = std::string(request.method_string());
      record.target = std::string(request.target());
      for (const auto& f : request) record.headers.add(std::string(f.name_string()), std::string(f.value()));
      record.body = request.body();
      {
        std::lock_guard lock(mutex);
        requests.push_back(record);
      }
      std::string path = record.target.substr(0, record.target.find('?'));
      if (websocket::is_upgrade(request)) {
        if (auto script = socket_script(path)) {
          co_await run_socket(net::AnyStream::over(std::move(stream)), std::move(request), std::move(*script), path);
          co_return;
        }
      }
      auto reply = next_reply(record.method, path, record);
      if (!reply) reply = PeerReply::status_only(404);
      if (reply->mode == PeerReply::Mode::stall) {
        co_await wait_for_stop();
        co_return;
      }
      if (reply->mode == PeerReply::Mode::drop) co_return;
      co_await pause(reply->delay);
      if (reply->mode == PeerReply::Mode::raw) {
        auto [rec, rn] = co_await asio::async_write(stream, asio::buffer(reply->body), use_tuple);
        (void)rn;
        if (rec || reply->close_after) co_return;
        continue;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply->status), request.version()};
      for (const auto& [name, value] : reply->headers) res.insert(name, value);
      res.body() = reply->body;
      res.prepare_payload();
      res.keep_alive(request.keep_alive());
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      (void)wn;
      if (wec || !request.keep_alive()) co_return;
    }
  }

  // Serves one accepted connection; the TLS path lives in peer_server_tls.cpp.
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> serve_tls(beast::tcp_stream stream);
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
