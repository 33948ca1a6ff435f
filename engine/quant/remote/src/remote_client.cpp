// A remote session's handle and its thread: the handle's commands, the turn to run the session's
// event loop that the session thread and each caller hand between them, the command loop, and the
// caller's run of its own call.
#include "session_state.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "remote_log.h"

namespace qv::engine::quant::remote {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using session::CallResult;
using session::ClientState;
using session::Command;
using session::Fail;
using session::ReplyHandle;
using session::ReplySlot;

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

namespace {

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

asio::awaitable<void> session_loop(ClientState& st, RemoteClient::Channel& channel) {
  st.quiet_since = st.timers->now();
  asio::co_spawn(st.executor, session::keep_alive_timer(st, [&channel] { channel.wake(); }),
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
