#include "quarvelline/gui/automation/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

struct Server::State {
  std::filesystem::path path;
  Handler handler;
  int listen_fd = -1;
  int wake_fd = -1;
  ino_t inode = 0;
  std::thread thread;

  // Filled by answers from any thread, emptied by the server's thread.
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::string>> outbox;
  bool stopping = false;

  struct Connection {
    int fd = -1;
    std::string in;
    std::string out;
    std::size_t pending = 0;
    bool read_closed = false;  // the client sent all it will send (or broke the rules)
    bool broken = false;       // writing failed: nothing more can go out
  };
  std::map<std::uint64_t, Connection> connections;  // only the server's thread touches it
  std::uint64_t next_id = 1;
  std::weak_ptr<State> self;  // what answers reach the state through

  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
  }
  void run();
  void accept_all();
  void read_from(std::uint64_t id, Connection& c);
  static void write_to(Connection& c);
  void close_finished();
};

namespace {

// Best effort: one line to a connection refused before it is served.
void refuse(int fd, std::string_view message) {
  const std::string line = failure_line(json::Value(nullptr), message);
  [[maybe_unused]] const auto n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

}  // namespace

void Server::State::accept_all() {
  while (true) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a connection that went away meanwhile
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
      refuse(fd, "only the shell's own user may use its automation socket");
      continue;
    }
    if (connections.size() >= kMaxConnections) {
      refuse(fd, fmt::format("the automation socket serves at most {} connections at once", kMaxConnections));
      continue;
    }
    connections[next_id++].fd = fd;
  }
}

void Server::State::read_from(std::uint64_t id, Connection& c) {
  char buffer[64 * 1024];
  const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n == 0) {
    c.read_closed = true;
  } else if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.read_closed = c.broken = true;
    return;
  } else {
    c.in.append(buffer, static_cast<std::size_t>(n));
  }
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
    std::weak_ptr<State> weak = self;
    json::Value request_id = request->id;
    handler(std::move(*request), [weak, id, request_id](Result<json::Value> result) {
      auto state = weak.lock();
      if (!state) return;
      std::string text = result ? answer_line(request_id, *result) : failure_line(request_id, result.error().message());
      {
        std::lock_guard lock(state->mutex);
        state->outbox.emplace_back(id, std::move(text));
      }
      state->wake();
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

void Server::State::write_to(Connection& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      c.broken = c.read_closed = true;
      c.out.clear();
      return;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
  }
}

void Server::State::close_finished() {
  for (auto it = connections.begin(); it != connections.end();) {
    Connection& c = it->second;
    if ((c.broken || (c.read_closed && c.pending == 0)) && c.out.empty()) {
      ::close(c.fd);
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::State::run() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  while (true) {
    std::vector<std::pair<std::uint64_t, std::string>> arrived;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
      arrived.swap(outbox);
    }
    for (auto& [id, line] : arrived) {
      auto it = connections.find(id);
      if (it == connections.end()) continue;  // closed before its answer came
      if (it->second.pending > 0) --it->second.pending;
      if (!it->second.broken) it->second.out += line;
    }
    for (auto& [id, c] : connections) write_to(c);
    close_finished();

    fds.clear();
    ids.clear();
    fds.push_back({wake_fd, POLLIN, 0});
    fds.push_back({listen_fd, POLLIN, 0});
    for (auto& [id, c] : connections) {
      short events = 0;
      if (!c.read_closed && c.pending < kMaxPending && c.out.size() < kMaxRequestBytes) events |= POLLIN;
      if (!c.out.empty()) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
      ids.push_back(id);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto n = ::read(wake_fd, &count, sizeof count);
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      auto it = connections.find(ids[i - 2]);
      if (it == connections.end()) continue;
      Connection& c = it->second;
      if (fds[i].revents & (POLLERR | POLLNVAL)) {
        c.broken = c.read_closed = true;
        c.out.clear();
        continue;
      }
      if (fds[i].revents & (POLLIN | POLLHUP)) read_from(it->first, c);
      if (fds[i].revents & POLLOUT) write_to(c);
    }
    // Connections that ended make room before new ones are taken.
    close_finished();
    if (fds[1].revents & POLLIN) accept_all();
  }
  for (auto& [id, c] : connections) ::close(c.fd);
  connections.clear();
}

Result<std::unique_ptr<Server>> Server::start(const std::filesystem::path& socket_path, Handler handler) {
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
  auto state = std::make_shared<State>();
  state->path = socket_path;
  state->handler = std::move(handler);
  state->self = state;
  state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->listen_fd < 0 || state->wake_fd < 0) {
    const int error = errno;
    return fail("Cannot make the automation socket: {}", errno_text(error));
  }
  // Readable and writable by the owner only, from before the name exists.
  ::fchmod(state->listen_fd, 0600);
  if (::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(text.c_str(), 0600) != 0 || ::listen(state->listen_fd, 16) != 0) {
    const int error = errno;
    return fail("Cannot listen on {}: {}", text, errno_text(error));
  }
  struct stat bound{};
  if (::lstat(text.c_str(), &bound) == 0) state->inode = bound.st_ino;
  State* raw = state.get();
  try {
    state->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    ::unlink(text.c_str());
    return fail("Cannot start the automation socket's thread: {}", e.what());
  }
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake();
  state_->thread.join();
  // The descriptors close with the state, once no answer on its way holds it any more.
  // The name goes with the socket, unless another run has put its own there meanwhile.
  struct stat now{};
  if (::lstat(state_->path.c_str(), &now) == 0 && now.st_ino == state_->inode) ::unlink(state_->path.c_str());
}

const std::filesystem::path& Server::path() const { return state_->path; }

}  // namespace qv::gui::automation
