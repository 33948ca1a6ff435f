// TCP and TLS connections for the network clients.

#include "transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

#include "quarvelline/base/async/blocking_pool_of.h"
#include "quarvelline/base/async/runtime.h"

namespace qv::net::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

TimePoint deadline_after(const std::optional<std::chrono::milliseconds>& d) {
  if (!d) return never;
  return std::chrono::steady_clock::now() + *d;
}

TimePoint earlier(TimePoint a, TimePoint b) { return a < b ? a : b; }

std::string millis_text(std::chrono::milliseconds d) { return fmt::format("{} ms", d.count()); }

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "the operation timed out";
  if (ec.category() == asio::error::get_ssl_category()) {
    std::string text = ec.message();
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr && text.find(reason) == std::string::npos) text = fmt::format("{} ({})", text, reason);
    return text;
  }
  if (ec == asio::ssl::error::stream_truncated) return "the peer closed the TLS stream without a close notification";
  return ec.message();
}

Result<std::shared_ptr<asio::ssl::context>> make_client_tls_context(const TlsSettings& settings) {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    if (settings.system_trust_store) {
      boost::system::error_code ec;
      ctx->set_default_verify_paths(ec);
      if (ec) return fail("the system's trust store cannot be read: {}", ec.message());
    }
    for (const auto& pem : settings.extra_trust_anchors_pem) {
      boost::system::error_code ec;
      ctx->add_certificate_authority(asio::buffer(pem), ec);
      if (ec) return fail("a trust anchor cannot be read: {}", describe(ec));
    }
    return ctx;
  } catch (const std::exception& e) {
    return fail("the TLS context cannot be set up: {}", e.what());
  }
}

namespace {

// What looking a host name up came to: its addresses, or the lookup's error (operation_aborted
// when it was cancelled), or `expired` when the connect deadline came first.
struct Lookup {
  boost::system::error_code error;
  tcp::resolver::results_type endpoints;
  bool expired = false;
};

// On a blocking pool's thread that waits (getaddrinfo may wait for the network), while the
// calling coroutine waits on `executor` for its answer, the deadline or the gate. A lookup
// abandoned by its caller finishes on its thread, and its answer is dropped.
asio::awaitable<Lookup> look_up_on_pool(async::BlockingPool& pool, asio::any_io_executor executor, const Url& url,
                                        TimePoint connect_by, CancelGate* gate) {
  // Shared with the job; touched on `executor` only.
  struct Answer {
    asio::steady_timer wake;
    std::optional<Lookup> found;
    explicit Answer(asio::any_io_executor ex) : wake(std::move(ex)) {}
  };
  // Hands the job's lookup to the waiting coroutine once the job is done with it, or dropped
  // unrun (the pool stopped): the wait ends either way.
  struct Handing {
    asio::any_io_executor executor;
    std::shared_ptr<Answer> answer;
    std::optional<Lookup> found;
    Handing(asio::any_io_executor ex, std::shared_ptr<Answer> a) : executor(std::move(ex)), answer(std::move(a)) {}
    Handing(const Handing&) = delete;
    Handing& operator=(const Handing&) = delete;
    ~Handing() {
      Lookup lookup = found ? std::move(*found) : Lookup{asio::error::operation_aborted, {}, false};
      asio::post(executor, [answer = std::move(answer), lookup = std::move(lookup)]() mutable {
        answer->found = std::move(lookup);
        answer->wake.cancel();
      });
    }
  };
  auto answer = std::make_shared<Answer>(executor);
  answer->wake.expires_at(connect_by);
  auto handing = std::make_shared<Handing>(executor, answer);
  (void)pool.spawn_waiting([handing = std::move(handing), executor, host = url.host, service = std::to_string(url.port)] {
    // A lookup made here, on the caller's thread, starts no thread of Asio's.
    tcp::resolver resolver(executor);
    Lookup lookup;
    lookup.endpoints = resolver.resolve(host, service, lookup.error);
    handing->found = std::move(lookup);
  });
  auto [wait_error] = co_await answer->wake.async_wait(cancelled_by(gate, use_tuple));
  if (answer->found) co_return std::move(*answer->found);
  if (!wait_error) co_return Lookup{{}, {}, true};
  co_return Lookup{asio::error::operation_aborted, {}, false};
}

// With Asio's resolver on `lookups`, which starts a thread of its own for each loop it looks
// names up for; the loops that no runtime runs.
asio::awaitable<Lookup> look_up_on_loop(const asio::any_io_executor& lookups, asio::any_io_executor executor,
                                        const Url& url, TimePoint connect_by, CancelGate* gate) {
  // The resolver's object is used only here, on `executor`; its completion comes back to this
  // coroutine's executor whichever loop did the lookup.
  auto resolver = std::make_shared<tcp::resolver>(lookups);
  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto expired = std::make_shared<bool>(false);
  if (connect_by != never) {
    timer->expires_at(connect_by);
    timer->async_wait([resolver, expired](const boost::system::error_code& wait_ec) {
      if (!wait_ec) {
        *expired = true;
        resolver->cancel();
      }
    });
  }
  // The resolver heeds no per-operation cancellation: the gate cancels it outright.
  if (gate != nullptr) gate->signal.slot().assign([resolver](asio::cancellation_type) { resolver->cancel(); });
  auto [rec, results] = co_await resolver->async_resolve(url.host, std::to_string(url.port), use_tuple);
  if (gate != nullptr) gate->signal.slot().clear();
  timer->cancel();
  co_return Lookup{rec, std::move(results), *expired};
}

}  // namespace

asio::awaitable<Result<Transport, NetError>> open_transport(asio::any_io_executor executor, const Url& url,
                                                            asio::ssl::context* tls, TimePoint connect_deadline,
                                                            TimePoint deadline, CancelGate* gate,
                                                            const asio::any_io_executor& name_lookups) {
  using Kind = NetError::Kind;
  const auto target = fmt::format("{}:{}", url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host,
                                  url.port);
  const TimePoint connect_by = earlier(connect_deadline, deadline);
  auto timed_out = [&]() {
    return NetError(Kind::timeout, fmt::format("the connection to {} timed out", target));
  };
  auto cancelled = [&]() { return NetError(Kind::cancelled, fmt::format("the connection to {} was cancelled", target)); };
  const auto asked_to_stop = [gate] { return gate != nullptr && gate->requested; };
  if (asked_to_stop()) co_return std::unexpected(cancelled());

  // Name resolution, skipped for IP literals.
  tcp::resolver::results_type endpoints;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(url.host, ec);
  if (!ec) {
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(literal, url.port), url.host,
                                                    std::to_string(url.port));
  } else {
    const auto& lookups = name_lookups ? name_lookups : executor;
    Lookup looked_up;
    if (auto* pool = async::blocking_pool_of(lookups)) {
      looked_up = co_await look_up_on_pool(*pool, executor, url, connect_by, gate);
    } else {
      looked_up = co_await look_up_on_loop(lookups, executor, url, connect_by, gate);
    }
    if (asked_to_stop()) co_return std::unexpected(cancelled());
    if (looked_up.expired) co_return std::unexpected(timed_out());
    const auto rec = looked_up.error;
    auto results = std::move(looked_up.endpoints);
    if (rec == asio::error::operation_aborted) co_return std::unexpected(NetError(Kind::cancelled, fmt::format("resolving {} was cancelled", url.host)));
    if (rec) co_return std::unexpected(NetError(Kind::connect, fmt::format("{} cannot be resolved: {}", url.host, rec.message())));
    endpoints = std::move(results);
  }

  TcpStream stream(executor);
  if (connect_by != never) stream.expires_at(connect_by); else stream.expires_never();
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, cancelled_by(gate, use_tuple));
  (void)endpoint;
  if (asked_to_stop() || cec == asio::error::operation_aborted) co_return std::unexpected(cancelled());
  if (cec == beast::error::timeout) co_return std::unexpected(timed_out());
  if (cec) co_return std::unexpected(NetError(Kind::connect, fmt::format("the connection to {} failed: {}", target, describe(cec))));
  stream.socket().set_option(tcp::no_delay(true), ec);

  if (!url.is_tls()) {
    if (deadline != never) stream.expires_at(deadline); else stream.expires_never();
    co_return Transport(std::in_place_type<TcpStream>, std::move(stream));
  }
  if (tls == nullptr) co_return std::unexpected(NetError(Kind::invalid_request, "no TLS context for a TLS address"));

  TlsStream secure(std::move(stream), *tls);
  if (!is_ip_literal(url.host)) {
    if (SSL_ctrl(secure.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(url.host.c_str())) != 1) {
      co_return std::unexpected(NetError(Kind::connect, fmt::format("the server name {} cannot be set for TLS", url.host)));
    }
  }
  // OpenSSL checks the name itself, so a mismatch is reported as one ("hostname mismatch", "IP
  // address mismatch") rather than as an unspecified failure of a verification callback.
  const bool named = is_ip_literal(url.host)
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(secure.native_handle()), url.host.c_str()) == 1
                         : SSL_set1_host(secure.native_handle(), url.host.c_str()) == 1;
  if (!named) {
    co_return std::unexpected(NetError(Kind::connect, fmt::format("the TLS peer name {} cannot be set", url.host)));
  }
  secure.set_verify_mode(asio::ssl::verify_peer);
  auto [hec] = co_await secure.async_handshake(asio::ssl::stream_base::client, cancelled_by(gate, use_tuple));
  if (hec == beast::error::timeout) co_return std::unexpected(timed_out());
  if (asked_to_stop() || hec == asio::error::operation_aborted) co_return std::unexpected(NetError(Kind::cancelled, fmt::format("the TLS handshake with {} was cancelled", url.host)));
  if (hec) {
    std::string reason = describe(hec);
    long verify = SSL_get_verify_result(secure.native_handle());
    if (verify != X509_V_OK) reason = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
    co_return std::unexpected(NetError(Kind::connect, fmt::format("the TLS handshake with {} failed: {}", url.host, reason)));
  }
  if (deadline != never) secure.next_layer().expires_at(deadline); else secure.next_layer().expires_never();
  co_return Transport(std::in_place_type<TlsStream>, std::move(secure));
}

}  // namespace qv::net::detail
