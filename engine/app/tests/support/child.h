#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qv::engine::app::testing {

// The path of the built program.
std::string program_path();

// A child process with its standard output and error read through pipes. Waits for output or
// an exit are bounded (a hung child fails the test instead of hanging it) but never sleep.
class Child {
 public:
  static Child start(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment);
  ~Child();
  Child(Child&& other) noexcept;
  Child(const Child&) = delete;

  // The next line of standard output (without its line break), or none at its end or after
  // `limit`.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads standard output until a line holds `fragment`; the lines read, that one last.
  std::vector<std::string> lines_until(const std::string& fragment,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20));
  void signal(int number) const;

  struct Exit {
    bool signalled = false;
    int code = -1;  // exit status, or the signal number when signalled
    std::string out;  // what was left on standard output
    std::string err;  // everything on standard error
  };
  // Reads both streams to their end and reaps the child (killing it after `limit`).
  Exit wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  Child(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  bool out_closed_ = false;
  bool err_closed_ = false;
};

// The runs of the program: one whole run with `args`, its exit and its output.
Child::Exit run_program(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

// A datagram socket bound to a fresh path, standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  const std::string& path() const { return path_; }
  // The next message, or none after `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace qv::engine::app::testing
