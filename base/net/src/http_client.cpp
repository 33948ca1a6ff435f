// HTTP/1.1 client over Boost.Beast with a pool of kept-alive connections.

#include "quarvelline/base/net/http_client.h"

#include <poll.h>

#include <array>
#include <optional>
#include <map>
#include <mutex>
#include <variant>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "quarvelline/base/log.h"
#include "quarvelline/base/net/any_stream.h"
#include "transport.h"

namespace qv::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::CancelGate;
using detail::TimePoint;
using Kind = NetError::Kind;

namespace {
// With as_tuple a co_await hands back the error code as its first value instead of throwing, so
// each network step below has to check its own code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The read loop fails once its counter exceeds this: 16 interim answers are passed over, and a
// 17th ends the exchange with an error.
constexpr std::size_t max_interim_answers = 16;

// The buffer has to stay with its stream: a read may take in more bytes than the parser uses, and
// the rest is input for the next read on that same stream.
struct Connection {
  AnyStream stream;
  beast::flat_buffer buffer;
};

std::string pool_key(const Url& url) { return fmt::format("{}://{}:{}", url.scheme, url.host, url.port); }

// Other 3xx codes, such as 300 and 304, count as final answers and go back to the caller.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A failure of the write or of the head read on a reused connection that the peer had closed
// meanwhile.
bool is_stale(const boost::system::error_code& ec) {
  // Time-outs, cancellations and an answer cut off in its middle are not in this list, so none of
  // them leads to a second sending.
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

// Methods that ask for nothing to be changed: sending one again after a kept-alive connection
// was found closed cannot do anything twice. Any other request may have been acted on before
// the connection went, so it is never sent again by the client.
bool may_send_again(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

// Gives "Not Found" for 404, and an empty view both for numbers outside 100 to 999 and for codes
// that Beast has no text for.
std::string_view status_reason(int status) {
  if (status < 100 || status > 999) return {};
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") return {};
  return {reason.data(), reason.size()};
}

// The state behind a client, kept alive by a running exchange through its own shared pointer.
// `mutex` guards `idle` and `opened`; `settings` and `tls` are filled in before the client is
// handed out and only read afterwards.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  HttpClientSettings settings;
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::ssl::context> tls;
  std::mutex mutex;
  // Holds only connections that no request is using: take_idle() moves one out and give_back()
  // puts it in again. One key may have several entries, up to max_idle_per_host.
  std::multimap<std::string, std::unique_ptr<Connection>> idle;
  // A running total of connections opened: reuse does not raise it and closing does not lower it.
  std::size_t opened = 0;
  log::Target log;

  // `log` reads the member `settings`, not `s`, which has been moved from by then. This relies on
  // `settings` being declared before `log`.
  Impl(asio::any_io_executor executor, HttpClientSettings s)
      : settings(std::move(s)), strand(asio::make_strand(std::move(executor))), log(settings.log_target) {}

  // An idle connection to `key` that the server has sent nothing on since its last answer;
  // one with bytes waiting (an answer nobody asked for, or the server's close) is dropped.
  std::unique_ptr<Connection> take_idle(const std::string& key) {
    std::lock_guard lock(mutex);
    // Every pass erases the entry it found, which invalidates the iterator, so the key is looked
    // up afresh. The loop ends with a usable connection or with none left for the key.
    for (auto it = idle.find(key); it != idle.end() && it->first == key; it = idle.find(key)) {
      auto conn = std::move(it->second);
      idle.erase(it);
      // A zero time-out makes poll() return at once. Only the result 0, nothing to report, keeps
      // the connection; readable data, a hang-up or a failed poll drops it. The server may still
      // close just after this check, which is what the second attempt in one_hop() is for.
      pollfd waiting{conn->stream.native_handle(), POLLIN, 0};
      if (::poll(&waiting, 1, 0) == 0) return conn;
    }
    return nullptr;
  }

  void give_back(const std::string& key, std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex);
    // A connection over the limit is not stored and goes away with its unique_ptr. A limit of 0
    // therefore turns reuse off.
    if (idle.count(key) >= settings.max_idle_per_host) return;
    idle.emplace(key, std::move(conn));
  }

  struct HopOutcome {
    Result<HttpResponse, NetError> result;
  };

  // The errors of one exchange, worded with its address and time-out.
  struct ExchangeWords {
    // A reference, so the text must outlive this object. It belongs to the frame of one_hop(),
    // which waits for the exchange to end.
    const std::string& url_text;
    std::chrono::milliseconds timeout;
    NetError timed_out() const {
      return NetError(Kind::timeout, fmt::format("the request to {} did not complete within {}", url_text,
                                                 detail::millis_text(timeout)));
    }
    NetError cancelled() const {
      return NetError(Kind::cancelled, fmt::format("the request to {} was cancelled", url_text));
    }
  };

  // Reads the answer's body to its end into `response`, or hands it to the request's sink;
  // with `discard` it is read and dropped.
  template <class Parser>
  static asio::awaitable<Status<NetError>> read_body(AnyStream& stream, beast::flat_buffer& buffer, Parser& parser,
                                                     HttpResponse& response, const HttpRequest& original, bool discard,
                                                     std::size_t body_cap, const ExchangeWords& words,
                                                     CancelGate& gate) {
    const std::string& url_text = words.url_text;
    std::array<char, 16384> chunk{};
    // An answer without a body is done as soon as its head is parsed, so the loop is then not
    // entered.
    while (!parser.is_done()) {
      // The parser advances these two fields as it writes, so they are set back to the whole chunk
      // before each read.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      if (gate.requested) co_return std::unexpected(words.cancelled());
      auto [bec, n] = co_await http::async_read(stream, buffer, parser, detail::cancelled_by(&gate, use_tuple));
      (void)n;
      // Cancellation is tested before the error code, so a cancelled request reports that even
      // when the read succeeded or failed for another reason.
      if (gate.requested) co_return std::unexpected(words.cancelled());
      // need_buffer only says that the chunk is full while more body follows; the loop empties the
      // chunk and reads on.
      if (bec == http::error::need_buffer) bec = {};
      if (bec) {
        if (bec == http::error::body_limit) {
          co_return std::unexpected(NetError(Kind::too_large, fmt::format("the body of the answer of {} is over the limit of {} bytes", url_text, body_cap)));
        }
        if (bec == beast::error::timeout) co_return std::unexpected(words.timed_out());
        if (bec == asio::error::operation_aborted) co_return std::unexpected(words.cancelled());
        co_return std::unexpected(NetError(Kind::body, fmt::format("the body of the answer of {} could not be read: {}", url_text, detail::describe(bec))));
      }
      // `size` now holds the room left over: with 12000 of the 16384 bytes still free, 4384 bytes
      // were received.
      const std::size_t got = chunk.size() - parser.get().body().size;
      if (got == 0 || discard) continue;
      std::string_view piece(chunk.data(), got);
      if (original.body_sink) {
        // A sink that reports an error ends the exchange in mid-body. `reusable` is still false
        // then, so the connection is not pooled.
        auto taken = original.body_sink(piece);
        if (!taken) co_return std::unexpected(NetError(Kind::body, taken.error().message()));
      } else {
        // The parser's body limit, set in exchange_on(), bounds how far this can grow.
        response.body.append(piece);
      }
    }
    co_return Status<NetError>{};
  }

  static asio::awaitable<Result<HttpResponse, NetError>> exchange_on(
      AnyStream& stream, beast::flat_buffer& buffer, const http::request<http::string_body>& request,
      const HttpRequest& original, std::size_t body_cap, std::size_t header_cap, bool may_follow, bool& reusable,
      bool& stale, const std::string& url_text, std::chrono::milliseconds timeout_for_text, CancelGate& gate) {
    // Set first, so that every early return leaves a connection that will not be pooled; only the
    // last step of a complete exchange may change that.
    reusable = false;
    stale = false;
    // Every step is bound to the gate's signal; one not begun yet when the cancellation came
    // is not begun at all.
    auto until_cancelled = [&gate] { return detail::cancelled_by(&gate, use_tuple); };
    const ExchangeWords words{url_text, timeout_for_text};
    if (gate.requested) co_return std::unexpected(words.cancelled());
    auto [wec, written] = co_await http::async_write(stream, request, until_cancelled());
    (void)written;
    if (gate.requested) co_return std::unexpected(words.cancelled());
    if (wec) {
      if (wec == beast::error::timeout) co_return std::unexpected(words.timed_out());
      if (wec == asio::error::operation_aborted) co_return std::unexpected(words.cancelled());
      // Only reported here: one_hop() decides whether the request may be sent again.
      stale = is_stale(wec);
      co_return std::unexpected(NetError(Kind::io, fmt::format("the request to {} could not be sent: {}", url_text,
                                                               detail::describe(wec))));
    }
    // Interim (1xx) answers are read and passed over; the next head is the final answer. An
    // upgrade (101) was never asked for, so it ends the exchange as it is.
    std::optional<http::response_parser<http::buffer_body>> parsing;
    for (std::size_t interim = 0;; ++interim) {
      if (interim > max_interim_answers) {
        co_return std::unexpected(NetError(Kind::io, fmt::format("the answer of {} holds more than {} interim answers",
                                                                 url_text, max_interim_answers)));
      }
      // A parser handles a single message, so each head gets a new one. The last one outlives the
      // loop, because it goes on to read the body.
      auto& parser = parsing.emplace();
      // Beast takes a 32-bit limit; clamping keeps a larger setting from wrapping round to a small
      // one.
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(header_cap, UINT32_MAX)));
      parser.body_limit(body_cap);
      // The answer to HEAD may declare a Content-Length yet carries no body. Without this the
      // parser would wait for bytes that never come.
      if (iequals(original.method, "HEAD")) parser.skip(true);
      auto [hec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, until_cancelled());
      (void)head_bytes;
      if (gate.requested) co_return std::unexpected(words.cancelled());
      if (hec) {
        if (hec == beast::error::timeout) co_return std::unexpected(words.timed_out());
        if (hec == asio::error::operation_aborted) co_return std::unexpected(words.cancelled());
        // Stale means that no byte of an answer arrived. After an interim answer, or with part of
        // a head in the buffer, the server had already begun to respond, so the request must not
        // be repeated.
        stale = interim == 0 && is_stale(hec) && buffer.size() == 0;
        // This can come up while reading the head, since a declared Content-Length over the limit
        // is refused before any body is read.
        if (hec == http::error::body_limit) {
          co_return std::unexpected(NetError(Kind::too_large, fmt::format("the body of the answer of {} is over the limit of {} bytes", url_text, body_cap)));
        }
        if (hec == http::error::header_limit) {
          co_return std::unexpected(NetError(Kind::too_large, fmt::format("the answer of {} has a head over {} bytes", url_text, header_cap)));
        }
        co_return std::unexpected(NetError(Kind::io, fmt::format("no answer from {}: {}", url_text, detail::describe(hec))));
      }
      const auto code = parser.get().result_int();
      // 100 and 102 to 199 go round again; bytes of the next head that came along are still in
      // `buffer`.
      if (code < 100 || code >= 200 || code == 101) break;
    }
    auto& parser = *parsing;
    HttpResponse response;
    const auto& head = parser.get();
    response.status = static_cast<int>(head.result_int());
    response.reason = std::string(head.reason());
    for (const auto& field : head) response.headers.add(std::string(field.name_string()), std::string(field.value()));
    response.url = url_text;
    // The body of a redirect that is going to be followed is read (to keep the connection) but
    // neither kept nor handed to the sink.
    const bool discard = may_follow && is_redirect(response.status) && response.headers.contains("Location");
    // The head sink runs before the body is read, so it sees status and headers with an empty
    // body, and its error stops the exchange.
    if (original.head_sink && !discard) {
      auto taken = original.head_sink(response);
      if (!taken) co_return std::unexpected(NetError(Kind::body, taken.error().message()));
    }
    auto reading = read_body(stream, buffer, parser, response, original, discard, body_cap, words, gate);
    if (auto read = co_await std::move(reading); !read) co_return std::unexpected(std::move(read.error()));
    // Only a connection whose answer was read to its end, with nothing more sent behind it,
    // can carry the next request: unread bytes would be taken for the next answer.
    reusable = parser.get().keep_alive() && response.status != 101 && buffer.size() == 0;
    co_return response;
  }

  // Sends one request to one address, without following redirects. `original` and `headers` are
  // references into the frame of exchange(), which waits for this coroutine; the method and body
  // are copies, as they can differ from hop to hop.
  static asio::awaitable<Result<HttpResponse, NetError>> one_hop(std::shared_ptr<Impl> self, Url url,
                                                                 const HttpRequest& original, const HttpHeaders& headers,
                                                                 std::string method, std::string body, TimePoint deadline,
                                                                 std::chrono::milliseconds timeout_text, bool may_follow,
                                                                 CancelGate& gate) {
    http::request<http::string_body> request;
    request.version(11);
    request.method_string(method);
    request.target(url.target);
    request.set(http::field::host, url.host_header());
    request.set(http::field::user_agent, self->settings.user_agent);
    for (const auto& [name, value] : headers.fields()) request.insert(name, value);
    // POST, PUT and PATCH get a Content-Length even when empty ("Content-Length: 0"), while a GET
    // without a body gets none.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      request.body() = std::move(body);
      request.prepare_payload();
    }
    request.keep_alive(true);

    const std::string key = pool_key(url);
    const std::string url_text = url.text();
    const std::size_t body_cap = original.max_body_bytes.value_or(self->settings.max_body_bytes);
    // Fixed before the loop, so a second attempt does not get a fresh connect time-out. Each hop
    // has its own, whereas `deadline` spans all hops.
    const TimePoint connect_deadline = detail::deadline_after(self->settings.connect_timeout);

    for (int attempt = 0; attempt < 2; ++attempt) {
      // Only the first attempt looks in the pool. The second always opens a connection, so it
      // cannot meet another stale one.
      std::unique_ptr<Connection> conn = attempt == 0 ? self->take_idle(key) : nullptr;
      const bool reused = conn != nullptr;
      if (!conn) {
        auto opened = co_await detail::open_transport(self->strand, url, self->tls.get(), connect_deadline, deadline, &gate,
                                                    self->settings.name_lookups);
        if (!opened) co_return std::unexpected(opened.error());
        // Whichever kind of transport was opened is moved into an AnyStream, so the code below
        // handles them alike.
        auto stream = std::visit([](auto& transport) { return AnyStream::over(std::move(transport)); }, *opened);
        conn = std::make_unique<Connection>(Connection{std::move(stream), {}});
        // The lock ends with this block, before the exchange is awaited; held across a co_await it
        // would block other users of the pool.
        std::lock_guard lock(self->mutex);
        ++self->opened;
      } else {
        // A pooled stream was left without an expiry, so it needs this request's deadline before
        // it is used.
        if (deadline != detail::never) conn->stream.expires_at(deadline); else conn->stream.expires_never();
      }
      bool reusable = false;
      bool stale = false;
      // Overwritten by the next statement; this text reaches no caller.
      Result<HttpResponse, NetError> result = std::unexpected(NetError(Kind::io, "unreachable"));
      result = co_await exchange_on(conn->stream, conn->buffer, request, original, body_cap,
                                    self->settings.max_header_bytes, may_follow, reusable, stale, url_text,
                                    timeout_text, gate);
      // All of these must hold for a second sending. The new attempt keeps the same deadline, and
      // `continue` destroys the closed connection.
      if (!result && reused && stale && !gate.requested && may_send_again(method)) {
        self->log.debug("{} {}: the kept-alive connection was closed by the server; sending the request once more on a new one",
                        method, url_text);
        continue;
      }
      if (result && reusable) {
        // The expiry belongs to the finished request; left in place it could run out while the
        // connection lies idle.
        conn->stream.expires_never();
        self->give_back(key, std::move(conn));
      }
      co_return result;
    }
    // Not reached: the second attempt never reuses a connection, so `continue` cannot run there
    // and it always returns.
    co_return std::unexpected(NetError(Kind::io, fmt::format("no answer from {}", url_text)));
  }

  // Validates the request, then runs one hop after another until an answer is final. `request` is
  // held by value because the hops refer to it, its sinks and its limits throughout.
  static asio::awaitable<Result<HttpResponse, NetError>> exchange(std::shared_ptr<Impl> self, HttpRequest request,
                                                                  CancelGate& gate) {
    const auto timeout = request.timeout ? request.timeout : self->settings.timeout;
    // Taken once for the whole request, so redirects use up the same time rather than starting it
    // anew.
    const TimePoint deadline = detail::deadline_after(timeout);
    const auto timeout_text = timeout.value_or(std::chrono::milliseconds{0});

    auto parsed = Url::parse(request.url);
    if (!parsed) co_return std::unexpected(NetError(Kind::invalid_request, parsed.error().message()));
    Url url = std::move(*parsed);
    if (url.scheme != "http" && url.scheme != "https") {
      co_return std::unexpected(NetError(Kind::invalid_request, fmt::format("the address {} is not an http or https address", request.url)));
    }
    // The method follows the same token rule as a header name, so a space or line break cannot
    // alter the request line.
    if (request.method.empty() || !check_header(request.method, "")) {
      co_return std::unexpected(NetError(Kind::invalid_request, fmt::format("the method \"{}\" is not valid", request.method)));
    }
    // Checked before anything is sent, because a line break in a value would start a new header
    // line in the request.
    for (const auto& [name, value] : request.headers.fields()) {
      if (auto ok = check_header(name, value); !ok) co_return std::unexpected(NetError(Kind::invalid_request, ok.error().message()));
    }
    // Working copies that a redirect may change.
    HttpHeaders headers = request.headers;
    std::string method = request.method;
    std::string body = request.body;
    for (std::size_t hop = 0;; ++hop) {
      // Loopback hosts are exempt. Only the first hop can fail here, since following a redirect
      // removes the header.
      if (!url.is_tls() && !url.is_loopback() && headers.contains("Authorization")) {
        co_return std::unexpected(NetError(Kind::invalid_request,
            fmt::format("credentials are not sent over plain http to {}", url.host)));
      }
      auto result = co_await one_hop(self, url, request, headers, method, body, deadline, timeout_text,
                                     hop < self->settings.max_redirects, gate);
      // With max_redirects at 2, hops 0 and 1 are followed and a redirect answering hop 2 is
      // returned as it is, after three requests in all.
      if (!result || !is_redirect(result->status) || hop >= self->settings.max_redirects) co_return result;
      auto location = result->headers.get("Location");
      if (!location) co_return result;
      // Location may be relative, so it is resolved against the address of this hop, not the one
      // first asked for.
      auto next = url.resolve(*location);
      if (!next || (next->scheme != "http" && next->scheme != "https")) {
        co_return std::unexpected(NetError(Kind::redirect, fmt::format("the redirect from {} to {} cannot be followed",
                                                                        url.text(), *location)));
      }
      // Credentials stay with the address they were meant for.
      headers.remove("Authorization");
      // Dropped on every redirect, even one within the same host, and not restored on later hops.
      headers.remove("Cookie");
      headers.remove("Proxy-Authorization");
      // A 303 turns every method but HEAD into GET; 301 and 302 do so only for POST. A PUT
      // answered with 302 is sent on as PUT with its body, and 307 and 308 always keep both.
      if (result->status == 303 || ((result->status == 301 || result->status == 302) && method == "POST")) {
        if (method != "HEAD") method = "GET";
        body.clear();
        headers.remove("Content-Type");
      }
      url = std::move(*next);
    }
  }
};

// The TLS context is built once and serves every connection of the client; if that fails, no
// client is returned.
Result<HttpClient> HttpClient::create(asio::any_io_executor executor, HttpClientSettings settings) {
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(settings));
  auto tls = detail::make_client_tls_context(impl->settings.tls);
  if (!tls) return fail(tls.error());
  impl->tls = std::move(*tls);
  return HttpClient(std::move(impl));
}

// The exchange runs on the client's strand. The caller's cancellation ends the step in progress at
// once, and the connection, whose state is then unknown, is closed rather than kept.
asio::awaitable<Result<HttpResponse, NetError>> HttpClient::send(HttpRequest request) const {
  // The exchange refers to the gate by plain reference, so this shared pointer must live until the
  // exchange has ended.
  auto gate = std::make_shared<CancelGate>();
  co_return co_await detail::on_strand(impl_->strand, gate, Impl::exchange(impl_, std::move(request), *gate));
}

asio::awaitable<Result<HttpResponse, NetError>> HttpClient::get(std::string url) const {
  HttpRequest request;
  request.url = std::move(url);
  co_return co_await send(std::move(request));
}

const HttpClientSettings& HttpClient::settings() const { return impl_->settings; }

std::size_t HttpClient::connections_opened() const {
  // Needed because exchanges raise the counter on the strand while the caller may be on another
  // thread.
  std::lock_guard lock(impl_->mutex);
  return impl_->opened;
}

}  // namespace qv::net
