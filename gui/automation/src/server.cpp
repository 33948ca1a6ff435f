#include "quarvelline/gui/automation/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/task_group.h"

namespace qv::gui::automation {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

// A text member of at most `max` bytes.
Result<std::string> text_member(const json::Value& request, std::string_view name, std::size_t max) {
  const json::Value* v = request.find(name);
  if (!v || !v->is_string()) return fail("\"{}\" must be a text", name);
  if (v->as_string().size() > max) return fail("\"{}\" is longer than {} bytes", name, max);
  return v->as_string();
}

}  // namespace

Result<Request> parse_request(std::string_view line) {
  if (line.size() > kMaxRequestBytes) return fail("a request is at most {} bytes", kMaxRequestBytes);
  auto value = json::parse_value(line);
  if (!value) return fail("the request is no JSON: {}", value.error().message());
  if (!value->is_object()) return fail("a request is a JSON object");
  Request request;
  if (const json::Value* id = value->find("id"); id) {
    if (id->is_array() || id->is_object()) return fail("\"id\" must be a number, a text or null");
    request.id = *id;
  }
  const json::Value* command = value->find("command");
  if (!command || !command->is_string()) return fail("the request names no \"command\"");
  const std::string& name = command->as_string();
  if (name == "evaluate") {
    auto script = text_member(*value, "script", kMaxScriptBytes);
    if (!script) return fail(script.error());
    request.command = Evaluate{std::move(*script)};
  } else if (name == "wait") {
    auto condition = text_member(*value, "condition", kMaxScriptBytes);
    if (!condition) return fail(condition.error());
    if (condition->find_first_not_of(" \t\r\n") == std::string::npos) return fail("\"condition\" is empty");
    const json::Value* timeout = value->find("timeout_ms");
    if (!timeout || timeout->kind() != json::Value::Kind::unsigned_integer || timeout->as_unsigned() == 0 ||
        timeout->as_unsigned() > kMaxWaitMs) {
      return fail("\"timeout_ms\" must be a whole number from 1 to {}", kMaxWaitMs);
    }
    request.command = Wait{std::move(*condition), static_cast<std::uint32_t>(timeout->as_unsigned())};
  } else if (name == "snapshot") {
    auto path = text_member(*value, "path", 4096);
    if (!path) return fail(path.error());
    if (path->empty() || path->front() != '/' || path->find('\0') != std::string::npos || path->back() == '/') {
      return fail("\"path\" must be the absolute path of a file");
    }
    request.command = Snapshot{std::filesystem::path(*path)};
  } else if (name == "trust_certificate") {
    auto host = text_member(*value, "host", 255);
    if (!host) return fail(host.error());
    if (host->empty() || host->find_first_of(" /\\@?#\0", 0, 7) != std::string::npos) return fail("\"host\" must be a host name");
    auto pem = text_member(*value, "pem", kMaxPemBytes);
    if (!pem) return fail(pem.error());
    if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) return fail("\"pem\" holds no PEM certificate");
    request.command = TrustCertificate{std::move(*host), std::move(*pem)};
  } else {
    return fail("unknown command \"{}\" (evaluate, wait, snapshot or trust_certificate)", name);
  }
  return request;
}

std::string answer_line(const json::Value& id, const json::Value& value) {
  json::Object answer;
  answer.set("id", id);
  answer.set("ok", true);
  answer.set("value", value);
  std::string line = json::dump(json::Value(std::move(answer)));
  if (line.size() > kMaxAnswerBytes) return failure_line(id, fmt::format("the answer is larger than {} bytes", kMaxAnswerBytes));
  return line + "\n";
}

std::string failure_line(const json::Value& id, std::string_view message) {
  json::Object answer;
  answer.set("id", id);
  answer.set("ok", false);
  answer.set("error", std::string(message));
  return json::dump(json::Value(std::move(answer))) + "\n";
}

namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

}  // namespace

// Everything the server's tasks share, touched on their strand only (answers reach it there from
// any thread).
struct Server::State : std::enable_shared_from_this<State> {
  std::filesystem::path path;
  Handler handler;
  ino_t inode = 0;
  async::TaskGroup tasks;
  std::optional<Local::acceptor> acceptor;
  bool stopping = false;

  struct Connection {
    explicit Connection(Local::socket s)
        : socket(std::move(s)), reader_wake(socket.get_executor()), writer_wake(socket.get_executor()) {
      reader_wake.expires_at(asio::steady_timer::time_point::max());
      writer_wake.expires_at(asio::steady_timer::time_point::max());
    }
    Local::socket socket;
    std::string in;
    std::string out;
    std::size_t pending = 0;
    bool read_closed = false;  // the client sent all it will send (or broke the rules)
    bool broken = false;       // writing failed: nothing more can go out
    bool writing = false;      // a write is on its way
    bool closed = false;
    int tasks = 2;             // its reader and its writer, until each has ended
    // Cancelled to wake the reader (an answer went out) or the writer (there is more to send).
    asio::steady_timer reader_wake;
    asio::steady_timer writer_wake;
  };
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::uint64_t next_id = 1;

  explicit State(asio::any_io_executor executor) : tasks(std::move(executor)) {}

  static asio::awaitable<void> accept_all(std::shared_ptr<State> self);
  static asio::awaitable<void> read_from(std::shared_ptr<State> self, std::uint64_t id);
  static asio::awaitable<void> write_to(std::shared_ptr<State> self, std::uint64_t id);
  // The lines read so far of `c` handed to the handler, or answered when they are no request.
  void take_lines(std::uint64_t id, Connection& c);
  // An answer for connection `id`, on the strand.
  void deliver(std::uint64_t id, std::string line);
  // Closes `c` once nothing more will come from it or go to it.
  static void settle(Connection& c);
  // The connections still open, once those whose client has ended them (told by the socket, even
  // when its reader has not been resumed yet) are closed: they make room before a newcomer is
  // refused.
  std::size_t open_connections();
  // One of the connection's tasks ended; the last one forgets it.
  void task_ended(std::uint64_t id);
  // Closes the socket and every connection (on the strand), then waits for every task to end.
  void stop_and_wait();
};

namespace {

// Best effort: one line to a connection refused before it is served.
void refuse(Local::socket& socket, std::string_view message) {
  const std::string line = failure_line(json::Value(nullptr), message);
  [[maybe_unused]] const auto n = ::send(socket.native_handle(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

asio::awaitable<void> Server::State::accept_all(std::shared_ptr<State> self) {
  while (!self->stopping) {
    auto [error, socket] = co_await self->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (self->stopping) co_return;
    if (error) {
      if (error == asio::error::connection_aborted || error == asio::error::interrupted) continue;
      co_return;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
      refuse(socket, "only the shell's own user may use its automation socket");
      continue;
    }
    if (self->open_connections() >= kMaxConnections) {
      refuse(socket, fmt::format("the automation socket serves at most {} connections at once", kMaxConnections));
      continue;
    }
    const std::uint64_t id = self->next_id++;
    self->connections.emplace(id, std::make_unique<Connection>(std::move(socket)));
    self->tasks.spawn(read_from(self, id));
    self->tasks.spawn(write_to(self, id));
  }
}

asio::awaitable<void> Server::State::read_from(std::shared_ptr<State> self, std::uint64_t id) {
  std::vector<char> buffer(64 * 1024);
  while (true) {
    auto found = self->connections.find(id);
    if (found == self->connections.end()) co_return;
    Connection& c = *found->second;
    if (c.closed) break;
    // All read, too many requests being run, or answers piling up: nothing (more) is read until
    // an answer has gone, or the connection closes.
    if (c.read_closed || c.pending >= kMaxPending || c.out.size() >= kMaxRequestBytes) {
      (void)co_await c.reader_wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto [error, n] = co_await c.socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) c.in.append(buffer.data(), n);
    if (error == asio::error::eof) {
      c.read_closed = true;
    } else if (error) {
      c.read_closed = c.broken = true;
      c.out.clear();
    }
    if (!c.broken) self->take_lines(id, c);
    c.writer_wake.cancel();
    settle(c);
  }
  self->task_ended(id);
}

asio::awaitable<void> Server::State::write_to(std::shared_ptr<State> self, std::uint64_t id) {
  while (true) {
    auto found = self->connections.find(id);
    if (found == self->connections.end()) co_return;
    Connection& c = *found->second;
    if (c.closed) break;
    if (c.out.empty()) {
      (void)co_await c.writer_wake.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const std::string sending = std::move(c.out);
    c.out.clear();
    c.writing = true;
    auto [error, n] = co_await asio::async_write(c.socket, asio::buffer(sending), asio::as_tuple(asio::use_awaitable));
    (void)n;
    c.writing = false;
    if (error) {
      c.broken = c.read_closed = true;
      c.out.clear();
    }
    c.reader_wake.cancel();
    settle(c);
  }
  self->task_ended(id);
}

void Server::State::take_lines(std::uint64_t id, Connection& c) {
  std::size_t begin = 0;
  for (std::size_t end; (end = c.in.find('\n', begin)) != std::string::npos; begin = end + 1) {
    std::string_view line(c.in.data() + begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    auto request = parse_request(line);
    if (!request) {
      c.out += failure_line(json::Value(nullptr), request.error().message());
      continue;
    }
    ++c.pending;
    std::weak_ptr<State> weak = weak_from_this();
    json::Value request_id = request->id;
    handler(std::move(*request), [weak, id, request_id](Result<json::Value> result) {
      auto state = weak.lock();
      if (!state) return;
      std::string text = result ? answer_line(request_id, *result) : failure_line(request_id, result.error().message());
      state->tasks.post([state, id, text = std::move(text)]() mutable { state->deliver(id, std::move(text)); });
    });
  }
  c.in.erase(0, begin);
  if (c.in.size() > kMaxRequestBytes) {
    // No end of line within the limit: the rest of this connection cannot be read.
    c.out += failure_line(json::Value(nullptr), fmt::format("a request is at most {} bytes", kMaxRequestBytes));
    c.in.clear();
    c.read_closed = true;
  }
}

void Server::State::deliver(std::uint64_t id, std::string line) {
  auto found = connections.find(id);
  if (found == connections.end()) return;  // closed before its answer came
  Connection& c = *found->second;
  if (c.pending > 0) --c.pending;
  if (!c.broken) c.out += line;
  c.writer_wake.cancel();
  c.reader_wake.cancel();
  settle(c);
}

void Server::State::settle(Connection& c) {
  if (c.closed || c.writing || !((c.broken || (c.read_closed && c.pending == 0)) && c.out.empty())) return;
  c.closed = true;
  boost::system::error_code ignored;
  c.socket.close(ignored);
  c.reader_wake.cancel();
  c.writer_wake.cancel();
}

std::size_t Server::State::open_connections() {
  std::size_t open = 0;
  for (auto& [id, c] : connections) {
    if (!c->closed && !c->read_closed) {
      char byte = 0;
      const ssize_t n = ::recv(c->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) c->read_closed = true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        c->read_closed = c->broken = true;
        c->out.clear();
      }
      settle(*c);
    }
    if (!c->closed) ++open;
  }
  return open;
}

void Server::State::task_ended(std::uint64_t id) {
  auto found = connections.find(id);
  if (found == connections.end()) return;
  Connection& c = *found->second;
  // A task that ends closes the connection for the other, which then ends too.
  if (!c.closed) {
    c.closed = true;
    boost::system::error_code ignored;
    c.socket.close(ignored);
    c.reader_wake.cancel();
    c.writer_wake.cancel();
  }
  if (--c.tasks == 0) connections.erase(found);
}

void Server::State::stop_and_wait() {
  tasks.post([self = shared_from_this()] {
    self->stopping = true;
    boost::system::error_code ignored;
    if (self->acceptor) self->acceptor->close(ignored);
    for (auto& [id, c] : self->connections) {
      c->closed = true;
      c->socket.close(ignored);
      c->reader_wake.cancel();
      c->writer_wake.cancel();
    }
  });
  tasks.wait();
}

Result<std::unique_ptr<Server>> Server::start(const std::filesystem::path& socket_path, Handler handler,
                                              async::Runtime& runtime) {
  const std::string& text = socket_path.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!socket_path.is_absolute()) return fail("The automation socket's path {} is not absolute", text);
  if (text.size() >= sizeof address.sun_path) {
    return fail("The automation socket's path is {} bytes; a socket's path holds at most {}", text.size(),
                sizeof address.sun_path - 1);
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  struct stat existing{};
  if (::lstat(text.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return fail("{} exists and is no socket", text);
    if (::unlink(text.c_str()) != 0) return fail("Cannot replace the socket {}: {}", text, errno_text(errno));
  }
  auto state = std::make_shared<State>(runtime.executor());
  state->path = socket_path;
  state->handler = std::move(handler);
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) {
    const int error = errno;
    return fail("Cannot make the automation socket: {}", errno_text(error));
  }
  // Readable and writable by the owner only, from before the name exists.
  ::fchmod(listen_fd, 0600);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(text.c_str(), 0600) != 0 || ::listen(listen_fd, 16) != 0) {
    const int error = errno;
    ::close(listen_fd);
    return fail("Cannot listen on {}: {}", text, errno_text(error));
  }
  struct stat bound{};
  if (::lstat(text.c_str(), &bound) == 0) state->inode = bound.st_ino;
  try {
    state->acceptor.emplace(state->tasks.strand(), Local(), listen_fd);
  } catch (const std::exception& e) {
    ::close(listen_fd);
    ::unlink(text.c_str());
    return fail("Cannot listen on {}: {}", text, e.what());
  }
  state->tasks.spawn(State::accept_all(state));
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  state_->stop_and_wait();
  // The state goes once no answer on its way holds it any more.
  // The name goes with the socket, unless another run has put its own there meanwhile.
  struct stat now{};
  if (::lstat(state_->path.c_str(), &now) == 0 && now.st_ino == state_->inode) ::unlink(state_->path.c_str());
}

const std::filesystem::path& Server::path() const { return state_->path; }

}  // namespace qv::gui::automation
