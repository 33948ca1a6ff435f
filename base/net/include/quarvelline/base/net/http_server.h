#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quarvelline/base/error.h"
#include "quarvelline/base/net/http_message.h"
#include "quarvelline/base/net/websocket.h"

namespace qv::net {

// The head of a request as it arrived, before its body is read.
struct ServerRequestHead {
  std::string method{};
  std::string target{};  // path and query as sent
  unsigned version = 11;  // 10, 11, or 20 for HTTP/2
  // HTTP/2's extended CONNECT: the protocol the stream is opened for (":protocol"), empty
  // otherwise. Such a request also carries it as an Upgrade field, as its HTTP/1.1 form would.
  std::string protocol{};
  // Header fields; over HTTP/2 their names are in lower case, and a Host field stands for the
  // ":authority" when the request has none.
  HttpHeaders headers{};
  boost::asio::ip::tcp::endpoint local{};
  boost::asio::ip::tcp::endpoint remote{};

  // An HTTP/1.1 upgrade request naming "websocket" in its Upgrade header (any letter case), or
  // an HTTP/2 extended CONNECT for "websocket".
  bool is_websocket_upgrade() const;
  // The target's path, without the query.
  std::string_view path() const;
};

// Why the rest of a streamed request body cannot be read: the status the request deserves (413
// past the body limit, 431 for oversized chunk framing, 400 for a malformed or cut-off body,
// 408 for one that did not arrive in time) and a sentence saying so.
struct BodyFault {
  int status = 400;
  std::string text{};
};

// A request body that the handler reads piece by piece as it arrives (HttpService::stream_body),
// so a large body never sits whole in memory. Read it from the handler's own coroutine only; once
// the handler has answered, it reads no more.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to `max` bytes of the body (at least one), or an empty piece once the body has ended. The
  // piece stays valid until the next read. After a fault every read fails the same way.
  virtual boost::asio::awaitable<Result<std::string_view, BodyFault>> read(std::size_t max) = 0;
  // Whether the body was read to its end.
  virtual bool finished() const = 0;

  // A stream over a body already in memory.
  static std::shared_ptr<BodyStream> of_text(std::string body);
};

struct ServerRequest {
  ServerRequestHead head{};
  // For a head the service named secret (HttpService::secret_body), the server keeps no other
  // copy of these bytes: this body is the service's to wipe.
  std::string body{};
  // What the service's screen() learnt from the head (empty when it kept nothing).
  std::any screened{};
  // For a head whose body the service streams (HttpService::stream_body): the body, `body` then
  // stays empty. Null otherwise.
  std::shared_ptr<BodyStream> body_stream{};
};

struct ServerResponse {
  int status = 200;
  HttpHeaders headers{};
  std::string body{};
  // Set for answers to HEAD: headers (with Content-Length of `body`) but no body bytes.
  bool head_only = false;

  static ServerResponse text(int status, std::string body);
  static ServerResponse json(int status, std::string body);
};

// Answer to an upgrade request: take the connection over as a WebSocket.
struct WebSocketAccept {
  std::string subprotocol{};  // echoed in Sec-WebSocket-Protocol when not empty
  HttpHeaders headers{};      // further headers of the 101 answer
  WebSocketLimits limits{};
  // Runs as a task of its own once the upgrade completed; it owns the connection.
  std::function<boost::asio::awaitable<void>(WebSocket)> session;
};

using ServerReply = std::variant<ServerResponse, WebSocketAccept>;

// A service's verdict on a request head, given before anything of the body is read.
struct HeadVerdict {
  // Set: the request is refused with this answer, its body is never read and the connection
  // closes after the answer.
  std::optional<ServerResponse> refusal{};
  // Handed to handle() in ServerRequest::screened when the request goes on.
  std::any screened{};
  // Whether the service knows who is asking (a verified token, say). At the connection cap a
  // request in progress from a caller it does not know gives way to a new connection, as an
  // idle connection does (the one that has waited longest first); a known caller's request is
  // kept until it ends.
  bool known_caller = true;
};

// What a server serves: every request of every connection goes to one service, possibly from
// several threads at once.
class HttpService {
 public:
  virtual ~HttpService() = default;
  // Largest request body accepted for this head; a larger one is answered by too_large().
  virtual std::size_t body_limit(const ServerRequestHead& head) const;
  virtual ServerResponse too_large(const ServerRequestHead& head) const;
  // Whether this head's body holds secret material (a submitted key). Its bytes are then read
  // into buffers that are overwritten with zeros before they are released or grow, and once
  // the body is read the connection's read buffer is overwritten too (all but the bytes of a
  // next request). False by default.
  virtual bool secret_body(const ServerRequestHead& head) const;
  // Whether this head's body is handed to handle() unread, as ServerRequest::body_stream. The
  // body limit still holds (a read past it fails with 413 and too_large()'s text), and so does
  // the request's deadline while the body is read. What the handler leaves unread is dropped:
  // the connection closes after the answer. Over HTTP/2 the body is gathered first, within its
  // limit, and then read from memory. False by default; never for upgrades or secret bodies.
  virtual bool stream_body(const ServerRequestHead& head) const;
  // Whether this head is answered without its body (a route that takes none): the request goes
  // to handle() as soon as its head is screened, with an empty body, and whatever body comes
  // with it is never read: over HTTP/1.1 the connection closes after the answer, over HTTP/2
  // the stream is reset once answered. False by default; never for upgrades.
  virtual bool ignores_body(const ServerRequestHead& head) const;
  // Looks at each head before its body is read (the access check belongs here, so a caller
  // without the right to send a body never gets it read). Accepts every head by default.
  virtual boost::asio::awaitable<HeadVerdict> screen(const ServerRequestHead& head);
  virtual boost::asio::awaitable<ServerReply> handle(ServerRequest request) = 0;
};

struct HttpServerSettings {
  // Largest request head. Chunk extensions and the trailer of a chunked body are held to the
  // same limit, each on its own; over it the request gets 431.
  std::size_t max_header_bytes = 64 * 1024;
  // A new connection must send the first byte of its first request within this.
  std::chrono::milliseconds first_byte_timeout{5000};
  // Once the first byte of a request arrived, the whole request must arrive within this; an
  // answer must be taken by the client within it too.
  std::chrono::milliseconds request_timeout{30000};
  // A kept-alive connection with no new request for this long is closed.
  std::chrono::milliseconds idle_timeout{10000};
  // A head must keep arriving at this many bytes a second, after a grace period counted from
  // its first byte; a slower one is cut.
  std::size_t min_head_rate = 1024;
  std::chrono::milliseconds head_grace{2000};
  // A request body must keep arriving at this many bytes a second, after a grace period counted
  // from when the server starts to wait for it. Only the time spent waiting for its bytes counts,
  // not a handler's own work between the reads of a streamed body. A slower one is cut (HTTP/2:
  // its stream is reset). 0: no pace, only the request's deadline.
  std::size_t min_body_rate = 1024;
  std::chrono::milliseconds body_grace{2000};
  // HTTP connections served at once. A new connection beyond them takes the place of the one
  // that has waited longest without a known caller's request (idle, sending its head, or busy
  // with the request of a caller the service does not know: HeadVerdict::known_caller), which
  // is closed; when every connection is busy with a known caller's request, new ones wait in the
  // listener's queue until one ends.
  std::size_t max_connections = 512;
  // Upgraded (WebSocket) connections held at once; further upgrades are answered 503. They
  // are not counted in max_connections, so both together bound the descriptors the server uses.
  std::size_t max_upgraded = 256;
  // What messages still being read on the upgraded connections may hold together beyond the
  // first MiB of each (see MessageBudget), unless the service gives a connection a budget of its
  // own; 0: no shared bound, each message answers only to its connection's limits.
  std::size_t websocket_budget = 256 * 1024 * 1024;
  // When accepting fails (out of descriptors, for instance), accepting pauses this long.
  std::chrono::milliseconds accept_pause{100};
  // After a refusal (a head or body too large, a malformed request) the server stops sending and
  // reads and drops what the client is still sending, for at most this long and this many bytes,
  // before it closes: closing with unread bytes would reset the connection, and a client still
  // writing its body would lose the answer.
  std::chrono::milliseconds linger_timeout{2000};
  std::size_t linger_bytes = 16 * 1024 * 1024;
  // Streams one HTTP/2 connection may have open at once; requests whose stream the client reset
  // count until their handler ends, and further streams are refused meanwhile.
  std::uint32_t h2_max_streams = 100;
  // What one HTTP/2 connection may hold of answers its client has not taken yet (its windows
  // closed, or its socket full): while it holds this much, no further handler starts on it and
  // the requests wait, their streams open, until the client takes some or resets them. An
  // answer larger than this still goes out whole.
  std::size_t h2_answer_budget = 1024 * 1024;
  // Requests one HTTP/2 connection works on at once (heads the service is screening, handlers
  // running); further ones wait their turn in the order they came, their streams open. With the
  // budget this bounds what one connection can hold (the budget and what its running handlers
  // answer), and how much work one connection's turn on the threads may take.
  std::uint32_t h2_max_active = 16;
  // For tests of the wiping: called on the connection's strand with the connection's whole read
  // buffer, read or not, once each request's body is read (HTTP/1.1) and after each batch of
  // bytes the connection took in (HTTP/2). Empty: never called.
  std::function<void(std::string_view read_buffer)> inspect_read_buffer{};
};

// HTTP/1.1 server on one or more addresses (keep-alive, WebSocket upgrades), which also serves
// HTTP/2 to clients that open with its preface (prior knowledge, no TLS; WebSockets over
// extended CONNECT). Stopping is graceful: stop accepting, let open requests finish and close
// idle connections (HTTP/2: GOAWAY, then the open streams finish), then, when a window passes,
// drop what is left. Copies share one server. A stopped server lets go of its
// service, so a service may hold the server that serves it.
class HttpServer {
 public:
  // Binds every address (port 0 picks a free port) and starts nothing yet. Only loopback
  // addresses (127.0.0.0/8, ::1) are accepted. Fails with the system's text for the first
  // address that cannot be bound.
  static Result<HttpServer> bind(boost::asio::any_io_executor executor,
                                 const std::vector<boost::asio::ip::tcp::endpoint>& addresses,
                                 std::shared_ptr<HttpService> service, HttpServerSettings settings = {});

  // The bound address of each listener, in the order given to bind().
  std::vector<boost::asio::ip::tcp::endpoint> local_endpoints() const;

  // Accepts and serves until stopped; completes once the listeners are closed and no
  // connection is left (or the hard stop came). Call once.
  boost::asio::awaitable<void> run() const;

  // Stop accepting; idle connections close at once, busy ones after their current answer.
  void begin_graceful_stop() const;
  // Hard stop once `window` has passed (counted from this call), unless everything ended.
  void stop_after(std::chrono::milliseconds window) const;
  // Drop every connection now and end run(). Upgraded WebSockets are not touched.
  void stop_now() const;

  // HTTP connections open now (upgraded ones are no longer counted).
  std::size_t open_connections() const;
  // Upgraded connections whose session is still running.
  std::size_t open_upgraded() const;
  // Bytes of answers the server holds that their clients have not taken yet: HTTP/2 answers
  // waiting for their streams' windows, and HTTP/1.1 answers being written.
  std::size_t held_answer_bytes() const;

 private:
  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_{};
};

}  // namespace qv::net
