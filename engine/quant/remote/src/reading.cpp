// The reading side of a session's WebSocket connection, and what the program sends of its own:
// notifications and log entries.
#include "session_state.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "remote_log.h"

namespace qv::engine::quant::remote::session {

using namespace std::chrono_literals;

namespace {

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
  } else if (reader->pong_wanted) {
    start_read(reader);
  }
  if (reader->waiter) {
    auto waiter = std::move(*reader->waiter);
    reader->waiter.reset();
    asio::dispatch(reader->executor, std::move(waiter));
  }
}

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace qv::engine::quant::remote::session
