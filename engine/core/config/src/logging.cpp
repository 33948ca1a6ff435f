#include "quarvelline/engine/core/config/logging.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "daily_file_sink.h"
#include "quarvelline/base/json/writer.h"

namespace qv::engine::core::config {
namespace {

// 2025-03-07T09:15:02.123456Z
void append_time(spdlog::memory_buf_t& out, spdlog::log_clock::time_point time) {
  // Digits below a microsecond are dropped.
  const auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(time);
  // floor rounds towards the past even before the epoch, so the remainder printed below stays
  // within 0 to 999999 and fits six digits; 2456 microseconds print as .002456.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  const std::chrono::sys_seconds whole(seconds.time_since_epoch());
  fmt::format_to(std::back_inserter(out), "{:%Y-%m-%dT%H:%M:%S}.{:06}Z", whole, (micros - seconds).count());
}

std::string_view upper_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    // Catches the error and critical levels alike, and keeps each name within the five columns of
    // the plain line.
    default: return "ERROR";
  }
}

// Terminal escape sequences for the foreground colour. The default case covers the same levels
// that upper_level prints as ERROR.
std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

void append(spdlog::memory_buf_t& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

// One plain line: time, level right-aligned in five columns, "TARGET:", the message.
class PlainFormatter final : public spdlog::formatter {
 public:
  explicit PlainFormatter(bool colour) : colour_(colour) {}

  // Appends to out. Each coloured part is closed by a reset before the space that follows it, so
  // the message itself is printed in the terminal's normal style.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& out) override {
    if (colour_) append(out, kDim);
    append_time(out, msg.time);
    if (colour_) append(out, kReset);
    out.push_back(' ');
    if (colour_) append(out, level_colour(msg.level));
    // Right alignment pads INFO to a leading space and four letters, which keeps the targets in
    // one column.
    fmt::format_to(std::back_inserter(out), "{:>5}", upper_level(msg.level));
    if (colour_) append(out, kReset);
    out.push_back(' ');
    if (colour_) append(out, kDim);
    append(out, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    out.push_back(':');
    if (colour_) append(out, kReset);
    out.push_back(' ');
    append(out, std::string_view(msg.payload.data(), msg.payload.size()));
    out.push_back('\n');
  }

  // spdlog clones a formatter when it hands one to several sinks, so the copy must carry the
  // colour choice.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<PlainFormatter>(colour_); }

 private:
  bool colour_;
};

// {"timestamp":"…","level":"INFO","fields":{"message":"…"},"target":"RUNNER"}
class JsonFormatter final : public spdlog::formatter {
 public:
  // Braces, commas and keys are written by hand and only the values go through
  // json::append_string, so a new member needs its own comma and quoted key.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& out) override {
    spdlog::memory_buf_t time;
    append_time(time, msg.time);
    std::string line = "{\"timestamp\":";
    json::append_string(line, std::string_view(time.data(), time.size()));
    line += ",\"level\":";
    json::append_string(line, upper_level(msg.level));
    line += ",\"fields\":{\"message\":";
    json::append_string(line, std::string_view(msg.payload.data(), msg.payload.size()));
    line += "},\"target\":";
    json::append_string(line, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    line += "}\n";
    append(out, line);
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<JsonFormatter>(); }
};

// Lines on standard output, each written whole and flushed at once; a line that cannot be
// written is reported on standard error and dropped.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink calls this with its mutex held, so lines sent through this sink by several threads
  // do not interleave.
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    // Cleared so that a value left by an earlier, unrelated call is not reported as the reason
    // below.
    errno = 0;
    const bool written = std::fwrite(formatted.data(), 1, formatted.size(), stdout) == formatted.size();
    // The flush comes first in the condition so that it runs even after a short write. Output is
    // buffered, so a failure may only show up here.
    if (std::fflush(stdout) != 0 || !written) {
      std::fprintf(stderr, "Failed to write a log line: %s\n", std::strerror(errno != 0 ? errno : EIO));
      // Resets the stream's error mark, so the next line starts afresh after a failed one.
      std::clearerr(stdout);
    }
  }
  void flush_() override { std::fflush(stdout); }
};

}  // namespace

std::string_view log_mode_name(LogMode mode) {
  switch (mode) {
    case LogMode::terminal: return "terminal";
    case LogMode::aws_json: return "aws_json";
    case LogMode::file: return "file";
  }
  // Reached only by a value outside the enumerators.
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

// Starts from off and then names each target, so for the targets RUNNER and DATA at warn the text
// is off,RUNNER=warn,DATA=warn. With no targets it is just off.
std::string log_filter_text(LogLevel level, std::span<const std::string_view> targets) {
  std::string text = "off";
  for (const auto target : targets) text += fmt::format(",{}={}", target, log_level_name(level));
  return text;
}

Result<LogOutput, LogInitError> build_log_output(const LoggerConfig& config,
                                                        std::span<const std::string_view> targets,
                                                        const std::filesystem::path& default_directory,
                                                        std::string_view prefix, const Clock& clock,
                                                        files::FileSystem& fs,
                                                        std::shared_ptr<spdlog::sinks::sink> console) {
  LogOutput output;
  output.filter = log::Filter::parse(log_filter_text(config.level, targets));
  if (config.mode == LogMode::file) {
    const std::filesystem::path folder = config.directory.value_or(default_directory);
    // The folder is made before the sink opens its file in it.
    if (auto made = fs.create_directories(folder); !made) {
      return std::unexpected(LogInitError(LogInitError::Kind::CreateDirectory, folder, made.error().reason()));
    }
    // Creation succeeding is not taken as proof: the path is looked up again, and anything but a
    // directory is reported as a CreateDirectory error with a reason of its own.
    if (auto info = fs.stat(folder); !info || info->kind != files::FileInfo::Kind::directory) {
      const std::string reason =
          info ? std::make_error_code(std::errc::not_a_directory).message() : info.error().reason();
      return std::unexpected(LogInitError(LogInitError::Kind::CreateDirectory, folder, reason));
    }
    // The day is counted from the clock's UTC time, in step with the UTC times printed on each
    // line.
    const auto today = std::chrono::floor<std::chrono::days>(clock.now_utc());
    auto sink = DailyFileSink::open(fs, folder, std::string(prefix), "log", config.max_files.value_or(kDefaultMaxLogFiles),
                                    DailyFileSink::Days(today.time_since_epoch()));
    if (!sink) return std::unexpected(LogInitError(LogInitError::Kind::OpenFile, folder, sink.error()));
    (*sink)->set_formatter(std::make_unique<PlainFormatter>(false));
    // The file sink's formatter has colour off, so no escape sequences reach the file. A console
    // sink passed by the caller is not used in this mode.
    output.sinks.push_back(std::move(*sink));
    return output;
  }
  // A sink given by the caller takes the place of standard output, but its formatter is still
  // replaced below.
  if (!console) console = std::make_shared<ConsoleSink>();
  if (config.mode == LogMode::terminal) {
    // Colour always, also when standard output is not a terminal or NO_COLOR is set.
    console->set_formatter(std::make_unique<PlainFormatter>(true));
  } else {
    console->set_formatter(std::make_unique<JsonFormatter>());
  }
  output.sinks.push_back(std::move(console));
  return output;
}

// Returns before log::install when building fails, which leaves the logging already in place as it
// was.
Result<void, LogInitError> init_logging(const LoggerConfig& config, std::span<const std::string_view> targets,
                                               const std::filesystem::path& default_directory,
                                               std::string_view prefix, const Clock& clock, files::FileSystem& fs) {
  auto output = build_log_output(config, targets, default_directory, prefix, clock, fs);
  if (!output) return std::unexpected(output.error());
  log::install(std::move(output->sinks), std::move(output->filter));
  return {};
}

}  // namespace qv::engine::core::config
