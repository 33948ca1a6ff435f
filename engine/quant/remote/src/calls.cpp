// One call of a session, from its command to its answer: the request's id and bytes, the first
// phase under the connect time-out, the exchange under the call's own time-out, the reply's
// reading and the rules that make a session dead; and one notification.
#include "session_state.h"

#include <fmt/format.h>

#include "quarvelline/base/async/deadline.h"

#include "remote_log.h"

namespace qv::engine::quant::remote::session {

using namespace std::chrono_literals;

namespace {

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

}  // namespace

void stop_watching(ClientState& st) {
  ++st.watch_generation;
  st.watching = false;
  if (st.stop_watch) st.stop_watch->emit(asio::cancellation_type::terminal);
  st.stop_watch.reset();
}

namespace {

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

}  // namespace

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

// A call and its bookkeeping: the session is quiet from its end on.
asio::awaitable<CallResult> run_call(ClientState& st, const Command& command) {
  CallResult result = co_await call_future(st, command.method, command);
  // The quiet time starts before the caller has its answer: what it does next comes after.
  st.quiet_since = st.timers->now();
  co_return result;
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

}  // namespace qv::engine::quant::remote::session
