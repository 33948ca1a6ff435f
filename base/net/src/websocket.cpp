// WebSocket connections over Boost.Beast: the public operations and the client's connect. Beast's
// stream operations live in websocket_stream.cpp, the server's upgrade in websocket_accept.cpp.

#include "quarvelline/base/net/websocket.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "websocket_state.h"

namespace qv::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Kind = NetError::Kind;

// Takes all of `bytes` or nothing, without a lock. A failed exchange reloads `left`, so the loop
// tests the limit again against the current value and the counter cannot wrap below zero. With 10
// left, take(4) leaves 6 and a following take(7) returns false and changes nothing.
bool MessageBudget::take(std::size_t bytes) {
  std::size_t left = left_.load();
  while (left >= bytes) {
    if (left_.compare_exchange_weak(left, left - bytes)) return true;
  }
  return false;
}

namespace detail {
namespace {
// Completions arrive as a tuple starting with the error code, so a failure is a value to test and
// not an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Errors Beast reports when the peer's frames break the protocol (the connection is then closed
// with 1002 or 1007).
bool is_protocol_violation(const boost::system::error_code& ec) {
  // The category is compared first because the same number means something else in another
  // category. The range test relies on Beast declaring its frame errors in one run from bad_opcode
  // to bad_close_payload.
  return ec.category() == websocket::make_error_code(websocket::error::bad_opcode).category() &&
         ec.value() >= static_cast<int>(websocket::error::bad_opcode) &&
         ec.value() <= static_cast<int>(websocket::error::bad_close_payload);
}

// Holds the state weakly, and locks it only for the length of one tick, so the watch never keeps a
// connection alive. The timer is shared because stop_watch drops the state's own reference while
// this coroutine may still be waiting on it.
asio::awaitable<void> watch(std::weak_ptr<WsState> weak, std::shared_ptr<asio::steady_timer> timer,
                                   std::chrono::milliseconds tick) {
  int closing_ticks = 0;
  for (;;) {
    timer->expires_after(tick);
    auto [ec] = co_await timer->async_wait(use_tuple);
    if (ec) co_return;
    auto self = weak.lock();
    // A tick that had already expired when stop_watch cancelled the timer still arrives without an
    // error. Comparing the timers catches that case, and also a watch that a newer one has
    // replaced.
    if (!self || !self->open || self->watch_timer != timer) co_return;
    if (self->stream_open()) {
      closing_ticks = 0;
      continue;
    }
    // The first tick may come right after closing began, so one is not enough. With a close
    // timeout of 10 s the tick is 5 s, and the drop comes between 5 and 10 s after the stream
    // started closing.
    if (++closing_ticks >= 2) {
      // Set before drop(), whose close ends pending operations with a plain abort; io_error reads
      // this flag to report the real cause.
      self->close_overdue = true;
      self->drop();
      co_return;
    }
  }
}

}  // namespace

bool is_peer_gone(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_aborted ||
         ec == asio::error::bad_descriptor;
}

// May be called repeatedly, and is: drop() calls it and so does the destructor. Cancelling wakes
// the watch coroutine with an error, which ends it.
void WsState::stop_watch() {
  if (watch_timer) watch_timer->cancel();
  watch_timer.reset();
}

// Differs from `open`: Beast's is_open() turns false as soon as the WebSocket starts closing or
// fails, while `open` stays set until this side clears it. The watch looks for that gap.
bool WsState::stream_open() const {
  return socket && socket->is_open();
}

void WsState::start_watch(const std::shared_ptr<WsState>& self) {
  self->watch_timer = std::make_shared<asio::steady_timer>(self->executor);
  // The lower bound matters for a timeout of 0 or 1 ms, where the halved value is 0 and the watch
  // would spin without waiting.
  const auto tick = std::max(self->limits.close_timeout / 2, std::chrono::milliseconds{1});
  asio::co_spawn(self->executor, watch(self, self->watch_timer, tick), asio::detached);
}

// Runs on the connection's executor. `open` is cleared first so that the operations the close
// aborts are reported as closed and not as cancelled. `socket` is closed but not reset, because
// suspended operations still hold references to it.
void WsState::drop() {
  open = false;
  stop_watch();
  if (socket) socket->next_layer().close();
}

// The order of the tests carries meaning: an overdue close surfaces as an ordinary abort, so it
// has to be recognised before the error code is looked at. Anything unmatched falls through to
// Kind::io with the system's description.
NetError WsState::io_error(std::string_view what, const boost::system::error_code& ec) const {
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
    // An abort while the connection is still open comes from the caller's cancellation; after
    // drop() has cleared `open`, the same code means the connection itself was closed.
    return NetError(open ? Kind::cancelled : Kind::closed, fmt::format("the WebSocket {} was cancelled", what));
  }
  if (is_peer_gone(ec)) {
    return NetError(Kind::closed, "the WebSocket connection ended without a close frame");
  }
  return NetError(Kind::io, fmt::format("the WebSocket {} failed: {}", what, detail::describe(ec)));
}

// `socket` is empty until the connection's stream has been created. The shared `self` is passed
// along so that the state, and the stream referenced inside it, outlive the read.
asio::awaitable<Result<WebSocketMessage, NetError>> WsState::read(std::shared_ptr<WsState> self, Gate gate) {
  if (self->socket) co_return co_await read_on(self, *self->socket, gate);
  co_return std::unexpected(NetError(Kind::closed, "the WebSocket connection is closed"));
}

// Waits for its turn if another write is running, then sends through write_on. Messages, pings and
// the close share this one queue, so they leave in the order they were queued.
asio::awaitable<Status<NetError>> WsState::write(std::shared_ptr<WsState> self, Op op, std::string data,
                                               std::uint16_t code, Gate gate) {
  // Runs on the strand (or the serial loop), so the flag and the queue need no lock.
  if (self->writing) {
    // An expiry that never comes makes the timer a plain wake-up signal: only a cancel ends the
    // wait.
    auto turn = std::make_shared<asio::steady_timer>(self->executor, asio::steady_timer::time_point::max());
    self->waiting_writers.push_back(turn);
    co_await turn->async_wait(cancelled_by(gate.get(), use_tuple));
    // Being handed the turn and being cancelled both end the wait with the same error, so the
    // queue tells them apart: Release removes the entry it wakes. If a cancellation arrives after
    // that, the writer must still go on, since it now owns `writing` and has to pass it along.
    auto still_queued = std::find(self->waiting_writers.begin(), self->waiting_writers.end(), turn);
    if (still_queued != self->waiting_writers.end()) {  // woken by a cancellation, not handed the turn
      self->waiting_writers.erase(still_queued);
      co_return std::unexpected(NetError(Kind::cancelled, "the WebSocket write was cancelled"));
    }
  }
  self->writing = true;
  // A destructor passes the turn on however the coroutine ends, including an exception or its
  // destruction; otherwise later writers would wait forever.
  struct Release {
    WsState* state;
    ~Release() {
      state->writing = false;
      if (!state->waiting_writers.empty()) {
        // Kept true between waking the next writer and its resumption, or a new write arriving in
        // that gap would find the flag clear and overtake the queue.
        state->writing = true;  // handed straight to the next writer
        state->waiting_writers.front()->cancel();
        state->waiting_writers.pop_front();
      }
    }
  } release{self.get()};
  if (self->socket) co_return co_await write_on(self, *self->socket, op, std::move(data), code, gate);
  co_return std::unexpected(NetError(Kind::closed, "the WebSocket connection is closed"));
}

// Checks every setting before touching the network, then opens the transport, wraps it as a
// WebSocket stream and runs the upgrade. On success it returns the same `self` it was given.
asio::awaitable<Result<std::shared_ptr<WsState>, NetError>> WsState::connect(std::shared_ptr<WsState> self, std::string text,
                                                                           WebSocketSettings settings, Gate gate) {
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
    // The subprotocol is passed as if it were a header name, to reuse that check; the error is
    // then reworded to name the subprotocol.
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
  // One point in time serves as both connect deadline and stream expiry, so resolving, connecting
  // and the TLS handshake share a single budget and do not each get a full timeout.
  const auto deadline = std::chrono::steady_clock::now() + settings.handshake_timeout;
  auto transport = co_await detail::open_transport(self->executor, url, tls.get(), deadline, deadline, gate.get(),
                                                   settings.name_lookups);
  if (!transport) {
    if (transport.error().kind() == Kind::timeout) {
      co_return std::unexpected(NetError(Kind::timeout, fmt::format("the WebSocket handshake with {} did not complete within {}",
                                                                    url.text(), detail::millis_text(settings.handshake_timeout))));
    }
    co_return std::unexpected(transport.error());
  }
  // Moves whichever stream was opened, TCP or TLS, into the one erased type, so nothing after this
  // depends on which it was.
  auto stream = std::visit([](auto& opened) { return AnyStream::over(std::move(opened)); }, *transport);
  auto& ws = self->socket.emplace(std::move(stream));
  const auto done = co_await handshake_on(self, ws, url, settings, gate);
  if (!done) co_return std::unexpected(done.error());
  co_return self;
}
}  // namespace detail

WebSocket::Impl::~Impl() {
  // The drop has to run on the connection's executor, and this destructor may run on another
  // thread. The posted handler holds its own reference, which keeps the state alive until the
  // socket is closed.
  if (state->open) {
    asio::post(state->executor, [s = state] { s->drop(); });
  }
}

using detail::on_strand;

namespace {

// On a serial loop an operation runs in the calling task itself when nothing can cancel it there
// (a cancellation would otherwise reach the operation's own steps as an exception, which the hop
// through co_spawn keeps from it); otherwise, and on a strand, it is handed to the connection's
// executor and back.
// Such an operation has no gate: nothing is there to forward.
bool runs_in_place(const detail::WsState& state, const asio::cancellation_state& caller) {
  return state.serial_loop && !caller.slot().is_connected();
}

}  // namespace

// Opening runs on the new connection's strand like every other operation: a caller that gives up
// (a cancellation, or a stop winning a select) ends it at once in whatever step it is in, from
// resolving to the upgrade answer, and the half-open connection is closed with it.
asio::awaitable<Result<WebSocket, NetError>> WebSocket::connect(asio::any_io_executor executor, std::string url,
                                                                WebSocketSettings settings) {
  const bool serial = settings.serial_loop;
  // A serial loop already runs its handlers one at a time, so the executor is used as it is;
  // otherwise a strand gives the same guarantee on a pool of threads.
  auto state = std::make_shared<detail::WsState>(serial ? executor : asio::any_io_executor(asio::make_strand(executor)));
  state->serial_loop = serial;
  auto gate = std::make_shared<detail::CancelGate>();
  // The gate goes in twice: on_strand forwards the caller's cancellation into it, and the
  // operation binds its steps to it. The inner coroutine does not start until it is spawned on the
  // executor.
  auto opened = co_await on_strand(state->executor, gate, detail::WsState::connect(state, std::move(url), std::move(settings), gate));
  if (!opened) co_return std::unexpected(opened.error());
  co_return WebSocket(std::make_shared<Impl>(std::move(*opened)));
}

asio::awaitable<Result<WebSocketMessage, NetError>> WebSocket::read() const {
  if (runs_in_place(*impl_->state, co_await asio::this_coro::cancellation_state)) {
    co_return co_await detail::WsState::read(impl_->state, nullptr);
  }
  // Each operation needs a fresh gate, because on_strand marks it finished for good and a reused
  // one would ignore later cancellations.
  auto gate = std::make_shared<detail::CancelGate>();
  co_return co_await on_strand(impl_->state->executor, gate, detail::WsState::read(impl_->state, gate));
}

// Takes its place in the write queue. The close code of 0 is a filler, as only Op::close carries
// one.
asio::awaitable<Status<NetError>> WebSocket::send_text(std::string text) const {
  if (runs_in_place(*impl_->state, co_await asio::this_coro::cancellation_state)) {
    co_return co_await detail::WsState::write(impl_->state, detail::WsState::Op::text, std::move(text), 0, nullptr);
  }
  auto gate = std::make_shared<detail::CancelGate>();
  co_return co_await on_strand(impl_->state->executor, gate, detail::WsState::write(impl_->state, detail::WsState::Op::text, std::move(text), 0, gate));
}

asio::awaitable<Status<NetError>> WebSocket::send_binary(std::string bytes) const {
  if (runs_in_place(*impl_->state, co_await asio::this_coro::cancellation_state)) {
    co_return co_await detail::WsState::write(impl_->state, detail::WsState::Op::binary, std::move(bytes), 0, nullptr);
  }
  auto gate = std::make_shared<detail::CancelGate>();
  co_return co_await on_strand(impl_->state->executor, gate, detail::WsState::write(impl_->state, detail::WsState::Op::binary, std::move(bytes), 0, gate));
}

// Shares the queue with messages, so a ping waits behind a long message still being sent.
asio::awaitable<Status<NetError>> WebSocket::ping(std::string payload) const {
  if (runs_in_place(*impl_->state, co_await asio::this_coro::cancellation_state)) {
    co_return co_await detail::WsState::write(impl_->state, detail::WsState::Op::ping, std::move(payload), 0, nullptr);
  }
  auto gate = std::make_shared<detail::CancelGate>();
  co_return co_await on_strand(impl_->state->executor, gate, detail::WsState::write(impl_->state, detail::WsState::Op::ping, std::move(payload), 0, gate));
}

// Queued like any write, so messages already waiting go out before the close; abort() is the way
// to end the connection without that wait.
asio::awaitable<Status<NetError>> WebSocket::close(std::uint16_t code, std::string reason) const {
  if (runs_in_place(*impl_->state, co_await asio::this_coro::cancellation_state)) {
    co_return co_await detail::WsState::write(impl_->state, detail::WsState::Op::close, std::move(reason), code, nullptr);
  }
  auto gate = std::make_shared<detail::CancelGate>();
  co_return co_await on_strand(impl_->state->executor, gate, detail::WsState::write(impl_->state, detail::WsState::Op::close, std::move(reason), code, gate));
}

void WebSocket::abort() const {
  // Skips the write queue and returns before the socket is closed, since the drop is only posted.
  // Pending reads and writes then end with Kind::closed.
  asio::post(impl_->state->executor, [s = impl_->state] { s->drop(); });
}

// The flag is atomic, so it can be read off the strand, but the answer may be outdated by the time
// the caller acts on it.
bool WebSocket::is_open() const { return impl_->state->open; }
// Returns a reference into the shared state, valid only while something keeps that state alive;
// the same holds for handshake_headers().
const std::string& WebSocket::subprotocol() const { return impl_->state->subprotocol; }
const HttpHeaders& WebSocket::handshake_headers() const { return impl_->state->handshake_headers; }

}  // namespace qv::net
