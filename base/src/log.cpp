#include "quarvelline/base/log.h"

#include <atomic>
#include <cstdio>
#include <shared_mutex>

namespace qv::log {
namespace {

// Until the program installs its output, warnings and errors go to standard error.
class StderrSink final : public Sink {
 public:
  void write(std::string_view target, Level level, std::string_view message) override {
    std::fprintf(stderr, "%.*s %.*s: %.*s\n", static_cast<int>(level_name(level).size()), level_name(level).data(),
                 static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()), message.data());
  }
};

struct Registry {
  std::shared_mutex mutex;
  std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  Level default_level = Level::warn;
  std::vector<std::pair<std::string, Level>> levels;
};

Registry& registry() {
  static Registry r;
  return r;
}

Level level_of(const Registry& r, std::string_view target) {
  for (const auto& [name, level] : r.levels) {
    if (name == target) return level;
  }
  return r.default_level;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "?";
}

bool Target::enabled(Level level) const {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  return level != Level::off && level >= level_of(r, name_);
}

void Target::emit(Level level, std::string message) const {
  std::shared_ptr<Sink> sink;
  {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    sink = r.sink;
  }
  if (sink) sink->write(name_, level, message);
}

void install(std::shared_ptr<Sink> sink, Level default_level, std::vector<std::pair<std::string, Level>> levels) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.sink = std::move(sink);
  r.default_level = default_level;
  r.levels = std::move(levels);
}

void CapturingSink::write(std::string_view target, Level level, std::string_view message) {
  std::lock_guard lock(mutex_);
  lines_.push_back({std::string(target), level, std::string(message)});
}

std::vector<CapturingSink::Line> CapturingSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool CapturingSink::contains(std::string_view target, Level level, std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_) {
    if (line.target == target && line.level == level && line.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qv::log
