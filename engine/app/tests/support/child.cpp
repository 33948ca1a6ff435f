/*
 * Runs a program as a child process for tests and reads its output through two pipes, with a
 * datagram socket class beside it for messages sent to a path. Child::start spawns the process;
 * fill is the one place that reads the pipes, moving bytes into a buffer per stream, and
 * next_line, lines_until and wait all work from those buffers. Lines taken one by one are
 * therefore gone from the output that wait returns. A Child that was never waited for is killed
 * and reaped by its destructor.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qv::engine::app::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever". Part of a millisecond
// rounds down to 0, which makes poll return at once.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string program_path() { return QV_PROGRAM_PATH; }

Child Child::start(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of other programs the tests spawn; a stray copy of a
  // write end would hold back end of file. The dup2 copies at 1 and 2 don't carry the flag, so
  // they survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with every signal at its default and none blocked.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The mask and the default set take effect only with these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A sanitizer build's program reports as the test program was told to (its suppressions above all).
  std::vector<std::string> passed = environment;
  // Apart from these four, the child sees only the variables in `environment`; nothing else is
  // inherited from the test program.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) passed.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  // Pointers are taken only once `passed` is complete, since a later push_back could move the
  // strings.
  for (const auto& e : passed) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns its error number instead of setting errno. The parent's write ends are
  // closed by now: while they were open, the reads would never reach end of file.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  return Child(pid, out[0], err[0]);
}

// Clearing the id and descriptors in `other` keeps its destructor from killing the child or
// closing the pipes that now belong here.
Child::Child(Child&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), err_fd_(other.err_fd_), out_buffer_(std::move(other.out_buffer_)),
      err_buffer_(std::move(other.err_buffer_)), out_closed_(other.out_closed_), err_closed_(other.err_closed_) {
  other.pid_ = -1;
  other.out_fd_ = -1;
  other.err_fd_ = -1;
}

Child::~Child() {
  // Still positive only when wait has not reaped the child.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Reads whatever either stream has; false when both are closed or the deadline passed.
bool Child::fill(Clock::time_point deadline) {
  if (out_closed_ && err_closed_) return false;
  // poll skips an entry whose descriptor is negative, so a closed stream doesn't wake it again and
  // again.
  pollfd fds[2] = {{out_closed_ ? -1 : out_fd_, POLLIN, 0}, {err_closed_ ? -1 : err_fd_, POLLIN, 0}};
  const int ready = ::poll(fds, 2, remaining_ms(deadline));
  if (ready <= 0) return false;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    // A hang-up may come without POLLIN; the read then returns 0, which marks the stream closed.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    std::string& into = i == 0 ? out_buffer_ : err_buffer_;
    bool& closed = i == 0 ? out_closed_ : err_closed_;
    if (n <= 0) {
      closed = true;
    } else {
      into.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return true;
}

std::optional<std::string> Child::next_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Buffered lines come before the deadline check, so a complete line is returned even with a
    // limit of 0. From "a\nb" this returns "a" and leaves "b".
    if (const auto at = out_buffer_.find('\n'); at != std::string::npos) {
      std::string line = out_buffer_.substr(0, at);
      out_buffer_.erase(0, at + 1);
      return line;
    }
    // An unfinished last line stays in the buffer and comes out with wait.
    if (out_closed_ || Clock::now() >= deadline) return std::nullopt;
    // This drains standard error too, so a child that writes much there doesn't block on a full
    // pipe.
    fill(deadline);
  }
}

// `limit` applies to each line, not to the whole call. Without a match the lines read so far are
// returned, so a caller has to look at the last one.
std::vector<std::string> Child::lines_until(const std::string& fragment, std::chrono::milliseconds limit) {
  std::vector<std::string> lines;
  while (auto line = next_line(limit)) {
    lines.push_back(*line);
    if (line->find(fragment) != std::string::npos) break;
  }
  return lines;
}

void Child::signal(int number) const { ::kill(pid_, number); }

Child::Exit Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while ((!out_closed_ || !err_closed_) && Clock::now() < deadline) fill(deadline);
  if (!out_closed_ || !err_closed_) ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The id may be reused once reaped, so the destructor must not signal it.
  pid_ = -1;
  Exit exit;
  exit.signalled = WIFSIGNALED(status);
  // An exit with status 3 gives code 3; a death by SIGKILL gives signalled and code 9.
  exit.code = exit.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  exit.out = std::move(out_buffer_);
  exit.err = std::move(err_buffer_);
  return exit;
}

Child::Exit run_program(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                        std::chrono::milliseconds limit) {
  Child child = Child::start(program_path(), args, environment);
  return child.wait(limit);
}

// A socket file left at the path would make bind fail, so it is removed first.
NotifySocket::NotifySocket(const std::string& path) : path_(path) {
  ::unlink(path.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
  }
}

NotifySocket::~NotifySocket() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<std::string> NotifySocket::next(std::chrono::milliseconds limit) {
  pollfd fd{fd_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  char buffer[4096];
  // One call takes one datagram, so messages are never joined. An empty datagram gives an empty
  // string, not none.
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace qv::engine::app::testing
