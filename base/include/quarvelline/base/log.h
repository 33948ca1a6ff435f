#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

// spdlog stays in log.cpp: the many units that only log need none of it.
namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace qv::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// Which events pass: a default level and directives TARGET=level, each enabling the targets whose
// name begins with TARGET (the longest matching directive decides).
struct Filter {
  Level default_level = Level::off;
  std::vector<std::pair<std::string, Level>> directives;

  Level level_of(std::string_view target) const;
  // "off,RUNNER=info,EXEC=debug": a bare level sets the default; a directive that does not
  // parse is skipped.
  static Filter parse(std::string_view text);
};

// One component's logger, named by its upper-case target ("RUNNER", "DATASET", ...). Each target
// is one spdlog logger; all of them write to the sinks of the last install(). Until a program
// installs its output, every event is discarded.
class Target {
 public:
  explicit constexpr Target(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }

  // The level check comes first: a filtered event is never formatted.
  bool enabled(Level level) const;

  template <class... Args>
  void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (enabled(level)) emit(level, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) const { log(Level::error, f, std::forward<Args>(a)...); }
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... a) const { log(Level::warn, f, std::forward<Args>(a)...); }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) const { log(Level::info, f, std::forward<Args>(a)...); }
  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... a) const { log(Level::debug, f, std::forward<Args>(a)...); }
  template <class... Args>
  void trace(fmt::format_string<Args...> f, Args&&... a) const { log(Level::trace, f, std::forward<Args>(a)...); }

 private:
  spdlog::logger& logger() const;
  void emit(Level level, std::string message) const;

  std::string_view name_;
  mutable std::atomic<spdlog::logger*> logger_{nullptr};
};

// Sends every target to `sinks` (each line written whole, synchronously, by the thread that
// logs) with the levels of `filter`. Thread-safe; replaces what an earlier call installed.
void install(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks, Filter filter);
// One sink; targets not named in `levels` take `default_level`.
void install(std::shared_ptr<spdlog::sinks::sink> sink, Level default_level = Level::info,
             std::vector<std::pair<std::string, Level>> levels = {});

// Keeps what was logged, for tests.
class CapturingSink {
 public:
  struct Line {
    std::string target;
    Level level;
    std::string message;
  };
  CapturingSink();
  std::vector<Line> lines() const;
  bool contains(std::string_view target, Level level, std::string_view fragment) const;

  // The spdlog sink that appends to this capture, for install().
  std::shared_ptr<spdlog::sinks::sink> sink() const { return sink_; }

 private:
  struct Lines;
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// Captures every target; targets not named in `levels` take `default_level`.
void install(const std::shared_ptr<CapturingSink>& capture, Level default_level = Level::info,
             std::vector<std::pair<std::string, Level>> levels = {});

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

}  // namespace qv::log
