/*
 * Gives the small-letter names of log modes and log levels, with "terminal" and "info" as the
 * answers for a value outside the enumerators.
 */
#include "quarvelline/engine/core/config/logging.h"

namespace qv::engine::config {

std::string_view log_mode_name(LogMode mode) {
  switch (mode) {
    case LogMode::terminal: return "terminal";
    case LogMode::aws_json: return "aws_json";
    case LogMode::file: return "file";
  }
  return "terminal";
}

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "error";
    case LogLevel::warn: return "warn";
    case LogLevel::info: return "info";
    case LogLevel::debug: return "debug";
    case LogLevel::trace: return "trace";
  }
  return "info";
}

}  // namespace qv::engine::config
