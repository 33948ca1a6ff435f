#include "quarvelline/engine/quant/remote/remote_client.h"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <limits>
#include <utility>
#include <variant>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarvelline/base/async/deadline.h"
#include "quarvelline/base/async/select.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/async/wake_signal.h"
#include "quarvelline/base/json/float_text.h"
#include "quarvelline/base/json/writer.h"
#include "quarvelline/base/net/http_client.h"
#include "quarvelline/base/net/http_message.h"
#include "quarvelline/base/net/websocket.h"
#include "remote_log.h"

namespace qv::engine::quant::remote {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  if (ns < 1'000'000'000) {
    if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
    return fmt::format("{}ms", json::float_display(static_cast<double>(ns) / 1e6));
  }
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  std::string fraction = fmt::format("{:09}", ns % 1'000'000'000);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}.{}s", ns / 1'000'000'000, fraction);
}

std::string without_user_info(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += authority.substr(at + 1);
  if (end != std::string_view::npos) out += url.substr(end);
  return out;
}

std::string RemoteCallError::message() const {
  switch (kind_) {
    case Kind::Transport: return "transport: " + text_;
    case Kind::NoReply: return "no reply within " + duration_text(within_);
    case Kind::Protocol: return "protocol: " + text_;
    case Kind::Rpc: return fmt::format("{}: {}", rpc_.code, rpc_.message);
    case Kind::SessionDead: return "the session is dead: " + text_;
  }
  return text_;
}

// ---------------------------------------------------------------------------------------------
// Session threads.

// Shared by the registry and its threads, so that a thread still closing its session when the
// registry goes keeps what it reports to.
struct SessionThreads::State {
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  std::size_t limit = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::list<Entry> threads;

  void reap_locked() {
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->done) {
        if (it->thread.joinable()) it->thread.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  }
};

SessionThreads::SessionThreads(std::size_t limit) : state_(std::make_shared<State>()) { state_->limit = limit; }

SessionThreads::~SessionThreads() {
  std::lock_guard lock(state_->mutex);
  state_->reap_locked();
  for (State::Entry& e : state_->threads) {
    if (e.thread.joinable()) e.thread.detach();
  }
}

Status<> SessionThreads::start(std::string name, std::move_only_function<void()> body) {
  std::lock_guard lock(state_->mutex);
  state_->reap_locked();
  if (state_->threads.size() >= state_->limit) {
    return fail("{} remote sessions are open, the most the engine runs at once", state_->limit);
  }
  State::Entry& entry = state_->threads.emplace_back();
  State::Entry* at = &entry;
  try {
    entry.thread = std::thread([state = state_, at, name = std::move(name), body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body();
      body = nullptr;  // what the session owned goes before it counts as ended
      std::lock_guard done_lock(state->mutex);
      at->done = true;
      state->changed.notify_all();
    });
  } catch (const std::system_error& e) {
    state_->threads.pop_back();
    return fail("{}", e.what());
  }
  return {};
}

std::size_t SessionThreads::running() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const State::Entry& e : state_->threads) n += e.done ? 0 : 1;
  return n;
}

std::size_t SessionThreads::join_all(std::chrono::milliseconds within) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, within, [&] {
    for (const State::Entry& e : state_->threads) {
      if (!e.done) return false;
    }
    return true;
  });
  state_->reap_locked();
  return state_->threads.size();
}

// ---------------------------------------------------------------------------------------------
// The handle and its commands.

namespace {

// A call's answer: a value, or a step's actions read straight from its reply.
using CallResult = Result<RemoteClient::StepAnswer, RemoteCallError>;

// Where a call's answer waits for the caller; capacity one. The caller runs the session's loop
// until the answer is there, so it is filled on the caller's own thread.
struct ReplySlot {
  std::mutex mutex;
  std::optional<CallResult> answer;
  bool gone = false;  // the command was dropped unanswered
};

// The sending end of a reply: dropping it unanswered tells the caller the thread is gone.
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

struct ClientState;
// Keeps the connection read while the session thread runs an idle loop (defined with the state).
void read_while_idle(ClientState& st);

}  // namespace

// A session thread that has been left without the loop this long takes it back: its timers (the
// idle keep-alive above all) need somebody to run the loop once no call does.
constexpr auto kTakeBackAfter = 50ms;

// The commands of one session, from its handle to its event loop, and the turn to run that loop.
//
// One thread at a time runs the session's event loop, and with it owns the connection and the
// session's state: the session thread while the session is idle (the keep-alive, notifications,
// the closing step), and a caller for the time of its call, which then writes its request and
// reads the reply itself instead of handing them over and waiting to be woken. Whoever runs the
// loop, its operations are run one at a time to their end, so an operation under way (a keep-alive
// waiting for its pong) finishes before the call queued behind it. The session's command loop
// runs them, and waits for commands parked here; a command (or the end of the handle) wakes it
// with one post to the event loop. A call that finds the command loop parked with nothing queued
// does not wake it: its caller runs the call at once (`take_loop`), and whatever comes
// meanwhile waits in the queue until the call has ended.
struct RemoteClient::Channel {
  enum class Driver : std::uint8_t { none, thread, caller };

  std::mutex mutex;
  std::deque<Command> commands;
  bool closed = false;       // the handle is gone: no command comes any more
  bool thread_gone = false;  // the session thread has ended or never started: nothing is taken
  struct Parked {
    asio::any_completion_handler<void()> handler;
    asio::any_io_executor executor;  // the session's event loop
  };
  std::optional<Parked> parked;
  // The session's state, while its thread runs; used by whoever has the turn to run the loop.
  ClientState* state = nullptr;
  bool direct = false;  // a call runs outside the command loop, which stays parked meanwhile
  bool at_once_off = false;  // calls go through the command loop only (see give_back)

  // The turn to run the loop.
  asio::io_context* io = nullptr;  // the session's event loop, once its thread has built it
  Driver driver = Driver::thread;  // who runs the loop now
  bool wanted = false;             // a caller has asked the session thread for the loop
  bool urgent = false;             // the loop has work no caller will run: the thread takes it at once
  std::size_t waiting = 0;         // callers waiting for their turn
  std::chrono::steady_clock::time_point released_at{};  // the loop was last given back
  std::condition_variable turn;

  // Queues `command`; false (and the command dropped) when the thread is gone.
  bool push(Command command) {
    std::optional<Parked> woken;
    {
      std::lock_guard lock(mutex);
      if (thread_gone) return false;
      commands.push_back(std::move(command));
      if (!direct) woken.swap(parked);
      hand_to_thread_locked();
    }
    if (woken) resume(std::move(*woken));
    return true;
  }
  void close() {
    std::optional<Parked> woken;
    {
      std::lock_guard lock(mutex);
      closed = true;
      if (!direct) woken.swap(parked);
      hand_to_thread_locked();
    }
    if (woken) resume(std::move(*woken));
  }
  // Wakes the parked command loop, if it is parked (from the loop itself: a keep-alive is due).
  void wake() {
    std::optional<Parked> woken;
    {
      std::lock_guard lock(mutex);
      if (!direct) woken.swap(parked);
    }
    if (woken) resume(std::move(*woken));
  }
  // The thread ends: what is still queued is dropped unanswered ("the session thread is gone").
  void end() {
    std::deque<Command> dropped;
    {
      std::lock_guard lock(mutex);
      thread_gone = true;
      io = nullptr;
      dropped.swap(commands);
    }
    turn.notify_all();
  }

  // A caller's turn: waits until nobody runs the loop (asking the session thread to let it go)
  // and takes it. None when the thread is gone. With the turn, `at_once` is the session's state
  // when its command loop is parked with nothing to do, the call then being run by the caller at
  // once; none otherwise (the call goes through the queue).
  asio::io_context* take_loop(ClientState*& at_once) {
    at_once = nullptr;
    std::unique_lock lock(mutex);
    ++waiting;
    while (!thread_gone && driver != Driver::none) {
      if (driver == Driver::thread && !wanted) {
        wanted = true;
        // Stops the thread's run of the loop; a loop not built yet is stopped once it is.
        if (io != nullptr) asio::post(*io, [loop = io] { loop->stop(); });
      }
      turn.wait(lock);
    }
    --waiting;
    if (thread_gone) return nullptr;
    driver = Driver::caller;
    if (state != nullptr && parked && commands.empty() && !closed && !at_once_off) {
      direct = true;
      at_once = state;
    }
    return io;
  }
  bool driven_by_thread() {
    std::lock_guard lock(mutex);
    return driver == Driver::thread;
  }

  // The end of a caller's turn, and of its call if it ran at once (what was queued meanwhile,
  // the end of the handle or a keep-alive that fell due then wakes the command loop). A loop
  // left with work of its own (a command queued meanwhile, the handle gone) goes to the session
  // thread at once; a quiet one when its thread finds it quiet for a while, so a run that calls
  // step after step never wakes the thread. A call run at once that is still pending (its
  // caller's run of the loop failed) keeps the session from running calls at once from then on,
  // since such a call's record is the session's.
  void give_back(bool was_direct, bool keep_alive_due, bool still_pending) {
    std::optional<Parked> woken;
    {
      std::lock_guard lock(mutex);
      if (was_direct) {
        direct = false;
        if (still_pending) at_once_off = true;
        if (!commands.empty() || closed || keep_alive_due) woken.swap(parked);
      }
      driver = Driver::none;
      released_at = std::chrono::steady_clock::now();
      const bool quiet = parked.has_value() && commands.empty() && !closed;
      if (!quiet) urgent = true;
      if (!quiet || waiting > 0) turn.notify_all();
    }
    if (woken) resume(std::move(*woken));
  }

  // The session thread's part: runs the loop while it has the turn, lets it go to a caller that
  // asks, and takes it back. Returns when the command loop has ended and the loop has no work.
  void drive(asio::io_context& loop, const std::atomic<bool>& ended) {
    {
      std::lock_guard lock(mutex);
      io = &loop;
      if (wanted) asio::post(loop, [&loop] { loop.stop(); });
    }
    for (;;) {
      loop.run();
      if (ended.load()) return;
      std::unique_lock lock(mutex);
      loop.restart();
      wanted = false;
      driver = Driver::none;
      released_at = std::chrono::steady_clock::now();
      turn.notify_all();
      for (;;) {
        if (driver == Driver::none) {
          if (urgent) break;
          const auto due = released_at + kTakeBackAfter;
          if (std::chrono::steady_clock::now() >= due) break;
          turn.wait_until(lock, due);
        } else {
          turn.wait_for(lock, kTakeBackAfter);
        }
      }
      urgent = false;
      driver = Driver::thread;
      // Taken back idle: the connection is read again as messages come.
      if (state != nullptr) asio::post(loop, [st = state] { read_while_idle(*st); });
    }
  }

  static void resume(Parked parked) {
    asio::post(parked.executor, [handler = std::move(parked.handler)]() mutable { std::move(handler)(); });
  }

 private:
  // A command or the end of the handle while nobody runs the loop: the session thread runs it.
  void hand_to_thread_locked() {
    if (driver != Driver::none) return;
    urgent = true;
    turn.notify_all();
  }
};

// ---------------------------------------------------------------------------------------------
// The session thread: its state and its operations, run one at a time on its own event loop.

namespace {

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
// and its wait for the reply takes what that read brings, straight from its completion), the
// keep-alive while it waits for its pong, and the session thread while it runs an idle loop (so
// that the program's pings are answered and its messages read as they come). What a read brings
// waits in `arrived` until it is taken.
struct Reader {
  Reader(net::WebSocket s, asio::any_io_executor ex, std::shared_ptr<Pongs> p)
      : socket(std::move(s)), executor(std::move(ex)), pongs(std::move(p)) {}

  net::WebSocket socket;
  asio::any_io_executor executor;  // the session's event loop
  std::shared_ptr<Pongs> pongs;
  std::deque<ReadEvent> arrived;
  bool in_flight = false;
  bool ended = false;          // the last event (close, end, error) has been read
  bool idle_reading = false;   // the session thread runs an idle loop: read every message as it comes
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

  // The idle keep-alive: the loop is busy with a command or a keep-alive, quiet since the end of
  // the last one, and a keep-alive is due. One timer per session serves every idle wait.
  bool busy = false;
  async::Timers::TimePoint quiet_since{};
  bool keep_alive_due = false;
  async::WakeSignal keep_alive_done;  // a due keep-alive was run, or a command ran in its place
  // The time limit of the call on the connection, watched by one timer per session that is
  // armed again only when a limit comes earlier than the one it sleeps to.
  std::optional<async::Timers::TimePoint> deadline;
  bool deadline_passed = false;
  bool watching = false;
  async::Timers::TimePoint watching_until{};
  std::uint64_t watch_generation = 0;
  std::shared_ptr<asio::cancellation_signal> stop_watch;
  asio::cancellation_signal stop_keep_alive;
  bool ending = false;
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

void start_read(const std::shared_ptr<Reader>& reader);

// What one read brought: kept for whoever takes it, and handed at once to a task waiting for it.
void on_read(const std::shared_ptr<Reader>& reader, Result<net::WebSocketMessage, net::NetError> read) {
  reader->in_flight = false;
  ReadEvent event;
  bool last = true;
  if (!read) {
    event.kind = read.error().kind() == net::NetError::Kind::closed ? ReadEvent::Kind::end : ReadEvent::Kind::error;
    event.data = read.error().message();
  } else if (read->kind == net::WebSocketMessage::Kind::close) {
    event.kind = ReadEvent::Kind::close;
  } else {
    event.data = std::move(read->data);
    last = false;
  }
  reader->arrived.push_back(std::move(event));
  if (last) {
    reader->ended = true;
    reader->pongs->ended = true;
    reader->pongs->arrived.notify_all();
  } else if (reader->idle_reading || reader->pong_wanted) {
    start_read(reader);
  }
  if (reader->waiter) {
    auto waiter = std::move(*reader->waiter);
    reader->waiter.reset();
    asio::dispatch(reader->executor, std::move(waiter));
  }
}

// Starts the next read unless one is in flight or the reading has ended. Its first try takes
// what has already arrived on the socket without waiting.
void start_read(const std::shared_ptr<Reader>& reader) {
  if (reader->in_flight || reader->ended) return;
  reader->in_flight = true;
  asio::co_spawn(reader->executor, reader->socket.read(),
                 [reader](std::exception_ptr failed, Result<net::WebSocketMessage, net::NetError> read) {
                   if (failed) read = std::unexpected(net::NetError(net::NetError::Kind::io, "the WebSocket read failed"));
                   on_read(reader, std::move(read));
                 });
}

// The next event of the connection, read for when none has arrived yet.
asio::awaitable<ReadEvent> next_event(std::shared_ptr<Reader> reader) {
  while (reader->arrived.empty()) {
    if (reader->ended) co_return ReadEvent{ReadEvent::Kind::end, "the connection closed"};
    start_read(reader);
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&reader](auto handler) { reader->waiter.emplace(std::move(handler)); }, asio::use_awaitable);
  }
  ReadEvent event = std::move(reader->arrived.front());
  reader->arrived.pop_front();
  co_return event;
}

void drop_connection(ClientState& st, std::string_view reason) {
  if (st.connection) {
    st.connection->socket.abort();
    st.connection.reset();
    remote_log.debug("the connection was dropped: {}", st.abort_reason ? std::string_view(*st.abort_reason) : reason);
  }
  st.abort_reason.reset();
  st.lost = true;
}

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

// Not named quoted: a std::string argument would find std::quoted, a better match, wherever
// <iomanip> is read.
std::string json_quoted(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

asio::awaitable<CallOutcome<>> open_connection(ClientState& st) {
  if (st.connection) co_return CallOutcome<>{};
  if (st.gave_up) co_return Fail(RemoteCallError::transport("the connection was already lost"));
  if (st.lost) {
    if (st.reopen_tried) {
      st.gave_up = true;
      co_return Fail(RemoteCallError::transport("the reopened connection was lost too"));
    }
    st.reopen_tried = true;
    co_await st.timers->sleep_for(1s);
  }
  net::WebSocketSettings settings;
  settings.subprotocols = {std::string(kSubprotocol)};
  settings.require_subprotocol = false;
  // Our own timer decides; the client's deadline only backs it up.
  settings.handshake_timeout = st.options.connect_timeout + 1s;
  settings.limits.idle_timeout = std::nullopt;  // the session keeps the connection alive itself
  settings.limits.close_timeout = 1s;
  // The session's loop is run by one thread at a time, which starts every operation itself.
  settings.serial_loop = true;
  auto pongs = std::make_shared<Pongs>();
  settings.limits.on_pong = [pongs] {
    ++pongs->count;
    pongs->arrived.notify_all();
  };
  if (st.tls) settings.tls = *st.tls;
  auto opened = co_await async::with_timeout(*st.timers, st.options.connect_timeout,
                                             net::WebSocket::connect(st.executor, st.options.url, std::move(settings)));
  const auto give_up_if_lost = [&] {
    if (st.lost) st.gave_up = true;
  };
  if (!opened) {
    give_up_if_lost();
    co_return Fail(RemoteCallError::transport(fmt::format("no connection within {}", duration_text(st.options.connect_timeout))));
  }
  if (!*opened) {
    if (opened->error().kind() != net::NetError::Kind::invalid_request) give_up_if_lost();
    co_return Fail(RemoteCallError::transport(opened->error().message()));
  }
  net::WebSocket socket = std::move(**opened);
  std::string offered;
  if (auto header = socket.handshake_headers().get("Sec-WebSocket-Protocol")) {
    bool visible = true;
    for (char c : *header) visible = visible && (c == '\t' || (c >= 0x20 && c <= 0x7E));
    if (visible) offered = std::string(*header);
  }
  if (offered != kSubprotocol) {
    socket.abort();
    give_up_if_lost();
    co_return Fail(RemoteCallError::transport(
        fmt::format("the server did not select the {} subprotocol (it offered {})", kSubprotocol, json_quoted(offered))));
  }
  auto reader = std::make_shared<Reader>(socket, st.executor, pongs);
  st.connection.emplace(Connection{std::move(socket), std::move(reader), std::move(pongs)});
  co_return CallOutcome<>{};
}

asio::awaitable<CallOutcome<>> send_message(ClientState& st, const std::string& bytes) {
  const net::WebSocket& socket = st.connection->socket;
  Status<net::NetError> sent;
  if (st.options.encoding == RemoteEncoding::Json) {
    // The JSON writer only writes UTF-8 (a stray byte becomes U+FFFD), so the text goes as it is.
    sent = co_await socket.send_text(bytes);
  } else {
    sent = co_await socket.send_binary(bytes);
  }
  if (!sent) co_return Fail(RemoteCallError::transport(sent.error().message()));
  co_return CallOutcome<>{};
}

CallOutcome<net::HttpClient*> http_client(ClientState& st) {
  if (!st.http) {
    net::HttpClientSettings settings;
    settings.connect_timeout = st.options.connect_timeout;
    settings.max_redirects = 0;
    settings.log_target = std::string(remote_log.name());
    if (st.tls) settings.tls = *st.tls;
    auto made = net::HttpClient::create(st.executor, std::move(settings));
    if (!made) return Fail(RemoteCallError::transport(made.error().message()));
    st.http = std::move(*made);
  }
  return &*st.http;
}

// `limit` backs up the caller's own time limit: an abandoned request ends by it too.
// A reply as read: a message, or a step's reply read straight into its actions.
using Received = std::variant<Incoming, StepReply>;

asio::awaitable<CallOutcome<Received>> http_exchange(ClientState& st, const std::string& bytes,
                                                    std::chrono::nanoseconds limit, bool step = false) {
  auto client = http_client(st);
  if (!client) co_return Fail(std::move(client.error()));
  const std::string media =
      st.options.encoding == RemoteEncoding::Json ? "application/json" : "application/msgpack";
  net::HttpRequest request;
  request.method = "POST";
  request.url = st.options.url;
  request.headers.add("Content-Type", media);
  request.headers.add("Accept", media);
  request.body = bytes;
  request.timeout = std::chrono::ceil<std::chrono::milliseconds>(limit) + 1s;
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return Fail(RemoteCallError::transport(response.error().message()));
  if (response->status != 200) {
    std::string_view reason = net::status_reason(response->status);
    co_return Fail(RemoteCallError::transport(fmt::format("the server answered {} {}", response->status,
                                                          reason.empty() ? "<unknown status code>" : reason)));
  }
  if (response->body.empty()) {
    Incoming empty;
    empty.result = json::Value(json::Object());
    co_return Received(std::move(empty));
  }
  if (step && st.options.encoding == RemoteEncoding::Json) {
    if (auto read = read_step_reply(response->body, std::nullopt)) co_return Received(std::move(*read));
  }
  auto decoded = decode_message(response->body, st.options.encoding);
  if (!decoded) co_return Fail(RemoteCallError::protocol(std::move(decoded.error())));
  co_return Received(std::move(*decoded));
}

void emit_log(const std::string& session, const LogEntry& entry) {
  log::Level level = log::Level::trace;
  if (entry.level == "error") {
    level = log::Level::error;
  } else if (entry.level == "warn") {
    level = log::Level::warn;
  } else if (entry.level == "info") {
    level = log::Level::info;
  } else if (entry.level == "debug") {
    level = log::Level::debug;
  }
  remote_log.log(level, "{}: [{}] {}", session, entry.target.value_or("program"), entry.message);
}

void handle_notification(const std::string& session, const std::string& method, const std::optional<json::Value>& params) {
  if (method != "log") {
    remote_log.debug("{}: ignored a {} notification", session, method);
    return;
  }
  if (!params) return;
  auto entry = read_log_entry(*params);
  if (!entry) {
    remote_log.debug("{}: a log notification was not readable: {}", session, entry.error());
    return;
  }
  emit_log(session, *entry);
}

void forward_log(const std::string& session, const json::Value& log) {
  if (!log.is_array()) return;
  for (const json::Value& element : log.as_array()) {
    auto entry = read_log_entry(element);
    if (!entry) {
      remote_log.debug("{}: a log entry was not readable: {}", session, entry.error());
      continue;
    }
    emit_log(session, *entry);
  }
}

// Takes the "log" member out of an object and forwards it.
void take_log(const std::string& session, json::Value& holder) {
  if (!holder.is_object()) return;
  json::Object& object = holder.as_object();
  if (json::Value* log = object.find("log")) {
    json::Value taken = std::move(*log);
    object.erase("log");
    forward_log(session, taken);
  }
}

// What has already arrived on the connection, read without waiting: late replies and
// unreadable frames are logged and dropped, notifications handled. It never waits, so it needs
// no time limit; opening the connection afterwards does. From here on the call reads what it
// needs itself: a read is started now unless one is in flight, whose first try takes what the
// socket holds, and the one yield lets what it found (or what an earlier read brought meanwhile)
// be read before the call goes on.
asio::awaitable<void> drain_connection(ClientState& st) {
  if (st.connection) {
    const std::shared_ptr<Reader> reader = st.connection->reader;
    reader->idle_reading = false;
    start_read(reader);
    co_await asio::post(st.executor, asio::use_awaitable);
    while (st.connection && !reader->arrived.empty()) {
      ReadEvent got = std::move(reader->arrived.front());
      reader->arrived.pop_front();
      if (got.kind != ReadEvent::Kind::message) {
        drop_connection(st, "the server closed the connection");
        break;
      }
      auto message = decode_message(got.data, st.options.encoding);
      if (!message) {
        remote_log.debug("{}: ignored an unreadable frame: {}", st.session(), message.error());
      } else if (message->id) {
        remote_log.debug("{}: ignored a late reply to {}", st.session(), json::dump(*message->id));
      } else if (message->method) {
        handle_notification(st.session(), *message->method, message->params);
      }
    }
  }
}

asio::awaitable<CallOutcome<Received>> ws_exchange(ClientState& st, const std::string& bytes, std::uint64_t id,
                                                  bool step) {
  if (!st.connection) {
    if (auto open = co_await open_connection(st); !open) co_return Fail(std::move(open.error()));
  }
  if (auto sent = co_await send_message(st, bytes); !sent) co_return Fail(std::move(sent.error()));
  const std::shared_ptr<Reader> reader = st.connection->reader;
  for (;;) {
    ReadEvent got = co_await next_event(reader);
    switch (got.kind) {
      case ReadEvent::Kind::close: co_return Fail(RemoteCallError::transport("the server closed the connection"));
      case ReadEvent::Kind::end: co_return Fail(RemoteCallError::transport("the connection closed"));
      case ReadEvent::Kind::error: co_return Fail(RemoteCallError::transport(std::move(got.data)));
      case ReadEvent::Kind::message: break;
    }
    if (step && st.options.encoding == RemoteEncoding::Json) {
      if (auto read = read_step_reply(got.data, id)) co_return Received(std::move(*read));
    }
    auto message = decode_message(got.data, st.options.encoding);
    if (!message) co_return Fail(RemoteCallError::protocol(std::move(message.error())));
    if (!message->id) {
      if (message->method) handle_notification(st.session(), *message->method, message->params);
      continue;
    }
    const json::Value& answered = *message->id;
    if (answered.kind() == json::Value::Kind::unsigned_integer && answered.as_unsigned() == id) {
      co_return Received(std::move(*message));
    }
    co_return Fail(RemoteCallError::protocol(fmt::format("a reply to {} while waiting for #{}", json::dump(answered), id)));
  }
}

asio::awaitable<CallOutcome<Received>> exchange(ClientState& st, const std::string& bytes, std::uint64_t id,
                                               std::chrono::nanoseconds limit, bool step) {
  if (!st.websocket()) co_return co_await http_exchange(st, bytes, limit, step);
  auto reply = co_await ws_exchange(st, bytes, id, step);
  if (!reply) {
    drop_connection(st, reply.error().message());
    co_return reply;
  }
  st.lost = false;
  st.reopen_tried = false;
  co_return reply;
}

CallResult read_reply(ClientState& st, const std::string& method, Received received) {
  if (auto* step = std::get_if<StepReply>(&received)) {
    if (step->log) forward_log(st.session(), *step->log);
    remote_log.trace("{}: <- {}", st.session(), method);
    return RemoteClient::StepAnswer(std::move(*step));
  }
  Incoming& reply = std::get<Incoming>(received);
  if (!reply.error) {
    json::Value result = reply.result ? std::move(*reply.result) : json::Value();
    take_log(st.session(), result);
    remote_log.trace("{}: <- {}", st.session(), method);
    return RemoteClient::StepAnswer(std::move(result));
  }
  RpcError error = std::move(*reply.error);
  if (error.data) take_log(st.session(), *error.data);
  if (error.code == kUnknownSession) {
    st.dead_reason = fmt::format("the server does not know this session (at {})", method);
    return Fail(RemoteCallError::session_dead(*st.dead_reason));
  }
  return Fail(RemoteCallError::rpc(std::move(error)));
}

// Watches the limit in `st.deadline`: when it passes, the connection under the call is aborted,
// which ends the call's wait with an error, and `deadline_passed` tells the call why. A later
// limit needs nothing: the watch wakes at the one it sleeps to and sleeps on to the current one.
asio::awaitable<void> watch_deadline(ClientState& st, std::uint64_t generation, async::Timers::TimePoint until,
                                     std::shared_ptr<asio::cancellation_signal> keep) {
  (void)keep;  // the signal that stops this watch lives as long as the watch
  for (;;) {
    const async::WaitStatus slept = co_await st.timers->sleep_until(until);
    if (!slept || generation != st.watch_generation) co_return;  // stopped, or replaced by an earlier one
    if (!st.deadline) {
      st.watching = false;
      co_return;
    }
    if (st.timers->now() >= *st.deadline) {
      st.deadline.reset();
      st.deadline_passed = true;
      st.watching = false;
      if (st.connection) {
        st.abort_reason = "a call timed out";
        st.connection->socket.abort();
      }
      co_return;
    }
    until = *st.deadline;
    st.watching_until = until;
  }
}

void stop_watching(ClientState& st) {
  ++st.watch_generation;
  st.watching = false;
  if (st.stop_watch) st.stop_watch->emit(asio::cancellation_type::terminal);
  st.stop_watch.reset();
}

void arm_deadline(ClientState& st, async::Timers::TimePoint deadline) {
  st.deadline = deadline;
  st.deadline_passed = false;
  if (st.watching && st.watching_until <= deadline) return;
  stop_watching(st);
  st.watching = true;
  st.watching_until = deadline;
  st.stop_watch = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(st.executor, watch_deadline(st, st.watch_generation, deadline, st.stop_watch),
                 asio::bind_cancellation_slot(st.stop_watch->slot(), asio::detached));
}

constexpr auto kIdleWait = 20s;

// The idle keep-alive: the loop is woken for one when it has been quiet for 20 seconds. The
// timer sleeps to the end of the quiet time it knows of; a command meanwhile moves that end,
// and the timer then sleeps on to it.
asio::awaitable<void> keep_alive_timer(ClientState& st, RemoteClient::Channel& channel) {
  for (;;) {
    const auto now = st.timers->now();
    async::Timers::TimePoint next;
    if (st.busy || st.keep_alive_due) {
      next = st.timers->deadline_after(kIdleWait);
    } else if (now - st.quiet_since >= kIdleWait) {
      // The next 20 seconds start when the keep-alive has finished.
      st.keep_alive_due = true;
      channel.wake();
      const async::WaitStatus done = co_await st.keep_alive_done.wait();
      if (!done || st.ending) co_return;
      continue;
    } else {
      next = st.quiet_since + kIdleWait;
    }
    const async::WaitStatus slept = co_await st.timers->sleep_until(next);
    if (!slept || st.ending) co_return;
  }
}

asio::awaitable<CallResult> call_future(ClientState& st, const std::string& method, const Command& command) {
  if (st.dead_reason) co_return Fail(RemoteCallError::session_dead(*st.dead_reason));
  const std::uint64_t id = st.next_id++;
  std::string& bytes = st.request;
  bytes.clear();
  if (command.written) {
    encode_call_into(bytes, id, method, *command.written, st.options.encoding);
  } else {
    encode_message_into(bytes, JsonRpcRequest{id, method, command.params}, st.options.encoding);
  }
  remote_log.trace("{}: -> {} #{}", st.session(), method, id);
  const std::chrono::nanoseconds timeout = command.timeout;

  std::optional<RemoteCallError> failed;
  std::optional<Received> reply;
  const auto first_limit = st.options.connect_timeout + 2s;
  if (st.websocket()) {
    // First phase: what has arrived meanwhile, then the connection, opened by its limit when
    // there is none.
    const auto first_deadline = st.timers->deadline_after(first_limit);
    co_await drain_connection(st);
    if (!st.connection) {
      auto opened = co_await async::with_deadline(*st.timers, first_deadline, open_connection(st));
      if (!opened) {
        failed = RemoteCallError::transport(fmt::format("no connection within {}", duration_text(first_limit)));
      } else if (!*opened) {
        failed = std::move(opened->error());
      }
    }
  }
  if (!failed) {
    CallOutcome<Received> answered = std::unexpected(RemoteCallError::no_reply(timeout));
    bool late = false;
    if (st.websocket()) {
      arm_deadline(st, st.timers->deadline_after(timeout));
      answered = co_await exchange(st, bytes, id, timeout, command.step);
      late = st.deadline_passed;
      st.deadline.reset();
      st.deadline_passed = false;
    } else {
      auto outcome = co_await async::with_timeout(*st.timers, timeout, exchange(st, bytes, id, timeout, command.step));
      late = !outcome;
      if (outcome) answered = std::move(*outcome);
    }
    if (late) {
      if (st.websocket()) drop_connection(st, "a call timed out");
      failed = RemoteCallError::no_reply(timeout);
    } else if (!answered) {
      failed = std::move(answered.error());
    } else {
      reply = std::move(*answered);
    }
  }
  if (failed) {
    if (failed->kind() == RemoteCallError::Kind::Transport && st.websocket() && st.gave_up) {
      st.dead_reason = "the connection could not be reopened: " + failed->text();
      co_return Fail(RemoteCallError::session_dead(*st.dead_reason));
    }
    co_return Fail(std::move(*failed));
  }
  co_return read_reply(st, method, std::move(*reply));
}

asio::awaitable<CallOutcome<>> send_notification(ClientState& st, const std::string& bytes) {
  if (!st.websocket()) {
    auto answered = co_await http_exchange(st, bytes, st.options.call_timeout);
    if (!answered) co_return Fail(std::move(answered.error()));
    co_return CallOutcome<>{};
  }
  if (auto open = co_await open_connection(st); !open) co_return open;
  co_return co_await send_message(st, bytes);
}

asio::awaitable<void> notify_future(ClientState& st, const std::string& method, const json::Value& params) {
  if (st.dead_reason) co_return;
  std::string bytes;
  encode_message_into(bytes, JsonRpcRequest{std::nullopt, method, params}, st.options.encoding);
  CallOutcome<> sent;
  bool late = false;
  if (st.websocket()) {
    auto [outcome, fired] = co_await bounded(st, st.options.call_timeout, "a notification timed out", send_notification(st, bytes));
    sent = std::move(outcome);
    late = fired;
    // A connection that could not take the notification in time is gone; the next use reopens it.
    if (late) drop_connection(st, "a notification timed out");
  } else {
    auto outcome = co_await async::with_timeout(*st.timers, st.options.call_timeout, send_notification(st, bytes));
    late = !outcome;
    if (outcome) sent = std::move(*outcome);
  }
  if (late) {
    remote_log.debug("{}: {} was not delivered in time", st.session(), method);
  } else if (!sent) {
    remote_log.debug("{}: {} was not delivered: {}", st.session(), method, sent.error().message());
  } else {
    remote_log.trace("{}: -> {} (notification)", st.session(), method);
  }
}

// Writes a ping and waits for a pong after the `seen` ones; false when the ping could not be
// written or the connection stopped reading before a pong came.
asio::awaitable<bool> ping_and_pong(ClientState& st, std::shared_ptr<Pongs> pongs, std::uint64_t seen) {
  // A pong is seen only while the connection is read.
  const std::shared_ptr<Reader> reader = st.connection->reader;
  reader->pong_wanted = true;
  start_read(reader);
  struct Wanted {
    Reader& reader;
    ~Wanted() { reader.pong_wanted = false; }
  } wanted{*reader};
  if (auto pinged = co_await st.connection->socket.ping(); !pinged) co_return false;
  while (pongs->count <= seen && !pongs->ended) {
    if (auto woke = co_await pongs->arrived.wait(); !woke) co_return false;
  }
  co_return pongs->count > seen;
}

// An idle WebSocket gets a ping. A peer that stops reading cannot hold the session: a ping not
// answered within the connect time-out (written or not: a peer that reads nothing takes pings
// into its socket buffers for a long while) drops the connection, and the next call reopens it
// after its pause. A ping that fails or a connection that ends meanwhile is found out by the
// next call.
asio::awaitable<void> keep_alive(ClientState& st) {
  if (!st.websocket() || !st.connection) co_return;
  const std::shared_ptr<Pongs> pongs = st.connection->pongs;
  constexpr std::string_view kUnanswered = "the keep-alive ping was not answered in time";
  auto [answered, late] = co_await bounded(st, st.options.connect_timeout, std::string(kUnanswered),
                                           ping_and_pong(st, pongs, pongs->count));
  (void)answered;
  if (late) drop_connection(st, kUnanswered);
}

asio::awaitable<void> close_connection(ClientState& st) {
  if (!st.connection) co_return;
  (void)co_await bounded(st, 1s, "the closing handshake timed out", st.connection->socket.close());
  if (st.connection) st.connection->socket.abort();
  st.connection.reset();
}

// Waits until the channel has a command or is closed, or a keep-alive is due.
asio::awaitable<void> park(ClientState& st, RemoteClient::Channel& channel) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&st, &channel](auto handler) {
        std::unique_lock lock(channel.mutex);
        if (!channel.commands.empty() || channel.closed || st.keep_alive_due) {
          lock.unlock();
          asio::post(st.executor, [h = std::move(handler)]() mutable { std::move(h)(); });
          return;
        }
        channel.parked.emplace(RemoteClient::Channel::Parked{std::move(handler), st.executor});
      },
      asio::use_awaitable);
}

void read_while_idle(ClientState& st) {
  if (!st.connection) return;
  st.connection->reader->idle_reading = true;
  start_read(st.connection->reader);
}

// A call and its bookkeeping: the loop is busy for its length, and quiet from its end on.
asio::awaitable<CallResult> run_call(ClientState& st, const Command& command) {
  st.busy = true;
  CallResult result = co_await call_future(st, command.method, command);
  // The quiet time starts before the caller has its answer: what it does next comes after.
  st.busy = false;
  st.quiet_since = st.timers->now();
  co_return result;
}

asio::awaitable<void> session_loop(ClientState& st, RemoteClient::Channel& channel) {
  st.quiet_since = st.timers->now();
  asio::co_spawn(st.executor, keep_alive_timer(st, channel),
                 asio::bind_cancellation_slot(st.stop_keep_alive.slot(), asio::detached));
  for (;;) {
    std::optional<Command> command;
    bool closed = false;
    {
      std::lock_guard lock(channel.mutex);
      if (!channel.commands.empty()) {
        command.emplace(std::move(channel.commands.front()));
        channel.commands.pop_front();
      } else {
        closed = channel.closed;
      }
    }
    if (!command && closed) break;
    if (!command && !st.keep_alive_due) {
      if (channel.driven_by_thread()) read_while_idle(st);
      co_await park(st, channel);
      continue;
    }
    const bool was_due = st.keep_alive_due;
    st.busy = true;
    st.keep_alive_due = false;
    std::optional<CallResult> result;
    if (!command) {
      co_await keep_alive(st);
    } else if (command->is_call) {
      result.emplace(co_await run_call(st, *command));
    } else {
      co_await notify_future(st, command->method, command->params);
    }
    st.busy = false;
    st.quiet_since = st.timers->now();
    if (was_due) st.keep_alive_done.notify_one();
    if (result) command->reply->send(std::move(*result));
  }
  st.ending = true;
  stop_watching(st);
  st.stop_keep_alive.emit(asio::cancellation_type::terminal);
  co_await close_connection(st);
}

void run_session(std::shared_ptr<RemoteClient::Channel> channel, SessionOptions options, SessionSeams seams) {
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    remote_log.error("{}: could not build the session runtime: {}", options.session_id, e.what());
    return;
  }
  ClientState st;
  st.options = std::move(options);
  st.executor = io->get_executor();
  st.timers = seams.timers.get();
  st.tls = seams.tls;
  {
    std::lock_guard lock(channel->mutex);
    channel->state = &st;
  }
  // The loop parks its own handler in the channel, which counts as no work: the guard keeps the
  // event loop running until the loop has ended.
  auto work = asio::make_work_guard(*io);
  std::atomic<bool> ended = false;
  asio::co_spawn(*io, session_loop(st, *channel), [&work, &ended](std::exception_ptr) {
    work.reset();
    ended = true;
  });
  channel->drive(*io, ended);
  std::lock_guard lock(channel->mutex);
  channel->state = nullptr;
}

}  // namespace

RemoteClient::RemoteClient(std::shared_ptr<Channel> channel, std::string session_id, RemoteEncoding encoding)
    : channel_(std::move(channel)), session_id_(std::move(session_id)), encoding_(encoding) {}
RemoteClient::RemoteClient(RemoteClient&&) noexcept = default;
RemoteClient& RemoteClient::operator=(RemoteClient&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
    session_id_ = std::move(other.session_id_);
    encoding_ = other.encoding_;
  }
  return *this;
}
RemoteClient::~RemoteClient() {
  if (channel_) channel_->close();
}

RemoteClient RemoteClient::open(SessionOptions options, SessionSeams seams) {
  auto channel = std::make_shared<Channel>();
  std::string id = options.session_id;
  const RemoteEncoding encoding = options.encoding;
  const std::string name = "remote-" + id.substr(0, 8);
  // However the body ends, or if it never runs, what is still queued is answered "gone".
  struct EndOfThread {
    std::shared_ptr<Channel> channel;
    EndOfThread(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
    EndOfThread(EndOfThread&&) noexcept = default;
    ~EndOfThread() {
      if (channel) channel->end();
    }
  };
  auto body = [end = EndOfThread(channel), options = std::move(options), seams]() mutable {
    run_session(end.channel, std::move(options), std::move(seams));
  };
  if (auto started = seams.threads->start(name, std::move(body)); !started) {
    remote_log.error("{}: could not start the session thread: {}", id, started.error().message());
  }
  return RemoteClient(std::move(channel), std::move(id), encoding);
}

CallResult RemoteClient::send_call(std::string_view method, json::Value params, std::optional<std::string_view> written,
                                   bool step, std::chrono::nanoseconds timeout) const {
  const auto gone = [] { return Fail(RemoteCallError::session_dead("the session thread is gone")); };
  ClientState* direct = nullptr;
  asio::io_context* loop = channel_->take_loop(direct);
  if (loop == nullptr) return gone();
  // A call run at once answers in the session's record, on this thread; a queued one through
  // its slot.
  std::shared_ptr<ReplySlot> slot;
  const auto answered = [&] {
    if (direct != nullptr) return direct->at_once_answer.has_value();
    std::lock_guard lock(slot->mutex);
    return slot->answer.has_value() || slot->gone;
  };
  const auto run_until_answered = [&] {
    while (!answered()) {
      if (loop->run_one() == 0) {
        if (!loop->stopped()) break;
        loop->restart();
      }
    }
  };
  std::optional<CallResult> answer;
  try {
    if (ClientState* st = direct) {
      // Nothing else to run: the call starts at once, beside the parked command loop. A read
      // in flight may have brought something meanwhile, which the call's draining must find.
      st->busy = true;
      if (st->connection && st->connection->reader->in_flight) loop->poll();
      Command& command = st->at_once;
      command.method.assign(method);
      command.params = std::move(params);
      command.written = written;
      command.step = step;
      command.timeout = timeout;
      st->at_once_answer.reset();
      st->at_once_pending = true;
      asio::co_spawn(*loop, run_call(*st, command), [st](std::exception_ptr failed, CallResult result) {
        st->at_once_pending = false;
        if (failed) {
          st->at_once_answer.emplace(Fail(RemoteCallError::session_dead("the session thread is gone")));
        } else {
          st->at_once_answer.emplace(std::move(result));
        }
      });
      run_until_answered();
      if (st->at_once_answer) answer.emplace(std::move(*st->at_once_answer));
      if (!st->at_once_pending) {
        command.params = json::Value();
        command.written.reset();
      }
    } else {
      slot = std::make_shared<ReplySlot>();
      Command command{true, std::string(method), std::move(params), written, step, timeout, ReplyHandle(slot)};
      // What arrived while nobody ran the loop is read first, so the call's draining finds it.
      loop->poll();
      if (channel_->push(std::move(command))) run_until_answered();
    }
  } catch (const std::exception& e) {
    remote_log.error("{}: the session's event loop failed: {}", session_id_, e.what());
  }
  const bool keep_alive_due = direct != nullptr && direct->keep_alive_due;
  const bool still_pending = direct != nullptr && direct->at_once_pending;
  channel_->give_back(direct != nullptr, keep_alive_due, still_pending);
  if (slot) {
    std::lock_guard lock(slot->mutex);
    if (slot->answer) answer = std::move(*slot->answer);
  }
  if (!answer) return gone();
  return std::move(*answer);
}

namespace {

// The answer of a call that is not read straight into a step's actions: always a value.
Result<json::Value, RemoteCallError> value_of(CallResult answer) {
  if (!answer) return Fail(std::move(answer.error()));
  return std::get<json::Value>(std::move(*answer));
}

}  // namespace

Result<json::Value, RemoteCallError> RemoteClient::call(std::string_view method, json::Value params,
                                                        std::chrono::nanoseconds timeout) const {
  return value_of(send_call(method, session_params(std::move(params), session_id_), std::nullopt, false, timeout));
}

Result<json::Value, RemoteCallError> RemoteClient::call_written(std::string_view method, std::string_view params,
                                                                std::chrono::nanoseconds timeout) const {
  return value_of(send_call(method, json::Value(), params, false, timeout));
}

CallResult RemoteClient::call_step(std::string_view params, std::chrono::nanoseconds timeout) const {
  return send_call("step", json::Value(), params, true, timeout);
}

void RemoteClient::notify(std::string_view method, json::Value params) const {
  Command command{false, std::string(method), session_params(std::move(params), session_id_), std::nullopt, false, {}, std::nullopt};
  (void)channel_->push(std::move(command));
}

}  // namespace qv::engine::quant::remote
