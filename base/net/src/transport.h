// Opening TCP and TLS connections under a deadline, shared by the HTTP and WebSocket clients.
// Internal: includes Boost.Beast, so only the network translation units include it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "quarvelline/base/error.h"
#include "quarvelline/base/net/net_error.h"
#include "quarvelline/base/net/tls.h"
#include "quarvelline/base/net/url.h"

namespace qv::net::detail {

using TimePoint = std::chrono::steady_clock::time_point;
constexpr TimePoint never = TimePoint::max();

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using Transport = std::variant<TcpStream, TlsStream>;

// Carries a caller's cancellation onto the strand. The signal lives as long as anything still
// refers to it (the caller's slot handler, the operation), and it stops forwarding once the
// operation has finished, so a late cancellation never reaches a completed operation.
// `requested` stays set once a cancellation has come, for the steps not begun yet (the signal
// reaches only the operation in progress).
struct CancelGate {
  boost::asio::cancellation_signal signal;
  bool live = true;        // touched on the strand only
  bool requested = false;  // touched on the strand only
};
using Gate = std::shared_ptr<CancelGate>;

// `token` bound to the gate's signal; with no gate, to no cancellation at all.
template <class Token>
auto cancelled_by(CancelGate* gate, Token token) {
  return boost::asio::bind_cancellation_slot(gate != nullptr ? gate->signal.slot() : boost::asio::cancellation_slot(),
                                             std::move(token));
}

// Runs `op` on `strand` for the calling task and closes `gate` once it has finished. The caller's
// cancellation is handed to the operation through the gate rather than through co_spawn, whose
// forwarding handler can be freed while a cancellation it posted to the strand is still queued,
// and which would turn the cancellation into an exception thrown at the operation's next step.
template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::any_io_executor strand, Gate gate, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  boost::asio::cancellation_state caller_state = co_await asio::this_coro::cancellation_state;
  auto caller = caller_state.slot();
  if (caller.is_connected()) {
    caller.assign([gate, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [gate, type] {
        if (!gate->live) return;
        gate->requested = true;
        gate->signal.emit(type);
      });
    });
  }
  auto until_done = [](Gate g, asio::awaitable<T> inner) -> asio::awaitable<T> {
    T result = co_await std::move(inner);
    g->live = false;
    co_return result;
  };
  auto result = co_await asio::co_spawn(strand, until_done(gate, std::move(op)),
                                        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (caller.is_connected()) caller.clear();
  co_return result;
}

TimePoint deadline_after(const std::optional<std::chrono::milliseconds>& d);
TimePoint earlier(TimePoint a, TimePoint b);

// A client TLS context that verifies peers against the settings' trust anchors.
Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context(const TlsSettings& settings);

// Resolves, connects and (for https/wss) runs the TLS handshake with SNI and a host-name check.
// Every I/O object is bound to `executor`, which should be a strand. The transport's stream
// keeps `deadline` as its expiry when this returns. A cancellation through `gate` (on the
// strand) ends it at once with NetError::Kind::cancelled. A host name is looked up on
// `name_lookups` when it is given (see HttpClientSettings::name_lookups), else on `executor`.
boost::asio::awaitable<Result<Transport, NetError>> open_transport(
    boost::asio::any_io_executor executor, const Url& url, boost::asio::ssl::context* tls,
    TimePoint connect_deadline, TimePoint deadline, CancelGate* gate = nullptr,
    const boost::asio::any_io_executor& name_lookups = {});

// A system error as one line; TLS verification failures name OpenSSL's reason.
std::string describe(const boost::system::error_code& ec);

std::string millis_text(std::chrono::milliseconds d);

}  // namespace qv::net::detail
