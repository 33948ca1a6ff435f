// The HTTP server when its process runs out of descriptors. The server runs in a child
// process forked before any thread starts, so this program holds this test alone.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarvelline/base/net/http_server.h"
#include "quarvelline/testing/raw_client.h"

namespace qv::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using qv::testing::RawClient;

class OkService final : public HttpService {
 public:
  asio::awaitable<ServerReply> handle(ServerRequest) override { co_return ServerResponse::text(200, "ok"); }
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// One request served and one silent connection cut at its first-byte timeout, before the
// child's descriptors run out. UndefinedBehaviorSanitizer, before it trusts the type behind a
// virtual call it has not met yet, makes sure the object's type information is readable by
// writing it into a pipe; a process without a free descriptor cannot open one, and the check
// then takes a sound object for one of the wrong type. Having met the server's types here, a
// sanitized child answers from what it learnt.
bool serve_once(std::uint16_t port) {
  RawClient served(port);
  RawClient silent(port);
  if (!served.connected() || !silent.connected()) return false;
  if (!served.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return false;
  const auto answer = served.read_to_close();
  const auto nothing = silent.read_to_close();
  return answer.closed && answer.bytes.starts_with("HTTP/1.1 200 OK\r\n") && nothing.closed && nothing.bytes.empty();
}

// A server in a child process whose descriptor limit leaves `spare` descriptors for
// connections, so that its clients (here, with the usual limit) can outnumber them.
class ServerProcess {
 public:
  explicit ServerProcess(std::size_t spare) {
    int ports[2];
    if (::pipe(ports) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      _exit(serve(ports[1], spare));
    }
    ::close(ports[1]);
    std::uint16_t port = 0;
    if (::read(ports[0], &port, sizeof port) == sizeof port) port_ = port;
    ::close(ports[0]);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  static int serve(int report, std::size_t spare) {
    asio::io_context io(1);
    auto server = HttpServer::bind(io.get_executor(), {{asio::ip::make_address("127.0.0.1"), 0}},
                                   std::make_shared<OkService>(), {.first_byte_timeout = 200ms, .accept_pause = 20ms});
    if (!server) return 3;
    asio::co_spawn(io, server->run(), asio::detached);
    const std::uint16_t port = server->local_endpoints().front().port();
    // The server runs on a thread of its own, so this one can be its client.
    std::thread serving([&io] { io.run(); });
    int outcome = 0;
    if (!serve_once(port)) {
      outcome = 6;
    } else {
      rlimit lowered{};
      getrlimit(RLIMIT_NOFILE, &lowered);
      lowered.rlim_cur = static_cast<rlim_t>(open_descriptors() + spare);
      if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) outcome = 4;
    }
    if (outcome == 0 && ::write(report, &port, sizeof port) != sizeof port) outcome = 5;
    ::close(report);
    if (outcome != 0) io.stop();
    serving.join();
    return outcome;
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Idle connections outnumber the server's descriptors, so accepting fails; once they are cut
// at their first-byte timeout the server accepts again, and the real request queued behind
// them is served.
TEST(HttpServerFdLimitTest, KeepsAcceptingOnceDescriptorsComeBack) {
  constexpr std::size_t spare = 20;
  ServerProcess server(spare);
  ASSERT_NE(server.port(), 0);
  std::vector<RawClient> idle;
  for (std::size_t i = 0; i < 3 * spare; ++i) {
    idle.emplace_back(server.port());
    ASSERT_TRUE(idle.back().connected());
  }
  RawClient real(server.port());
  ASSERT_TRUE(real.connected());
  real.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto got = real.read_to_close();
  EXPECT_EQ(got.bytes.substr(0, got.bytes.find("\r\n")), "HTTP/1.1 200 OK");
  std::size_t cut = 0;
  for (auto& c : idle) cut += c.read_to_close().closed ? 1u : 0u;
  EXPECT_EQ(cut, idle.size()) << "every idle connection, accepted early or late, was cut";
}

}  // namespace
}  // namespace qv::net
