// The built engine as a child process on a test installation of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quarvelline/base/error.h"

namespace qv::testing::e2e {

// The path of the built engine program.
std::string engine_program();

// A test installation of the engine under one folder: its program data folder with config.yaml,
// the storage, data and machine-settings folders, all below `root`. The same set-up started
// again finds what the previous engine left.
struct EngineSetup {
  std::filesystem::path root;
  std::uint16_t port = 0;  // 0: a free port is chosen when the engine is first started
  std::string issuer_base;  // the identity stand-in's base address
  std::string user_pool_id = "eu-west-1_Test1";
  std::vector<std::string> client_ids{"app-1"};
  std::vector<std::string> allowed_origins{"http://localhost:3000"};
  std::string log_level = "debug";
  // The venue's stream and REST base addresses for paper runs (none: the venue's own), e.g.
  // those of the exchange stand-in.
  std::optional<std::pair<std::string, std::string>> live_feed;
  // The cloud data plane's base address (none: the engine has no data plane), e.g. the
  // data plane stand-in's.
  std::optional<std::string> data_plane;
  // More NAME=value entries for the engine's environment (a session bus to reach, ...); each
  // replaces an entry of the same name the engine would otherwise inherit.
  std::vector<std::string> extra_environment;

  std::filesystem::path program_data() const { return root / "programdata"; }
  std::filesystem::path storage() const { return root / "storage"; }
  std::filesystem::path data() const { return root / "data"; }
  std::filesystem::path runners() const { return storage() / "runners"; }

  // Writes programdata/QuarVelline/config.yaml (one JSON-object log line per event on standard
  // output, so the suite reads the log as records).
  Status<> write_config() const;
  // The engine's environment: its program data folder, a machine-settings folder of its own
  // (no installed port) and an empty unit folder (no installed service); PATH and the
  // sanitizers' *_OPTIONS are passed on.
  std::vector<std::string> environment() const;
};

// One line of the engine's log.
struct LogLine {
  std::string level;    // "INFO", "WARN", ...
  std::string target;   // "APPLICATION", "RUNNER", ...
  std::string message;
  std::string raw;      // the line as written (for lines that are not log records: the text)
};

// The first report of a sanitizer (ThreadSanitizer, AddressSanitizer, LeakSanitizer or
// UndefinedBehaviorSanitizer) in a program's standard error: from the line that opens it to its
// SUMMARY line (or at most 100 lines); none when the text holds no report.
std::optional<std::string> sanitizer_report(std::string_view standard_error);

// The built engine running as a child process with `quarvelline --console`. A thread of the
// harness reads its standard output and error as they come, so the engine never blocks on a
// full pipe; waits are bounded and never sleep. The engine is killed when the thread that
// started it ends, however it ends (a test program that crashes or is killed leaves no engine
// behind): start it from a thread that outlives it, such as the test's own.
class EngineProcess {
 public:
  // Writes the configuration, starts the engine and waits until it listens. A port taken by
  // someone else between the choice and the bind is chosen again (a few times). Fails when
  // QV_E2E_TIME_SCALE is set to something unusable.
  static Result<std::unique_ptr<EngineProcess>> start(EngineSetup& setup,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~EngineProcess();  // kills the engine if it still runs
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

  std::vector<LogLine> log() const;
  // Waits until a log line holds `fragment` (counting lines already read); the line, or none
  // when the limit passes or the engine ended first. Limits are scaled (patience.h).
  std::optional<LogLine> wait_for_log(std::string_view fragment,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  std::string standard_error() const;
  // What a sanitizer build of the engine reported so far (see sanitizer_report). ThreadSanitizer
  // goes on after a report and the harness kills the engine, so its exit status never tells.
  std::optional<std::string> sanitizer_report() const;

  void signal(int number) const;

  struct Exit {
    bool signalled = false;
    int code = -1;  // the exit status, or the signal's number
  };
  // Waits for the engine to end (SIGKILL after `limit`) and reaps it.
  Exit wait(std::chrono::milliseconds limit = std::chrono::seconds(45));
  // SIGKILL at once, then reaps.
  Exit kill();

 private:
  EngineProcess() = default;
  static Result<std::unique_ptr<EngineProcess>> spawn(const EngineSetup& setup);
  void pump();
  bool ended() const;
  std::optional<LogLine> wait_for_log_before(std::string_view fragment,
                                             std::chrono::steady_clock::time_point deadline) const;

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LogLine> lines_;
  std::string partial_;
  std::string err_;
  bool streams_closed_ = false;
  std::optional<Exit> exit_;
};

// A TCP port of 127.0.0.1 of this test's own (see quarvelline/testing/ports/ports.h), for what
// must be given its port before it binds; 0 when none can be claimed (the reason goes to
// standard error).
std::uint16_t free_port();

}  // namespace qv::testing::e2e
