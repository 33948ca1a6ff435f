#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include "quarvelline/testing/e2e/client.h"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "quarvelline/base/net/websocket.h"
#include "quarvelline/testing/raw_client.h"

namespace qv::testing::e2e {
namespace {

namespace asio = boost::asio;

// Folds ASCII letters only and ignores the locale, which is enough for header names.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One request on a connection of its own; the answer is read whole (the request asks the server
// to close after it).
Reply http_exchange(std::uint16_t port, std::string_view method, const std::string& bytes) {
  Reply reply;
  RawClient connection(port);
  if (!connection.connected()) return reply;
  connection.send(bytes);  // a server that refuses early may close before taking every byte
  // An answer to HEAD may state a Content-Length although no body follows, so the reader has to
  // know the method.
  RawAnswer answer = connection.read_answer(patience(std::chrono::seconds(30)), method == "HEAD");
  if (!answer.complete()) return reply;
  reply.status = answer.status;
  reply.headers = std::move(answer.headers);
  reply.body = std::move(answer.body);
  return reply;
}

std::string request_bytes(std::uint16_t port, std::string_view method, std::string_view target,
                          const HeaderList& headers, std::string_view body) {
  std::string bytes = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  for (const auto& [name, value] : headers) bytes += fmt::format("{}: {}\r\n", name, value);
  // These methods state a length even for an empty body, so a bare POST carries "Content-Length:
  // 0", while a GET without a body carries none.
  if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
    bytes += fmt::format("Content-Length: {}\r\n", body.size());
  }
  bytes += "\r\n";
  bytes += body;
  return bytes;
}

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

// A body that is not JSON gives a default Value rather than an error; a caller that must tell the
// two apart has to look at body.
json::Value Reply::json() const {
  auto parsed = json::parse_value(body);
  if (!parsed) return json::Value();
  return std::move(*parsed);
}

// Adds the bearer token when there is one, and a JSON content type when there is a body and the
// caller named no type. The caller's headers are appended and do not replace the token's.
Reply ApiClient::request(std::string_view method, std::string_view target, std::string_view body,
                         const HeaderList& headers) const {
  HeaderList all;
  if (!token_.empty()) all.emplace_back("Authorization", "Bearer " + token_);
  bool typed = false;
  for (const auto& h : headers) typed = typed || iequal(h.first, "content-type");
  if (!body.empty() && !typed) all.emplace_back("Content-Type", "application/json");
  all.insert(all.end(), headers.begin(), headers.end());
  return http_exchange(port_, method, request_bytes(port_, method, target, all, body));
}

// Adds no token and no content type, so a test decides itself what the server gets to see.
Reply ApiClient::bare(std::string_view method, std::string_view target, const HeaderList& headers,
                      std::string_view body) const {
  return http_exchange(port_, method, request_bytes(port_, method, target, headers, body));
}

struct EventSocket::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no coroutine is pending, as before the connect is spawned;
  // the destructor drops it so that the thread can finish.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::optional<net::WebSocket> socket;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<json::Value> queue;
  bool ended = false;

  asio::awaitable<void> read_all() {
    while (true) {
      auto reading = socket->read();
      auto message = co_await std::move(reading);
      // Taken after the co_await and released at the end of each turn, so the mutex is not held
      // while the coroutine is suspended.
      std::lock_guard lock(mutex);
      // A failed read and a close message end the stream alike, and the waiting thread is woken in
      // both cases.
      if (!message || message->kind == net::WebSocketMessage::Kind::close) {
        ended = true;
        arrived.notify_all();
        co_return;
      }
      if (message->kind == net::WebSocketMessage::Kind::text) {
        auto value = json::parse_value(message->data);
        // Text that does not parse is queued as a plain value, so a test sees it instead of
        // waiting in vain. Messages that are neither text nor close are dropped.
        queue.push_back(value ? std::move(*value) : json::Value(message->data));
        arrived.notify_all();
      }
    }
  }
};

Result<std::unique_ptr<EventSocket>> EventSocket::open(std::uint16_t port, std::string_view token,
                                                       std::optional<std::string> origin) {
  std::unique_ptr<EventSocket> out(new EventSocket());
  out->impl_ = std::make_unique<Impl>();
  Impl& impl = *out->impl_;
  impl.thread = std::thread([&impl] { impl.io.run(); });
  net::WebSocketSettings settings;
  // The token travels as a second offered subprotocol beside the protocol's name; the one agreed
  // on is kept in subprotocol_.
  settings.subprotocols = {"quarvelline.v1", "auth.bearer." + std::string(token)};
  settings.limits.idle_timeout.reset();
  if (origin) settings.headers.add("Origin", *origin);
  std::promise<Result<net::WebSocket, net::NetError>> promise;
  auto connected = promise.get_future();
  asio::co_spawn(
      impl.io,
      [&promise, &impl, port, settings]() -> asio::awaitable<void> {
        auto connecting =
            net::WebSocket::connect(impl.io.get_executor(), fmt::format("ws://127.0.0.1:{}/v1/events", port), settings);
        promise.set_value(co_await std::move(connecting));
      },
      asio::detached);
  // The coroutine refers to the local promise and settings of this call, so the call has to wait
  // here for the result. On failure the destructor of `out` stops the thread.
  auto socket = connected.get();
  if (!socket) return std::unexpected(Error("the event socket did not open: " + socket.error().message()));
  // Must be set before read_all is spawned, which dereferences it at once.
  impl.socket = std::move(*socket);
  out->subprotocol_ = impl.socket->subprotocol();
  asio::co_spawn(impl.io, impl.read_all(), asio::detached);
  return out;
}

// The abort is posted so that it runs on the I/O thread, where it ends the pending read. Only then
// can run() return and the join finish; Impl is destroyed after that, so the raw pointer in the
// handler stays valid.
EventSocket::~EventSocket() {
  if (!impl_) return;
  asio::post(impl_->io, [impl = impl_.get()] {
    if (impl->socket) impl->socket->abort();
  });
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Blocks until the message is written or has failed. Calling it from the I/O thread would wait for
// itself.
Status<> EventSocket::send(std::string text) {
  std::promise<Status<net::NetError>> promise;
  auto sending = promise.get_future();
  asio::co_spawn(
      impl_->io,
      [&promise, socket = *impl_->socket, text = std::move(text)]() mutable -> asio::awaitable<void> {
        auto writing = socket.send_text(std::move(text));
        promise.set_value(co_await std::move(writing));
      },
      asio::detached);
  auto sent = sending.get();
  if (!sent) return std::unexpected(Error("cannot send on the event socket: " + sent.error().message()));
  return {};
}

std::optional<json::Value> EventSocket::next(std::chrono::milliseconds limit) {
  return next_before(std::chrono::steady_clock::now() + patience(limit));
}

// Takes the deadline unscaled, so several waits can share one. Messages queued before the
// connection ended are still handed out; an empty result means the time ran out or the stream
// ended with nothing left.
std::optional<json::Value> EventSocket::next_before(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->arrived.wait_until(lock, deadline, [&] { return !impl_->queue.empty() || impl_->ended; })) {
    return std::nullopt;
  }
  if (impl_->queue.empty()) return std::nullopt;
  json::Value v = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  return v;
}

// A missing name gives a static null that lives on, but a found member lives only as long as
// `value`, so do not keep the reference when passing a temporary.
const json::Value& member(const json::Value& value, std::string_view name) {
  static const json::Value null;
  const json::Value* found = value.find(name);
  return found != nullptr ? *found : null;
}

// Gives an empty text for a missing member and for one that is not a string.
std::string text_of(const json::Value& value, std::string_view name) {
  const json::Value& m = member(value, name);
  return m.is_string() ? m.as_string() : std::string();
}

}  // namespace qv::testing::e2e
