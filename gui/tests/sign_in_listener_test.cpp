/*
 * Exercises the small HTTP listener that receives the browser's redirect after a sign-in, using
 * real loopback sockets. A test starts it with candidate ports, a reply page and a callback,
 * connects as a browser would, and checks both the answer and the address delivered to the
 * callback. The listener works on its own runtime thread, so Redirects guards what it collects
 * with a mutex and lets the test wait for it. Time-outs run on WatchedTimers, which the test
 * advances by hand. The runtime, timers and Redirects are declared before the listener and so
 * outlive it.
 */
#include "quarvelline/gui/sign_in_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/testing/ports/ports.h"
#include "quarvelline/testing/watched_timers.h"

namespace qv::gui {
namespace {

// The listener's runtime: one task thread, as the shell gives it.
std::unique_ptr<async::Runtime> listener_runtime() {
  auto runtime = async::Runtime::create({.workers = 1, .blocking_threads = 1});
  EXPECT_TRUE(runtime) << runtime.error().message();
  return std::move(*runtime);
}

// A socket listening on a port of a loopback address, as another server program would (so
// with SO_REUSEADDR: a port whose last connections linger in TIME_WAIT counts as free).
class Holder {
 public:
  Holder(int family, std::uint16_t port) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Listens only if the bind succeeded, so ok() means that both steps worked.
    ok_ = ok_ && ::listen(fd_, 4) == 0;
    // Asks the system for the bound address, since a requested port 0 is replaced by one of its
    // choosing.
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
  }
  ~Holder() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so the destructor after an explicit release() does not close a
    // descriptor number that may be in use again.
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

bool has_ipv6_loopback() {
  // Port 0 lets the system pick, so a failure points to the missing ::1 address and not to a busy
  // port.
  Holder h(AF_INET6, 0);
  return h.ok();
}

// Three ports of this test's own (the listener is given its ports, so port 0 cannot serve).
std::vector<std::uint16_t> three_free_ports() {
  auto ports = qv::testing::ports::claim(3);
  EXPECT_TRUE(ports) << ports.error().message();
  // A failed claim is reported above and gives an empty list.
  return ports ? *ports : std::vector<std::uint16_t>{};
}

// A client connection to `port` of 127.0.0.1 or ::1.
int connect_to(int family, std::uint16_t port) {
  // The caller owns the returned descriptor; -1 means that the connection was not made, and
  // nothing is left open then.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int r;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the listener sends until it closes the connection.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is the orderly end and a negative value an error; both end the reading, and what has
    // arrived so far is returned. The descriptor is closed here, so the caller must not use it
    // afterwards.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sends one request and returns the whole answer. MSG_NOSIGNAL matters because the listener may
// close before it has taken the full request, and the write would otherwise raise SIGPIPE and end
// the test program.
std::string exchange(int family, std::uint16_t port, std::string_view request) {
  const int fd = connect_to(family, port);
  if (fd < 0) return "<refused>";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return read_to_end(fd);
}

// The redirects delivered, waited for as they come.
class Redirects {
 public:
  // The callback keeps a pointer to this object, so the object must outlive the listener that
  // holds the callback.
  SignInListener::OnRedirect callback() {
    return [this](std::uint16_t port, std::string url) {
      std::lock_guard lock(mutex_);
      got_.emplace_back(port, std::move(url));
      cv_.notify_all();
    };
  }
  // Waits for the n-th redirect, counted from 1, and returns it. There is no time limit, so a
  // redirect that does not arrive blocks the test.
  std::pair<std::uint16_t, std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a redirect delivered earlier is not missed.
    cv_.wait(lock, [&] { return got_.size() >= n; });
    return got_[n - 1];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return got_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::uint16_t, std::string>> got_;
};

TEST(SignInListenerTest, DefaultPortsAreTheRedirectPorts) {
  // Fixed values: changing them in the listener must be a deliberate step that fails here first.
  EXPECT_EQ(SignInListener::Options{}.ports, (std::vector<std::uint16_t>{53817, 53818, 53819}));
}

TEST(SignInListenerTest, FirstFreePortWins) {
  const auto runtime = listener_runtime();
  qv::testing::WatchedTimers timers;
  const bool v6 = has_ipv6_loopback();
  struct Case {
    std::string name;
    std::vector<int> busy_v4;  // indices of the candidate ports taken on 127.0.0.1
    std::vector<int> busy_v6;  // ... and on ::1
    std::optional<int> want;   // the index bound, or none
  };
  std::vector<Case> cases = {
      {"all free", {}, {}, 0},
      {"first busy", {0}, {}, 1},
      {"first two busy", {0, 1}, {}, 2},
      {"all three busy", {0, 1, 2}, {}, std::nullopt},
  };
  // A candidate must be free on both addresses: taken on ::1 alone, the first is passed over and
  // index 1 wins. The row is added only where the machine has an IPv6 loopback.
  if (v6) cases.push_back({"first busy on ::1 only", {}, {0}, 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh ports for each case, so one case's sockets cannot disturb the next.
    const auto ports = three_free_ports();
    // Held by pointer because a copied Holder would close the same descriptor twice.
    std::vector<std::unique_ptr<Holder>> held;
    for (const int i : c.busy_v4) held.push_back(std::make_unique<Holder>(AF_INET, ports[static_cast<std::size_t>(i)]));
    for (const int i : c.busy_v6) held.push_back(std::make_unique<Holder>(AF_INET6, ports[static_cast<std::size_t>(i)]));
    // Confirms that the ports are really taken; otherwise a wrong index below would mislead.
    for (const auto& h : held) ASSERT_TRUE(h->ok());
    SignInListener::Options options;
    options.ports = ports;
    auto listener = SignInListener::start(options, *runtime, timers);
    if (!c.want) {
      ASSERT_FALSE(listener);
      EXPECT_EQ(listener.error().message(),
                fmt::format("no free port among {}, {}, {}", ports[0], ports[1], ports[2]));
      // There is no listener to ask for its port in this case.
      continue;
    }
    ASSERT_TRUE(listener) << listener.error().message();
    // For example, with indices 0 and 1 busy the listener must report ports[2].
    EXPECT_EQ((*listener)->port(), ports[static_cast<std::size_t>(*c.want)]);
  }
}

TEST(SignInListenerTest, HandsTheFullRedirectToThePageOnBothAddresses) {
  const auto runtime = listener_runtime();
  qv::testing::WatchedTimers timers;
  Redirects redirects;
  SignInListener::Options options;
  options.ports = three_free_ports();
  options.reply_page = "<p>Signed in. You can close this tab and return to Quarvelline.</p>";
  options.on_redirect = redirects.callback();
  auto listener = SignInListener::start(options, *runtime, timers);
  ASSERT_TRUE(listener) << listener.error().message();
  const auto port = (*listener)->port();
  const std::string answer =
      exchange(AF_INET, port, "GET /logincallback?code=c0de&state=s%2Bt HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The reply page has to be the very end of the answer, which read_to_end sees because the
  // listener closes the connection.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with(options.reply_page)) << answer;
  // The address is passed on with its query still encoded, "s%2Bt" staying as it is, and with
  // "localhost" and the bound port in front.
  EXPECT_EQ(redirects.wait_for(1),
            std::make_pair(port, fmt::format("http://localhost:{}/logincallback?code=c0de&state=s%2Bt", port)));
  if (has_ipv6_loopback()) {
    exchange(AF_INET6, port, "GET /logoutcallback HTTP/1.1\r\n\r\n");
    // This request has no Host header and came in over ::1, yet the delivered address still says
    // localhost.
    EXPECT_EQ(redirects.wait_for(2).second, fmt::format("http://localhost:{}/logoutcallback", port));
  }
}

// What an outsider sends gets a clear answer and delivers nothing; an idle client holds
// nothing up.
TEST(SignInListenerTest, MalformedSlowAndIdleClients) {
  const auto runtime = listener_runtime();
  qv::testing::WatchedTimers timers;
  Redirects redirects;
  SignInListener::Options options;
  options.ports = three_free_ports();
  options.reply_page = "<p>ok</p>";
  options.on_redirect = redirects.callback();
  // Ten seconds on the hand-driven timers, so the test does not really wait that long.
  options.read_timeout = std::chrono::seconds(10);
  auto listener = SignInListener::start(options, *runtime, timers);
  ASSERT_TRUE(listener) << listener.error().message();
  const auto port = (*listener)->port();

  const int idle = connect_to(AF_INET, port);
  ASSERT_GE(idle, 0);
  // The time-out must be armed before the clock is advanced further down, or the advance would
  // pass it by and the idle read would not end.
  ASSERT_TRUE(timers.await_sleep(options.read_timeout)) << "the idle connection's read has no time-out";
  struct Case {
    std::string request;
    std::string_view status;
  };
  // Another method gets 405 and an unknown path 404. A target that is not a plain path, whether a
  // full address or one starting with "//", gets 400, as does a line that is not HTTP. The last
  // request has no blank line and exceeds kMaxHeadBytes, so the limit has to end it with 431.
  const Case cases[] = {
      {"POST /logincallback?code=x HTTP/1.1\r\n\r\n", "HTTP/1.1 405"},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
      {"GET http://evil.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"GET //evil.test/x HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"garbage\r\n\r\n", "HTTP/1.1 400"},
      {"GET /x SMTP/1.0\r\n\r\n", "HTTP/1.1 400"},
      {"GET /" + std::string(SignInListener::kMaxHeadBytes + 10, 'a'), "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    EXPECT_TRUE(exchange(AF_INET, port, c.request).starts_with(c.status));
  }
  // While the idle client still holds its connection, a real redirect goes through.
  exchange(AF_INET, port, "GET /logincallback?code=1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(redirects.wait_for(1).second, fmt::format("http://localhost:{}/logincallback?code=1", port));
  // Exactly one delivery shows that none of the malformed requests reached the callback.
  EXPECT_EQ(redirects.count(), 1u);
  // The idle client is dropped after the read time-out: its connection ends without an answer.
  timers.advance(options.read_timeout);
  // Returning at all shows that the connection was closed, and the empty text that no answer was
  // sent.
  EXPECT_EQ(read_to_end(idle), "");
}

TEST(SignInListenerTest, CancelFreesThePort) {
  const auto runtime = listener_runtime();
  qv::testing::WatchedTimers timers;
  SignInListener::Options options;
  options.ports = three_free_ports();
  auto listener = SignInListener::start(options, *runtime, timers);
  ASSERT_TRUE(listener) << listener.error().message();
  const auto port = (*listener)->port();
  const int slow = connect_to(AF_INET, port);  // a connection open at the moment of the cancel
  ASSERT_GE(slow, 0);
  (*listener)->cancel();
  (*listener)->cancel();
  // The cancel, called twice to show that repeating it is harmless, also ends connections that are
  // already open.
  EXPECT_EQ(read_to_end(slow), "");
  EXPECT_EQ(connect_to(AF_INET, port), -1);
  // Binding the port anew shows that it was given back, not merely that connections are refused.
  Holder again(AF_INET, port);
  EXPECT_TRUE(again.ok());
  // Must come before the next start, which has this port as its only candidate and would find it
  // busy.
  again.release();
  // The port can be listened on again by the next sign-in.
  options.ports = {port};
  auto next = SignInListener::start(options, *runtime, timers);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ((*next)->port(), port);
}

}  // namespace
}  // namespace qv::gui
