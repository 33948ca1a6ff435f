/*
 * Runs the engine as a child process for tests and watches what it prints. The setup writes the
 * configuration and environment; start() chooses a port if none is set, spawns the child and
 * returns once that very process listens. A reader thread splits standard output into log lines
 * and collects standard error, both guarded by mutex_, and announces each change through changed_,
 * on which the waiting methods sleep. Once wait() has reaped the child, its result is stored in
 * exit_ and no further signal is sent.
 */
#include "quarvelline/testing/e2e/engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/json/value.h"
#include "quarvelline/testing/e2e/patience.h"
#include "quarvelline/testing/ports/ports.h"

namespace qv::testing::e2e {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// A YAML flow-style double-quoted text.
std::string yaml_quoted(std::string_view text) {
  // Escapes the quote and the backslash, so the text a\b is written as "a\\b".
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// An empty list gives [], which YAML reads as an empty sequence.
std::string yaml_quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += yaml_quoted(items[i]);
  }
  return out + "]";
}

// A line that is not a JSON object becomes the message as a whole, so waits on the log can find it
// too. Fields that are missing or not strings stay empty. `raw` is moved last because it is read
// until then.
LogLine parse_line(std::string raw) {
  LogLine line;
  auto value = json::parse_value(raw);
  if (value && value->is_object()) {
    const auto text = [&](const json::Value* v) { return v != nullptr && v->is_string() ? v->as_string() : std::string(); };
    line.level = text(value->find("level"));
    line.target = text(value->find("target"));
    if (const json::Value* fields = value->find("fields")) line.message = text(fields->find("message"));
  } else {
    line.message = raw;
  }
  line.raw = std::move(raw);
  return line;
}

// Whether process `pid` holds the socket that listens on 127.0.0.1:`port`. A port chosen free can be
// taken by another test's server before the engine binds it, and a connection to it then proves
// nothing about this engine.
bool listens_on(pid_t pid, std::uint16_t port) {
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::vector<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 0A is a listening socket. The inode is put in the form in which /proc shows a socket
    // descriptor's link target, so the two can be compared as text.
    if (from == local && state == "0A") inodes.push_back("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  // A descriptor may be closed while the folder is read, so an unreadable link is passed over. If
  // the folder cannot be opened, the loop does not run and the answer is false.
  for (fs::directory_iterator fd(fmt::format("/proc/{}/fd", pid), ec), end; !ec && fd != end; fd.increment(ec)) {
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(fd->path(), unreadable);
    if (!unreadable && std::find(inodes.begin(), inodes.end(), target.string()) != inodes.end()) return true;
  }
  return false;
}

}  // namespace

std::string engine_program() { return QV_ENGINE_PROGRAM; }

// Returns 0 on failure, which in a setup's port means that start() chooses one itself.
std::uint16_t free_port() {
  auto port = qv::testing::ports::claim_one();
  if (!port) {
    fmt::print(stderr, "no port for the test: {}\n", port.error().message());
    return 0;
  }
  return *port;
}

Status<> EngineSetup::write_config() const {
  std::error_code ec;
  const fs::path folder = program_data() / "QuarVelline";
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error(fmt::format("cannot create {}: {}", folder.string(), ec.message())));
  fs::create_directories(root / "settings", ec);
  fs::create_directories(root / "units", ec);
  std::string text;
  text += fmt::format("server:\n  hosts: [{{host: 127.0.0.1, port: {}}}]\n  allowed_origins: {}\n", port,
                      yaml_quoted_list(allowed_origins));
  text += fmt::format("core:\n  storage_dir: {}\n", yaml_quoted(storage().string()));
  text += fmt::format("provider:\n  catalog_dir: {}\n", yaml_quoted(data().string()));
  text += fmt::format("logging:\n  mode: aws_json\n  level: {}\n", log_level);
  text += fmt::format("auth:\n  region: eu-west-1\n  user_pool_id: {}\n  client_ids: {}\n  issuer_base_url: {}\n",
                      yaml_quoted(user_pool_id), yaml_quoted_list(client_ids), yaml_quoted(issuer_base));
  if (live_feed) {
    text += fmt::format("live_feed:\n  stream_base_url: {}\n  rest_base_url: {}\n", yaml_quoted(live_feed->first),
                        yaml_quoted(live_feed->second));
  }
  if (data_plane) text += fmt::format("data_plane:\n  base_url: {}\n", yaml_quoted(*data_plane));
  const fs::path file = folder / "config.yaml";
  // The text goes to a neighbouring file that is then renamed over config.yaml. A rename within
  // one folder replaces the file in one step, so a reader finds the old text or the new one, not a
  // part. The inner block closes the stream, and so flushes it, before the rename.
  const fs::path temporary = folder / "config.yaml.tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    if (!out) return std::unexpected(Error("cannot write " + temporary.string()));
  }
  fs::rename(temporary, file, ec);
  if (ec) return std::unexpected(Error(fmt::format("cannot write {}: {}", file.string(), ec.message())));
  return {};
}

// Cuts the first report out of the text: from the start of the line with the earliest opening
// through its SUMMARY line, or 100 lines if none comes sooner.
std::optional<std::string> sanitizer_report(std::string_view standard_error) {
  static constexpr std::string_view kOpenings[] = {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:",
                                                   "ERROR: LeakSanitizer:", ": runtime error: "};
  constexpr std::size_t kMaxLines = 100;
  std::size_t start = std::string_view::npos;
  for (const std::string_view opening : kOpenings) {
    // npos is the largest value, so an opening that does not occur loses against any that does.
    start = std::min(start, standard_error.find(opening));
  }
  if (start == std::string_view::npos) return std::nullopt;
  // Steps back to the start of the line, because an opening can stand in its middle: ": runtime
  // error: " follows the source position. With no newline before it the line starts at 0.
  start = standard_error.rfind('\n', start);
  start = start == std::string_view::npos ? 0 : start + 1;
  std::size_t end = start;
  for (std::size_t lines = 0; end < standard_error.size() && lines < kMaxLines; ++lines) {
    std::size_t next = standard_error.find('\n', end);
    // `next` points past the newline, or to the end of the text when the last line has none.
    next = next == std::string_view::npos ? standard_error.size() : next + 1;
    const bool summary = standard_error.substr(end, next - end).starts_with("SUMMARY: ");
    end = next;
    if (summary) break;
  }
  return std::string(standard_error.substr(start, end - start));
}

// Builds the list from nothing instead of copying the test program's environment, so only the
// variables named here reach the engine. The folders lie below the setup's own paths, and time
// zone and language are fixed.
std::vector<std::string> EngineSetup::environment() const {
  std::vector<std::string> env = {"ProgramData=" + program_data().string(),
                                  "QUARVELLINE_MACHINE_SETTINGS=" + (root / "settings").string(),
                                  "SYSTEMD_UNIT_PATH=" + (root / "units").string(), "TZ=UTC", "LANG=C.UTF-8"};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  // A sanitizer build's engine reports as the test program was told to.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // An extra entry replaces an inherited one of the same name (a test that preloads a library
  // into a sanitizer build adds to its options).
  for (const std::string& entry : extra_environment) {
    if (const auto equals = entry.find('='); equals != std::string::npos) {
      // The name keeps its equals sign, so TZ= does not also remove a variable such as TZX. Of two
      // extra entries with one name the later one stays.
      const std::string name = entry.substr(0, equals + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    }
    env.push_back(entry);
  }
  return env;
}

Result<std::unique_ptr<EngineProcess>> EngineProcess::start(EngineSetup& setup, std::chrono::milliseconds limit) {
  if (auto scale = time_scale(); !scale) return std::unexpected(scale.error());
  // Scaled once here, since the deadlines below are used as they are. wait() scales its own limit
  // and therefore gets a plain five seconds.
  limit = patience(limit);
  // Only a port chosen here may be swapped for another; one set by the caller is kept. The chosen
  // port is left in setup.port for the caller to read.
  const bool chosen_here = setup.port == 0;
  for (int attempt = 0;; ++attempt) {
    if (setup.port == 0) {
      auto port = qv::testing::ports::claim_one();
      if (!port) return fail_wrapped("no port for the engine: {}", port.error());
      setup.port = *port;
    }
    if (auto written = setup.write_config(); !written) return std::unexpected(written.error());
    auto process = spawn(setup);
    if (!process) return std::unexpected(process.error());
    auto& p = **process;
    // Returns early when the streams close, so an engine that fails at once does not use up the
    // limit.
    if (p.wait_for_log_before("(loopback only)", SteadyClock::now() + limit)) {
      // "Listening on" comes before the bind: the engine is up once it holds the listener.
      const auto deadline = SteadyClock::now() + limit;
      while (SteadyClock::now() < deadline && !p.ended()) {
        if (listens_on(p.pid_, setup.port)) return process;
        // The lock lasts for one turn only, because ended() takes the same mutex. Binding the port
        // brings no notification, so the table is looked at again after 5 ms at most, or sooner if
        // output arrives.
        std::unique_lock lock(p.mutex_);
        p.changed_.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
    // Ends the process if it still runs and joins the reader, so the standard error and log read
    // next are complete.
    const Exit exit = p.wait(std::chrono::seconds(5));
    const std::string err = p.standard_error();
    // Attempts 0 to 2 may be repeated, which makes four starts at most.
    if (chosen_here && attempt < 3 && err.find("Server error") != std::string::npos) {
      setup.port = 0;  // taken meanwhile: choose again
      continue;
    }
    std::string log;
    for (const auto& line : p.log()) log += line.raw + "\n";
    return std::unexpected(Error(fmt::format("the engine did not start (exit {}{}): {}{}", exit.signalled ? "signal " : "",
                                             exit.code, err, log)));
  }
}

Result<std::unique_ptr<EngineProcess>> EngineProcess::spawn(const EngineSetup& setup) {
  // Everything the child needs is made before the fork: between fork and exec it may only make
  // calls that are safe in a copy of a process with threads (no allocation, no locks).
  const std::string program = engine_program();
  std::string console = "--console";
  // These pointers, like those in envp, refer to the strings above, which must stay unchanged
  // until the exec.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), console.data(), nullptr};
  const std::vector<std::string> environment = setup.environment();
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // All pipe ends close on exec. The copies that dup2 makes on descriptors 1 and 2 lack that flag,
  // so they are what the engine keeps.
  int out[2];
  int err[2];
  int failed_exec[2];  // the child's errno when exec fails; closed by a successful exec
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(Error(std::string("pipe: ") + std::strerror(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, since close may change errno.
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(Error(std::string("pipe: ") + std::strerror(e)));
  }
  if (::pipe2(failed_exec, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return std::unexpected(Error(std::string("pipe: ") + std::strerror(e)));
  }
  // Read before the fork, so the child can compare it with getppid() and notice that its parent
  // has died.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The engine dies with the program that started it, even one killed outright: a crashed
    // test leaves no engine behind holding its port and folders. The death signal follows the
    // thread that forked; when the parent is gone already the signal would never come.
    if (::getppid() != parent) ::_exit(127);  // nobody is left to read or to reap it
    // The parent is checked again after the prctl, because one that died between the first check
    // and the prctl would cause no signal.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent || ::dup2(out[1], 1) < 0 ||
        ::dup2(err[1], 2) < 0) {
      const int e = errno;
      (void)!::write(failed_exec[1], &e, sizeof e);
      ::_exit(127);
    }
    // A clean signal state: nothing blocked, nothing ignored (handlers end with the exec).
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    // The call fails for signals whose action cannot be changed, such as SIGKILL; those results do
    // not matter.
    for (int number = 1; number < NSIG; ++number) ::sigaction(number, &standard, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    const int e = errno;
    (void)!::write(failed_exec[1], &e, sizeof e);
    ::_exit(127);
  }
  // Kept before the close calls can change errno. The parent has to close its write ends: while
  // one stays open, the read below and the reader thread would not see the end of a stream.
  const int fork_error = errno;
  ::close(out[1]);
  ::close(err[1]);
  ::close(failed_exec[1]);
  int exec_error = 0;
  if (pid > 0) {
    ssize_t n = 0;
    // Blocks until the exec closes the pipe, which reads as 0 bytes, or until the child writes its
    // errno. So a missing program is reported here as an error, not as an engine that ended early.
    while ((n = ::read(failed_exec[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (n <= 0) exec_error = 0;  // closed by the exec: the engine runs
  }
  ::close(failed_exec[0]);
  if (pid < 0 || exec_error != 0) {
    ::close(out[0]);
    ::close(err[0]);
    // The child has already exited after the failed exec; reaping it leaves no zombie.
    if (pid > 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return std::unexpected(
        Error(fmt::format("cannot start {}: {}", program, std::strerror(pid < 0 ? fork_error : exec_error))));
  }
  std::unique_ptr<EngineProcess> process(new EngineProcess());
  process->pid_ = pid;
  process->port_ = setup.port;
  process->out_fd_ = out[0];
  process->err_fd_ = err[0];
  // Started last, because pump() uses the descriptors set just above.
  process->reader_ = std::thread([p = process.get()] { p->pump(); });
  return process;
}

// Serves both pipes from one poll loop. Reading them one after the other could leave the engine
// blocked on a full pipe that nobody empties.
void EngineProcess::pump() {
  char buffer[65536];
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    // poll skips an entry with descriptor -1 and reports no events for it, so a closed stream
    // drops out.
    pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included: the read then returns the remaining data or
      // 0 at the end.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        // The last line may lack its newline and would otherwise be lost.
        if (i == 0 && !partial_.empty()) lines_.push_back(parse_line(std::exchange(partial_, {})));
      } else if (i == 0) {
        // A read can end in mid-line: "ab\ncd" followed by "e\n" gives the lines "ab" and "cde",
        // with "cd" held in partial_ in between.
        partial_.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t at; (at = partial_.find('\n', start)) != std::string::npos; start = at + 1) {
          lines_.push_back(parse_line(partial_.substr(start, at - start)));
        }
        partial_.erase(0, start);
      } else {
        err_.append(buffer, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Also reached when poll fails, so waiting threads are woken then too.
  streams_closed_ = true;
  changed_.notify_all();
}

// Tells that both output streams are closed, not that the process has been reaped; that is what
// exit_ records.
bool EngineProcess::ended() const {
  std::lock_guard lock(mutex_);
  return streams_closed_;
}

// The reader is joined before the descriptors are closed, since it still polls and reads them
// until the streams end.
EngineProcess::~EngineProcess() {
  if (!exit_ && pid_ > 0) kill();
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

std::vector<LogLine> EngineProcess::log() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<LogLine> EngineProcess::wait_for_log(std::string_view fragment, std::chrono::milliseconds limit) const {
  return wait_for_log_before(fragment, SteadyClock::now() + patience(limit));
}

// Looks at the lines logged before the call as well. Lines are only appended, so `seen` stays
// valid across waits and each line is searched once.
std::optional<LogLine> EngineProcess::wait_for_log_before(std::string_view fragment,
                                                          std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  std::size_t seen = 0;
  while (true) {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen].message.find(fragment) != std::string::npos) return lines_[seen];
    }
    if (streams_closed_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Lines can arrive just as the time runs out; the lock is held again here, so they are
      // checked before giving up.
      for (; seen < lines_.size(); ++seen) {
        if (lines_[seen].message.find(fragment) != std::string::npos) return lines_[seen];
      }
      return std::nullopt;
    }
  }
}

std::string EngineProcess::standard_error() const {
  std::lock_guard lock(mutex_);
  return err_;
}

// The qualifier is needed because the method's name hides the free function.
std::optional<std::string> EngineProcess::sanitizer_report() const {
  std::lock_guard lock(mutex_);
  return e2e::sanitizer_report(err_);
}

// Does nothing once the child is reaped, because the system may have given its pid to another
// process.
void EngineProcess::signal(int number) const {
  if (pid_ > 0 && !exit_) ::kill(pid_, number);
}

// Waits for the engine to end by itself and kills it when the scaled limit passes, so it reports
// an exit in either case. Later calls return the stored result, as a child can be reaped only
// once.
EngineProcess::Exit EngineProcess::wait(std::chrono::milliseconds limit) {
  if (exit_) return *exit_;
  {
    // The streams close when the engine (and anything that inherited them) has ended.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, patience(limit), [&] { return streams_closed_; })) {
      lock.unlock();
      ::kill(pid_, SIGKILL);
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  Exit exit;
  // The code is the signal's number after a death by signal and the exit status otherwise; an
  // engine killed here gives signalled = true and code 9.
  if (WIFSIGNALED(status)) {
    exit.signalled = true;
    exit.code = WTERMSIG(status);
  } else {
    exit.code = WEXITSTATUS(status);
  }
  exit_ = exit;
  // The reader finishes when both streams are closed; after the join the log and standard error no
  // longer change.
  if (reader_.joinable()) reader_.join();
  return exit;
}

// Sends SIGKILL and lets wait() reap the child, so the result is stored in the same way.
EngineProcess::Exit EngineProcess::kill() {
  if (exit_) return *exit_;
  ::kill(pid_, SIGKILL);
  return wait(std::chrono::seconds(10));
}

}  // namespace qv::testing::e2e
