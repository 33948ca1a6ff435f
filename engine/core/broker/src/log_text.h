// Pieces of the broker's log lines, formatted only when a line is written.
#pragma once

#include <iterator>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quarvelline/base/json/float_text.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/uuid.h"

namespace qv::engine::core::broker {

inline constexpr log::Target kLog("BROKER");

// The lines of one account's simulator, on the broker's target, each starting with the
// simulator's name. Formatted only when the level is enabled.
// The formatting is kept out of line and out of the way of the callers' own code, which
// calls it off its usual path only.
struct SimulatorLog {
  template <class... Args>
  void log(log::Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (kLog.enabled(level)) [[unlikely]] write(level, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  [[gnu::cold, gnu::noinline]] static void write(log::Level level, fmt::format_string<Args...> format, Args&&... args) {
    std::string line = "Broker Simulator: ";
    fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
    kLog.log(level, "{}", line);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) const { log(log::Level::error, f, std::forward<Args>(a)...); }
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... a) const { log(log::Level::warn, f, std::forward<Args>(a)...); }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) const { log(log::Level::info, f, std::forward<Args>(a)...); }
  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... a) const { log(log::Level::debug, f, std::forward<Args>(a)...); }
};
inline constexpr SimulatorLog kSimLog{};

// An id in its plain form (hyphenated, lower case).
struct Id {
  const Uuid& id;
};
// An algorithm instance id in its debug form: AlgorithmInstanceId(<id>).
struct InstanceDebug {
  const Uuid& id;
};
// A number in its shortest plain decimal form.
struct Num {
  double value;
};

}  // namespace qv::engine::core::broker

template <>
struct fmt::formatter<qv::engine::core::broker::Id> : fmt::formatter<std::string> {
  auto format(const qv::engine::core::broker::Id& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(v.id.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<qv::engine::core::broker::InstanceDebug> : fmt::formatter<std::string> {
  auto format(const qv::engine::core::broker::InstanceDebug& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format("AlgorithmInstanceId(" + v.id.to_string() + ")", ctx);
  }
};
template <>
struct fmt::formatter<qv::engine::core::broker::Num> : fmt::formatter<std::string> {
  auto format(const qv::engine::core::broker::Num& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(qv::json::float_display(v.value), ctx);
  }
};
