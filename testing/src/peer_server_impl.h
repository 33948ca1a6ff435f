// The stand-in peer's state and its connection handling, written once for plain and TLS
// streams; peer_server.cpp instantiates it for plain TCP, peer_server_tls.cpp for TLS.
// Internal to the testing library.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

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
#include <boost/beast/websocket.hpp>

#include "quarvelline/testing/peer_server.h"

namespace qv::testing {
namespace peer_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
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

  template <class Ws>
  static asio::awaitable<boost::system::error_code> send_frame(Ws& ws, const PeerFrame& frame) {
    switch (frame.kind) {
      case PeerFrame::Kind::text:
      case PeerFrame::Kind::binary: {
        ws.text(frame.kind == PeerFrame::Kind::text);
        auto [ec, n] = co_await ws.async_write(asio::buffer(frame.data), use_tuple);
        (void)n;
        co_return ec;
      }
      case PeerFrame::Kind::ping: {
        auto [ec] = co_await ws.async_ping(websocket::ping_data(frame.data.c_str(), frame.data.size()), use_tuple);
        co_return ec;
      }
      case PeerFrame::Kind::close: {
        auto [ec] = co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(frame.close_code)), use_tuple);
        (void)ec;
        co_return asio::error::eof;  // nothing more goes out after a close
      }
      case PeerFrame::Kind::raw: {
        auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(frame.data), use_tuple);
        (void)n;
        co_return ec;
      }
      case PeerFrame::Kind::stall: break;
    }
    co_return boost::system::error_code{};
  }

  // Frames of one session go out one at a time, in the order they were queued.
  template <class Ws>
  struct Outbox {
    std::optional<Ws> ws;  // owned here so that a write in progress keeps it alive
    std::deque<PeerFrame> frames;
    bool writing = false;
    bool done = false;
  };

  template <class Ws>
  asio::awaitable<void> drain(std::shared_ptr<Outbox<Ws>> box) {
    if (box->writing) co_return;
    box->writing = true;
    while (!box->frames.empty() && !box->done) {
      PeerFrame frame = std::move(box->frames.front());
      box->frames.pop_front();
      co_await pause(frame.delay);
      if (box->done) break;
      if (auto ec = co_await send_frame(*box->ws, frame)) box->done = true;
    }
    box->writing = false;
  }

  template <class Ws>
  void enqueue(const std::shared_ptr<Outbox<Ws>>& box, PeerFrame frame) {
    if (box->done) return;
    box->frames.push_back(std::move(frame));
    asio::co_spawn(io, drain(box), asio::detached);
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
  asio::awaitable<void> run_socket(Stream stream, http::request<http::string_body> request, PeerSocketScript script,
                                   std::string path) {
    if (script.on_upgrade) script.on_upgrade();
    if (script.stall_handshake) {
      co_await wait_for_stop();
      co_return;
    }
    if (script.refuse_status) {
      http::response<http::string_body> res{static_cast<http::status>(*script.refuse_status), request.version()};
      res.body() = "refused";
      res.prepare_payload();
      res.keep_alive(false);
      co_await http::async_write(stream, res, use_tuple);
      co_return;
    }
    using Ws = websocket::stream<Stream>;
    auto box = std::make_shared<Outbox<Ws>>();
    Ws& ws = box->ws.emplace(std::move(stream));
    ws.set_option(websocket::stream_base::decorator([sub = script.subprotocol](websocket::response_type& res) {
      if (sub) res.set(http::field::sec_websocket_protocol, *sub);
    }));
    ws.read_message_max(64 * 1024 * 1024);
    if (script.on_ping) {
      ws.control_callback([on_ping = script.on_ping](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) on_ping();
      });
    }
    auto [aec] = co_await ws.async_accept(request, use_tuple);
    if (aec) co_return;
    for (const auto& frame : script.frames) {
      co_await pause(frame.delay);
      if (auto ec = co_await send_frame(ws, frame)) co_return;
    }
    if (script.then == PeerSocketScript::Then::stall) {
      co_await wait_for_stop();
      co_return;
    }
    if (script.then == PeerSocketScript::Then::drop) {
      beast::get_lowest_layer(ws).close();
      co_return;
    }
    if (script.then == PeerSocketScript::Then::close) {
      co_await ws.async_close(websocket::close_code::normal, use_tuple);
      co_return;
    }
    const std::uint64_t id = ++next_session;
    {
      std::lock_guard lock(mutex);
      sessions[path][id] = [this, box](PeerFrame frame) { enqueue(box, std::move(frame)); };
    }
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buffer, use_tuple);
      (void)n;
      if (rec) break;
      std::string message = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      {
        std::lock_guard lock(mutex);
        messages.push_back(message);
      }
      if (script.echo) enqueue(box, ws.got_text() ? PeerFrame::text(message) : PeerFrame::binary(message));
      if (script.respond) {
        bool stall = false;
        for (auto& frame : script.respond(message)) {
          if (frame.kind == PeerFrame::Kind::stall) {
            stall = true;
          } else {
            enqueue(box, std::move(frame));
          }
        }
        if (stall) {
          co_await wait_for_stop();
          break;
        }
      }
    }
    box->done = true;
    {
      std::lock_guard lock(mutex);
      sessions[path].erase(id);
    }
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
          if constexpr (std::is_same_v<Stream, TlsStream>) {
            co_await run_tls_socket(std::move(stream), std::move(request), std::move(*script), path);
          } else {
            co_await run_socket(std::move(stream), std::move(request), std::move(*script), path);
          }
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
  // A WebSocket session over TLS, in a unit of its own (peer_server_tls_socket.cpp).
  asio::awaitable<void> run_tls_socket(TlsStream stream, http::request<http::string_body> request,
                                       PeerSocketScript script, std::string path);

  asio::awaitable<void> accept_loop();
};


}  // namespace qv::testing
