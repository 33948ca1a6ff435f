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
#include "read_buffer.h"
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
  asio::cancellation_signal cancel;
  // Under the server's mutex: whether the connection is without a complete request head (idle,
  // or a head on its way), since when (a sequence number: smaller waited longer), and whether it
  // was chosen to make room for a new connection.
  bool waiting = true;
  std::uint64_t waiting_since = 0;
  bool evicted = false;
  bool lingering = false;  // on `executor`: draining after a refusal, nothing more to serve
  explicit ConnState(asio::any_io_executor ex) : executor(std::move(ex)) {}
};

// How fast a head must arrive: from its first byte, `grace` plus one second for every `rate`
// bytes received, and never past the request's own deadline.
struct HeadPace {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point request_deadline;
  std::chrono::milliseconds grace;
  std::size_t rate;  // bytes a second; 0: no pace, only the request's deadline

  std::chrono::steady_clock::time_point deadline(std::size_t received) const {
    if (rate == 0) return request_deadline;
    const auto earned = std::chrono::milliseconds(received * 1000 / rate);
    return std::min(request_deadline, start + grace + earned);
  }
};

// A Host value is a host (a name, an IPv4 address or a bracketed IPv6 one) and an optional
// port: no white space, no control characters, nothing a proxy could read another way.
bool valid_host(std::string_view value) {
  constexpr std::string_view allowed = "-._~!$&'()*+,;=%:[]";
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    if (!alnum && allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Why a request could not be read, and the answer it gets (if the connection can still take one).
enum class ReadFault : std::uint8_t { none, gone, timeout, head_too_large, body_too_large, malformed };

ReadFault fault_of(const boost::system::error_code& ec) {
  if (!ec) return ReadFault::none;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return ReadFault::head_too_large;
  if (ec == http::error::body_limit) return ReadFault::body_too_large;
  if (ec == beast::error::timeout) return ReadFault::timeout;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return ReadFault::gone;
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) return ReadFault::malformed;
  return ReadFault::gone;
}

// Splits a comma-separated header list into its trimmed, non-empty items.
std::vector<std::string_view> list_items(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The framing rules a request head must meet before its body is read: one Host (HTTP/1.1), and
// a Transfer-Encoding, if any, that is exactly "chunked". Anything else could be read as a
// different request by another server on the way, so it is refused with the connection.
std::optional<std::string_view> framing_fault(const ServerRequestHead& head) {
  std::size_t hosts = 0;
  bool bad_host = false;
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : head.headers.fields()) {
    if (iequals(name, "Host")) {
      ++hosts;
      bad_host = bad_host || !valid_host(value);
    }
    if (iequals(name, "Transfer-Encoding")) {
      for (auto item : list_items(value)) codings.push_back(item);
      if (list_items(value).empty()) codings.push_back({});
    }
  }
  if (hosts > 1) return "The request has more than one Host header";
  if (hosts == 0 && head.version >= 11) return "The request has no Host header";
  if (bad_host) return "The request's Host header is not a host";
  if (head.headers.contains("Transfer-Encoding")) {
    if (head.version < 11 || codings.size() != 1 || !iequals(codings.front(), "chunked")) {
      return "The request's Transfer-Encoding is not supported";
    }
  }
  return std::nullopt;
}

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

// The body of an HTTP/1.1 request that its handler reads as it arrives. It reads through the
// connection's stream, read buffer and parser, which live in the connection's task for as long
// as the handler runs; detach() is called when the handler returned, and reads fail after it.
class StreamedBody final : public BodyStream {
 public:
  using Parser = http::request_parser<http::buffer_body>;

  // The body must have arrived by `deadline`; only the reads count towards it, not the time the
  // handler spends between them.
  StreamedBody(detail::TcpStream& stream, detail::ReadBuffer& buffer, Parser& parser, std::size_t cap,
               std::string too_large_text, std::chrono::steady_clock::time_point deadline)
      : stream_(&stream), buffer_(&buffer), parser_(&parser), cap_(cap), too_large_(std::move(too_large_text)),
        deadline_(deadline) {}

  asio::awaitable<Result<std::string_view, BodyFault>> read(std::size_t max) override {
    if (fault_) co_return std::unexpected(*fault_);
    if (stream_ == nullptr) co_return std::unexpected(BodyFault{500, "The request body is no longer readable"});
    if (parser_->is_done()) co_return finish();
    piece_.resize(std::clamp<std::size_t>(max, 1, 64 * 1024));
    auto& body = parser_->get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    body.more = true;
    const auto got = [&] { return piece_.size() - body.size; };
    for (;;) {
      if (parser_->is_done()) {
        if (got() > 0) co_return std::string_view(piece_.data(), got());
        co_return finish();
      }
      if (buffer_->size() > 0) {
        boost::system::error_code ec;
        std::size_t used = 0;
        try {
          used = parser_->put(buffer_->data(), ec);
        } catch (const std::exception&) {
          co_return fail_with(ReadFault::malformed);
        }
        buffer_->consume(used);
        if (ec && ec != http::error::need_more && ec != http::error::need_buffer) co_return fail_with(fault_of(ec));
        if (ec == http::error::need_buffer) co_return std::string_view(piece_.data(), got());
        if (parser_->is_done()) continue;
        // What arrived is handed on at once; only an empty piece waits for more.
        if (ec == http::error::need_more || used == 0 || buffer_->size() == 0) {
          if (got() > 0) co_return std::string_view(piece_.data(), got());
        } else {
          continue;
        }
      }
      if (buffer_->size() >= cap_) co_return fail_with(ReadFault::head_too_large);
      stream_->expires_at(deadline_);
      auto [ec, n] = co_await stream_->async_read_some(buffer_->prepare(std::min<std::size_t>(64 * 1024, cap_ - buffer_->size())),
                                                       use_tuple);
      stream_->expires_never();
      buffer_->commit(n);
      if (ec == asio::error::eof) {
        boost::system::error_code eof_ec;
        parser_->put_eof(eof_ec);
        if (!parser_->is_done()) co_return fail_with(ReadFault::gone);
        continue;
      }
      if (ec) co_return fail_with(fault_of(ec) == ReadFault::timeout ? ReadFault::timeout : ReadFault::gone);
    }
  }

  bool finished() const override { return parser_ == nullptr ? finished_ : parser_->is_done(); }
  bool faulted() const { return fault_.has_value(); }

  void detach() {
    finished_ = parser_ != nullptr && parser_->is_done();
    stream_ = nullptr;
    buffer_ = nullptr;
    parser_ = nullptr;
  }

 private:
  static Result<std::string_view, BodyFault> finish() { return std::string_view{}; }

  Result<std::string_view, BodyFault> fail_with(ReadFault fault) {
    switch (fault) {
      case ReadFault::body_too_large: fault_ = BodyFault{413, too_large_}; break;
      case ReadFault::head_too_large:
        fault_ = BodyFault{431, "The chunk extensions or trailer of the request are too large"};
        break;
      case ReadFault::timeout: fault_ = BodyFault{408, "The request body did not arrive in time"}; break;
      case ReadFault::malformed: fault_ = BodyFault{400, "The request body is malformed"}; break;
      default: fault_ = BodyFault{400, "The client ended the request before its body was complete"}; break;
    }
    return std::unexpected(*fault_);
  }

  detail::TcpStream* stream_;
  detail::ReadBuffer* buffer_;
  Parser* parser_;
  std::size_t cap_;
  std::string too_large_;
  std::string piece_{};
  std::chrono::steady_clock::time_point deadline_;
  std::optional<BodyFault> fault_{};
  bool finished_ = false;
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
      if (waiting && !conn.waiting) conn.waiting_since = ++wait_sequence;
      conn.waiting = waiting;
      if (!waiting && conn.evicted) {
        // A head completed after the connection was chosen to make room: it is served, and
        // counts again.
        conn.evicted = false;
        --evicted_count;
      }
      at_cap = live_locked() >= settings.max_connections;
    }
    if (waiting && at_cap) wake();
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
  // HTTP/2 or while draining there is no head to wait for: it closes at once.
  void evict(std::shared_ptr<ConnState> victim) {
    asio::post(victim->executor, [self = shared_from_this(), victim] {
      {
        std::lock_guard lock(self->mutex);
        if (!victim->evicted || !victim->waiting) return;
      }
      if (victim->stream == nullptr) return;
      boost::system::error_code ec;
      const auto unread = victim->stream->socket().available(ec);
      if (!ec && unread > 0 && !victim->graceful && !victim->lingering) return;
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

  // Feeds the parser from the stream until the head (or the whole request) is in. The parser
  // runs here, inside the connection's task, so a failure it throws is this task's to handle.
  // At most `cap` unparsed bytes are held: a head, a chunk line or a trailer must fit in them.
  // The head is held to `cap` bytes in all, however its bytes were split into reads; with
  // `pace`, it must also arrive at the pace's rate.
  // While the head is incomplete, `gives_way` (if any) is asked before each wait for more of
  // it; true ends the read as if the client had gone.
  template <class Parser>
  static asio::awaitable<boost::system::error_code> read_part(detail::TcpStream& stream, detail::ReadBuffer& buffer,
                                                              Parser& parser,
                                                              bool head_only, std::size_t cap,
                                                              const HeadPace* pace = nullptr,
                                                              const std::function<bool()>* gives_way = nullptr) {
    constexpr std::size_t read_size = 64 * 1024;
    const auto too_large = http::make_error_code(http::error::header_limit);
    std::size_t head_bytes = 0;  // of the head, taken by the parser so far
    bool after_line_feed = false;
    for (;;) {
      if (head_only ? parser.is_header_done() : parser.is_done()) co_return boost::system::error_code{};
      bool need_more = buffer.size() == 0;
      if (!need_more) {
        boost::system::error_code ec;
        std::size_t used = 0;
        const bool in_head = !parser.is_header_done();
        try {
          used = parser.put(buffer.data(), ec);
        } catch (const std::length_error&) {
          co_return too_large;  // a field too long to store
        } catch (const std::bad_alloc&) {
          co_return http::make_error_code(http::error::bad_alloc);
        }
        if (in_head) {
          // A field line folded onto the next (a line feed followed by white space) may be read
          // as two fields by another server on the way; it is refused.
          const auto* bytes = static_cast<const char*>(buffer.data().data());
          for (std::size_t i = 0; i < used; ++i) {
            if (after_line_feed && (bytes[i] == ' ' || bytes[i] == '\t')) {
              co_return http::make_error_code(http::error::bad_value);
            }
            after_line_feed = bytes[i] == '\n';
          }
          head_bytes += used;
          if (head_bytes > cap) co_return too_large;
        }
        buffer.consume(used);
        if (ec == http::error::need_more || (!ec && used == 0)) {
          need_more = true;
        } else if (ec) {
          co_return ec;
        }
      }
      if (!need_more) continue;
      const std::size_t held = buffer.size() + (parser.is_header_done() ? 0 : head_bytes);
      if (held >= cap) co_return too_large;
      if (!parser.is_header_done() && gives_way != nullptr && (*gives_way)()) {
        co_return http::make_error_code(http::error::end_of_stream);
      }
      if (pace != nullptr && !parser.is_header_done()) stream.expires_at(pace->deadline(held));
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(std::min(read_size, cap - held)), use_tuple);
      buffer.commit(n);
      if (ec == asio::error::eof) {
        if (!parser.got_some()) co_return http::make_error_code(http::error::end_of_stream);
        boost::system::error_code eof_ec;
        parser.put_eof(eof_ec);
        if (eof_ec) co_return eof_ec;
        continue;
      }
      if (ec) co_return ec;
    }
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

  // Reads until the bytes in `buffer` either are the HTTP/2 preface or cannot begin it; false
  // when the connection ended first.
  static asio::awaitable<bool> read_preface(detail::TcpStream& stream, detail::ReadBuffer& buffer, std::size_t cap,
                                            const std::function<bool()>& gives_way) {
    const auto preface = detail::h2_preface;
    for (;;) {
      const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
      const auto n = std::min(have.size(), preface.size());
      if (have.substr(0, n) != preface.substr(0, n) || n == preface.size()) co_return true;
      // What arrives beyond the preface (or instead of it) stays in the buffer for whichever
      // protocol reads on, within the head limit.
      const std::size_t want = std::max(preface.size() - n, std::min<std::size_t>(16 * 1024, cap - std::min(cap, have.size())));
      if (gives_way()) co_return false;
      auto [ec, got] = co_await stream.async_read_some(buffer.prepare(want), use_tuple);
      buffer.commit(got);
      if (ec) co_return false;
    }
  }

  static bool holds_preface(const detail::ReadBuffer& buffer) {
    const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    return have.starts_with(detail::h2_preface);
  }

  static asio::awaitable<void> serve_h2(std::shared_ptr<Impl> self, std::shared_ptr<ConnState> conn,
                                        detail::TcpStream stream, detail::ReadBuffer& buffer,
                                        std::shared_ptr<HttpService> service) {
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
    std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
    detail::wipe_spent(buffer);  // what arrived so far may hold a stream's body already
    conn->stream = nullptr;  // until the session publishes where the stream went
    co_await detail::serve_h2(std::move(stream), std::move(received), std::move(link));
  }

  // Waits for the first byte of the next request; false when the connection is to end instead.
  static asio::awaitable<bool> await_request(Impl& self, const std::shared_ptr<ConnState>& conn,
                                             detail::TcpStream& stream, std::chrono::milliseconds limit) {
    self.set_waiting(*conn, true);
    if (self.gives_way(*conn, stream)) co_return false;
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

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::uint64_t id, std::shared_ptr<ConnState> conn,
                                     tcp::socket socket) {
    detail::TcpStream stream(std::move(socket));
    ConnGuard<Impl> guard{self, id, conn};
    conn->stream = &stream;
    const auto service = self->current_service();
    const auto& settings = self->settings;
    const std::size_t cap = std::max<std::size_t>(settings.max_header_bytes, 1);
    detail::ReadBuffer buffer;
    bool linger = false;
    bool h2 = false;  // the client opened with the HTTP/2 preface
    const std::function<bool()> gives_way = [&] { return self->gives_way(*conn, stream); };
    auto refuse = [&](ServerResponse answer, unsigned version) {
      linger = true;
      return write_response(stream, std::move(answer), version, false, settings.request_timeout);
    };
    try {
      for (std::size_t served = 0; service && !self->stopping; ++served) {
        if (buffer.size() == 0) {
          const auto wait = served == 0 ? settings.first_byte_timeout : settings.idle_timeout;
          if (!co_await await_request(*self, conn, stream, wait)) break;
        }
        const auto request_deadline = std::chrono::steady_clock::now() + settings.request_timeout;
        stream.expires_at(request_deadline);
        const HeadPace pace{std::chrono::steady_clock::now(), request_deadline, settings.head_grace,
                            settings.min_head_rate};
        if (served == 0) {
          if (!co_await read_preface(stream, buffer, cap, gives_way)) break;
          if (holds_preface(buffer)) {
            h2 = true;
            break;
          }
        }
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(cap, UINT32_MAX)));
        parser.body_limit(boost::none);
        std::size_t extension_bytes = 0;
        auto count_extensions = [&extension_bytes, cap](std::uint64_t, std::string_view extensions,
                                                        boost::system::error_code& ec) {
          extension_bytes += extensions.size();
          if (extension_bytes > cap) ec = http::error::header_limit;
        };
        parser.on_chunk_header(count_extensions);

        const auto head_fault = fault_of(co_await read_part(stream, buffer, parser, true, cap, &pace, &gives_way));
        stream.expires_at(request_deadline);
        if (head_fault == ReadFault::head_too_large) {
          co_await refuse(ServerResponse::text(431, "The request head is too large"), 11);
          break;
        }
        if (head_fault == ReadFault::malformed) {
          co_await refuse(ServerResponse::text(400, "The request is malformed"), 11);
          break;
        }
        if (head_fault != ReadFault::none) break;

        self->set_waiting(*conn, false);

        ServerRequestHead head = head_of(parser, stream);
        if (auto fault = framing_fault(head)) {
          co_await refuse(ServerResponse::text(400, std::string(*fault)), head.version);
          break;
        }
        HeadVerdict verdict = co_await service->screen(head);
        if (self->hard) break;
        if (verdict.refusal) {
          // With no body to skip, the connection can go on as after any answer.
          if (parser.is_done()) {
            const bool again = parser.get().keep_alive() && !self->stopping;
            if (!co_await write_response(stream, std::move(*verdict.refusal), head.version, again,
                                         settings.request_timeout) ||
                !again) {
              break;
            }
            continue;
          }
          co_await refuse(std::move(*verdict.refusal), head.version);
          break;
        }
        if (head.is_websocket_upgrade() && self->upgraded->load() >= settings.max_upgraded) {
          co_await refuse(upgrades_full(), head.version);
          break;
        }
        const std::size_t limit = service->body_limit(head);
        const auto declared = parser.content_length();
        if (declared && *declared > limit) {
          co_await refuse(service->too_large(head), head.version);
          break;
        }
        parser.body_limit(limit);
        // A client that asked to hear first whether its body is wanted: it is.
        if (!parser.is_done() && head.version >= 11) {
          if (auto expect = head.headers.get("Expect"); expect && iequals(*expect, "100-continue")) {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [wec, written] = co_await asio::async_write(stream, asio::buffer(go_on), use_tuple);
            (void)written;
            if (wec) break;
          }
        }
        // A streamed body is read by the handler itself, through the connection's parser.
        if (!parser.is_done() && !head.is_websocket_upgrade() && !service->secret_body(head) &&
            service->stream_body(head)) {
          const bool keep_alive = parser.get().keep_alive();
          StreamedBody::Parser body_parser(std::move(parser));
          body_parser.on_chunk_header(count_extensions);
          auto body = std::make_shared<StreamedBody>(stream, buffer, body_parser, cap, service->too_large(head).body,
                                                     request_deadline);
          stream.expires_never();
          ServerRequest request{head, {}, std::move(verdict.screened)};
          request.body_stream = body;
          ServerReply reply;
          try {
            reply = co_await service->handle(std::move(request));
          } catch (const std::exception&) {
            if (self->hard) break;
            reply = ServerResponse::text(500, "The server failed to answer the request");
          }
          const bool whole = body->finished() && !body->faulted();
          body->detach();
          stream.expires_never();
          if (self->hard) break;
          if (std::holds_alternative<WebSocketAccept>(reply)) {
            reply = ServerResponse::text(400, "This address expects a WebSocket upgrade");
          }
          // A body left unread cannot be told from the next request: the connection ends, after
          // the client has had the chance to take the answer.
          const bool again = keep_alive && whole && !self->stopping;
          if (!whole) linger = true;
          if (!co_await write_response(stream, std::get<ServerResponse>(std::move(reply)), head.version, again,
                                       settings.request_timeout) ||
              !again) {
            break;
          }
          continue;
        }
        // A secret body goes into a body that leaves no copies (an upgrade has none to read).
        const bool secret = !parser.is_done() && !head.is_websocket_upgrade() && service->secret_body(head);
        std::optional<http::request_parser<detail::SecretBody>> secret_parser;
        if (secret) {
          secret_parser.emplace(std::move(parser));
          secret_parser->on_chunk_header(count_extensions);
        }
        boost::system::error_code body_error;
        if (secret) {
          body_error = co_await read_part(stream, buffer, *secret_parser, false, cap);
        } else {
          body_error = co_await read_part(stream, buffer, parser, false, cap);
        }
        const auto body_fault = fault_of(body_error);
        if (secret || settings.inspect_read_buffer) {
          // The body's bytes in the read buffer are spent whatever the outcome.
          if (secret) detail::wipe_spent(buffer);
          if (settings.inspect_read_buffer) settings.inspect_read_buffer(detail::whole_block(buffer));
        }
        if (body_fault == ReadFault::body_too_large) {
          co_await refuse(service->too_large(head), head.version);
          break;
        }
        if (body_fault == ReadFault::head_too_large) {
          co_await refuse(ServerResponse::text(431, "The chunk extensions or trailer of the request are too large"),
                          head.version);
          break;
        }
        if (body_fault == ReadFault::malformed) {
          co_await refuse(ServerResponse::text(400, "The request body is malformed"), head.version);
          break;
        }
        if (body_fault != ReadFault::none) break;
        stream.expires_never();
        http::request<http::string_body> message;
        ServerRequest request{head, {}, std::move(verdict.screened)};
        if (secret) {
          auto secret_message = secret_parser->release();
          message.base() = std::move(secret_message.base());
          request.body = std::move(secret_message.body().text);
        } else {
          message = parser.release();
          request.body = std::move(message.body());
          message.body().clear();
        }
        const bool keep_alive = message.keep_alive();

        ServerReply reply;
        try {
          reply = co_await service->handle(std::move(request));
        } catch (const std::exception&) {
          if (self->hard) break;
          reply = ServerResponse::text(500, "The server failed to answer the request");
        }
        if (self->hard) break;

        if (auto* accept = std::get_if<WebSocketAccept>(&reply)) {
          auto slot = head.is_websocket_upgrade() ? self->reserve_upgrade() : std::nullopt;
          if (!head.is_websocket_upgrade()) {
            reply = ServerResponse::text(400, "This address expects a WebSocket upgrade");
          } else if (!slot) {
            reply = upgrades_full();
          } else {
            if (!accept->limits.budget) accept->limits.budget = self->websocket_budget;
            conn->stream = nullptr;
            guard.released = true;
            self->forget(id);
            auto executor = stream.get_executor();
            asio::co_spawn(executor, upgrade(std::move(stream), std::move(message), std::move(head.headers), std::move(*accept),
                                   std::move(*slot)),
                           asio::detached);
            co_return;
          }
        }
        const bool again = keep_alive && !self->stopping;
        if (!co_await write_response(stream, std::get<ServerResponse>(std::move(reply)), head.version, again,
                                     settings.request_timeout)) {
          break;
        }
        if (!again) break;
      }
    } catch (...) {
      // Cancelled by a hard stop, or a failure of this connection alone.
      h2 = false;
    }
    if (h2) {
      // The HTTP/2 session takes the stream over (and never throws); the guard still counts
      // the connection until it ends.
      co_await serve_h2(self, conn, std::move(stream), buffer, service);
      co_return;
    }
    if (linger && !self->hard) {
      conn->lingering = true;
      self->set_waiting(*conn, true);  // a lingering connection gives way to a new one
      co_await drain(stream, settings);
    }
    conn->stream = nullptr;
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }

  // The lingering close after a refusal: sends FIN so the client sees the end of the answer, then
  // reads and drops what it still sends until it closes, the bytes run out or the time does.
  static asio::awaitable<void> drain(detail::TcpStream& stream, const HttpServerSettings& settings) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    stream.expires_after(settings.linger_timeout);
    std::array<char, 16 * 1024> scratch;
    std::size_t dropped = 0;
    try {
      while (dropped < settings.linger_bytes) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
        if (rec) break;
        dropped += n;
      }
    } catch (...) {
      // Cancelled by a hard stop.
    }
    stream.expires_never();
    // What was dropped may have been a refused request's secret.
    if (dropped != 0) wipe_bytes(scratch.data(), std::min(dropped, scratch.size()));
  }

  // Waits until a connection may be accepted (see can_accept); false once the server stops.
  static asio::awaitable<bool> await_slot(Impl& self) {
    while (!self.stopping && !self.can_accept()) {
      self.slot_timer.expires_at(asio::steady_timer::time_point::max());
      co_await self.slot_timer.async_wait(use_tuple);
    }
    co_return !self.stopping;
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
        break;
      }
      if (victim) self->evict(std::move(victim));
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

}  // namespace qv::net
