#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quarvelline/base/error.h"
#include "quarvelline/base/error_table.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/quant/remote/protocol.h"
#include "quarvelline/engine/quant/remote/wire.h"

namespace qv::async {
class Runtime;
struct Timers;
}
namespace qv::net {
struct TlsSettings;
}

namespace qv::engine::quant::remote {

// The WebSocket subprotocol the engine offers and the program must select.
inline constexpr std::string_view kSubprotocol = "quarvelline.algorithm";

// A duration as the remote client writes it: whole or fractional seconds ("5s", "2.5s"), or
// milliseconds under one second ("250ms").
std::string duration_text(std::chrono::nanoseconds duration);

// `url` with any user name and password taken out of its authority, for logs and messages.
std::string without_user_info(std::string_view url);

enum class RemoteCallErrorKind : std::uint8_t { Transport, NoReply, Protocol, Rpc, SessionDead };

// The error of one remote call.
class RemoteCallError : public TabledError<RemoteCallError, RemoteCallErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::Transport, "transport: {}"},
      Form{Kind::NoReply, "no reply within {}"},  // the duration as duration_text writes it
      Form{Kind::Protocol, "protocol: {}"},
      Form{Kind::Rpc, "{}: {}"},  // the program's code and message
      Form{Kind::SessionDead, "the session is dead: {}"},
  };

  static RemoteCallError transport(std::string text) { return {of<Kind::Transport>, std::move(text)}; }
  static RemoteCallError no_reply(std::chrono::nanoseconds within) {
    return {of<Kind::NoReply>, duration_text(within)};
  }
  static RemoteCallError protocol(std::string text) { return {of<Kind::Protocol>, std::move(text)}; }
  static RemoteCallError rpc(RpcError error) {
    RemoteCallError e{of<Kind::Rpc>, error.code, error.message};
    e.rpc_ = std::move(error);
    return e;
  }
  static RemoteCallError session_dead(std::string text) { return {of<Kind::SessionDead>, std::move(text)}; }

  // The text of Transport, Protocol and SessionDead.
  const std::string& text() const { return carries_text() ? word(0) : no_word(); }
  const RpcError& rpc_error() const { return rpc_; }

 private:
  using TabledError::TabledError;

  bool carries_text() const {
    return kind() == Kind::Transport || kind() == Kind::Protocol || kind() == Kind::SessionDead;
  }

  RpcError rpc_;
};

enum class RemoteTransport : std::uint8_t { Http, WebSocket };

// What one session is opened with.
struct SessionOptions {
  std::string session_id;  // a version-4 UUID, hyphenated lower case
  std::string url;         // normalised; http(s) or ws(s) as `transport` says
  RemoteTransport transport = RemoteTransport::Http;
  RemoteEncoding encoding = RemoteEncoding::Json;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds call_timeout{30000};
  std::chrono::milliseconds step_timeout{10000};
};

// The engine's remote sessions: each is counted from its opening to its end (at most `limit` are
// open at once), so that shutdown can wait for them with a deadline, and none has a thread of its
// own. A session's event loop is run by the caller of each call for the time of the call; what a
// session does between calls (the idle keep-alive, notifications, the closing step) is started by
// a timer on the runtime's executor or by the handle, and runs on one of the runtime's waiting
// threads for as long as it lasts. The runtime outlives the sessions it serves. Shared by every
// remote session of the process; safe to use from any thread.
class RemoteSessions {
 public:
  explicit RemoteSessions(async::Runtime& runtime, std::size_t limit = 1024);
  ~RemoteSessions();
  RemoteSessions(const RemoteSessions&) = delete;
  RemoteSessions& operator=(const RemoteSessions&) = delete;

  // Sessions opened and not yet ended.
  std::size_t running() const;
  // Waits until every session has ended, at most `within`; the result is the number still open
  // then.
  std::size_t join_all(std::chrono::milliseconds within);
  // For the shutdown, once the sessions had their time to end: no session opens any more, and
  // those still open stop where they are (what they were doing is dropped and every later call
  // fails as a session that is gone), so that the runtime's waiting threads are free at once.
  void abandon();

  struct State;

 private:
  friend class RemoteClient;
  std::shared_ptr<State> state_;
};

// What a session takes from the engine: its timers (the idle keep-alive, the time limits, the
// pause before a reopen) and the registry that counts it and runs its duties between calls.
struct SessionSeams {
  std::shared_ptr<async::Timers> timers;
  std::shared_ptr<RemoteSessions> sessions;
  // Trust settings of https and wss programs; none: the system's trust store.
  std::shared_ptr<const net::TlsSettings> tls;
};

// The handle of one remote session. The session's event loop owns the connection; a caller runs
// it for the time of its call, so the request is written and the reply read on the caller's
// thread, which blocks until the answer; between calls nobody runs it but the session's duties
// (see RemoteSessions), and what the program sends meanwhile is read at the next call. Dropping
// the handle lets the session send the notifications queued, close the connection and end.
class RemoteClient {
 public:
  // Opens the session, which connects at its first call. Never fails: a session that could not
  // start (the registry's limit reached) fails every call with "the session is dead: the session
  // thread is gone".
  static RemoteClient open(SessionOptions options, SessionSeams seams);

  RemoteClient(RemoteClient&&) noexcept;
  RemoteClient& operator=(RemoteClient&&) noexcept;
  ~RemoteClient();

  // The result of `method` with `params` (the session id put into them), or its error, under
  // the call's own time-out. Calls from several threads are answered one after the other.
  Result<json::Value, RemoteCallError> call(std::string_view method, json::Value params,
                                            std::chrono::nanoseconds timeout) const;
  // The same with params written already in the session's encoding, the session's id among them
  // (a request written straight into a kept buffer); they are read while the caller waits.
  Result<json::Value, RemoteCallError> call_written(std::string_view method, std::string_view params,
                                                    std::chrono::nanoseconds timeout) const;
  // A "step" with its params written already: the actions read straight from a JSON reply, or
  // the reply's result as a value (MessagePack, or a reply the one-pass
  // reading does not take), which the caller reads with StepResult::read.
  using StepAnswer = std::variant<json::Value, StepReply>;
  Result<StepAnswer, RemoteCallError> call_step(std::string_view params, std::chrono::nanoseconds timeout) const;
  // Hands a notification over without waiting; dropped without a trace when the session is gone.
  void notify(std::string_view method, json::Value params) const;

  const std::string& session_id() const { return session_id_; }
  RemoteEncoding encoding() const { return encoding_; }

  struct Channel;

 private:
  RemoteClient(std::shared_ptr<Channel> channel, std::string session_id, RemoteEncoding encoding);
  Result<StepAnswer, RemoteCallError> send_call(std::string_view method, json::Value params,
                                                std::optional<std::string_view> written, bool step,
                                                std::chrono::nanoseconds timeout) const;
  std::shared_ptr<Channel> channel_;
  std::string session_id_;
  RemoteEncoding encoding_ = RemoteEncoding::Json;
};

}  // namespace qv::engine::quant::remote
