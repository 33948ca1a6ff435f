#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/error.h"
#include "quarvelline/base/net/http_message.h"
#include "quarvelline/base/net/net_error.h"
#include "quarvelline/base/net/tls.h"

namespace qv::net {

// Memory that messages still being read may hold together on every connection given the same
// budget (a server's upgraded connections share one). A message holds its first MiB on its own;
// beyond that it takes from the budget as it grows and gives back what it took once it is read.
// A message that finds the budget spent is refused: the connection is closed with code 1013
// (try again later), and what the message held is let go at once.
class MessageBudget {
 public:
  static constexpr std::size_t kOwnBytes = 1024 * 1024;  // of each message, outside the budget

  explicit MessageBudget(std::size_t bytes) : left_(bytes) {}
  // Takes `bytes` when that many are left.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes) { left_.fetch_add(bytes); }
  std::size_t left() const { return left_.load(); }

 private:
  std::atomic<std::size_t> left_;
};

// Limits and timers of an open WebSocket, for either side.
struct WebSocketLimits {
  // A message, or a single frame, over its limit ends the connection with a close frame of
  // code 1009 (as soon as a frame header announces more).
  std::size_t max_message_bytes = 64 * 1024 * 1024;
  std::size_t max_frame_bytes = 16 * 1024 * 1024;
  // Time allowed for the peer to answer a close frame before the socket is dropped: ours, or
  // the one sent for a protocol violation of the peer.
  std::chrono::milliseconds close_timeout{5000};
  // With a value: a ping is sent when the peer is silent for half of it, and the connection is
  // dropped when it stays silent for all of it. Only reading notices the peer, so a side that
  // stops reading is dropped too. None: a silent peer is held for ever.
  std::optional<std::chrono::milliseconds> idle_timeout{std::chrono::milliseconds{30000}};
  // Shared with other connections; none: only the limits above hold a message.
  std::shared_ptr<MessageBudget> budget{};
  // Called on the connection's executor for every pong the peer sends (while it is read).
  std::function<void()> on_pong{};
};

struct WebSocketSettings {
  // Offered in this order in Sec-WebSocket-Protocol.
  std::vector<std::string> subprotocols{};
  // When subprotocols are offered, the server must select exactly one of them.
  bool require_subprotocol = true;
  // Further handshake headers (Authorization, for instance).
  HttpHeaders headers{};
  // Deadline over resolving, connecting, TLS and the opening handshake.
  std::chrono::milliseconds handshake_timeout{10000};
  WebSocketLimits limits{};
  TlsSettings tls{};
  // The executor is an event loop that one thread at a time runs, and every operation of the
  // connection is started from the thread running it: the connection then needs no strand of its
  // own, and an operation that no cancellation can reach runs in the calling task itself instead
  // of being handed to the loop and back.
  bool serial_loop = false;
  // Where the host name is looked up (see HttpClientSettings::name_lookups). Empty: the
  // connection's executor.
  boost::asio::any_io_executor name_lookups{};
};

struct WebSocketMessage {
  enum class Kind : std::uint8_t { text, binary, close };
  Kind kind = Kind::text;
  std::string data{};              // the payload; the close reason for `close`
  std::uint16_t close_code = 0;  // for `close`: the peer's code, 1005 when it sent none
};

// One open WebSocket connection, client or server side. One read and one write may be in flight
// at the same time (from different tasks); pings are answered by the connection itself.
// Dropping the last copy closes the socket without a closing handshake.
class WebSocket {
 public:
  // Opens ws:// or wss:// `url`. Credentials (an Authorization header, or a subprotocol entry
  // starting "auth.bearer.") go over plain ws only to the local machine. A caller that gives up
  // (a cancellation, or a stop winning a select) ends the attempt at once, in any step, with
  // NetError::Kind::cancelled, and what was opened so far is closed.
  static boost::asio::awaitable<Result<WebSocket, NetError>> connect(
      boost::asio::any_io_executor executor, std::string url, WebSocketSettings settings = {});

  // The next text or binary message, or the peer's close frame (after which the connection is
  // closed). A connection that ends without a close frame fails with Kind::closed.
  boost::asio::awaitable<Result<WebSocketMessage, NetError>> read() const;
  boost::asio::awaitable<Status<NetError>> send_text(std::string text) const;
  boost::asio::awaitable<Status<NetError>> send_binary(std::string bytes) const;
  boost::asio::awaitable<Status<NetError>> ping(std::string payload = {}) const;
  // Sends a close frame and waits, up to the close timeout, for the peer's answer.
  boost::asio::awaitable<Status<NetError>> close(std::uint16_t code = 1000, std::string reason = {}) const;
  // Drops the socket at once, without a closing handshake.
  void abort() const;

  bool is_open() const;
  // The selected subprotocol as the handshake answer (client) or our reply (server) named it;
  // empty when none.
  const std::string& subprotocol() const;
  // Client side: the server's handshake answer; server side: the client's upgrade request.
  const HttpHeaders& handshake_headers() const;

  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_{};
};

}  // namespace qv::net
