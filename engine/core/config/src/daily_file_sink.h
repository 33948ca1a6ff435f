// Plain log lines into one file per UTC day, <prefix>.YYYY-MM-DD.<suffix>, keeping the newest files.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"

namespace qv::engine::core::config {

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Days = std::chrono::sys_days;

  // Prunes the folder and opens today's file for appending. The error reads as the failing step,
  // ": " and the system error. The folder is looked at, listed and pruned through `fs`, which
  // must outlive the sink; the day's file is appended to directly.
  static Result<std::shared_ptr<DailyFileSink>, std::string> open(files::FileSystem& fs, std::filesystem::path folder,
                                                                         std::string prefix, std::string suffix,
                                                                         std::uint64_t max_files, Days today);

  // 2025-03-07
  static std::string date_text(Days day);
  std::filesystem::path file_of(Days day) const;
  std::filesystem::path current_file() const;

  // Deletes the oldest matching regular files (by their last change, then by name) beyond
  // `max_files`, never `keep`, the file about to be written: the folder then holds at most
  // `max_files` of them with `keep`. A failed listing deletes nothing; a failed look at a file
  // leaves that file; every failure is said on standard error and the rest goes on.
  static void prune(files::FileSystem& fs, const std::filesystem::path& folder, std::string_view prefix,
                    std::string_view suffix, std::uint64_t max_files, const std::filesystem::path& keep);

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override;

 private:
  DailyFileSink(files::FileSystem& fs, std::filesystem::path folder, std::string prefix, std::string suffix,
                std::uint64_t max_files);
  Result<void, std::string> open_day(Days day);

  files::FileSystem& fs_;
  std::filesystem::path folder_;
  std::string prefix_;
  std::string suffix_;
  std::uint64_t max_files_;
  spdlog::details::file_helper file_;
  Days current_{};    // the day of the open file
  Days attempted_{};  // the last day a switch was tried for
};

}  // namespace qv::engine::core::config
