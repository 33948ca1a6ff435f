/*
 * Routes named log targets through spdlog loggers that share one output. A Target looks up or
 * creates its logger on first use and caches the pointer; the logger's level comes from the
 * current Filter. install() swaps the output's sinks and the filter, then sets the levels of
 * existing loggers again, so targets may log before or after it. CapturingSink is a sink that
 * keeps lines in memory for later queries.
 */
#include "quarvelline/base/log.h"

#include <map>
#include <optional>
#include <shared_mutex>

#include <spdlog/logger.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace qv::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::err:
    // Level has no critical, so such messages count as errors.
    case spdlog::level::critical: return Level::error;
    default: return Level::off;
  }
}

// Matching is exact and case-sensitive; other text, the empty string included, gives nullopt,
// which Filter::parse skips.
std::optional<Level> parse_level(std::string_view text) {
  if (text == "trace") return Level::trace;
  if (text == "debug") return Level::debug;
  if (text == "info") return Level::info;
  if (text == "warn") return Level::warn;
  if (text == "error") return Level::error;
  if (text == "off") return Level::off;
  return std::nullopt;
}

// Every target's logger writes to one distributing sink, whose children install() replaces.
// The loggers live until the process ends (never destroyed, so logging from static destructors
// and detached threads stays safe).
struct Registry {
  // Guards filter and loggers together, so a logger created during an install() gets either the
  // new filter at once or its level reset by the install.
  std::shared_mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> output = std::make_shared<spdlog::sinks::dist_sink_mt>();
  Filter filter;  // off until a program installs its output
  std::map<std::string, spdlog::logger*, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry();  // intentionally leaked, see above
  return *r;
}

}  // namespace

Level Filter::level_of(std::string_view target) const {
  std::size_t best = 0;
  bool found = false;
  Level level = default_level;
  for (const auto& [name, directive_level] : directives) {
    // The longest matching name wins, and among equal names the later one. With net=info and
    // net.http=debug, net.http.client gets debug. The match is on plain text, so network also gets
    // info.
    if (target.starts_with(name) && (!found || name.size() >= best)) {
      best = name.size();
      level = directive_level;
      found = true;
    }
  }
  return level;
}

// Reads a comma-separated list in which a bare level sets the default and name=level adds a
// directive. From "warn,net=debug,=info,x=loud" it keeps the default warn and net=debug; the part
// without a name and the one with an unknown level are ignored.
Filter Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  // Equality is allowed so that empty text, or the empty part after a trailing comma, still makes
  // one harmless pass.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const auto equals = part.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = parse_level(part)) filter.default_level = *level;
    } else if (auto level = parse_level(part.substr(equals + 1)); level && equals > 0) {
      filter.directives.emplace_back(std::string(part.substr(0, equals)), *level);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return filter;
}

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

spdlog::logger& Target::logger() const {
  // The acquire pairs with the release store below, so a thread that sees the pointer also sees
  // the finished logger. Threads that miss together meet at the lock and find the same logger. The
  // cached pointer stays valid because loggers are not freed.
  if (auto* known = logger_.load(std::memory_order_acquire)) return *known;
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  auto found = r.loggers.find(name_);
  if (found == r.loggers.end()) {
    auto* created = new spdlog::logger(std::string(name_), r.output);
    created->set_level(to_spdlog(r.filter.level_of(name_)));
    found = r.loggers.emplace(std::string(name_), created).first;
  }
  logger_.store(found->second, std::memory_order_release);
  return *found->second;
}

// Level::off needs its own test: spdlog compares by order and off is its highest level, so
// should_log would let it through.
bool Target::enabled(Level level) const { return level != Level::off && logger().should_log(to_spdlog(level)); }

void Target::emit(Level level, std::string message) const {
  // Without format arguments the text is logged as it stands, so braces in a message are not taken
  // for placeholders.
  logger().log(to_spdlog(level), std::string_view(message));
}

void install(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks, Filter filter) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  // The sinks let everything through, which leaves the loggers' levels as the one place that
  // filters. The pointers must not be null here; the single-sink overload drops a null one.
  for (auto& sink : sinks) sink->set_level(spdlog::level::trace);
  r.output->set_sinks(std::move(sinks));
  r.filter = std::move(filter);
  for (auto& [name, logger] : r.loggers) logger->set_level(to_spdlog(r.filter.level_of(name)));
  // Nothing goes through spdlog's own default logger: libraries that use it stay silent.
  spdlog::set_level(spdlog::level::off);
}

void install(std::shared_ptr<spdlog::sinks::sink> sink, Level default_level,
             std::vector<std::pair<std::string, Level>> levels) {
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  if (sink) sinks.push_back(std::move(sink));
  install(std::move(sinks), Filter{default_level, std::move(levels)});
}

// Held by shared_ptr from both the CapturingSink and its spdlog sink, so the output can go on
// writing after the CapturingSink is destroyed.
struct CapturingSink::Lines {
  mutable std::mutex mutex;
  std::vector<Line> lines;
};

namespace {

template <class Lines>
class LineSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit LineSink(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    std::lock_guard lock(lines_->mutex);
    // The message only views its name and payload, so both are copied before the call returns.
    lines_->lines.push_back({std::string(message.logger_name.data(), message.logger_name.size()),
                             from_spdlog(message.level), std::string(message.payload.data(), message.payload.size())});
  }
  void flush_() override {}

 private:
  std::shared_ptr<Lines> lines_;
};

}  // namespace

CapturingSink::CapturingSink()
    : lines_(std::make_shared<Lines>()), sink_(std::make_shared<LineSink<Lines>>(lines_)) {}

std::vector<CapturingSink::Line> CapturingSink::lines() const {
  std::lock_guard lock(lines_->mutex);
  // The copy is made while the lock is held, so the caller can walk it while logging continues.
  return lines_->lines;
}

bool CapturingSink::contains(std::string_view target, Level level, std::string_view fragment) const {
  std::lock_guard lock(lines_->mutex);
  for (const auto& line : lines_->lines) {
    // Target and level must be equal, while the fragment may stand anywhere in the message; an
    // empty fragment matches any message.
    if (line.target == target && line.level == level && line.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void install(const std::shared_ptr<CapturingSink>& capture, Level default_level,
             std::vector<std::pair<std::string, Level>> levels) {
  // A null capture installs no sink at all, which leaves the loggers without output.
  install(capture ? capture->sink() : nullptr, default_level, std::move(levels));
}

}  // namespace qv::log
