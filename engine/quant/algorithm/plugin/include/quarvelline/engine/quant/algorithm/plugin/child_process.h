// A child process run to its end under a deadline, both of its output streams read at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include <filesystem>
#include <optional>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/environment.h"
#include "quarvelline/base/error.h"

namespace qv::engine::quant::algorithm::plugin {

struct ChildRun {
  enum class End : std::uint8_t { exited, signalled, timed_out, abandoned };
  End end = End::exited;
  int code = 0;  // the exit code, or the signal
  // What the child wrote, each kept up to its cap (the rest is read and dropped).
  std::string out;
  std::string err;
  bool out_overflowed = false;
};

struct ChildRunError {
  enum class Stage : std::uint8_t { start, wait };
  Stage stage;
  std::string reason;  // the operating system's error
};

// Where and with what the child starts.
struct ChildSetting {
  // The working folder; none: the engine's own.
  std::optional<std::filesystem::path> folder;
  // The whole environment the child gets; none: the engine's own.
  std::optional<Environment> environment;
  // Looks argv[0] up in the PATH of `environment` when it has no '/'.
  bool search_path = false;
};

// Starts argv[0] with the arguments after it (no shell), standard input /dev/null, in a process
// group of its own, and waits for its end while reading standard output and standard error;
// kills the group at `deadline` (on `clock`'s steady time) or when `abandon` is requested. A
// stream that stays open after the child's end (a grandchild holds it) is not waited for. The
// group is killed at the child's end too, so nothing it started outlives it.
Result<ChildRun, ChildRunError> run_child(const std::vector<std::string>& argv,
                                          std::chrono::steady_clock::time_point deadline, const Clock& clock,
                                          std::stop_token abandon, std::size_t out_cap, std::size_t err_cap,
                                          const ChildSetting& setting = {});

}  // namespace qv::engine::quant::algorithm::plugin
