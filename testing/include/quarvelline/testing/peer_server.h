#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/base/net/http_message.h"
#include "quarvelline/testing/test_ca.h"

namespace qv::testing {

// One scripted HTTP answer of a stand-in peer.
struct PeerReply {
  enum class Mode : std::uint8_t {
    answer,  // send the answer (after `delay`)
    stall,   // read the request and never answer until the peer stops
    drop,    // read the request and close the connection without answering
    raw,     // write `body` to the connection as it is (any number of answers, or junk), keep reading
  };
  Mode mode = Mode::answer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};
  // For `raw`: close the connection once the bytes are written instead of reading on.
  bool close_after = false;

  static PeerReply ok(std::string body, std::string content_type = "application/json");
  static PeerReply status_only(int status);
  static PeerReply redirect(int status, std::string location);
  static PeerReply stalled();
  static PeerReply dropped();
  static PeerReply raw(std::string bytes);
  // `bytes` written as they are, then the connection closed (an answer cut short).
  static PeerReply cut(std::string bytes);
};

// One scripted WebSocket frame sent by a stand-in peer.
struct PeerFrame {
  // stall: nothing is sent; from then on the connection is neither read nor written, as by a
  // program that has stopped reading (pings go unanswered).
  enum class Kind : std::uint8_t { text, binary, ping, close, raw, stall };
  Kind kind = Kind::text;
  std::string data{};  // payload; for `raw`, bytes written to the transport as they are
  std::uint16_t close_code = 1000;
  std::chrono::milliseconds delay{0};

  static PeerFrame text(std::string data) { return {Kind::text, std::move(data), 1000, {}}; }
  static PeerFrame binary(std::string data) { return {Kind::binary, std::move(data), 1000, {}}; }
  static PeerFrame close(std::uint16_t code = 1000) { return {Kind::close, {}, code, {}}; }
  static PeerFrame stall() { return {Kind::stall, {}, 1000, {}}; }
  // A frame header announcing `payload_length` bytes of text, with no payload behind it.
  static PeerFrame oversized_header(std::uint64_t payload_length);
};

// How a stand-in peer answers a WebSocket upgrade on one path.
struct PeerSocketScript {
  // Sent back in Sec-WebSocket-Protocol, whatever was offered; none: the header is left out.
  std::optional<std::string> subprotocol{};
  // Refuse the upgrade with this status.
  std::optional<int> refuse_status{};
  // Read the upgrade request and never answer.
  bool stall_handshake = false;
  // Called once an upgrade request has been read, before it is answered (or left unanswered).
  std::function<void()> on_upgrade{};
  // Sent in order once the connection is open.
  std::vector<PeerFrame> frames{};
  enum class Then : std::uint8_t { read, close, drop, stall };
  // After the frames: keep reading (and recording) messages, send a close, cut the socket, or
  // neither read nor write until the peer stops (pings and close frames go unanswered).
  Then then = Then::read;
  // Send every received text or binary message back.
  bool echo = false;
  // Called for every received text or binary message; the frames it returns are sent in order.
  std::function<std::vector<PeerFrame>(const std::string& message)> respond{};
  // Called for every ping the client sends (the pong goes back by itself).
  std::function<void()> on_ping{};
};

// A request as the stand-in peer received it.
struct RecordedRequest {
  std::string method{};
  std::string target{};
  qv::net::HttpHeaders headers{};
  std::string body{};
};

struct PeerServerOptions {
  std::optional<TlsIdentity> tls{};  // serve https/wss with this certificate
};

// Stand-in for an outside server on 127.0.0.1 (plain or TLS) that answers from a script and
// records what it received. It runs on a thread of its own; tests script it before use.
class PeerServer {
 public:
  using Options = PeerServerOptions;

  static Result<std::unique_ptr<PeerServer>> start(Options options = {});
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>" (https with TLS); "ws://..." or "wss://...".
  std::string http_url(std::string_view path = "/") const;
  std::string ws_url(std::string_view path = "/") const;

  // Answers for `method` and `path` (the target without its query), used in order; the last
  // one repeats. Paths without a script answer 404.
  void reply(std::string method, std::string path, std::vector<PeerReply> replies);
  void reply(std::string method, std::string path, PeerReply reply) {
    reply_all(std::move(method), std::move(path), std::move(reply));
  }
  // Answers computed from each request; replaces any scripted answers of that route.
  void handle(std::string method, std::string path, std::function<PeerReply(const RecordedRequest&)> handler);
  // The script for upgrades on `path`: one per connection in order, the last one repeats.
  void websocket_sequence(std::string path, std::vector<PeerSocketScript> scripts);
  void websocket(std::string path, PeerSocketScript script) {
    websocket_sequence(std::move(path), std::vector<PeerSocketScript>{std::move(script)});
  }
  // Sends `frame` on every open WebSocket session of `path` whose scripted frames are done.
  void push(const std::string& path, PeerFrame frame);
  // WebSocket sessions of `path` open now (scripted frames sent, not yet ended).
  std::size_t open_sessions(const std::string& path) const;

  std::vector<RecordedRequest> requests() const;
  // Text and binary messages received on WebSocket connections, in order of arrival.
  std::vector<std::string> messages() const;
  // TCP connections accepted so far.
  std::size_t connections() const;

  // Stops serving and closes every connection; also done by the destructor.
  void stop();

  struct Impl;

 private:
  void reply_all(std::string method, std::string path, PeerReply reply);
  explicit PeerServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_{};
};

}  // namespace qv::testing
