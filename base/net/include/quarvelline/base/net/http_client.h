#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/error.h"
#include "quarvelline/base/net/http_message.h"
#include "quarvelline/base/net/net_error.h"
#include "quarvelline/base/net/tls.h"

namespace qv::net {

struct HttpClientSettings {
  // Deadline over the whole exchange: connecting, sending, and reading the head and the whole
  // body (redirects included). None: no deadline.
  std::optional<std::chrono::milliseconds> timeout{};
  // Deadline for resolving and connecting (TLS handshake included). None: only `timeout`.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Redirects followed for one request; 0 hands every 3xx answer back to the caller.
  std::size_t max_redirects = 0;
  // Response bodies over this size fail with NetError::Kind::too_large.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // Response heads over this size fail.
  std::size_t max_header_bytes = 64 * 1024;
  // Idle connections kept for reuse per scheme, host and port.
  std::size_t max_idle_per_host = 4;
  TlsSettings tls{};
  std::string user_agent = "quarvelline";
  // The log target of the client's own lines (its owner's, so that the owner's filter applies).
  std::string log_target = "NET";
  // Where host names are looked up. On a loop that a runtime runs (async::Runtime), the lookup
  // is a job on that runtime's blocking pool (getaddrinfo on one of its waiting threads); on any
  // other loop, Asio's resolver, which starts a thread of its own for each loop it looks names up
  // for. So a client on an event loop of its own names the runtime's loop here. Empty: the
  // client's executor. IP literals are never looked up.
  boost::asio::any_io_executor name_lookups{};
};

// HTTP/1.1 and HTTPS client with a pool of kept-alive connections. Copies share the pool; one
// client may be used by many tasks at once. Credentials (an Authorization header) are sent over
// plain http only to the local machine, and never to the target of a redirect.
//
// A request is sent once: whether a failed one is tried again is the caller's decision. The one
// exception is a GET or HEAD that fails before any byte of its answer on a kept-alive connection
// the server had closed meanwhile; it is sent once more on a new connection (logged at debug).
class HttpClient {
 public:
  // Fails only when the TLS settings cannot be applied (an unreadable trust anchor).
  static Result<HttpClient> create(boost::asio::any_io_executor executor, HttpClientSettings settings = {});

  // One exchange. 3xx answers are returned as they are unless redirects were allowed.
  boost::asio::awaitable<Result<HttpResponse, NetError>> send(HttpRequest request) const;
  boost::asio::awaitable<Result<HttpResponse, NetError>> get(std::string url) const;

  const HttpClientSettings& settings() const;
  // Connections opened so far (kept-alive ones are counted once).
  std::size_t connections_opened() const;

 private:
  struct Impl;
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_{};
};

}  // namespace qv::net
