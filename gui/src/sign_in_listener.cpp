#include "quarvelline/gui/sign_in_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "quarvelline/base/log.h"

namespace qv::gui {
namespace {

constexpr log::Target kLog("GUI_OAUTH");

void close_all(const std::vector<int>& fds) {
  for (const int fd : fds) ::close(fd);
}

// A listening socket on `port` of the loopback address of `family`; -1 with errno set.
int listen_on(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || ::listen(fd, 16) != 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away; nothing to tell it
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string response(int status, std::string_view reason, std::string_view type, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, type, body.size(), body);
}

struct Connection {
  std::string head;
  std::chrono::steady_clock::time_point deadline;
};

}  // namespace

Result<std::unique_ptr<SignInListener>> SignInListener::start(Options options) {
  if (options.ports.empty()) return fail("The sign-in listener was given no port");
  for (const auto port : options.ports) {
    std::vector<int> fds;
    const int v4 = listen_on(AF_INET, port);
    if (v4 < 0) {
      kLog.debug("Port {} of 127.0.0.1 is not free: {}", port, std::strerror(errno));
      continue;
    }
    fds.push_back(v4);
    if (options.ipv6) {
      const int v6 = listen_on(AF_INET6, port);
      if (v6 >= 0) {
        fds.push_back(v6);
      } else if (errno == EADDRINUSE) {
        // Another program has the port on ::1: a browser resolving localhost there would reach it.
        kLog.debug("Port {} of ::1 is not free", port);
        close_all(fds);
        continue;
      }
      // Any other failure means the machine has no IPv6 loopback; 127.0.0.1 serves alone.
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
      const int code = errno;
      close_all(fds);
      return fail("Failed to make a pipe: {}", std::strerror(code));
    }
    kLog.info("The sign-in listener is on port {}", port);
    return std::unique_ptr<SignInListener>(new SignInListener(std::move(options), port, std::move(fds), wake[0], wake[1]));
  }
  std::string ports;
  for (const auto port : options.ports) ports += fmt::format("{}{}", ports.empty() ? "" : ", ", port);
  return fail("no free port among {}", ports);
}

SignInListener::SignInListener(Options options, std::uint16_t port, std::vector<int> listen_fds, int wake_read,
                               int wake_write)
    : options_(std::move(options)), port_(port), listen_fds_(std::move(listen_fds)), wake_read_(wake_read),
      wake_write_(wake_write) {
  thread_ = std::thread([this] { serve(); });
}

SignInListener::~SignInListener() { cancel(); }

void SignInListener::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  const char stop = 'x';
  while (::write(wake_write_, &stop, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  close_all(listen_fds_);
  ::close(wake_read_);
  ::close(wake_write_);
  kLog.info("The sign-in listener on port {} is closed", port_);
}

void SignInListener::serve() {
  std::map<int, Connection> connections;
  const auto drop = [&](int fd) {
    ::close(fd);
    connections.erase(fd);
  };
  while (true) {
    std::vector<pollfd> fds;
    fds.push_back({wake_read_, POLLIN, 0});
    for (const int fd : listen_fds_) fds.push_back({fd, POLLIN, 0});
    auto next_deadline = std::chrono::steady_clock::time_point::max();
    for (const auto& [fd, c] : connections) {
      fds.push_back({fd, POLLIN, 0});
      next_deadline = std::min(next_deadline, c.deadline);
    }
    int timeout = -1;
    if (!connections.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      kLog.error("The sign-in listener stopped: {}", std::strerror(errno));
      break;
    }
    if (fds[0].revents) break;
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const bool listening = i <= listen_fds_.size();
      if (listening) {
        const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        if (connections.size() >= kMaxConnections) {
          ::close(fd);
          continue;
        }
        connections[fd] = Connection{{}, now + options_.read_timeout};
        continue;
      }
      const int fd = fds[i].fd;
      auto& c = connections[fd];
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        drop(fd);
        continue;
      }
      c.head.append(buffer, static_cast<std::size_t>(n));
      const auto end = c.head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c.head.size() > kMaxHeadBytes) {
          send_all(fd, response(431, "Request Header Fields Too Large", "text/plain", "The request is too large.\n"));
          drop(fd);
        }
        continue;
      }
      // The request line: METHOD SP target SP version.
      const std::string_view line = std::string_view(c.head).substr(0, c.head.find("\r\n"));
      const auto first = line.find(' ');
      const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
      if (second == std::string_view::npos || !line.substr(second + 1).starts_with("HTTP/1.")) {
        send_all(fd, response(400, "Bad Request", "text/plain", "Bad request.\n"));
        drop(fd);
        continue;
      }
      const std::string_view method = line.substr(0, first);
      const std::string_view target = line.substr(first + 1, second - first - 1);
      if (method != "GET") {
        send_all(fd, response(405, "Method Not Allowed", "text/plain", "Only GET is answered here.\n"));
      } else if (!target.starts_with('/') || target.starts_with("//")) {
        send_all(fd, response(400, "Bad Request", "text/plain", "Bad request.\n"));
      } else if (target == "/favicon.ico") {
        send_all(fd, response(404, "Not Found", "text/plain", "Not found.\n"));
      } else {
        send_all(fd, response(200, "OK", "text/html; charset=utf-8", options_.reply_page));
        std::string url = fmt::format("http://localhost:{}{}", port_, target);
        kLog.info("The sign-in listener on port {} received the redirect", port_);
        if (options_.on_redirect) options_.on_redirect(port_, std::move(url));
      }
      drop(fd);
    }
    // Connections that sent no whole request in time.
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->second.deadline <= std::chrono::steady_clock::now()) {
        ::close(it->first);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [fd, c] : connections) ::close(fd);
}

}  // namespace qv::gui
