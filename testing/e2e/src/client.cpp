#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include "quarvelline/testing/e2e/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "quarvelline/base/net/websocket.h"

namespace qv::testing::e2e {
namespace {

namespace asio = boost::asio;

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads a whole answer from a connection the server closes after it ("Connection: close").
Reply http_exchange(std::uint16_t port, const std::string& bytes) {
  Reply reply;
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{static_cast<time_t>(patience(std::chrono::seconds(30)).count() / 1000), 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return reply;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;) in.append(buffer, static_cast<std::size_t>(n));
  ::close(s);

  const auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  const std::string_view head(in.data(), head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  const auto blank = status_line.find(' ');
  if (blank == std::string_view::npos) return reply;
  std::from_chars(status_line.data() + blank + 1, status_line.data() + status_line.size(), reply.status);
  std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view field = head.substr(at, end - at);
    const auto colon = field.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      reply.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
    }
    at = end + 2;
  }
  std::string body = in.substr(head_end + 4);
  if (auto te = reply.header("transfer-encoding"); te && iequal(*te, "chunked")) {
    std::string decoded;
    std::size_t pos = 0;
    while (pos < body.size()) {
      const auto size_end = body.find("\r\n", pos);
      if (size_end == std::string::npos) break;
      std::size_t size = 0;
      std::from_chars(body.data() + pos, body.data() + size_end, size, 16);
      if (size == 0) break;
      decoded.append(body, size_end + 2, size);
      pos = size_end + 2 + size + 2;
    }
    body = std::move(decoded);
  } else if (auto length = reply.header("content-length")) {
    std::size_t n = 0;
    std::from_chars(length->data(), length->data() + length->size(), n);
    if (body.size() > n) body.resize(n);
  }
  reply.body = std::move(body);
  return reply;
}

std::string request_bytes(std::uint16_t port, std::string_view method, std::string_view target,
                          const HeaderList& headers, std::string_view body) {
  std::string bytes = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  for (const auto& [name, value] : headers) bytes += fmt::format("{}: {}\r\n", name, value);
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

json::Value Reply::json() const {
  auto parsed = json::parse_value(body);
  if (!parsed) return json::Value();
  return std::move(*parsed);
}

Reply ApiClient::request(std::string_view method, std::string_view target, std::string_view body,
                         const HeaderList& headers) const {
  HeaderList all;
  if (!token_.empty()) all.emplace_back("Authorization", "Bearer " + token_);
  bool typed = false;
  for (const auto& h : headers) typed = typed || iequal(h.first, "content-type");
  if (!body.empty() && !typed) all.emplace_back("Content-Type", "application/json");
  all.insert(all.end(), headers.begin(), headers.end());
  return http_exchange(port_, request_bytes(port_, method, target, all, body));
}

Reply ApiClient::bare(std::string_view method, std::string_view target, const HeaderList& headers,
                      std::string_view body) const {
  return http_exchange(port_, request_bytes(port_, method, target, headers, body));
}

struct EventSocket::Impl {
  asio::io_context io;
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
      std::lock_guard lock(mutex);
      if (!message || message->kind == net::WebSocketMessage::Kind::close) {
        ended = true;
        arrived.notify_all();
        co_return;
      }
      if (message->kind == net::WebSocketMessage::Kind::text) {
        auto value = json::parse_value(message->data);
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
  auto socket = connected.get();
  if (!socket) return std::unexpected(Error("the event socket did not open: " + socket.error().message()));
  impl.socket = std::move(*socket);
  out->subprotocol_ = impl.socket->subprotocol();
  asio::co_spawn(impl.io, impl.read_all(), asio::detached);
  return out;
}

EventSocket::~EventSocket() {
  if (!impl_) return;
  asio::post(impl_->io, [impl = impl_.get()] {
    if (impl->socket) impl->socket->abort();
  });
  impl_->work.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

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

const json::Value& member(const json::Value& value, std::string_view name) {
  static const json::Value null;
  const json::Value* found = value.find(name);
  return found != nullptr ? *found : null;
}

std::string text_of(const json::Value& value, std::string_view name) {
  const json::Value& m = member(value, name);
  return m.is_string() ? m.as_string() : std::string();
}

}  // namespace qv::testing::e2e
