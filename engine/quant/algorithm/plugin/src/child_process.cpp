#include "quarvelline/engine/quant/algorithm/plugin/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

extern char** environ;

namespace qv::engine::quant::algorithm::plugin {
namespace {

std::string os_error(const char* what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Kills and reaps the child when it is let go of before its end was seen.
class Reaper {
 public:
  explicit Reaper(pid_t pid) : pid_(pid) {}
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    if (pid_ > 0) {
      kill_group();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  void kill_group() const {
    if (pid_ <= 0) return;  // never kill(-1): that reaches every process we may signal
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it left its group
  }
  // The child's end, waited for once it is known to have come (or after a kill).
  Result<int, int> reap() {
    int status = 0;
    pid_t got = -1;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(errno);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

struct Stream {
  Fd fd;
  std::string* into;
  std::size_t cap;
  bool* overflowed;
  bool open = true;

  // Reads what is there; false at the end of the stream or on an error.
  void drain() {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        const std::size_t room = into->size() < cap ? cap - into->size() : 0;
        into->append(buffer, std::min(room, got));
        if (got > room && overflowed != nullptr) *overflowed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      open = false;  // end of stream, or a read error: nothing more comes from it
      return;
    }
  }
};

// What posix_spawn is handed: standard input /dev/null, output and error into the pipes' ends,
// the working folder, an empty signal mask with every signal at its default, and a process group
// of the child's own. Freed when it goes.
class SpawnPlan {
 public:
  SpawnPlan(int out, int err, const ChildSetting& setting) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, out, 1);
    posix_spawn_file_actions_adddup2(&actions_, err, 2);
    if (setting.folder) posix_spawn_file_actions_addchdir_np(&actions_, setting.folder->c_str());
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setpgroup(&attributes_, 0);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// The argument and environment lists as posix_spawn takes them (the environment: the setting's,
// else the engine's own); they point into `argv` and into the block itself.
class SpawnLists {
 public:
  SpawnLists(const std::vector<std::string>& argv, const ChildSetting& setting) {
    args_.reserve(argv.size() + 1);
    for (const std::string& a : argv) args_.push_back(const_cast<char*>(a.c_str()));
    args_.push_back(nullptr);
    if (setting.environment) {
      for (const auto& [name, value] : setting.environment->variables()) variables_.push_back(name + "=" + value);
      for (std::string& v : variables_) env_.push_back(v.data());
      env_.push_back(nullptr);
      envp_ = env_.data();
    }
  }
  SpawnLists(const SpawnLists&) = delete;
  SpawnLists& operator=(const SpawnLists&) = delete;
  char* const* args() { return args_.data(); }
  char* const* envp() const { return envp_; }

 private:
  std::vector<char*> args_;
  std::vector<std::string> variables_;
  std::vector<char*> env_;
  char** envp_ = environ;
};

// The program to start: argv[0] itself, or with `search_path` and no '/' in it the first
// executable of that name in the PATH of the child's environment; the error is the reason.
Result<std::string, std::string> program_of(const std::string& name, const ChildSetting& setting) {
  if (!setting.search_path || name.find('/') != std::string::npos) return name;
  const std::optional<std::string> path =
      setting.environment ? setting.environment->get("PATH") : Environment::from_process().get("PATH");
  std::string_view dirs = path ? std::string_view(*path) : std::string_view();
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::unexpected(fmt::format("{}: no such program on the PATH", name));
}

// Reads both streams until the child ends (`exited`, its pidfd, is readable), the deadline
// passes or `abandon` is requested (`wake` is written then); the end goes into `run` for the
// last two. The error is the failed call's.
Status<std::string> watch_child(Stream (&streams)[2], int exited, int wake, std::chrono::steady_clock::time_point deadline,
                                const Clock& clock, const std::stop_token& abandon, ChildRun& run) {
  for (;;) {
    if (abandon.stop_requested()) {
      run.end = ChildRun::End::abandoned;
      return {};
    }
    const auto now = clock.now_steady();
    if (now >= deadline) {
      run.end = ChildRun::End::timed_out;
      return {};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[4] = {{streams[0].open ? streams[0].fd.get() : -1, POLLIN, 0},
                     {streams[1].open ? streams[1].fd.get() : -1, POLLIN, 0},
                     {exited, POLLIN, 0},
                     {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 4, left > 1'000'000 ? 1'000'000 : static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("poll", errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (streams[i].open && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) streams[i].drain();
    }
    if ((fds[2].revents & POLLIN) != 0) {
      // It has ended: what it wrote is in the pipes; a stream a grandchild keeps open is not waited for.
      for (Stream& s : streams) {
        if (s.open) s.drain();
      }
      return {};
    }
  }
}

}  // namespace

Result<ChildRun, ChildRunError> run_child(const std::vector<std::string>& argv,
                                          std::chrono::steady_clock::time_point deadline, const Clock& clock,
                                          std::stop_token abandon, std::size_t out_cap, std::size_t err_cap,
                                          const ChildSetting& setting) {
  auto start_error = [](std::string reason) { return std::unexpected(ChildRunError{ChildRunError::Stage::start, std::move(reason)}); };
  auto wait_error = [](std::string reason) { return std::unexpected(ChildRunError{ChildRunError::Stage::wait, std::move(reason)}); };
  if (argv.empty()) return start_error("no program was named");
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return start_error(os_error("pipe", errno));
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return start_error(os_error("pipe", errno));
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);
  // The child's ends block as pipes normally do.
  for (int fd : {out_write.get(), err_write.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  pid_t pid = -1;
  {
    const SpawnPlan plan(out_write.get(), err_write.get(), setting);
    SpawnLists lists(argv, setting);
    const Result<std::string, std::string> program = program_of(argv[0], setting);
    if (!program) return start_error(program.error());
    const int spawned = ::posix_spawn(&pid, program->c_str(), plan.actions(), plan.attributes(), lists.args(),
                                      lists.envp());
    out_write.reset();
    err_write.reset();
    if (spawned != 0) return start_error(std::strerror(spawned));
  }
  Reaper reaper(pid);

  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (exited.get() < 0) return wait_error(os_error("pidfd_open", errno));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return wait_error(os_error("eventfd", errno));
  const int wake_fd = wake.get();
  std::stop_callback on_abandon(abandon, [wake_fd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  });

  ChildRun run;
  Stream streams[2] = {{std::move(out_read), &run.out, out_cap, &run.out_overflowed},
                       {std::move(err_read), &run.err, err_cap, nullptr}};
  if (auto watched = watch_child(streams, exited.get(), wake_fd, deadline, clock, abandon, run); !watched) {
    return wait_error(std::move(watched.error()));
  }
  if (run.end == ChildRun::End::timed_out || run.end == ChildRun::End::abandoned) {
    reaper.kill_group();
    if (auto reaped = reaper.reap(); !reaped) return wait_error(os_error("waitpid", reaped.error()));
    return run;
  }
  // Still a zombie, so its group id is not yet free for reuse: what it left in its group goes too.
  reaper.kill_group();
  auto status = reaper.reap();
  if (!status) return wait_error(os_error("waitpid", status.error()));
  if (WIFSIGNALED(*status)) {
    run.end = ChildRun::End::signalled;
    run.code = WTERMSIG(*status);
  } else {
    run.end = ChildRun::End::exited;
    run.code = WEXITSTATUS(*status);
  }
  return run;
}

}  // namespace qv::engine::quant::algorithm::plugin
