#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvelline/base/error.h"
#include "quarvelline/testing/peer_server.h"
#include "quarvelline/testing/test_ca.h"

namespace qv::testing {

// One scripted answer of the stand-in strategy server to one call.
struct StrategyReply {
  enum class Mode : std::uint8_t {
    result,      // {"jsonrpc":"2.0","id":<id>,"result":<result>}
    error,       // {"jsonrpc":"2.0","id":<id>,"error":{"code":..,"message":..[,"data":..]}}
    raw,         // `body` sent as it is (any bytes)
    silent,      // no answer at all (past any time-out)
    close,       // WebSocket: a close frame instead of the answer; HTTP: the connection is cut
    status,      // HTTP: `status` with `body` (empty by default)
  };
  Mode mode = Mode::result;
  std::string result = "{}";      // JSON text
  std::int64_t code = 0;
  std::string message{};
  std::optional<std::string> data{};  // JSON text
  // The reply's id as JSON text ("8", "\"7\"", "7.0", "null"); none: the request's own id.
  std::optional<std::string> id{};
  int status = 200;
  std::string body{};
  // WebSocket: JSON texts of notifications sent before the answer, in the session's encoding.
  std::vector<std::string> before{};
  // WebSocket: JSON texts sent after the answer (late replies, notifications), in the session's
  // encoding.
  std::vector<std::string> after{};
  // WebSocket: after the answer the program reads nothing more on this connection (its pings
  // go unanswered); later connections are served as before.
  bool then_stop_reading = false;

  static StrategyReply ok(std::string result_json) { return {.result = std::move(result_json)}; }
  static StrategyReply failure(std::int64_t code, std::string message) {
    return {.mode = Mode::error, .code = code, .message = std::move(message)};
  }
  static StrategyReply no_answer() { return {.mode = Mode::silent}; }
  static StrategyReply cut() { return {.mode = Mode::close}; }
  static StrategyReply http_status(int status, std::string body = {}) {
    return {.mode = Mode::status, .status = status, .body = std::move(body)};
  }
  static StrategyReply bytes(std::string body) { return {.mode = Mode::raw, .body = std::move(body)}; }
};

// One message the stand-in received, decoded from JSON or MessagePack.
struct ReceivedCall {
  std::string method{};
  std::optional<std::string> id{};  // JSON text; none for a notification
  std::string params{};             // compact JSON text
  bool msgpack = false;
  bool websocket = false;
};

struct StrategyServerOptions {
  std::optional<TlsIdentity> tls{};
  // Selected in Sec-WebSocket-Protocol on every upgrade; none leaves the header out.
  std::optional<std::string> subprotocol = "quarvelline.algorithm";
};

// Stand-in for a user's strategy program on 127.0.0.1: JSON-RPC 2.0 over HTTP POST and over
// WebSocket on the path "/rpc", in JSON or MessagePack (answering in the encoding it was spoken
// to in), scripted per method. Unscripted methods answer: initialize {"protocol":1,"name":
// "stand-in","description":"a scripted strategy"}, step {"actions":[]}, every other {}.
// Runs on a thread of its own.
class StrategyServer {
 public:
  using Options = StrategyServerOptions;
  using Handler = std::function<StrategyReply(const ReceivedCall&)>;

  static Result<std::unique_ptr<StrategyServer>> start(Options options = {});
  ~StrategyServer();
  StrategyServer(const StrategyServer&) = delete;
  StrategyServer& operator=(const StrategyServer&) = delete;

  // "http://127.0.0.1:<port>/rpc" (https with TLS) and "ws://127.0.0.1:<port>/rpc" (wss).
  std::string http_url() const;
  std::string ws_url() const;

  // Answers of `method`, used in order; the last one repeats.
  void on(std::string method, std::vector<StrategyReply> replies);
  void on(std::string method, StrategyReply reply) { on(std::move(method), std::vector<StrategyReply>{std::move(reply)}); }
  // Answers computed from each call; replaces scripted answers of that method.
  void handle(std::string method, Handler handler);
  // WebSocket: the subprotocol selected by the next upgrades, in order (the last one repeats).
  void subprotocols(std::vector<std::optional<std::string>> per_connection);
  // WebSocket: the next upgrades are accepted and then neither read nor answered, as by a
  // program that has stopped reading.
  void stop_reading();
  // WebSocket: the next upgrades are taken and never answered (the handshake hangs); they are
  // counted by stalled_upgrades(), and wait_until() is woken by each.
  void stall_upgrades();
  std::size_t stalled_upgrades() const;

  std::vector<ReceivedCall> received() const;
  std::vector<ReceivedCall> received(std::string_view method) const;
  std::size_t pings() const;
  std::size_t connections() const;
  // Waits until `ready` holds (checked whenever a message, ping or connection arrives), at
  // most `bound`; whether it held.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

  void stop();

  struct Impl;

 private:
  explicit StrategyServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::testing
