// The secret routes over the desktop's key store when its Secret Service takes every call and
// never answers one (a keyring waiting for a prompt nobody sees): each request is answered 503
// "The key store could not be reached" at the key-store deadline, and the call it gave up frees
// its thread of the blocking pool. Run only by testing/keyring/run_with_private_bus.sh, which
// gives the program a session bus of its own; the program starts the silent stand-in on it.
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/async/timers.h"
#include "quarvelline/base/log.h"
#include "quarvelline/engine/api/routes/route_table.h"
#include "quarvelline/engine/api/secret/secret_routes.h"
#include "quarvelline/testing/watched_timers.h"
#include "support/api_harness.h"
#include "support/secrets_fixture.h"

extern char** environ;

namespace qv::engine::api::secret {
namespace {

using namespace std::chrono_literals;
using service::testing::member;
using service::testing::parsed;
using service::testing::Reply;
namespace fixture = secrets::fixture;

// The stand-in Secret Service as a child process; its lines are read as they come.
class SilentSecretService {
 public:
  SilentSecretService() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(QV_SILENT_SECRET_SERVICE), nullptr};
    if (::posix_spawn(&pid_, QV_SILENT_SECRET_SERVICE, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~SilentSecretService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // The next line it prints, or none when nothing comes within `bound`.
  std::optional<std::string> next_line(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (const auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char bytes[512];
      const ssize_t n = ::read(out_, bytes, sizeof bytes);
      if (n <= 0) return std::nullopt;
      buffered_.append(bytes, static_cast<std::size_t>(n));
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

TEST(SilentKeyringTest, EveryRouteAnswers503AtTheDeadlineAndFreesItsThread) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run me through run_with_private_bus.sh";
  fixture::LogCapture logs;
  SilentSecretService keyring;
  ASSERT_TRUE(keyring.started());
  ASSERT_EQ(keyring.next_line(60s), "ready") << "the stand-in did not take the Secret Service's name";

  // Two threads for key-store work: a call still held after its deadline would keep the later
  // requests' calls from ever reaching the Secret Service.
  auto runtime = async::Runtime::create({.workers = 2, .blocking_threads = 2});
  ASSERT_TRUE(runtime);
  auto timers = std::make_shared<qv::testing::WatchedTimers>();
  auto clock = std::make_shared<ManualClock>(UtcMillis(std::chrono::seconds(1'780'000'000)));
  auto store = std::make_shared<const secrets::KeyStore>(secrets::KeyStore::platform());
  auto handlers = secret_handlers({store, &(*runtime)->blocking(), clock, timers});
  ASSERT_TRUE(handlers) << handlers.error().message();
  auto router = std::make_shared<service::Router>();
  ASSERT_TRUE(routes::mount(*router, routes::route_table({.secret = std::move(*handlers)})));
  auto server = service::testing::ApiHarness::start(router);
  ASSERT_TRUE(server) << server.error().message();

  const std::string body = R"({"api_key":"SILENTKEY0123","secret":"SILENTSECRET0123","key_type":"hmac"})";
  struct Call {
    std::string method, target;
  };
  const Call calls[] = {{"GET", "/v1/secret"},
                        {"GET", "/v1/secret/binance.credentials"},
                        {"PUT", "/v1/secret/binance.credentials"},
                        {"DELETE", "/v1/secret/binance.credentials"}};
  for (int round = 0; round < 2; ++round) {
    for (const Call& c : calls) {
      SCOPED_TRACE(c.method + " " + c.target + " round " + std::to_string(round));
      auto reply = std::async(std::launch::async, [&] {
        return (*server)->authed(c.method, c.target, {{"Content-Type", "application/json"}},
                                 c.method == "PUT" ? body : std::string());
      });
      const auto reached = keyring.next_line(60s);
      ASSERT_TRUE(reached) << "the key-store call never reached the Secret Service";
      EXPECT_TRUE(reached->starts_with("call ")) << *reached;
      ASSERT_TRUE(timers->await_sleep(kKeyStoreDeadline)) << "the request never began its deadline";
      timers->advance(kKeyStoreDeadline);
      ASSERT_EQ(reply.wait_for(60s), std::future_status::ready) << "no answer after the deadline";
      const Reply got = reply.get();
      EXPECT_EQ(got.status, 503) << got.body;
      EXPECT_EQ(member(parsed(got), "result"), "Error");
      EXPECT_EQ(member(parsed(got), "message"), "The key store could not be reached");
    }
  }
  std::size_t logged = 0;
  for (const auto& line : logs.sink().lines()) {
    if (line.target == "SECRETS" && line.level == log::Level::error &&
        line.message == "The key store could not be reached: it did not answer within 10000 ms") {
      ++logged;
    }
  }
  EXPECT_EQ(logged, 8u);
  EXPECT_FALSE(logs.mentions("SILENTSECRET0123"));
  server->reset();
}

}  // namespace
}  // namespace qv::engine::api::secret
