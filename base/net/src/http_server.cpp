// HTTP/1.1 server over Boost.Beast: listeners, connections, upgrades and the graceful stop.
// Connections that open with the HTTP/2 preface go to h2_session.cpp.

#include "quarvelline/base/net/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>
#include <mutex>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "h2_session.h"
#include "http1_request.h"
#include "read_buffer.h"
#include "spawn_completion.h"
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
  if (version >= 20) return method == "CONNECT" && iequals(protocol, "websocket");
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

bool HttpService::secret_body(const ServerRequestHead&) const { return false; }

bool HttpService::stream_body(const ServerRequestHead&) const { return false; }

bool HttpService::ignores_body(const ServerRequestHead&) const { return false; }

namespace {

class TextBody final : public BodyStream {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}

  asio::awaitable<Result<std::string_view, BodyFault>> read(std::size_t max) override {
    const std::string_view piece = std::string_view(text_).substr(at_, std::max<std::size_t>(max, 1));
    at_ += piece.size();
    co_return piece;
  }
  bool finished() const override { return at_ == text_.size(); }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

}  // namespace

std::shared_ptr<BodyStream> BodyStream::of_text(std::string body) { return std::make_shared<TextBody>(std::move(body)); }

asio::awaitable<HeadVerdict> HttpService::screen(const ServerRequestHead&) { co_return HeadVerdict{}; }

namespace {

struct ConnState {
  asio::any_io_executor executor;  // the connection's strand
  detail::TcpStream* stream = nullptr;  // touched only on `executor`
  bool idle = false;
  std::function<void()> graceful;  // set while the connection speaks HTTP/2: starts its end
  // Bound to the connection's task; the state lives until the task has fully unwound
  // (held_until_unwound), since a hard stop's handler may otherwise hold its last reference.
  asio::cancellation_signal cancel;
  // Under the server's mutex: whether the connection may make room for a new one, having no
  // request of a known caller in hand (idle, a head on its way, or the request of a caller the
  // service does not know), since when (a sequence number: smaller waited longer), and whether it
  // was chosen to make room.
  bool waiting = true;
  std::uint64_t waiting_since = 0;
  bool evicted = false;
  bool reprieved = false;  // chosen, but its head was complete by the time its task came to it
  bool lingering = false;  // on `executor`: draining after a refusal, nothing more to serve
  bool unknown_caller = false;  // on `executor`: serving the request of a caller the service does not know
  explicit ConnState(asio::any_io_executor ex) : executor(std::move(ex)) {}
};

// Clears the connection's entry however its task ends: returned, failed, or destroyed unfinished.
template <class Impl>
struct ConnGuard {
  std::shared_ptr<Impl> server;
  std::uint64_t id;
  std::shared_ptr<ConnState> conn;
  bool released = false;  // handed over to a WebSocket session
  ConnGuard(std::shared_ptr<Impl> s, std::uint64_t i, std::shared_ptr<ConnState> c)
      : server(std::move(s)), id(i), conn(std::move(c)) {}
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;
  ~ConnGuard() {
    conn->stream = nullptr;
    conn->idle = false;
    if (!released) server->forget(id);
  }
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  HttpServerSettings settings;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // used on `strand`
  std::vector<tcp::endpoint> endpoints;
  asio::steady_timer wake_timer;    // on `strand`
  asio::steady_timer window_timer;  // on `strand`
  asio::steady_timer slot_timer;    // on `strand`: accept loops waiting for a free connection slot
  std::atomic<bool> stopping{false};
  std::atomic<bool> hard{false};
  std::atomic<bool> started{false};
  // Bytes of answers their clients have not taken yet, over every connection.
  std::atomic<std::size_t> held_answers{0};

  mutable std::mutex mutex;
  std::shared_ptr<HttpService> service;  // under `mutex`; let go once stopped
  std::map<std::uint64_t, std::shared_ptr<ConnState>> connections;
  std::uint64_t next_id = 0;
  std::uint64_t wait_sequence = 0;
  std::size_t evicted_count = 0;  // connections chosen to make room, not yet ended
  // Upgraded connections whose session runs; shared with the sessions, which may outlive this.
  std::shared_ptr<std::atomic<std::size_t>> upgraded = std::make_shared<std::atomic<std::size_t>>(0);
  // Shared by the messages being read on every upgraded connection (none: no shared bound).
  std::shared_ptr<MessageBudget> websocket_budget;
  std::size_t accept_loops = 0;  // on `strand`

  Impl(asio::any_io_executor ex, std::shared_ptr<HttpService> s, HttpServerSettings st)
      : executor(ex), strand(asio::make_strand(ex)), settings(st), wake_timer(strand), window_timer(strand),
        slot_timer(strand), service(std::move(s)) {
    if (settings.websocket_budget != 0) websocket_budget = std::make_shared<MessageBudget>(settings.websocket_budget);
  }

  std::shared_ptr<HttpService> current_service() const {
    std::lock_guard lock(mutex);
    return service;
  }

  void release_service() {
    std::shared_ptr<HttpService> last;
    std::lock_guard lock(mutex);
    last = std::move(service);  // dropped after the lock, outside it
  }

  std::size_t open_count() const {
    std::lock_guard lock(mutex);
    return connections.size();
  }

  void wake() {
    asio::post(strand, [self = shared_from_this()] {
      self->wake_timer.cancel();
      self->slot_timer.cancel();
    });
  }

  void close_acceptors() {
    asio::post(strand, [self = shared_from_this()] {
      for (auto& a : self->acceptors) {
        boost::system::error_code ec;
        a->close(ec);
      }
      self->wake_timer.cancel();
      self->slot_timer.cancel();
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
      auto found = connections.find(id);
      if (found != connections.end()) {
        if (found->second->evicted) --evicted_count;
        connections.erase(found);
      }
    }
    wake();
  }

  // Connections that count against the cap: those not already on their way out.
  std::size_t live_locked() const { return connections.size() - evicted_count; }

  // Marks the connection as waiting for a request head (or done waiting). A connection that
  // starts waiting while the server is at its cap may be what a queued client needs.
  void set_waiting(ConnState& conn, bool waiting) {
    bool at_cap = false;
    {
      std::lock_guard lock(mutex);
      if (waiting && !conn.waiting) {
        conn.waiting_since = ++wait_sequence;
        conn.reprieved = false;
      }
      conn.waiting = waiting;
      if (!waiting && conn.evicted) {
        // A head completed after the connection was chosen to make room: it is served (a known
        // caller's, or a whole request: serving_unknown), and counts again.
        conn.evicted = false;
        conn.reprieved = true;
        --evicted_count;
      }
      at_cap = live_locked() >= settings.max_connections;
    }
    if (waiting && at_cap) wake();
  }

  // The connection's request is from a caller the service does not know: until it is answered
  // the connection may make room at the cap, keeping the place it had while its head arrived, and
  // once chosen it closes whatever its socket still holds. One chosen already while its head was
  // on its way is served only when the request is `whole` (nothing more of it to wait for); true
  // when it gives way now instead. On the connection's strand.
  bool serving_unknown(ConnState& conn, bool whole) {
    conn.unknown_caller = true;
    bool at_cap = false;
    {
      std::lock_guard lock(mutex);
      conn.waiting = true;
      if (conn.reprieved && !whole) {
        conn.reprieved = false;
        conn.evicted = true;
        ++evicted_count;
        return true;
      }
      conn.reprieved = false;
      at_cap = live_locked() >= settings.max_connections;
    }
    if (at_cap) wake();
    return false;
  }

  // Whether the connection was chosen to make room and has no request in hand.
  bool chosen(const ConnState& conn) const {
    std::lock_guard lock(mutex);
    return conn.evicted && conn.waiting;
  }

  // Whether a connection chosen to make room ends now, before it waits for (more of) a head:
  // unless bytes of it are already in its socket, which it reads first.
  bool gives_way(const ConnState& conn, const detail::TcpStream& stream) const {
    {
      std::lock_guard lock(mutex);
      if (!conn.evicted || !conn.waiting) return false;
    }
    boost::system::error_code ec;
    const auto unread = stream.socket().available(ec);
    return ec || unread == 0;
  }

  // Whether one more connection may be accepted now: below the cap, or with a connection that
  // could make room.
  bool can_accept() const {
    std::lock_guard lock(mutex);
    if (live_locked() < settings.max_connections) return true;
    for (const auto& [id, c] : connections) {
      if (c->waiting && !c->evicted) return true;
    }
    return false;
  }

  // Books a new connection; at the cap, chooses the connection that has waited longest without
  // a complete request head to make room (`victim`, to be evicted). False, with nothing booked,
  // when the server is at its cap and no connection can make room: the accept took a client
  // while the last one that could give way completed its head.
  bool admit(std::uint64_t& id, std::shared_ptr<ConnState> conn, std::shared_ptr<ConnState>& victim) {
    std::lock_guard lock(mutex);
    victim.reset();
    if (live_locked() >= settings.max_connections) {
      for (const auto& [other_id, c] : connections) {
        if (!c->waiting || c->evicted) continue;
        if (!victim || c->waiting_since < victim->waiting_since) victim = c;
      }
      if (!victim) return false;
      victim->evicted = true;
      ++evicted_count;
    }
    id = ++next_id;
    conn->waiting_since = ++wait_sequence;
    connections.emplace(id, std::move(conn));
    return true;
  }

  // Closes a connection chosen by admit(), unless it completed a head meanwhile (it then
  // counts again). One with bytes in its socket that its task has not read yet (a whole request
  // that came in while the server was busy, or the start of one) is left to its task: the task
  // reads them, and either completes the head or gives way before it waits for more
  // (gives_way). A task not started yet meets the mark at its start in the same way. Over
  // HTTP/2, while draining, or serving a caller the service does not know, there is no head to
  // wait for: it closes at once.
  void evict(std::shared_ptr<ConnState> victim) {
    asio::post(victim->executor, [self = shared_from_this(), victim] {
      {
        std::lock_guard lock(self->mutex);
        if (!victim->evicted || !victim->waiting) return;
      }
      if (victim->stream == nullptr) return;
      boost::system::error_code ec;
      const auto unread = victim->stream->socket().available(ec);
      if (!ec && unread > 0 && !victim->graceful && !victim->lingering && !victim->unknown_caller) return;
      victim->stream->socket().close(ec);
    });
  }

  void graceful() {
    stopping = true;
    close_acceptors();
    for (auto& c : snapshot()) {
      asio::post(c->executor, [c] {
        if (c->graceful) {
          c->graceful();
        } else if (c->idle && c->stream != nullptr) {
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
    release_service();
    wake();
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

  static asio::awaitable<bool> write_response(Impl& self, detail::TcpStream& stream, ServerResponse reply,
                                              unsigned version, bool keep_alive, std::chrono::milliseconds timeout) {
    auto res = to_beast(std::move(reply), version, keep_alive);
    const std::size_t held = res.body().size();
    self.held_answers += held;
    stream.expires_after(timeout);
    auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
    (void)n;
    stream.expires_never();
    self.held_answers -= held;
    co_return !ec;
  }

  // Holds one place among the upgraded connections for as long as its session runs.
  struct UpgradeSlot {
    std::shared_ptr<std::atomic<std::size_t>> count;
    explicit UpgradeSlot(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) {}
    UpgradeSlot(UpgradeSlot&& other) noexcept : count(std::move(other.count)) {}
    UpgradeSlot(const UpgradeSlot&) = delete;
    UpgradeSlot& operator=(const UpgradeSlot&) = delete;
    UpgradeSlot& operator=(UpgradeSlot&&) = delete;
    ~UpgradeSlot() {
      if (count) --*count;
    }
  };

  std::optional<UpgradeSlot> reserve_upgrade() {
    if (upgraded->fetch_add(1) >= settings.max_upgraded) {
      --*upgraded;
      return std::nullopt;
    }
    return UpgradeSlot(upgraded);
  }

  static ServerResponse upgrades_full() {
    auto r = ServerResponse::text(503, "The server holds as many WebSocket connections as it allows; try again later");
    r.headers.add("Retry-After", "5");
    return r;
  }

  static asio::awaitable<void> upgrade(detail::TcpStream stream, http::request<http::string_body> request,
                                       HttpHeaders request_headers, WebSocketAccept accept, UpgradeSlot slot) {
    const UpgradeSlot held = std::move(slot);
    auto ws = co_await detail::accept_websocket(std::move(stream), std::move(request), std::move(request_headers),
                                                accept.subprotocol, accept.headers, accept.limits);
    if (!ws || !accept.session) co_return;
    try {
      co_await accept.session(std::move(*ws));
    } catch (...) {
      // A session that throws ends; its connection closes with it.
    }
  }

  static asio::awaitable<void> serve_h2(std::shared_ptr<Impl> self, std::shared_ptr<ConnState> conn,
                                        detail::TcpStream stream, detail::ReadBuffer& buffer,
                                        std::shared_ptr<HttpService> service) {
    // Chosen to make room before its session began (its preface was waiting unread): over
    // HTTP/2 there is no head to finish first, so it gives way now.
    if (self->chosen(*conn)) co_return;
    detail::H2ServerLink link;
    link.service = std::move(service);
    link.settings = &self->settings;
    link.stopping = &self->stopping;
    link.hard = &self->hard;
    link.publish_stream = [conn](detail::TcpStream* s) { conn->stream = s; };
    link.publish_graceful = [conn](std::function<void()> f) { conn->graceful = std::move(f); };
    link.set_waiting = [self, conn](bool waiting) { self->set_waiting(*conn, waiting); };
    link.reserve_upgrade = [self]() -> std::shared_ptr<void> {
      auto slot = self->reserve_upgrade();
      if (!slot) return nullptr;
      return std::make_shared<UpgradeSlot>(std::move(*slot));
    };
    link.upgrades_full = upgrades_full();
    link.websocket_budget = self->websocket_budget;
    link.held_answers = &self->held_answers;
    std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
    detail::wipe_spent(buffer);  // what arrived so far may hold a stream's body already
    buffer.shrink_to_fit();      // the session reads into a buffer of its own
    conn->stream = nullptr;  // until the session publishes where the stream went
    co_await detail::serve_h2(std::move(stream), std::move(received), std::move(link));
  }

  // Waits for the first byte of the next request; false when the connection is to end instead.
  static asio::awaitable<bool> await_request(Impl& self, const std::shared_ptr<ConnState>& conn,
                                             detail::TcpStream& stream, std::chrono::milliseconds limit) {
    conn->unknown_caller = false;
    self.set_waiting(*conn, true);
    if (self.gives_way(*conn, stream)) co_return false;
    // Bytes already here (a new client sends its request at once): no wait, so no turn on the
    // threads behind every other connection's.
    boost::system::error_code unread_error;
    if (stream.socket().available(unread_error) > 0 && !unread_error) co_return !self.stopping;
    conn->idle = true;
    asio::steady_timer idle_timer(conn->executor);
    // A limit longer than any real wait means "wait as long as it takes"; the timer counts in
    // nanoseconds, so a limit of that kind would overflow on the way in.
    idle_timer.expires_after(std::min(limit, std::chrono::milliseconds(std::chrono::hours(24 * 365))));
    idle_timer.async_wait([conn](const boost::system::error_code& ec) {
      if (!ec && conn->idle && conn->stream != nullptr) {
        boost::system::error_code ignored;
        conn->stream->socket().close(ignored);
      }
    });
    auto [wec] = co_await stream.socket().async_wait(tcp::socket::wait_read, use_tuple);
    conn->idle = false;
    idle_timer.cancel();
    co_return !wec && !self.stopping;
  }

  // What a connection does after a request: serve the next one, close, go on as HTTP/2, or
  // nothing more (a WebSocket session took it over).
  enum class Next : std::uint8_t { again, close, h2, upgraded };

  // One HTTP/1.1 connection as its task serves it, request after request.
  struct Connection {
    std::shared_ptr<Impl> self;
    std::uint64_t id;
    std::shared_ptr<ConnState> conn;
    detail::TcpStream stream;
    std::shared_ptr<HttpService> service;
    const HttpServerSettings& settings;
    std::size_t cap;  // the head limit
    detail::ReadBuffer buffer{};
    ConnGuard<Impl> guard;
    bool linger = false;  // ends with a lingering close: bytes of a request cut short may still come
    std::function<bool()> gives_way;

    Connection(std::shared_ptr<Impl> s, std::uint64_t i, std::shared_ptr<ConnState> c, tcp::socket socket)
        : self(s), id(i), conn(c), stream(std::move(socket)), service(s->current_service()), settings(s->settings),
          cap(std::max<std::size_t>(s->settings.max_header_bytes, 1)), guard(s, i, c),
          gives_way([this] { return self->gives_way(*conn, stream); }) {
      conn->stream = &stream;
      boost::system::error_code ec;
      stream.socket().non_blocking(true, ec);  // for reads of what is already there (read_some)
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    asio::awaitable<bool> write(ServerResponse answer, unsigned version, bool keep_alive) {
      return write_response(*self, stream, std::move(answer), version, keep_alive, settings.request_timeout);
    }
    // Answers a request that cannot go on; the connection then closes, lingering.
    asio::awaitable<Next> refuse(ServerResponse answer, unsigned version) {
      linger = true;
      co_await write(std::move(answer), version, false);
      co_return Next::close;
    }
  };

  // One request as the connection reads it: its parser (which also holds its chunk extensions
  // to the head limit), its deadline and, once they are known, its head and the service's
  // verdict on it.
  struct Exchange {
    http::request_parser<http::string_body> parser;
    std::size_t extension_bytes = 0;
    std::function<void(std::uint64_t, std::string_view, boost::system::error_code&)> count_extensions;
    std::chrono::steady_clock::time_point deadline;
    ServerRequestHead head{};
    HeadVerdict verdict{};

    Exchange(std::size_t cap, std::chrono::steady_clock::time_point until) : deadline(until) {
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(cap, UINT32_MAX)));
      parser.body_limit(boost::none);
      count_extensions = [this, cap](std::uint64_t, std::string_view extensions, boost::system::error_code& ec) {
        extension_bytes += extensions.size();
        if (extension_bytes > cap) ec = http::error::header_limit;
      };
      parser.on_chunk_header(count_extensions);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
  };

  static detail::Pace body_pace(const Connection& c, const Exchange& x) {
    return detail::Pace(x.deadline, c.settings.body_grace, c.settings.min_body_rate);
  }

  // The service's answer; a handler that fails is answered 500.
  static asio::awaitable<ServerReply> call_service(Connection& c, ServerRequest request) {
    ServerReply reply;
    try {
      reply = co_await c.service->handle(std::move(request));
    } catch (const std::exception&) {
      reply = ServerResponse::text(500, "The server failed to answer the request");
    }
    co_return reply;
  }

  // The answer to a request that asked for no upgrade: an acceptance of one is the request's fault.
  static ServerResponse plain_answer(ServerReply reply) {
    if (std::holds_alternative<WebSocketAccept>(reply)) {
      return ServerResponse::text(400, "This address expects a WebSocket upgrade");
    }
    return std::get<ServerResponse>(std::move(reply));
  }

  // Reads the request's head and checks its framing; what the connection does instead of going
  // on with the request, if the head does not hold.
  static asio::awaitable<std::optional<Next>> read_head(Connection& c, Exchange& x) {
    detail::Pace pace(x.deadline, c.settings.head_grace, c.settings.min_head_rate);
    const auto fault =
        detail::fault_of(co_await detail::read_part(c.stream, c.buffer, x.parser, true, c.cap, &pace, &c.gives_way));
    c.stream.expires_at(x.deadline);
    if (fault == detail::ReadFault::head_too_large) {
      co_return co_await c.refuse(ServerResponse::text(431, "The request head is too large"), 11);
    }
    if (fault == detail::ReadFault::malformed) {
      co_return co_await c.refuse(ServerResponse::text(400, "The request is malformed"), 11);
    }
    if (fault != detail::ReadFault::none) co_return Next::close;
    c.self->set_waiting(*c.conn, false);
    x.head = detail::head_of(x.parser, c.stream);
    auto framing = detail::framing_fault(x.head);
    if (!framing) framing = detail::to_origin_form(x.head);
    if (framing) co_return co_await c.refuse(ServerResponse::text(400, std::string(*framing)), x.head.version);
    co_return std::nullopt;
  }

  // The service's verdict on the head, and the limits its body must keep; what the connection
  // does instead of reading the body, if the request goes no further.
  static asio::awaitable<std::optional<Next>> screen_head(Connection& c, Exchange& x) {
    x.verdict = co_await c.service->screen(x.head);
    if (c.self->hard) co_return Next::close;
    if (x.verdict.refusal) {
      // With no body to skip, the connection can go on as after any answer.
      if (!x.parser.is_done()) co_return co_await c.refuse(std::move(*x.verdict.refusal), x.head.version);
      const bool again = x.parser.get().keep_alive() && !c.self->stopping;
      const bool written = co_await c.write(std::move(*x.verdict.refusal), x.head.version, again);
      if (!written || !again) co_return Next::close;
      co_return Next::again;
    }
    const bool whole = x.parser.is_done() || c.service->ignores_body(x.head);
    if (!x.verdict.known_caller && c.self->serving_unknown(*c.conn, whole)) co_return Next::close;
    if (x.head.is_websocket_upgrade() && c.self->upgraded->load() >= c.settings.max_upgraded) {
      co_return co_await c.refuse(upgrades_full(), x.head.version);
    }
    const std::size_t limit = c.service->body_limit(x.head);
    const auto declared = x.parser.content_length();
    if (declared && *declared > limit) co_return co_await c.refuse(c.service->too_large(x.head), x.head.version);
    x.parser.body_limit(limit);
    co_return std::nullopt;
  }

  // A client that asked to hear first whether its body is wanted: it is. False when the
  // connection failed.
  static asio::awaitable<bool> go_on_if_asked(Connection& c, const Exchange& x) {
    const auto expect = x.head.headers.get("Expect");
    if (x.head.version < 11 || !expect || !iequals(*expect, "100-continue")) co_return true;
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, written] = co_await asio::async_write(c.stream, asio::buffer(go_on), use_tuple);
    (void)written;
    co_return !ec;
  }

  // A request answered without its body (HttpService::ignores_body): what the client still sends
  // cannot be told from a next request, so the connection closes after the answer, lingering.
  static asio::awaitable<Next> answer_unread(Connection& c, Exchange& x) {
    c.stream.expires_never();
    ServerRequest request{x.head, {}, std::move(x.verdict.screened)};
    ServerReply reply = co_await call_service(c, std::move(request));
    if (c.self->hard) co_return Next::close;
    co_return co_await c.refuse(plain_answer(std::move(reply)), x.head.version);
  }

  // A request whose handler reads the body itself, through the connection's parser.
  static asio::awaitable<Next> serve_streamed(Connection& c, Exchange& x) {
    const bool keep_alive = x.parser.get().keep_alive();
    detail::StreamedBody::Parser body_parser(std::move(x.parser));
    body_parser.on_chunk_header(x.count_extensions);
    auto body = std::make_shared<detail::StreamedBody>(c.stream, c.buffer, body_parser, c.cap,
                                                       c.service->too_large(x.head).body, body_pace(c, x));
    c.stream.expires_never();
    ServerRequest request{x.head, {}, std::move(x.verdict.screened)};
    request.body_stream = body;
    ServerReply reply = co_await call_service(c, std::move(request));
    const bool whole = body->finished() && !body->faulted();
    body->detach();
    c.stream.expires_never();
    if (c.self->hard) co_return Next::close;
    // A body left unread cannot be told from the next request: the connection ends, after the
    // client has had the chance to take the answer.
    const bool again = keep_alive && whole && !c.self->stopping;
    if (!whole) c.linger = true;
    const bool written = co_await c.write(plain_answer(std::move(reply)), x.head.version, again);
    if (!written || !again) co_return Next::close;
    co_return Next::again;
  }

  // Reads the whole body (a secret one into buffers that leave no copies); the request as the
  // service gets it, or what the connection does instead when the body cannot be read.
  static asio::awaitable<std::variant<Next, http::request<http::string_body>>> read_body(Connection& c, Exchange& x,
                                                                                        std::string& body) {
    const bool secret = !x.parser.is_done() && !x.head.is_websocket_upgrade() && c.service->secret_body(x.head);
    std::optional<http::request_parser<detail::SecretBody>> secret_parser;
    if (secret) {
      secret_parser.emplace(std::move(x.parser));
      secret_parser->on_chunk_header(x.count_extensions);
    }
    detail::Pace pace = body_pace(c, x);
    boost::system::error_code body_error;
    if (secret) {
      body_error = co_await detail::read_part(c.stream, c.buffer, *secret_parser, false, c.cap, &pace);
    } else {
      body_error = co_await detail::read_part(c.stream, c.buffer, x.parser, false, c.cap, &pace);
    }
    const auto fault = detail::fault_of(body_error);
    // The body's bytes in the read buffer are spent whatever the outcome.
    if (secret) detail::wipe_spent(c.buffer);
    if (c.settings.inspect_read_buffer) c.settings.inspect_read_buffer(detail::whole_block(c.buffer));
    if (fault == detail::ReadFault::body_too_large) co_return co_await c.refuse(c.service->too_large(x.head), x.head.version);
    if (fault == detail::ReadFault::head_too_large) {
      co_return co_await c.refuse(
          ServerResponse::text(431, "The chunk extensions or trailer of the request are too large"), x.head.version);
    }
    if (fault == detail::ReadFault::malformed) {
      co_return co_await c.refuse(ServerResponse::text(400, "The request body is malformed"), x.head.version);
    }
    if (fault != detail::ReadFault::none) co_return Next::close;
    c.stream.expires_never();
    http::request<http::string_body> message;
    if (secret) {
      auto secret_message = secret_parser->release();
      message.base() = std::move(secret_message.base());
      body = std::move(secret_message.body().text);
    } else {
      message = x.parser.release();
      body = std::move(message.body());
      message.body().clear();
    }
    co_return message;
  }

  // A request read whole, then answered, or upgraded to a WebSocket.
  static asio::awaitable<Next> serve_whole(Connection& c, Exchange& x) {
    std::string body;
    auto read = co_await read_body(c, x, body);
    if (auto* next = std::get_if<Next>(&read)) co_return *next;
    auto& message = std::get<http::request<http::string_body>>(read);
    const bool keep_alive = message.keep_alive();
    ServerRequest request{x.head, std::move(body), std::move(x.verdict.screened)};
    ServerReply reply = co_await call_service(c, std::move(request));
    if (c.self->hard) co_return Next::close;
    if (auto* accept = std::get_if<WebSocketAccept>(&reply); accept != nullptr && x.head.is_websocket_upgrade()) {
      auto slot = c.self->reserve_upgrade();
      if (!slot) {
        reply = upgrades_full();
      } else {
        if (!accept->limits.budget) accept->limits.budget = c.self->websocket_budget;
        c.conn->stream = nullptr;
        c.guard.released = true;
        c.self->forget(c.id);
        auto executor = c.stream.get_executor();
        asio::co_spawn(executor,
                       upgrade(std::move(c.stream), std::move(message), std::move(x.head.headers), std::move(*accept),
                               std::move(*slot)),
                       asio::detached);
        co_return Next::upgraded;
      }
    }
    const bool again = keep_alive && !c.self->stopping;
    const bool written = co_await c.write(plain_answer(std::move(reply)), x.head.version, again);
    if (!written || !again) co_return Next::close;
    co_return Next::again;
  }

  // Serves one request of the connection: waits for it, reads its head, asks the service about
  // it, then reads its body and answers it (or answers at once, or upgrades).
  static asio::awaitable<Next> serve_request(Connection& c, std::size_t served) {
    if (c.buffer.size() == 0) {
      const auto wait = served == 0 ? c.settings.first_byte_timeout : c.settings.idle_timeout;
      if (!co_await await_request(*c.self, c.conn, c.stream, wait)) co_return Next::close;
    }
    Exchange x(c.cap, std::chrono::steady_clock::now() + c.settings.request_timeout);
    c.stream.expires_at(x.deadline);
    if (served == 0) {
      if (!co_await detail::read_preface(c.stream, c.buffer, c.cap, c.gives_way)) co_return Next::close;
      if (detail::holds_preface(c.buffer)) co_return Next::h2;
    }
    if (auto refused = co_await read_head(c, x)) co_return *refused;
    if (auto refused = co_await screen_head(c, x)) co_return *refused;
    const bool body_to_come = !x.parser.is_done() && !x.head.is_websocket_upgrade();
    if (body_to_come && c.service->ignores_body(x.head)) co_return co_await answer_unread(c, x);
    if (!x.parser.is_done()) {
      const bool going_on = co_await go_on_if_asked(c, x);
      if (!going_on) co_return Next::close;
    }
    if (body_to_come && !c.service->secret_body(x.head) && c.service->stream_body(x.head)) {
      co_return co_await serve_streamed(c, x);
    }
    co_return co_await serve_whole(c, x);
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::uint64_t id, std::shared_ptr<ConnState> conn,
                                     tcp::socket socket) {
    Connection c(self, id, conn, std::move(socket));
    Next next = Next::close;
    try {
      for (std::size_t served = 0; c.service && !self->stopping; ++served) {
        next = co_await serve_request(c, served);
        if (next != Next::again) break;
      }
    } catch (...) {
      // Cancelled by a hard stop, or a failure of this connection alone.
      next = Next::close;
    }
    if (next == Next::upgraded) co_return;
    if (next == Next::h2) {
      // The HTTP/2 session takes the stream over (and never throws); the guard still counts the
      // connection until it ends.
      co_await serve_h2(self, conn, std::move(c.stream), c.buffer, c.service);
      co_return;
    }
    if (c.linger && !self->hard) {
      conn->lingering = true;
      self->set_waiting(*conn, true);  // a lingering connection gives way to a new one
      co_await detail::drain(c.stream, c.settings);
    }
    conn->stream = nullptr;
    boost::system::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c.stream.socket().close(ec);
  }

  // Waits until a connection may be accepted (see can_accept); false once the server stops.
  static asio::awaitable<bool> await_slot(Impl& self) {
    while (!self.stopping && !self.can_accept()) {
      self.slot_timer.expires_at(asio::steady_timer::time_point::max());
      co_await self.slot_timer.async_wait(use_tuple);
    }
    co_return !self.stopping;
  }

  // Clients taken from the listener's queue at one turn, at most: enough that a client queued
  // behind a crowd waits a few turns of the loop rather than one for each client before it. At
  // the cap each one taken makes another give way, oldest first; an eighth of the cap per turn
  // leaves a request just taken (one of a caller the service does not know may give way) eight
  // turns before it is the oldest, where it needs two or three to be answered.
  std::size_t accept_batch() const { return std::clamp<std::size_t>(settings.max_connections / 8, 1, 64); }

  // Books `socket` as a connection and starts its task; false when the server stopped first.
  static asio::awaitable<bool> take(const std::shared_ptr<Impl>& self, tcp::socket socket) {
    auto conn = std::make_shared<ConnState>(socket.get_executor());
    std::uint64_t id = 0;
    std::shared_ptr<ConnState> victim;
    // The client taken while no connection can make room waits here, unserved and uncounted,
    // until one ends or starts waiting for a head: the cap holds.
    bool admitted = false;
    while (!(admitted = self->admit(id, conn, victim))) {
      if (!co_await await_slot(*self)) break;
    }
    if (!admitted) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return false;
    }
    if (victim) self->evict(std::move(victim));
    // The connection's task starts at a turn of its own. Started here it would run inside the
    // listener's turn until it first waits (its first request read, handled and written as far
    // as that goes without waiting): the clients queued behind it would wait for every request
    // taken before them, served one after the other on this thread, and a handler that computes
    // at length would hold the listener.
    asio::post(conn->executor, [self, id, conn, socket = std::move(socket)]() mutable {
      auto executor = conn->executor;
      auto slot = conn->cancel.slot();
      asio::co_spawn(executor, serve(self, id, conn, std::move(socket)),
                     asio::bind_cancellation_slot(slot, detail::held_until_unwound(executor, conn, [] {})));
    });
    co_return true;
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, std::size_t index) {
    auto& acceptor = *self->acceptors[index];
    asio::steady_timer retry(self->strand);
    while (!self->stopping) {
      if (!co_await await_slot(*self)) break;
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(self->executor), use_tuple);
      if (self->stopping) break;
      if (ec) {
        if (!acceptor.is_open()) break;
        // Out of descriptors (or another passing failure): the queued connections wait while
        // open ones end; retrying at once would only spin.
        retry.expires_after(self->settings.accept_pause);
        co_await retry.async_wait(use_tuple);
        continue;
      }
      if (!co_await take(self, std::move(socket))) break;
      // The clients queued behind it are taken at this turn too (a batch), while there is room for them
      // (the acceptor does not block: one that finds the queue empty fails at once).
      bool taking = true;
      const std::size_t batch = self->accept_batch();
      for (std::size_t n = 1; n < batch && taking && !self->stopping && self->can_accept(); ++n) {
        boost::system::error_code next_ec;
        tcp::socket next = acceptor.accept(asio::make_strand(self->executor), next_ec);
        if (next_ec) break;  // none waiting (or a failure that the next wait meets)
        taking = co_await take(self, std::move(next));
      }
      if (!taking) break;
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
    self->release_service();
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
    if (!ec) acceptor->non_blocking(true, ec);  // for the clients taken behind the first (accept_loop)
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

std::size_t HttpServer::open_upgraded() const { return impl_->upgraded->load(); }

std::size_t HttpServer::held_answer_bytes() const { return impl_->held_answers.load(); }

}  // namespace qv::net
