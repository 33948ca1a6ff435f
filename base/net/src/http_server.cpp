// HTTP/1.1 server over Boost.Beast: listeners, connections, upgrades and the graceful stop.
// Asio's scheduler trips GCC's inlining-time null check; the warning is not ours to fix.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "quarvelline/base/net/http_server.h"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "transport.h"
#include "websocket_accept.h"

namespace qv::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t default_body_limit = 2 * 1024 * 1024;
}  // namespace

bool ServerRequestHead::is_websocket_upgrade() const {
  auto upgrade = headers.get("Upgrade");
  return version >= 11 && upgrade && iequals(*upgrade, "websocket");
}

std::string_view ServerRequestHead::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

ServerResponse ServerResponse::text(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers.add("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

ServerResponse ServerResponse::json(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers.add("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

std::size_t HttpService::body_limit(const ServerRequestHead&) const { return default_body_limit; }

ServerResponse HttpService::too_large(const ServerRequestHead&) const {
  return ServerResponse::text(413, "The request body is too large");
}

namespace {

struct ConnState {
  asio::any_io_executor executor;  // the connection's strand
  detail::TcpStream* stream = nullptr;  // touched only on `executor`
  bool idle = false;
  asio::cancellation_signal cancel;
  explicit ConnState(asio::any_io_executor ex) : executor(std::move(ex)) {}
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<HttpService> service;
  HttpServerSettings settings;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // used on `strand`
  std::vector<tcp::endpoint> endpoints;
  asio::steady_timer wake_timer;    // on `strand`
  asio::steady_timer window_timer;  // on `strand`
  std::atomic<bool> stopping{false};
  std::atomic<bool> hard{false};
  std::atomic<bool> started{false};

  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<ConnState>> connections;
  std::uint64_t next_id = 0;
  std::size_t accept_loops = 0;  // on `strand`

  Impl(asio::any_io_executor ex, std::shared_ptr<HttpService> s, HttpServerSettings st)
      : executor(ex), strand(asio::make_strand(ex)), service(std::move(s)), settings(st),
        wake_timer(strand), window_timer(strand) {}

  void wake() {
    asio::post(strand, [self = shared_from_this()] { self->wake_timer.cancel(); });
  }

  void close_acceptors() {
    asio::post(strand, [self = shared_from_this()] {
      for (auto& a : self->acceptors) {
        boost::system::error_code ec;
        a->close(ec);
      }
      self->wake_timer.cancel();
    });
  }

  std::vector<std::shared_ptr<ConnState>> snapshot() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<ConnState>> out;
    for (auto& [id, c] : connections) out.push_back(c);
    return out;
  }

  void forget(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      connections.erase(id);
    }
    wake();
  }

  void graceful() {
    stopping = true;
    close_acceptors();
    for (auto& c : snapshot()) {
      asio::post(c->executor, [c] {
        if (c->idle && c->stream != nullptr) {
          boost::system::error_code ec;
          c->stream->socket().close(ec);
        }
      });
    }
  }

  void hard_stop() {
    hard = true;
    stopping = true;
    close_acceptors();
    for (auto& c : snapshot()) {
      asio::post(c->executor, [c] {
        if (c->stream != nullptr) {
          boost::system::error_code ec;
          c->stream->socket().close(ec);
        }
        c->cancel.emit(asio::cancellation_type::terminal);
      });
    }
    wake();
  }

  template <class Body>
  static ServerRequestHead head_of(const http::request_parser<Body>& parser, const detail::TcpStream& stream) {
    const auto& msg = parser.get();
    ServerRequestHead head;
    head.method = std::string(msg.method_string());
    head.target = std::string(msg.target());
    head.version = msg.version();
    for (const auto& f : msg) head.headers.add(std::string(f.name_string()), std::string(f.value()));
    boost::system::error_code ec;
    head.local = stream.socket().local_endpoint(ec);
    head.remote = stream.socket().remote_endpoint(ec);
    return head;
  }

  static http::response<http::string_body> to_beast(ServerResponse reply, unsigned version, bool keep_alive) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers.fields()) {
      if (check_header(name, value)) res.insert(name, value);
    }
    const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    if (!bodiless) res.content_length(reply.body.size());
    if (!reply.head_only && !bodiless) res.body() = std::move(reply.body);
    res.keep_alive(keep_alive);
    return res;
  }

  static asio::awaitable<bool> write_response(detail::TcpStream& stream, ServerResponse reply, unsigned version,
                                              bool keep_alive, std::chrono::milliseconds timeout) {
    auto res = to_beast(std::move(reply), version, keep_alive);
    stream.expires_after(timeout);
    auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
    (void)n;
    stream.expires_never();
    co_return !ec;
  }

  static asio::awaitable<void> upgrade(detail::TcpStream stream, http::request<http::string_body> request,
                                       HttpHeaders request_headers, WebSocketAccept accept) {
    auto ws = co_await detail::accept_websocket(std::move(stream), std::move(request), std::move(request_headers),
                                                accept.subprotocol, accept.headers, accept.limits);
    if (!ws || !accept.session) co_return;
    try {
      co_await accept.session(std::move(*ws));
    } catch (...) {
      // A session that throws ends; its connection closes with it.
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::uint64_t id, std::shared_ptr<ConnState> conn,
                                     tcp::socket socket) {
    detail::TcpStream stream(std::move(socket));
    conn->stream = &stream;
    beast::flat_buffer buffer;
    asio::steady_timer idle_timer(conn->executor);
    bool upgraded = false;
    try {
      while (!self->stopping) {
        if (buffer.size() == 0) {
          conn->idle = true;
          idle_timer.expires_after(self->settings.idle_timeout);
          idle_timer.async_wait([conn](const boost::system::error_code& ec) {
            if (!ec && conn->idle && conn->stream != nullptr) {
              boost::system::error_code ignored;
              conn->stream->socket().close(ignored);
            }
          });
          auto [wec] = co_await stream.socket().async_wait(tcp::socket::wait_read, use_tuple);
          conn->idle = false;
          idle_timer.cancel();
          if (wec || self->stopping) break;
        }
        stream.expires_after(self->settings.request_timeout);
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(self->settings.max_header_bytes, UINT32_MAX)));
        parser.body_limit(boost::none);
        auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        (void)hn;
        if (hec == http::error::end_of_stream || hec == asio::error::eof) break;
        if (hec == http::error::header_limit) {
          co_await write_response(stream, ServerResponse::text(431, "The request head is too large"), 11, false,
                                  self->settings.request_timeout);
          break;
        }
        if (hec) {
          if (hec.category() == http::make_error_code(http::error::bad_target).category()) {
            co_await write_response(stream, ServerResponse::text(400, "The request is malformed"), 11, false,
                                    self->settings.request_timeout);
          }
          break;
        }
        ServerRequestHead head = head_of(parser, stream);
        const std::size_t limit = self->service->body_limit(head);
        const auto declared = parser.content_length();
        if (declared && *declared > limit) {
          co_await write_response(stream, self->service->too_large(head), head.version, false, self->settings.request_timeout);
          break;
        }
        parser.body_limit(limit);
        if (!parser.is_done()) {
          auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
          (void)bn;
          if (bec == http::error::body_limit) {
            co_await write_response(stream, self->service->too_large(head), head.version, false, self->settings.request_timeout);
            break;
          }
          if (bec) break;
        }
        stream.expires_never();
        auto message = parser.release();
        const bool keep_alive = message.keep_alive();
        ServerRequest request{head, std::move(message.body())};
        message.body().clear();

        ServerReply reply;
        try {
          reply = co_await self->service->handle(std::move(request));
        } catch (const std::exception&) {
          if (self->hard) break;
          reply = ServerResponse::text(500, "The server failed to answer the request");
        }
        if (self->hard) break;

        if (auto* accept = std::get_if<WebSocketAccept>(&reply)) {
          if (!head.is_websocket_upgrade()) {
            reply = ServerResponse::text(400, "This address expects a WebSocket upgrade");
          } else {
            conn->stream = nullptr;
            upgraded = true;
            self->forget(id);
            auto executor = stream.get_executor();
            asio::co_spawn(executor, upgrade(std::move(stream), std::move(message), std::move(head.headers), std::move(*accept)),
                           asio::detached);
            co_return;
          }
        }
        const bool again = keep_alive && !self->stopping;
        if (!co_await write_response(stream, std::get<ServerResponse>(std::move(reply)), head.version, again,
                                     self->settings.request_timeout)) {
          break;
        }
        if (!again) break;
      }
    } catch (...) {
      // Cancelled by a hard stop, or a failure of this connection alone.
    }
    if (!upgraded) {
      conn->stream = nullptr;
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.socket().close(ec);
      self->forget(id);
    }
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, std::size_t index) {
    auto& acceptor = *self->acceptors[index];
    asio::steady_timer retry(self->strand);
    while (!self->stopping) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(self->executor), use_tuple);
      if (self->stopping) break;
      if (ec) {
        if (!acceptor.is_open()) break;
        retry.expires_after(std::chrono::milliseconds(50));
        co_await retry.async_wait(use_tuple);
        continue;
      }
      auto conn = std::make_shared<ConnState>(socket.get_executor());
      std::uint64_t id = 0;
      {
        std::lock_guard lock(self->mutex);
        id = ++self->next_id;
        self->connections.emplace(id, conn);
      }
      asio::co_spawn(conn->executor, serve(self, id, conn, std::move(socket)),
                     asio::bind_cancellation_slot(conn->cancel.slot(), asio::detached));
    }
    --self->accept_loops;
    self->wake_timer.cancel();
  }

  bool finished() {
    if (accept_loops != 0) return false;
    if (hard) return true;
    std::lock_guard lock(mutex);
    return connections.empty();
  }

  static asio::awaitable<void> run(std::shared_ptr<Impl> self) {
    self->accept_loops = self->acceptors.size();
    for (std::size_t i = 0; i < self->acceptors.size(); ++i) {
      asio::co_spawn(self->strand, accept_loop(self, i), asio::detached);
    }
    while (!self->finished()) {
      self->wake_timer.expires_at(asio::steady_timer::time_point::max());
      co_await self->wake_timer.async_wait(use_tuple);
    }
    for (auto& a : self->acceptors) {
      boost::system::error_code ec;
      a->close(ec);
    }
    self->window_timer.cancel();
  }
};

Result<HttpServer> HttpServer::bind(asio::any_io_executor executor, const std::vector<tcp::endpoint>& addresses,
                                    std::shared_ptr<HttpService> service, HttpServerSettings settings) {
  if (!service) return fail("the server has no service to answer requests");
  auto impl = std::make_shared<Impl>(executor, std::move(service), settings);
  for (const auto& address : addresses) {
    const auto ip = address.address();
    const bool loopback = ip.is_v4() ? ip.to_v4().to_bytes()[0] == 127 : ip.to_v6() == asio::ip::address_v6::loopback();
    if (!loopback) return fail("the server listens on loopback addresses only, and {} is not one", ip.to_string());
  }
  for (const auto& address : addresses) {
    auto acceptor = std::make_unique<tcp::acceptor>(impl->strand);
    boost::system::error_code ec;
    acceptor->open(address.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(address, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error(ec.message()));
    impl->endpoints.push_back(acceptor->local_endpoint(ec));
    impl->acceptors.push_back(std::move(acceptor));
  }
  return HttpServer(std::move(impl));
}

std::vector<tcp::endpoint> HttpServer::local_endpoints() const { return impl_->endpoints; }

asio::awaitable<void> HttpServer::run() const {
  if (impl_->started.exchange(true)) co_return;
  co_await asio::co_spawn(impl_->strand, Impl::run(impl_), asio::use_awaitable);
}

void HttpServer::begin_graceful_stop() const { impl_->graceful(); }

void HttpServer::stop_after(std::chrono::milliseconds window) const {
  asio::post(impl_->strand, [self = impl_, window] {
    self->window_timer.expires_after(window);
    self->window_timer.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->hard_stop();
    });
  });
}

void HttpServer::stop_now() const { impl_->hard_stop(); }

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

}  // namespace qv::net
