// A remote session's handle and the turn to run its event loop: the handle's commands, the turn
// that each caller and the session's duties hand between them, the command loop, the idle timer
// that asks for the keep-alive, and the caller's run of its own call.
#include "session_state.h"

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "remote_log.h"

namespace qv::engine::quant::remote {

namespace asio = boost::asio;
using session::CallResult;
using session::ClientState;
using session::Command;
using session::Fail;
using session::ReplyHandle;
using session::ReplySlot;

namespace {

// What one session owns: its event loop and its state, built when it opens and discarded when its
// command loop has ended. The state goes before the loop whose sockets it holds.
struct Session {
  asio::io_context io{1};
  std::shared_ptr<async::Timers> timers;
  ClientState st;
  // The command loop parks its own handler in the channel, which counts as no work: the guard
  // keeps the loop's runs waiting for what wakes it until the command loop has ended.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  bool ended = false;  // the command loop has ended; read and written by whoever runs the loop
};

}  // namespace

// The commands of one session, from its handle to its event loop, and the turn to run that loop.
//
// Nobody runs the session's event loop for good: a caller runs it for the time of its call,
// writing its request and reading the reply itself instead of handing them over and waiting to
// be woken, and between calls a duty runs it on one of the runtime's waiting threads when it has
// work that no caller runs (the notifications queued, the end of the handle, a keep-alive that
// the idle timer asked for) and gives it back as soon as that work is done or a caller asks for
// the loop. One thread at a time runs the loop, and with it owns the connection and the session's
// state. Whoever runs it, its operations are run one at a time to their end, so an operation under
// way (a keep-alive waiting for its pong) finishes before the call queued behind it. The session's
// command loop runs them, and waits for commands parked here; a command (or the end of the handle)
// wakes it with one post to the event loop. A call that finds the command loop parked with nothing
// queued does not wake it: its caller runs the call at once (`take_loop`), and whatever comes
// meanwhile waits in the queue until the call has ended.
struct RemoteClient::Channel : std::enable_shared_from_this<RemoteClient::Channel> {
  enum class Driver : std::uint8_t { none, caller, duty };
  struct Parked {
    asio::any_completion_handler<void()> handler;
    asio::any_io_executor executor;  // the session's event loop
  };

  std::shared_ptr<RemoteSessions::State> registry;
  std::uint64_t key = 0;  // the session's in the registry
  std::mutex mutex;
  // The session, from its opening to the end of its command loop; none when it never started.
  std::unique_ptr<Session> session;
  ClientState* state = nullptr;  // the session's state, used by whoever has the turn
  std::deque<Command> commands;
  bool closed = false;  // the handle is gone: no command comes any more
  bool gone = false;    // the session has ended or never started: nothing is taken
  bool abandoned = false;  // at shutdown: nobody runs the loop any more (see RemoteSessions::abandon)
  std::optional<Parked> parked;
  bool direct = false;       // a call runs outside the command loop, which stays parked meanwhile
  bool at_once_off = false;  // calls go through the command loop only (see give_back)

  // The turn to run the loop.
  Driver driver = Driver::none;  // who runs the loop now
  bool duty_queued = false;      // a duty has been handed to the waiting threads and not begun
  bool wanted = false;           // a caller has asked the duty for the loop
  std::size_t waiting = 0;       // callers waiting for their turn
  std::condition_variable turn;

  // The idle keep-alive, between the idle timer and the command loop: the end of the last command
  // or keep-alive, and the keep-alive asked for and not yet run.
  async::Timers::TimePoint quiet_since{};
  bool keep_alive_wanted = false;
  async::WakeSignal keep_alive_done;  // the keep-alive asked for ran, or a command in its place
  // The idle timer found the loop busy and waits for it to be let go, which moves the quiet time.
  bool release_wanted = false;
  async::WakeSignal released;
  std::optional<async::Task<void>> idle_timer;

  ~Channel() {
    // Only a session whose duties could not run any more (the runtime stopped first) is still
    // here: its parked command loop goes before the event loop it belongs to.
    parked.reset();
    commands.clear();
    if (session) {
      session.reset();
      registry->ended(key);
    }
  }

  // Whether the loop has work that no caller runs: a command queued, the end of the handle, a
  // keep-alive asked for, or an operation under way (the command loop is not parked).
  bool has_work_locked() const {
    return !gone && !abandoned && (!commands.empty() || closed || keep_alive_wanted || !parked);
  }

  // Whether a duty is to be started, by the caller once the lock is let go: when the loop has work
  // and nobody runs it or is about to.
  bool want_duty_locked() {
    if (driver != Driver::none || duty_queued || !has_work_locked()) return false;
    duty_queued = true;
    return true;
  }
  void start_duty() {
    (void)registry->pool->spawn_waiting([self = shared_from_this()] { self->run_duty(); });
  }

  // Queues `command`; false (and the command dropped) when the session is gone.
  bool push(Command command) {
    std::optional<Parked> woken;
    bool duty = false;
    {
      std::lock_guard lock(mutex);
      if (gone) return false;
      commands.push_back(std::move(command));
      if (!direct) woken.swap(parked);
      duty = want_duty_locked();
    }
    if (woken) resume(std::move(*woken));
    if (duty) start_duty();
    return true;
  }
  void close() {
    std::optional<Parked> woken;
    bool duty = false;
    std::optional<async::Task<void>> timer;
    {
      std::lock_guard lock(mutex);
      closed = true;
      if (!direct) woken.swap(parked);
      duty = want_duty_locked();
      timer.swap(idle_timer);
    }
    // Nothing is kept alive any more.
    if (timer) timer->abort();
    if (woken) resume(std::move(*woken));
    if (duty) start_duty();
  }
  void abandon() {
    std::optional<async::Task<void>> timer;
    {
      std::lock_guard lock(mutex);
      abandoned = true;
      timer.swap(idle_timer);
      // A duty running the loop wakes and lets it go.
      if (driver == Driver::duty) asio::post(session->io, [] {});
      turn.notify_all();
    }
    if (timer) timer->abort();
  }

  // The idle timer's look at the session: how it stands, and when to look again when it sleeps.
  enum class Idle : std::uint8_t { over, sleep, busy, asked };
  Idle look_idle(async::Timers& timers, bool websocket, async::Timers::TimePoint& next) {
    std::optional<Parked> woken;
    bool duty = false;
    {
      std::lock_guard lock(mutex);
      if (gone || closed) return Idle::over;
      if (keep_alive_wanted) return Idle::asked;
      if (driver != Driver::none) {
        // The command or the duty under way moves the quiet time on: look again when it is done.
        release_wanted = true;
        return Idle::busy;
      }
      const auto now = timers.now();
      if (now - quiet_since < session::kIdleWait) {
        next = quiet_since + session::kIdleWait;
        return Idle::sleep;
      }
      if (!websocket) {
        // Nothing to keep alive: the next quiet time starts now.
        quiet_since = now;
        next = timers.deadline_after(session::kIdleWait);
        return Idle::sleep;
      }
      keep_alive_wanted = true;
      woken.swap(parked);
      duty = want_duty_locked();
    }
    if (woken) resume(std::move(*woken));
    if (duty) start_duty();
    return Idle::asked;
  }

  // A caller's turn: waits until nobody runs the loop (asking a duty to let it go) and takes it.
  // None when the session is gone. With the turn, `at_once` is the session's state when its
  // command loop is parked with nothing to do, the call then being run by the caller at once;
  // none otherwise (the call goes through the queue).
  asio::io_context* take_loop(ClientState*& at_once) {
    at_once = nullptr;
    std::unique_lock lock(mutex);
    ++waiting;
    while (!gone && !abandoned && driver != Driver::none) {
      if (driver == Driver::duty && !wanted) {
        wanted = true;
        // Wakes the duty's run of the loop, which then lets it go.
        asio::post(session->io, [] {});
      }
      turn.wait(lock);
    }
    --waiting;
    if (gone || abandoned) return nullptr;
    driver = Driver::caller;
    if (parked && commands.empty() && !closed && !keep_alive_wanted && !at_once_off) {
      direct = true;
      at_once = state;
    }
    return &session->io;
  }

  // The end of a caller's turn, and of its call if it ran at once (what was queued meanwhile, the
  // end of the handle or a keep-alive asked for then wakes the command loop). A loop left with
  // work of its own goes to a duty; a quiet one stays where it is until its next call or duty, so
  // a run that calls step after step hands nothing to another thread. A call run at once that is
  // still pending (its caller's run of the loop failed) keeps the session from running calls at
  // once from then on, since such a call's record is the session's.
  void give_back(bool was_direct, bool still_pending) {
    std::optional<Parked> woken;
    bool duty = false;
    bool tell = false;
    {
      std::lock_guard lock(mutex);
      if (was_direct) {
        direct = false;
        if (still_pending) at_once_off = true;
        if (!commands.empty() || closed || keep_alive_wanted) woken.swap(parked);
      }
      if (state != nullptr) quiet_since = state->quiet_since;
      driver = Driver::none;
      duty = want_duty_locked();
      if (waiting > 0) turn.notify_all();
      tell = std::exchange(release_wanted, false);
    }
    if (woken) resume(std::move(*woken));
    if (duty) start_duty();
    if (tell) released.notify_one();
  }

  // A duty, on one of the runtime's waiting threads: runs the loop while it has work that no
  // caller runs, and lets it go when that is done or a caller asks for it. The one that sees the
  // command loop end discards the session.
  void run_duty() {
    {
      std::lock_guard lock(mutex);
      duty_queued = false;
      if (driver != Driver::none || !has_work_locked()) return;
      driver = Driver::duty;
    }
    Session& s = *session;
    try {
      for (;;) {
        if (s.io.run_one() == 0 && s.io.stopped()) s.io.restart();
        if (s.ended) break;
        std::unique_lock lock(mutex);
        if (wanted || !has_work_locked()) {
          let_go(lock);
          return;
        }
      }
    } catch (const std::exception& e) {
      remote_log.error("{}: the session's event loop failed: {}", s.st.session(), e.what());
    }
    if (s.ended) {
      end_session();
      return;
    }
    std::unique_lock lock(mutex);
    let_go(lock);
  }
  void let_go(std::unique_lock<std::mutex>& lock) {
    driver = Driver::none;
    wanted = false;
    turn.notify_all();
    const bool tell = std::exchange(release_wanted, false);
    lock.unlock();
    if (tell) released.notify_one();
  }

  // The command loop has ended: what the loop still holds is run to its end, the session is
  // discarded and what is still queued is dropped unanswered ("the session thread is gone").
  void end_session() {
    Session& s = *session;
    try {
      s.io.restart();
      s.io.run();
    } catch (const std::exception& e) {
      remote_log.error("{}: the session's event loop failed: {}", s.st.session(), e.what());
    }
    std::unique_ptr<Session> done;
    std::deque<Command> dropped;
    std::optional<async::Task<void>> timer;
    {
      std::lock_guard lock(mutex);
      gone = true;
      driver = Driver::none;
      state = nullptr;
      done.swap(session);
      dropped.swap(commands);
      timer.swap(idle_timer);
      turn.notify_all();
    }
    if (timer) timer->abort();
    dropped.clear();
    done.reset();
    registry->ended(key);
  }

  static void resume(Parked parked) {
    asio::post(parked.executor, [handler = std::move(parked.handler)]() mutable { std::move(handler)(); });
  }
};

namespace {

using Channel = RemoteClient::Channel;

// Waits until the channel has a command or is closed, or a keep-alive is asked for.
asio::awaitable<void> park(ClientState& st, Channel& channel) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&st, &channel](auto handler) {
        std::unique_lock lock(channel.mutex);
        if (!channel.commands.empty() || channel.closed || channel.keep_alive_wanted) {
          lock.unlock();
          asio::post(st.executor, [h = std::move(handler)]() mutable { std::move(h)(); });
          return;
        }
        channel.parked.emplace(Channel::Parked{std::move(handler), st.executor});
      },
      asio::use_awaitable);
}

asio::awaitable<void> session_loop(ClientState& st, Channel& channel) {
  for (;;) {
    std::optional<Command> command;
    bool closed = false;
    bool due = false;
    {
      std::lock_guard lock(channel.mutex);
      if (!channel.commands.empty()) {
        command.emplace(std::move(channel.commands.front()));
        channel.commands.pop_front();
      } else {
        closed = channel.closed;
      }
      // A command runs in place of the keep-alive asked for.
      due = std::exchange(channel.keep_alive_wanted, false);
    }
    if (!command && closed) {
      if (due) channel.keep_alive_done.notify_one();
      break;
    }
    if (!command && !due) {
      co_await park(st, channel);
      continue;
    }
    std::optional<CallResult> result;
    if (!command) {
      co_await keep_alive(st);
    } else if (command->is_call) {
      result.emplace(co_await run_call(st, *command));
    } else {
      co_await notify_future(st, command->method, command->params);
    }
    st.quiet_since = st.timers->now();
    {
      std::lock_guard lock(channel.mutex);
      channel.quiet_since = st.quiet_since;
    }
    if (due) channel.keep_alive_done.notify_one();
    if (result) command->reply->send(std::move(*result));
  }
  session::stop_watching(st);
  co_await session::close_connection(st);
}

// Asks for the keep-alive once the session has been quiet for 20 seconds, on the runtime: it
// sleeps to the end of the quiet time it knows of, and a command meanwhile moves that end, so a
// session that is called often has its timer wake about once every 20 seconds and do nothing.
// Finding the loop busy, it waits for the loop to be let go (the one who lets it go tells it, which
// costs the caller nothing while the timer sleeps).
asio::awaitable<void> idle_timer(std::shared_ptr<Channel> channel, std::shared_ptr<async::Timers> timers,
                                 bool websocket) {
  for (;;) {
    async::Timers::TimePoint next{};
    switch (channel->look_idle(*timers, websocket, next)) {
      case Channel::Idle::over: co_return;
      case Channel::Idle::asked:
        if (!co_await channel->keep_alive_done.wait()) co_return;
        continue;
      case Channel::Idle::busy:
        if (!co_await channel->released.wait()) co_return;
        continue;
      case Channel::Idle::sleep: break;
    }
    if (!co_await timers->sleep_until(next)) co_return;
  }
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
  channel->registry = seams.sessions->state_;
  std::string id = options.session_id;
  const RemoteEncoding encoding = options.encoding;
  const bool websocket = options.transport == RemoteTransport::WebSocket;
  auto admitted = channel->registry->admit([weak = std::weak_ptr<Channel>(channel)] {
    if (const auto open = weak.lock()) open->abandon();
  });
  if (!admitted) {
    remote_log.error("{}: could not start the session thread: {}", id, admitted.error().message());
    channel->gone = true;
    return RemoteClient(std::move(channel), std::move(id), encoding);
  }
  channel->key = *admitted;
  try {
    channel->session = std::make_unique<Session>();
  } catch (const std::exception& e) {
    remote_log.error("{}: could not build the session runtime: {}", id, e.what());
    channel->gone = true;
    channel->registry->ended(channel->key);
    return RemoteClient(std::move(channel), std::move(id), encoding);
  }
  Session& s = *channel->session;
  s.timers = seams.timers;
  s.st.options = std::move(options);
  s.st.executor = s.io.get_executor();
  s.st.name_lookups = channel->registry->executor;
  s.st.timers = s.timers.get();
  s.st.tls = seams.tls;
  s.st.quiet_since = s.timers->now();
  channel->state = &s.st;
  channel->quiet_since = s.st.quiet_since;
  s.work.emplace(asio::make_work_guard(s.io));
  asio::co_spawn(s.io, session_loop(s.st, *channel), [&s](std::exception_ptr) {
    s.work.reset();
    s.ended = true;
  });
  // The command loop starts and parks, here: nobody else runs the loop yet.
  s.io.poll();
  // Started outside the lock: on a thread of the runtime the timer's first look may run at once.
  async::Task<void> timer = async::spawn_on(channel->registry->executor, idle_timer(channel, seams.timers, websocket));
  bool kept = false;
  {
    std::lock_guard lock(channel->mutex);
    if (!channel->abandoned && !channel->closed) {
      channel->idle_timer.emplace(timer);
      kept = true;
    }
  }
  if (!kept) timer.abort();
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
      // The reply is sent last in the command loop's turn, which then parks again.
      if (channel_->push(std::move(command))) run_until_answered();
    }
  } catch (const std::exception& e) {
    remote_log.error("{}: the session's event loop failed: {}", session_id_, e.what());
  }
  const bool still_pending = direct != nullptr && direct->at_once_pending;
  channel_->give_back(direct != nullptr, still_pending);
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
