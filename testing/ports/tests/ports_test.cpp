/*
 * Checks port claims from both sides: what the claiming process can do with its own ports, and
 * what a second process gets while the first holds on. Claims are process-wide, so ports claimed
 * in one test stay claimed while the next runs in the same process. The two-process test talks to
 * its child over two pipes: the child's port list comes back on one, and closing the other tells
 * it to finish.
 */
#include "quarvelline/testing/ports/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace qv::testing::ports {
namespace {

// Gives 0 when the range cannot be read; no port is below 0, so the range check then fails.
int ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  range >> low;
  return low;
}

// Whether a server can listen on `port` of 127.0.0.1 now.
bool can_listen(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

TEST(PortsTest, ClaimedPortsAreDistinctFreeAndOutsideTheEphemeralRange) {
  auto first = claim(40);
  ASSERT_TRUE(first) << first.error().message();
  auto more = claim(24);
  ASSERT_TRUE(more) << more.error().message();
  std::set<std::uint16_t> all(first->begin(), first->end());
  all.insert(more->begin(), more->end());
  EXPECT_EQ(all.size(), 64u);
  for (const std::uint16_t port : all) {
    EXPECT_LT(port, ephemeral_low());
    EXPECT_TRUE(can_listen(port)) << port;  // claiming holds no socket: the test binds it itself
    // ... but a lock on the port's claim file, which nobody else gets.
    const auto file = std::filesystem::temp_directory_path() / "qv-test-ports" / (std::to_string(port) + ".lock");
    // A second open makes its own open file description, so flock conflicts with the claim's lock
    // even inside the same process.
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << file;
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << port;
    ::close(fd);
  }
  // One over the limit of 64, so it is refused before a port is tried.
  EXPECT_FALSE(claim(65));
}

TEST(PortsTest, AnotherProcessNeverClaimsThePortsThisOneHolds) {
  auto mine = claim(64);
  ASSERT_TRUE(mine) << mine.error().message();
  // The other process claims while this one holds its ports, and holds its own until its
  // input ends.
  int input[2];
  int output[2];
  // Close-on-exec leaves the child only the copies made at 0 and 1. If it inherited input[1] too,
  // its input would never end.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  std::string program = QV_CLAIM_PROGRAM;
  std::string count = "64";
  char* argv[] = {program.data(), count.data(), nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  ASSERT_EQ(spawned, 0);
  FILE* out = ::fdopen(output[0], "r");
  std::set<std::uint16_t> theirs;
  unsigned port = 0;
  while (theirs.size() < 64 && std::fscanf(out, "%u", &port) == 1) theirs.insert(static_cast<std::uint16_t>(port));
  ::close(input[1]);
  std::fclose(out);
  int status = 0;
  // Returns only because input[1] is closed by now: the child waits for the end of its input
  // before it exits.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(theirs.size(), 64u);
  for (const std::uint16_t held : *mine) EXPECT_EQ(theirs.count(held), 0u) << held;
}

}  // namespace
}  // namespace qv::testing::ports
