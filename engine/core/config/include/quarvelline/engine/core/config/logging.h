// engine/core/config/include/quarvelline/engine/core/config/logging.h
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"

namespace qv::engine::config {

enum class LogMode : std::uint8_t { terminal, aws_json, file };
enum class LogLevel : std::uint8_t { error, warn, info, debug, trace };

std::string_view log_mode_name(LogMode mode);
std::string_view log_level_name(LogLevel level);  // "error" ... "trace"

// The `logging` section. `directory` and `max_files` stay unset when not given (null or absent);
// init_logging applies their defaults.
struct LoggerConfig {
  LogMode mode = LogMode::terminal;
  LogLevel level = LogLevel::info;
  std::optional<std::filesystem::path> directory;
  std::optional<std::uint64_t> max_files;
  friend bool operator==(const LoggerConfig&, const LoggerConfig&) = default;
};

inline constexpr std::uint64_t kDefaultMaxLogFiles = 14;

}  // namespace qv::engine::config
