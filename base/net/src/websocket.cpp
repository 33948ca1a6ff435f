// WebSocket connections over Boost.Beast, client and server side.
// Asio's scheduler trips GCC's inlining-time null check; the warning is not ours to fix.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "quarvelline/base/net/websocket.h"

#include <atomic>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "transport.h"
#include "websocket_accept.h"

namespace qv::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using Kind = NetError::Kind;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<detail::TcpStream>;
using SecureWs = websocket::stream<detail::TlsStream>;

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

bool is_peer_gone(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_aborted ||
         ec == asio::error::bad_descriptor;
}

// Errors Beast reports when the peer's frames break the protocol (the connection is then closed
// with 1002 or 1007).
bool is_protocol_violation(const boost::system::error_code& ec) {
  return ec.category() == websocket::make_error_code(websocket::error::bad_opcode).category() &&
         ec.value() >= static_cast<int>(websocket::error::bad_opcode) &&
         ec.value() <= static_cast<int>(websocket::error::bad_close_payload);
}

// Carries a caller's cancellation onto the strand. The signal lives as long as anything still
// refers to it (the caller's slot handler, the operation), and it stops forwarding once the
// operation has finished, so a late cancellation never reaches a completed operation.
struct CancelGate {
  asio::cancellation_signal signal;
  bool live = true;  // touched on the strand only
};
using Gate = std::shared_ptr<CancelGate>;

}  // namespace

struct WsState {
  asio::any_io_executor executor;  // a strand
  std::variant<std::monostate, PlainWs, SecureWs> socket;
  std::string subprotocol;
  HttpHeaders handshake_headers;
  WebSocketLimits limits;
  std::atomic<bool> open{false};
  beast::flat_buffer read_buffer;
  // Writes (messages, pings, the close) go out one at a time; later writers wait here in order.
  bool writing = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiting_writers;
  // Watches a connection that is closing because the peer broke the protocol: Beast then waits
  // for the peer's answer with no timer of its own. Touched on the strand only.
  std::shared_ptr<asio::steady_timer> watch_timer;
  bool close_overdue = false;

  explicit WsState(asio::any_io_executor ex) : executor(std::move(ex)) {}
  WsState(const WsState&) = delete;
  WsState& operator=(const WsState&) = delete;
  ~WsState() { stop_watch(); }

  void stop_watch() {
    if (watch_timer) watch_timer->cancel();
    watch_timer.reset();
  }

  bool stream_open() const {
    if (auto* p = std::get_if<PlainWs>(&socket)) return p->is_open();
    if (auto* s = std::get_if<SecureWs>(&socket)) return s->is_open();
    return false;
  }

  // Ticks every half close timeout while the connection is open; a connection found closing
  // on two ticks in a row, without our having closed it, is dropped.
  static void start_watch(const std::shared_ptr<WsState>& self) {
    self->watch_timer = std::make_shared<asio::steady_timer>(self->executor);
    const auto tick = std::max(self->limits.close_timeout / 2, std::chrono::milliseconds{1});
    asio::co_spawn(self->executor, watch(self, self->watch_timer, tick), asio::detached);
  }

  static asio::awaitable<void> watch(std::weak_ptr<WsState> weak, std::shared_ptr<asio::steady_timer> timer,
                                     std::chrono::milliseconds tick) {
    int closing_ticks = 0;
    for (;;) {
      timer->expires_after(tick);
      auto [ec] = co_await timer->async_wait(use_tuple);
      if (ec) co_return;
      auto self = weak.lock();
      if (!self || !self->open || self->watch_timer != timer) co_return;
      if (self->stream_open()) {
        closing_ticks = 0;
        continue;
      }
      if (++closing_ticks >= 2) {
        self->close_overdue = true;
        self->drop();
        co_return;
      }
    }
  }

  template <class Ws>
  void configure(Ws& ws) {
    ws.read_message_max(limits.max_message_bytes);
    ws.auto_fragment(false);
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = limits.close_timeout;
    if (limits.idle_timeout) {
      opt.idle_timeout = *limits.idle_timeout;
      opt.keep_alive_pings = true;
    } else {
      opt.idle_timeout = websocket::stream_base::none();
      opt.keep_alive_pings = false;
    }
    ws.set_option(opt);
  }

  void drop() {
    open = false;
    stop_watch();
    if (auto* p = std::get_if<PlainWs>(&socket)) {
      beast::get_lowest_layer(*p).close();
    } else if (auto* s = std::get_if<SecureWs>(&socket)) {
      beast::get_lowest_layer(*s).close();
    }
  }

  NetError io_error(std::string_view what, const boost::system::error_code& ec) const {
    if (close_overdue) {
      return NetError(Kind::closed, fmt::format("the peer broke the WebSocket protocol and did not answer the close within {}",
                                                detail::millis_text(limits.close_timeout)));
    }
    if (is_protocol_violation(ec)) {
      return NetError(Kind::closed, fmt::format("the peer broke the WebSocket protocol: {}", ec.message()));
    }
    if (ec == websocket::error::closed) return NetError(Kind::closed, "the WebSocket connection is closed");
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return NetError(Kind::too_large, fmt::format("the peer sent a WebSocket message over the limit of {} bytes",
                                                   limits.max_message_bytes));
    }
    if (ec == beast::error::timeout) return NetError(Kind::timeout, fmt::format("the WebSocket {} timed out", what));
    if (ec == asio::error::operation_aborted) {
      return NetError(open ? Kind::cancelled : Kind::closed, fmt::format("the WebSocket {} was cancelled", what));
    }
    if (is_peer_gone(ec)) {
      return NetError(Kind::closed, "the WebSocket connection ended without a close frame");
    }
    return NetError(Kind::io, fmt::format("the WebSocket {} failed: {}", what, detail::describe(ec)));
  }

  template <class Ws>
  static asio::awaitable<Result<WebSocketMessage, NetError>> read_on(std::shared_ptr<WsState> self, Ws& ws, Gate gate) {
    auto [ec, n] = co_await ws.async_read(self->read_buffer, asio::bind_cancellation_slot(gate->signal.slot(), use_tuple));
    (void)n;
    if (ec == websocket::error::closed) {
      self->open = false;
      self->stop_watch();
      WebSocketMessage close;
      close.kind = WebSocketMessage::Kind::close;
      close.close_code = ws.reason().code == websocket::close_code::none ? std::uint16_t{1005}
                                                                         : static_cast<std::uint16_t>(ws.reason().code);
      close.data = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      co_return close;
    }
    if (ec) {
      auto error = self->io_error("read", ec);
      self->drop();
      co_return std::unexpected(std::move(error));
    }
    WebSocketMessage message;
    message.kind = ws.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
    message.data = beast::buffers_to_string(self->read_buffer.data());
    self->read_buffer.consume(self->read_buffer.size());
    co_return message;
  }

  static asio::awaitable<Result<WebSocketMessage, NetError>> read(std::shared_ptr<WsState> self, Gate gate) {
    if (auto* p = std::get_if<PlainWs>(&self->socket)) co_return co_await read_on(self, *p, gate);
    if (auto* s = std::get_if<SecureWs>(&self->socket)) co_return co_await read_on(self, *s, gate);
    co_return std::unexpected(NetError(Kind::closed, "the WebSocket connection is closed"));
  }

  enum class Op : std::uint8_t { text, binary, ping, close };

  template <class Ws>
  static asio::awaitable<Status<NetError>> write_on(std::shared_ptr<WsState> self, Ws& ws, Op op, std::string data,
                                                    std::uint16_t code, Gate gate) {
    auto bound = [&gate] { return asio::bind_cancellation_slot(gate->signal.slot(), use_tuple); };
    boost::system::error_code ec;
    switch (op) {
      case Op::text:
      case Op::binary: {
        ws.text(op == Op::text);
        auto [wec, n] = co_await ws.async_write(asio::buffer(data), bound());
        (void)n;
        ec = wec;
        break;
      }
      case Op::ping: {
        if (data.size() > 125) co_return std::unexpected(NetError(Kind::invalid_request, "a ping payload holds at most 125 bytes"));
        auto [pec] = co_await ws.async_ping(websocket::ping_data(data.c_str(), data.size()), bound());
        ec = pec;
        break;
      }
      case Op::close: {
        if (data.size() > 123) data.resize(123);
        websocket::close_reason reason(static_cast<websocket::close_code>(code), beast::string_view(data));
        auto [cec] = co_await ws.async_close(reason, bound());
        self->open = false;
        self->stop_watch();
        if (cec && cec != websocket::error::closed && !is_peer_gone(cec)) {
          auto error = self->io_error("close", cec);
          self->drop();
          co_return std::unexpected(std::move(error));
        }
        beast::get_lowest_layer(ws).close();
        co_return Status<NetError>{};
      }
    }
    if (ec) {
      auto error = self->io_error("write", ec);
      self->drop();
      co_return std::unexpected(std::move(error));
    }
    co_return Status<NetError>{};
  }

  static asio::awaitable<Status<NetError>> write(std::shared_ptr<WsState> self, Op op, std::string data,
                                                 std::uint16_t code, Gate gate) {
    // Runs on the strand, so the flag and the queue need no lock.
    if (self->writing) {
      auto turn = std::make_shared<asio::steady_timer>(self->executor, asio::steady_timer::time_point::max());
      self->waiting_writers.push_back(turn);
      co_await turn->async_wait(asio::bind_cancellation_slot(gate->signal.slot(), use_tuple));
      auto still_queued = std::find(self->waiting_writers.begin(), self->waiting_writers.end(), turn);
      if (still_queued != self->waiting_writers.end()) {  // woken by a cancellation, not handed the turn
        self->waiting_writers.erase(still_queued);
        co_return std::unexpected(NetError(Kind::cancelled, "the WebSocket write was cancelled"));
      }
    }
    self->writing = true;
    struct Release {
      WsState* state;
      ~Release() {
        state->writing = false;
        if (!state->waiting_writers.empty()) {
          state->writing = true;  // handed straight to the next writer
          state->waiting_writers.front()->cancel();
          state->waiting_writers.pop_front();
        }
      }
    } release{self.get()};
    if (auto* p = std::get_if<PlainWs>(&self->socket)) co_return co_await write_on(self, *p, op, std::move(data), code, gate);
    if (auto* s = std::get_if<SecureWs>(&self->socket)) co_return co_await write_on(self, *s, op, std::move(data), code, gate);
    co_return std::unexpected(NetError(Kind::closed, "the WebSocket connection is closed"));
  }

  template <class Ws>
  static asio::awaitable<Status<NetError>> handshake_on(std::shared_ptr<WsState> self, Ws& ws, const Url& url,
                                                        const WebSocketSettings& settings) {
    auto& tcp = beast::get_lowest_layer(ws);
    const auto offered = join(settings.subprotocols);
    ws.set_option(websocket::stream_base::decorator([headers = settings.headers, offered](websocket::request_type& req) {
      req.set(http::field::user_agent, "quarvelline");
      if (!offered.empty()) req.set(http::field::sec_websocket_protocol, offered);
      for (const auto& [name, value] : headers.fields()) req.insert(name, value);
    }));
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, url.host_header(), url.target, use_tuple);
    if (ec) {
      tcp.close();
      if (ec == beast::error::timeout) {
        co_return std::unexpected(NetError(Kind::timeout, fmt::format("the WebSocket handshake with {} did not complete within {}",
                                                                      url.text(), detail::millis_text(settings.handshake_timeout))));
      }
      if (ec == websocket::error::upgrade_declined) {
        co_return std::unexpected(NetError(Kind::handshake, fmt::format("the server at {} refused the WebSocket handshake with {} {}",
                                                                        url.text(), response.result_int(), std::string(response.reason()))));
      }
      co_return std::unexpected(NetError(Kind::io, fmt::format("the WebSocket handshake with {} failed: {}", url.text(), detail::describe(ec))));
    }
    for (const auto& field : response) self->handshake_headers.add(std::string(field.name_string()), std::string(field.value()));
    self->subprotocol = std::string(response[http::field::sec_websocket_protocol]);
    if (!settings.subprotocols.empty() && settings.require_subprotocol) {
      const bool known = std::find(settings.subprotocols.begin(), settings.subprotocols.end(), self->subprotocol) !=
                         settings.subprotocols.end();
      if (self->subprotocol.empty() || !known) {
        tcp.close();
        if (self->subprotocol.empty()) {
          co_return std::unexpected(NetError(Kind::handshake, fmt::format("the server at {} selected no subprotocol (offered {})",
                                                                          url.text(), offered)));
        }
        co_return std::unexpected(NetError(Kind::handshake, fmt::format("the server at {} selected the subprotocol \"{}\", which was not offered ({})",
                                                                        url.text(), self->subprotocol, offered)));
      }
    }
    tcp.expires_never();
    self->configure(ws);
    self->open = true;
    start_watch(self);
    co_return Status<NetError>{};
  }

  static asio::awaitable<Result<std::shared_ptr<WsState>, NetError>> connect(std::shared_ptr<WsState> self, std::string text,
                                                                             WebSocketSettings settings) {
    auto parsed = Url::parse(text);
    if (!parsed) co_return std::unexpected(NetError(Kind::invalid_request, parsed.error().message()));
    const Url url = std::move(*parsed);
    if (url.scheme != "ws" && url.scheme != "wss") {
      co_return std::unexpected(NetError(Kind::invalid_request, fmt::format("the address {} is not a ws or wss address", text)));
    }
    for (const auto& [name, value] : settings.headers.fields()) {
      if (auto ok = check_header(name, value); !ok) co_return std::unexpected(NetError(Kind::invalid_request, ok.error().message()));
    }
    bool carries_credentials = settings.headers.contains("Authorization");
    for (const auto& entry : settings.subprotocols) {
      if (auto ok = check_header(entry, ""); !ok) {
        co_return std::unexpected(NetError(Kind::invalid_request, fmt::format("the subprotocol \"{}\" is not a valid token", entry)));
      }
      if (entry.starts_with("auth.bearer.")) carries_credentials = true;
    }
    if (carries_credentials && !url.is_tls() && !url.is_loopback()) {
      co_return std::unexpected(NetError(Kind::invalid_request, fmt::format("credentials are not sent over plain ws to {}", url.host)));
    }
    std::shared_ptr<asio::ssl::context> tls;
    if (url.is_tls()) {
      auto made = detail::make_client_tls_context(settings.tls);
      if (!made) co_return std::unexpected(NetError(Kind::invalid_request, made.error().message()));
      tls = std::move(*made);
    }
    self->limits = settings.limits;
    const auto deadline = std::chrono::steady_clock::now() + settings.handshake_timeout;
    auto transport = co_await detail::open_transport(self->executor, url, tls.get(), deadline, deadline);
    if (!transport) {
      if (transport.error().kind() == Kind::timeout) {
        co_return std::unexpected(NetError(Kind::timeout, fmt::format("the WebSocket handshake with {} did not complete within {}",
                                                                      url.text(), detail::millis_text(settings.handshake_timeout))));
      }
      co_return std::unexpected(transport.error());
    }
    Status<NetError> done;
    if (auto* plain = std::get_if<detail::TcpStream>(&*transport)) {
      auto& ws = self->socket.emplace<PlainWs>(std::move(*plain));
      done = co_await handshake_on(self, ws, url, settings);
    } else {
      auto& ws = self->socket.emplace<SecureWs>(std::move(std::get<detail::TlsStream>(*transport)));
      done = co_await handshake_on(self, ws, url, settings);
    }
    if (!done) co_return std::unexpected(done.error());
    co_return self;
  }
};

struct WebSocket::Impl {
  std::shared_ptr<WsState> state;
  explicit Impl(std::shared_ptr<WsState> s) : state(std::move(s)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (state->open) {
      asio::post(state->executor, [s = state] { s->drop(); });
    }
  }
};

asio::awaitable<Result<WebSocket, NetError>> WebSocket::connect(asio::any_io_executor executor, std::string url,
                                                                WebSocketSettings settings) {
  auto state = std::make_shared<WsState>(asio::make_strand(executor));
  auto opened = co_await asio::co_spawn(state->executor, WsState::connect(state, std::move(url), std::move(settings)),
                                        asio::use_awaitable);
  if (!opened) co_return std::unexpected(opened.error());
  co_return WebSocket(std::make_shared<Impl>(std::move(*opened)));
}

namespace {

// Runs `op` on the strand; it sees a gate closed once it has finished.
template <class T>
asio::awaitable<T> until_done(Gate gate, asio::awaitable<T> op) {
  T result = co_await std::move(op);
  gate->live = false;
  co_return result;
}

// Runs an operation on the connection's strand for the calling task. The caller's cancellation
// is handed to the operation through `gate` rather than through co_spawn, whose forwarding
// handler can be freed while a cancellation it posted to the strand is still queued.
template <class T>
asio::awaitable<T> on_strand(const std::shared_ptr<WsState>& state, Gate gate, asio::awaitable<T> op) {
  asio::cancellation_state caller_state = co_await asio::this_coro::cancellation_state;
  auto caller = caller_state.slot();
  if (caller.is_connected()) {
    caller.assign([gate, strand = state->executor](asio::cancellation_type type) {
      asio::dispatch(strand, [gate, type] {
        if (gate->live) gate->signal.emit(type);
      });
    });
  }
  auto result = co_await asio::co_spawn(state->executor, until_done(gate, std::move(op)),
                                        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (caller.is_connected()) caller.clear();
  co_return result;
}

}  // namespace

asio::awaitable<Result<WebSocketMessage, NetError>> WebSocket::read() const {
  auto gate = std::make_shared<CancelGate>();
  co_return co_await on_strand(impl_->state, gate, WsState::read(impl_->state, gate));
}

asio::awaitable<Status<NetError>> WebSocket::send_text(std::string text) const {
  auto gate = std::make_shared<CancelGate>();
  co_return co_await on_strand(impl_->state, gate, WsState::write(impl_->state, WsState::Op::text, std::move(text), 0, gate));
}

asio::awaitable<Status<NetError>> WebSocket::send_binary(std::string bytes) const {
  auto gate = std::make_shared<CancelGate>();
  co_return co_await on_strand(impl_->state, gate, WsState::write(impl_->state, WsState::Op::binary, std::move(bytes), 0, gate));
}

asio::awaitable<Status<NetError>> WebSocket::ping(std::string payload) const {
  auto gate = std::make_shared<CancelGate>();
  co_return co_await on_strand(impl_->state, gate, WsState::write(impl_->state, WsState::Op::ping, std::move(payload), 0, gate));
}

asio::awaitable<Status<NetError>> WebSocket::close(std::uint16_t code, std::string reason) const {
  auto gate = std::make_shared<CancelGate>();
  co_return co_await on_strand(impl_->state, gate, WsState::write(impl_->state, WsState::Op::close, std::move(reason), code, gate));
}

void WebSocket::abort() const {
  asio::post(impl_->state->executor, [s = impl_->state] { s->drop(); });
}

bool WebSocket::is_open() const { return impl_->state->open; }
const std::string& WebSocket::subprotocol() const { return impl_->state->subprotocol; }
const HttpHeaders& WebSocket::handshake_headers() const { return impl_->state->handshake_headers; }

namespace detail {

asio::awaitable<Result<WebSocket, NetError>> accept_websocket(TcpStream stream, http::request<http::string_body> request,
                                                              HttpHeaders request_headers, std::string subprotocol,
                                                              HttpHeaders response_headers, WebSocketLimits limits) {
  auto state = std::make_shared<WsState>(stream.get_executor());
  state->limits = limits;
  state->subprotocol = subprotocol;
  state->handshake_headers = std::move(request_headers);
  stream.expires_never();
  auto& ws = state->socket.emplace<PlainWs>(std::move(stream));
  state->configure(ws);
  ws.set_option(websocket::stream_base::decorator([subprotocol, response_headers](websocket::response_type& res) {
    res.set(http::field::server, "quarvelline");
    if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
    for (const auto& [name, value] : response_headers.fields()) res.insert(name, value);
  }));
  auto [ec] = co_await ws.async_accept(request, use_tuple);
  if (ec) {
    beast::get_lowest_layer(ws).close();
    co_return std::unexpected(state->io_error("upgrade", ec));
  }
  state->open = true;
  WsState::start_watch(state);
  co_return WebSocket(std::make_shared<WebSocket::Impl>(std::move(state)));
}

}  // namespace detail
}  // namespace qv::net
