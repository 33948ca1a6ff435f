/*
 * Listens on the loopback addresses for the browser redirect that ends a sign-in and passes its
 * address to a callback. Starting takes the first port that can be bound, wraps the sockets in a
 * shared Serving object and spawns one accept loop for each. Every accepted connection gets its
 * own task, which reads one request head, answers it and closes. The tasks hold Serving alive and
 * share its connection table and closing flag on one strand. Cancelling closes all sockets there
 * and blocks until the tasks have ended.
 */
#include "quarvelline/gui/sign_in_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "quarvelline/base/async/deadline.h"
#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/task_group.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/log.h"

namespace qv::gui {
namespace {

constexpr log::Target kLog("GUI_OAUTH");

void close_all(const std::vector<int>& fds) {
  for (const int fd : fds) ::close(fd);
}

// A listening socket on `port` of the loopback address of `family`; -1 with errno set.
int listen_on(int family, std::uint16_t port) {
  // Close-on-exec keeps the port from being held open by a program that this process starts.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound;
  // Each family has its own socket. IPV6_V6ONLY restricts the second one to IPv6, so both can use
  // the same port number.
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
    // Closing may overwrite errno, and start tells EADDRINUSE from other failures by it.
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

// Content-Length counts bytes, not characters. The connection is announced as closing because take
// handles a single request on each.
std::string response(int status, std::string_view reason, std::string_view type, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, type, body.size(), body);
}

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

}  // namespace

// The listening sockets and the connections being read, all touched on the strand of the tasks
// that serve them only.
struct SignInListener::Serving : std::enable_shared_from_this<Serving> {
  Options options;
  std::uint16_t port;
  // Held by reference, so the timers have to outlive every task of this object.
  async::Timers& timers;
  async::TaskGroup tasks;
  // The accept loops keep raw pointers to these, so the list is filled before start() and its
  // elements are not replaced afterwards.
  std::vector<std::unique_ptr<Tcp::acceptor>> acceptors;
  // Sockets live here rather than in their tasks so that close_and_wait can reach them and end a
  // pending read or write.
  std::map<std::uint64_t, std::unique_ptr<Tcp::socket>> connections;
  std::uint64_t next_connection = 0;
  // Set on the strand by close_and_wait. The tasks look at it again after a wait, since it may
  // have changed in the meantime.
  bool closing = false;

  Serving(Options o, std::uint16_t p, async::Timers& t, asio::any_io_executor executor)
      : options(std::move(o)), port(p), timers(t), tasks(std::move(executor)) {}

  void start() {
    // shared_from_this needs an owning shared_ptr to exist already, so this cannot move into the
    // constructor.
    for (auto& acceptor : acceptors) tasks.spawn(accept_all(shared_from_this(), acceptor.get()));
  }
  // Closes everything (on the strand); then waits for every task to end.
  void close_and_wait() {
    // Posted to the strand because the tasks may be using the same sockets and table at this
    // moment.
    tasks.post([self = shared_from_this()] {
      self->closing = true;
      boost::system::error_code ignored;
      for (auto& acceptor : self->acceptors) acceptor->close(ignored);
      for (auto& [id, socket] : self->connections) socket->close(ignored);
    });
    tasks.wait();
  }

  static asio::awaitable<void> accept_all(std::shared_ptr<Serving> self, Tcp::acceptor* acceptor);
  static asio::awaitable<void> take(std::shared_ptr<Serving> self, std::uint64_t id);
  // The answer to the request head `head`, and the redirect address it brought.
  std::string answer(const std::string& head, std::optional<std::string>& redirect) const;
};

asio::awaitable<void> SignInListener::Serving::accept_all(std::shared_ptr<Serving> self, Tcp::acceptor* acceptor) {
  while (!self->closing) {
    auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // Comes before the error test: closing the acceptor ends the pending accept with an error,
    // which would otherwise be logged as a failure.
    if (self->closing) co_return;
    if (error) {
      if (error == asio::error::connection_aborted || error == asio::error::interrupted) continue;
      kLog.error("The sign-in listener stopped: {}", error.message());
      co_return;
    }
    if (self->connections.size() >= kMaxConnections) continue;  // closed as it goes
    const std::uint64_t id = self->next_connection++;
    // The socket is in the table before its task is spawned, because take looks it up by id and
    // ends at once when it is not there.
    self->connections.emplace(id, std::make_unique<Tcp::socket>(std::move(socket)));
    self->tasks.spawn(take(self, id));
  }
}

asio::awaitable<void> SignInListener::Serving::take(std::shared_ptr<Serving> self, std::uint64_t id) {
  auto found = self->connections.find(id);
  if (found == self->connections.end()) co_return;
  Tcp::socket& socket = *found->second;
  async::Timers& timers = self->timers;
  // One deadline covers the whole head, so a client that sends a byte now and then does not gain
  // more time.
  const auto deadline = timers.deadline_after(self->options.read_timeout);
  std::string head;
  std::string reply;
  std::optional<std::string> redirect;
  char buffer[4096];
  while (!self->closing) {
    auto read = co_await async::with_deadline(
        timers, deadline, socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)));
    if (!read) break;  // no whole request in time
    const auto [error, n] = *read;
    if (error || n == 0) break;
    head.append(buffer, n);
    // The whole head is searched, not just the new bytes, since the blank line may be split
    // between two reads.
    if (head.find("\r\n\r\n") != std::string::npos) {
      reply = self->answer(head, redirect);
      break;
    }
    // Tested after the search, so a head that passes the limit in the same read that completes it
    // is still answered. At most one buffer, 4096 bytes, is held beyond the limit.
    if (head.size() > kMaxHeadBytes) {
      reply = response(431, "Request Header Fields Too Large", "text/plain", "The request is too large.\n");
      break;
    }
  }
  // A browser that went away, or reads nothing of the answer in time, is told no more.
  if (!reply.empty() && !self->closing) {
    (void)co_await async::with_deadline(timers, timers.deadline_after(self->options.read_timeout),
                                        asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable)));
  }
  // Set only when answer accepted the request. The callback comes after the attempt to send the
  // page and runs even if that attempt failed.
  if (redirect && !self->closing) {
    kLog.info("The sign-in listener on port {} received the redirect", self->port);
    if (self->options.on_redirect) self->options.on_redirect(self->port, std::move(*redirect));
  }
  // Destroys the socket, which closes the connection and frees its place under kMaxConnections;
  // the reference `socket` is invalid from here on.
  self->connections.erase(id);
}

std::string SignInListener::Serving::answer(const std::string& head, std::optional<std::string>& redirect) const {
  // The request line: METHOD SP target SP version.
  const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  const auto first = line.find(' ');
  // For "GET /cb?a=1 HTTP/1.1" the spaces are at 3 and 11, so the target is the 7 characters from
  // 4. With no first space, npos is carried over instead of being used in a sum.
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || !line.substr(second + 1).starts_with("HTTP/1.")) {
    return response(400, "Bad Request", "text/plain", "Bad request.\n");
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  if (method != "GET") return response(405, "Method Not Allowed", "text/plain", "Only GET is answered here.\n");
  // Requires a path with a single leading slash, which can be appended directly to the host and
  // port below.
  if (!target.starts_with('/') || target.starts_with("//")) {
    return response(400, "Bad Request", "text/plain", "Bad request.\n");
  }
  // Browsers ask for this icon by themselves, so it must not be taken for the redirect.
  if (target == "/favicon.ico") return response(404, "Not Found", "text/plain", "Not found.\n");
  // Any other path counts, with its query kept. The host is written as localhost whichever
  // loopback address the browser used.
  redirect = fmt::format("http://localhost:{}{}", port, target);
  return response(200, "OK", "text/html; charset=utf-8", options.reply_page);
}

Result<std::unique_ptr<SignInListener>> SignInListener::start(Options options, async::Runtime& runtime,
                                                               async::Timers& timers) {
  if (options.ports.empty()) return fail("The sign-in listener was given no port");
  for (const auto port : options.ports) {
    std::vector<int> fds;
    // IPv4 comes first and is required; the loop that builds the acceptors relies on index 0 being
    // the IPv4 socket.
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
        // Gives back the IPv4 socket already held on this port before the next one is tried.
        close_all(fds);
        continue;
      }
      // Any other failure means the machine has no IPv6 loopback; 127.0.0.1 serves alone.
    }
    // Moves options away while the loop runs over its ports. That works because every path from
    // here returns and `port` is a copy.
    auto serving = std::make_shared<Serving>(std::move(options), port, timers, runtime.executor());
    try {
      for (std::size_t k = 0; k < fds.size(); ++k) {
        serving->acceptors.push_back(
            std::make_unique<Tcp::acceptor>(serving->tasks.strand(), k == 0 ? Tcp::v4() : Tcp::v6(), fds[k]));
        // The acceptor now owns the descriptor; -1 keeps the handler below from closing it a
        // second time.
        fds[k] = -1;
      }
    } catch (const std::exception& e) {
      for (const int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
      return fail("Failed to listen on port {}: {}", port, e.what());
    }
    serving->start();
    kLog.info("The sign-in listener is on port {}", port);
    return std::unique_ptr<SignInListener>(new SignInListener(port, std::move(serving)));
  }
  std::string ports;
  for (const auto port : options.ports) ports += fmt::format("{}{}", ports.empty() ? "" : ", ", port);
  return fail("no free port among {}", ports);
}

SignInListener::SignInListener(std::uint16_t port, std::shared_ptr<Serving> serving)
    : port_(port), serving_(std::move(serving)) {}

SignInListener::~SignInListener() { cancel(); }

// Blocks until all tasks have ended, so it must not be called from within on_redirect, which runs
// inside one of them. A repeated call, such as the destructor's after an explicit cancel, does
// nothing.
void SignInListener::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  serving_->close_and_wait();
  kLog.info("The sign-in listener on port {} is closed", port_);
}

}  // namespace qv::gui
