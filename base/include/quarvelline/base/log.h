// base/include/quarvelline/base/log.h
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qv::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// Where log events go: the program installs terminal, JSON or rolling-file output at start-up;
// tests install a CapturingSink.
struct Sink {
  virtual ~Sink() = default;
  virtual void write(std::string_view target, Level level, std::string_view message) = 0;
};

// One component's logger, named by its upper-case target ("RUNNER", "DATASET", ...).
class Target {
 public:
  explicit constexpr Target(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }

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
  void emit(Level level, std::string message) const;
  std::string_view name_;
};

// Installs the sink every target writes to and the level of each target (targets not named
// take `default_level`). Thread-safe; the previous sink is released.
void install(std::shared_ptr<Sink> sink, Level default_level = Level::info,
             std::vector<std::pair<std::string, Level>> levels = {});

// Keeps what was logged, for tests.
class CapturingSink final : public Sink {
 public:
  struct Line {
    std::string target;
    Level level;
    std::string message;
  };
  void write(std::string_view target, Level level, std::string_view message) override;
  std::vector<Line> lines() const;
  bool contains(std::string_view target, Level level, std::string_view fragment) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

std::string_view level_name(Level level);

}  // namespace qv::log
