#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarvelline/base/clock.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/error_table.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/log.h"

namespace qv::engine::core::config {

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

enum class LogInitErrorKind : std::uint8_t { CreateDirectory, OpenFile };

class LogInitError : public TabledError<LogInitError, LogInitErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::CreateDirectory, "the log directory {} could not be created: {}"},  // folder, error
      Form{Kind::OpenFile, "the log file in {} could not be opened: {}"},            // folder, error
  };

  LogInitError(Kind kind, std::filesystem::path folder, std::string error)
      : LogInitError(kind == Kind::CreateDirectory ? LogInitError{of<Kind::CreateDirectory>, folder.string(), error}
                                                   : LogInitError{of<Kind::OpenFile>, folder.string(), error}) {
    folder_ = std::move(folder);
  }

  const std::filesystem::path& folder() const { return folder_; }

 private:
  using TabledError::TabledError;

  std::filesystem::path folder_;
};

// "off" and then TARGET=level for each target, joined by ",".
std::string log_filter_text(LogLevel level, std::span<const std::string_view> targets);

// The sinks and filter the log set-up installs. `console` receives the terminal and JSON lines
// (standard output unless a test passes its own sink); `clock` dates the first log file.
struct LogOutput {
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  log::Filter filter;
};
Result<LogOutput, LogInitError> build_log_output(const LoggerConfig& config,
                                                        std::span<const std::string_view> targets,
                                                        const std::filesystem::path& default_directory,
                                                        std::string_view prefix, const Clock& clock,
                                                        files::FileSystem& fs,
                                                        std::shared_ptr<spdlog::sinks::sink> console = nullptr);

// Installs the engine's logger: only `targets` are written, at the configured level, as coloured
// lines on standard output (`terminal`), JSON lines on standard output (`aws_json`), or plain
// lines in daily files <prefix>.YYYY-MM-DD.log in the log folder (`file`, `directory` or
// `default_directory`), keeping the newest `max_files` (14 when not given, 0 keeps all); `clock`
// dates the first log file. The log folder is made, listed and pruned through `fs`; the day's
// file is appended to directly. On failure nothing is installed.
Result<void, LogInitError> init_logging(const LoggerConfig& config, std::span<const std::string_view> targets,
                                               const std::filesystem::path& default_directory,
                                               std::string_view prefix, const Clock& clock, files::FileSystem& fs);

}  // namespace qv::engine::core::config
