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
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace qv::testing::e2e
