// The suite's own harness: an engine it starts never outlives the program that started it, so
// a test program that crashes or is killed leaves no engine behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/engine_fixture.h"

extern char** environ;

namespace qv::testing::e2e {
namespace {

using Harness = EngineTest;
using SteadyClock = std::chrono::steady_clock;

// The parent of process `pid` as the kernel has it (field 4 of /proc/<pid>/stat), or -1.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;  // one line
  std::getline(in, text);
  const std::size_t name_end = text.rfind(')');  // the command name may hold spaces
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(text.substr(name_end + 1));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return fields ? parent : -1;
}

// One line of `fd`, waiting at most `limit` in all; what was read when it ends first.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  std::string line;
  char c = 0;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return line;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') return line;
    line.push_back(c);
  }
}

TEST_F(Harness, TheEngineEndsWithAProgramKilledOutright) {
  int out[2];
  int in[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  const std::string program = QV_HARNESS_CHILD;
  const std::string root = setup_.root.string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(root.c_str()),
                             const_cast<char*>(setup_.issuer_base.c_str()), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ), 0) << program;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);

  const std::string line = read_line(out[0], patience(std::chrono::seconds(60)));
  ::close(out[0]);
  pid_t engine = -1;
  ASSERT_EQ(std::sscanf(line.c_str(), "engine %d", &engine), 1) << "the harness did not start the engine: " << line;
  // The pid is the child's own child (not some process that took over a freed pid), held
  // from here on by a descriptor that tells when it ends.
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, engine, 0));
  ASSERT_GE(watch, 0) << std::strerror(errno);
  EXPECT_EQ(parent_of(engine), child);

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::close(in[1]);

  pollfd ended{watch, POLLIN, 0};
  const int ready = ::poll(&ended, 1, static_cast<int>(patience(std::chrono::seconds(30)).count()));
  EXPECT_EQ(ready, 1) << "the engine " << engine << " outlived the program that started it";
  if (ready != 1) ::kill(engine, SIGKILL);
  ::close(watch);
}

// Another program that listens on the engine's port is not taken for the engine: the engine cannot
// bind there, and starting it fails rather than handing the test somebody else's server.
TEST_F(Harness, AnotherListenerOnThePortIsNotTakenForTheEngine) {
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(other, 16), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length), 0);
  setup_.port = ntohs(address.sin_port);

  auto started = EngineProcess::start(setup_);
  ::close(other);
  ASSERT_FALSE(started) << "a listener of this test was taken for the engine";
  EXPECT_NE(started.error().message().find("Server error"), std::string::npos) << started.error().message();
}

// The engine's standard error is searched for a sanitizer's report: the first one, whole, from
// its opening line to its summary.
TEST(SanitizerReport, TheFirstReportIsFoundWholeAndNothingElseIsOne) {
  const std::string tsan =
      "==================\n"
      "WARNING: ThreadSanitizer: data race (pid=41)\n"
      "  Write of size 8 at 0x7b0400000010 by thread T2:\n"
      "    #0 qv::net::f() src/a.cpp:12 (quarvelline+0x1)\n"
      "SUMMARY: ThreadSanitizer: data race src/a.cpp:12 in qv::net::f()\n";
  const std::string asan =
      "==77==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010\n"
      "    #0 0x55 in main src/b.cpp:7\n"
      "SUMMARY: AddressSanitizer: heap-use-after-free src/b.cpp:7 in main\n";
  const std::string ubsan =
      "src/c.cpp:3:9: runtime error: signed integer overflow: 2147483647 + 1 cannot be represented in type 'int'\n"
      "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior src/c.cpp:3:9\n";
  const std::string lsan =
      "==9==ERROR: LeakSanitizer: detected memory leaks\n"
      "Direct leak of 16 byte(s) in 1 object(s) allocated from:\n"
      "SUMMARY: AddressSanitizer: 16 byte(s) leaked in 1 allocation(s).\n";
  const std::string noise = "engine: listening (loopback only)\nthe runtime error count is 0\n";
  std::string endless = "WARNING: ThreadSanitizer: data race (pid=5)\n";
  for (int i = 0; i < 150; ++i) endless += "    #" + std::to_string(i) + " frame\n";
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::string> report;
  };
  const Case cases[] = {
      {"nothing", "", std::nullopt},
      {"ordinary output, ThreadSanitizer's closing count", noise + "ThreadSanitizer: reported 0 warnings\n", std::nullopt},
      {"ThreadSanitizer among log lines", noise + tsan + noise, tsan.substr(tsan.find("WARNING"))},
      {"AddressSanitizer with its pid prefix", noise + asan + noise, asan},
      {"UndefinedBehaviorSanitizer", ubsan, ubsan},
      {"LeakSanitizer at exit", noise + lsan, lsan},
      {"only the first of two", asan + tsan, asan},
      {"cut off before its summary", noise + tsan.substr(0, 60), tsan.substr(tsan.find("WARNING"), 60 - 19)},
      {"a report without a summary is kept to 100 lines", endless,
       endless.substr(0, [&] {
         std::size_t at = 0;
         for (int i = 0; i < 100; ++i) at = endless.find('\n', at) + 1;
         return at;
       }())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizer_report(c.text), c.report);
  }
}

}  // namespace
}  // namespace qv::testing::e2e
