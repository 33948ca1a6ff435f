// What the parts of a remote session share: the commands and their answers, the session's state,
// its connection with the reading side, and the operations each part gives the others.
// Everything that takes a ClientState runs on the session's event loop, by whoever has the turn
// to run it (see RemoteClient::Channel in remote_client.cpp).
#pragma once

#include "quarvelline/base/async/asio.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/async/wake_signal.h"
#include "quarvelline/base/net/http_client.h"
#include "quarvelline/base/net/websocket.h"
#include "quarvelline/engine/quant/remote/remote_client.h"

namespace qv::engine::quant::remote::session {

namespace asio = boost::asio;

// A call's answer: a value, or a step's actions read straight from its reply.
using CallResult = Result<RemoteClient::StepAnswer, RemoteCallError>;

// Where a call's answer waits for the caller; capacity one. The caller runs the session's loop
// until the answer is there, so it is filled on the caller's own thread.
struct ReplySlot {
  std::mutex mutex;
  std::optional<CallResult> answer;
  bool gone = false;  // the command was dropped unanswered
};

// The sending end of a reply: dropping it unanswered tells the caller the session is gone.
class ReplyHandle {
 public:
  explicit ReplyHandle(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplyHandle(ReplyHandle&&) noexcept = default;
  ReplyHandle& operator=(ReplyHandle&&) noexcept = default;
  ~ReplyHandle() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    slot_->gone = true;
  }
  void send(CallResult result) {
    const std::shared_ptr<ReplySlot> slot = std::move(slot_);
    std::lock_guard lock(slot->mutex);
    slot->answer = std::move(result);
  }

 private:
  std::shared_ptr<ReplySlot> slot_;
};

struct Command {
  bool is_call = true;
  std::string method;
  json::Value params;
  // Params the caller wrote already, in the session's encoding and with the session's id; the
  // caller keeps them until its answer comes. Used instead of `params` when set.
  std::optional<std::string_view> written;
  bool step = false;  // a JSON reply is read straight into the step's actions when it can be
  std::chrono::nanoseconds timeout{};
  std::optional<ReplyHandle> reply;
};

// What the reading side of a WebSocket connection reports.
struct ReadEvent {
  enum class Kind : std::uint8_t { message, close, end, error };
  Kind kind = Kind::message;
  std::string data;  // the message's bytes, or the error's text
};

// The pongs the program has sent on a connection, for the keep-alive to wait on; `ended` once
// the connection's reading side has stopped (no pong can come any more).
struct Pongs {
  std::uint64_t count = 0;
  bool ended = false;
  async::WakeSignal arrived;
};

// The reading side of one connection. At most one read is in flight, started by whoever wants
// the next message: a call (its draining starts one, which takes at once what has already come,
// and its wait for the reply takes what that read brings, straight from its completion), and the
// keep-alive while it waits for its pong. A read left in flight between calls completes when the
// next one runs the loop. What a read brings waits in `arrived` until it is taken.
struct Reader {
  Reader(net::WebSocket s, asio::any_io_executor ex, std::shared_ptr<Pongs> p)
      : socket(std::move(s)), executor(std::move(ex)), pongs(std::move(p)) {}

  net::WebSocket socket;
  asio::any_io_executor executor;  // the session's event loop
  std::shared_ptr<Pongs> pongs;
  std::deque<ReadEvent> arrived;
  bool in_flight = false;
  bool ended = false;          // the last event (close, end, error) has been read
  bool pong_wanted = false;    // the keep-alive waits for a pong: read until it comes
  std::optional<asio::any_completion_handler<void()>> waiter;  // waits for the next event
};

struct Connection {
  net::WebSocket socket;
  std::shared_ptr<Reader> reader;
  std::shared_ptr<Pongs> pongs;
};

struct ClientState {
  SessionOptions options;
  asio::any_io_executor executor;
  // The runtime's: host names are looked up there, not on a thread per session loop.
  asio::any_io_executor name_lookups;
  async::Timers* timers = nullptr;
  std::shared_ptr<const net::TlsSettings> tls;
  std::optional<net::HttpClient> http;
  std::optional<Connection> connection;
  bool lost = false;
  bool reopen_tried = false;
  bool gave_up = false;
  std::optional<std::string> dead_reason;
  std::uint64_t next_id = 1;
  // Why the connection was aborted under a running operation (its time limit passed); the drop
  // that follows names it.
  std::optional<std::string> abort_reason;

  // The end of the last command or keep-alive, from which the idle keep-alive counts.
  async::Timers::TimePoint quiet_since{};
  // The time limit of the call on the connection, watched by one timer per session that is
  // armed again only when a limit comes earlier than the one it sleeps to.
  std::optional<async::Timers::TimePoint> deadline;
  bool deadline_passed = false;
  bool watching = false;
  async::Timers::TimePoint watching_until{};
  std::uint64_t watch_generation = 0;
  std::shared_ptr<asio::cancellation_signal> stop_watch;
  // The bytes of the request in flight, kept from call to call.
  std::string request;
  // The call a caller runs at once, and its answer, kept from call to call; written and read
  // only by whoever has the turn to run the loop.
  Command at_once;
  std::optional<CallResult> at_once_answer;
  bool at_once_pending = false;

  bool websocket() const { return options.transport == RemoteTransport::WebSocket; }
  const std::string& session() const { return options.session_id; }
};

using Fail = std::unexpected<RemoteCallError>;
template <class T = void>
using CallOutcome = Result<T, RemoteCallError>;
// A reply as read: a message, or a step's reply read straight into its actions.
using Received = std::variant<Incoming, StepReply>;

// Reading (reading.cpp): the connection's reading side and what the program sends of its own.
void start_read(const std::shared_ptr<Reader>& reader);
// The next event of the connection, read for when none has arrived yet.
asio::awaitable<ReadEvent> next_event(std::shared_ptr<Reader> reader);
asio::awaitable<void> drain_connection(ClientState& st);
void handle_notification(const std::string& session, const std::string& method, const std::optional<json::Value>& params);
void forward_log(const std::string& session, const json::Value& log);
// Takes the "log" member out of an object and forwards it.
void take_log(const std::string& session, json::Value& holder);

// Transport (transport.cpp): the connection, the HTTP exchange and the notifications' delivery.
asio::awaitable<CallOutcome<>> open_connection(ClientState& st);
asio::awaitable<CallOutcome<>> send_message(ClientState& st, const std::string& bytes);
// `limit` backs up the caller's own time limit: an abandoned request ends by it too.
asio::awaitable<CallOutcome<Received>> http_exchange(ClientState& st, const std::string& bytes,
                                                    std::chrono::nanoseconds limit, bool step = false);
asio::awaitable<CallOutcome<>> send_notification(ClientState& st, const std::string& bytes);
void drop_connection(ClientState& st, std::string_view reason);

// Calls (calls.cpp).
asio::awaitable<CallResult> call_future(ClientState& st, const std::string& method, const Command& command);
// A call and its bookkeeping: the session is quiet from its end on.
asio::awaitable<CallResult> run_call(ClientState& st, const Command& command);
asio::awaitable<void> notify_future(ClientState& st, const std::string& method, const json::Value& params);
// Ends the call watch when the session ends.
void stop_watching(ClientState& st);

// Keep-alive (keep_alive.cpp): the idle ping and the closing step.
// How long a session is quiet before its WebSocket is pinged.
inline constexpr std::chrono::seconds kIdleWait{20};
asio::awaitable<void> keep_alive(ClientState& st);
asio::awaitable<void> close_connection(ClientState& st);

// Runs `op` on the session's connection under `limit`. A write or read that the program never
// lets finish (it stopped reading) does not end when it is cancelled, so once the limit passes
// the connection under it is dropped instead, which ends the operation with an error. The flag
// says whether the limit passed.
template <class T>
asio::awaitable<std::pair<T, bool>> bounded(ClientState& st, std::chrono::nanoseconds limit, std::string reason,
                                            asio::awaitable<T> op) {
  struct Watch {
    bool done = false;
    bool fired = false;
    asio::cancellation_signal stop;
  };
  auto watch = std::make_shared<Watch>();
  auto watchdog = [](ClientState& s, std::shared_ptr<Watch> w, std::chrono::nanoseconds d,
                     std::string why) -> asio::awaitable<void> {
    const async::WaitStatus slept = co_await s.timers->sleep_for(d);
    if (!slept || w->done) co_return;
    w->fired = true;
    if (s.connection) {
      s.abort_reason = std::move(why);
      s.connection->socket.abort();
    }
  };
  asio::co_spawn(st.executor, watchdog(st, watch, limit, std::move(reason)),
                 asio::bind_cancellation_slot(watch->stop.slot(), asio::detached));
  T result = co_await std::move(op);
  watch->done = true;
  watch->stop.emit(asio::cancellation_type::terminal);
  co_return std::pair<T, bool>(std::move(result), watch->fired);
}

}  // namespace qv::engine::quant::remote::session

namespace qv::engine::quant::remote {

// The registry's record, shared with its sessions, so that a session still closing when the
// registry goes has what it reports its end to.
struct RemoteSessions::State {
  std::size_t limit = 0;
  boost::asio::any_io_executor executor;  // the runtime's: where the sessions' idle timers sleep
  async::BlockingPool* pool = nullptr;    // whose waiting threads run the duties between calls
  mutable std::mutex mutex;
  std::condition_variable changed;
  // The open sessions, each with the way to abandon it; the key comes from `next_key`.
  std::map<std::uint64_t, std::function<void()>> open;
  std::uint64_t next_key = 0;
  bool abandoned = false;  // no session opens any more

  // Counts one more session, abandoned with `abandon` if need be; its key, or the error when
  // `limit` are open or the sessions were abandoned.
  Result<std::uint64_t> admit(std::function<void()> abandon);
  void ended(std::uint64_t key);
};

}  // namespace qv::engine::quant::remote
