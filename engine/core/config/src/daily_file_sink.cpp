#include "daily_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/common.h>

namespace qv::engine::core::config {
namespace {

// Creation time where the file system records it, else the last change of content.
std::int64_t created_ns(const std::filesystem::path& file) {
  struct statx info {};
  if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0) return 0;
  const auto& t = (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_mtime;
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

DailyFileSink::DailyFileSink(std::filesystem::path folder, std::string prefix, std::string suffix,
                             std::uint64_t max_files)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), suffix_(std::move(suffix)), max_files_(max_files) {}

Result<std::shared_ptr<DailyFileSink>, std::string> DailyFileSink::open(std::filesystem::path folder,
                                                                               std::string prefix,
                                                                               std::string suffix,
                                                                               std::uint64_t max_files, Days today) {
  std::shared_ptr<DailyFileSink> sink(
      new DailyFileSink(std::move(folder), std::move(prefix), std::move(suffix), max_files));
  if (auto opened = sink->open_day(today); !opened) return std::unexpected(opened.error());
  sink->attempted_ = today;
  return sink;
}

std::string DailyFileSink::date_text(Days day) {
  const std::chrono::year_month_day date(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::filesystem::path DailyFileSink::file_of(Days day) const {
  return folder_ / fmt::format("{}.{}.{}", prefix_, date_text(day), suffix_);
}

std::filesystem::path DailyFileSink::current_file() const { return file_of(current_); }

Result<void, std::string> DailyFileSink::open_day(Days day) {
  const auto file = file_of(day);
  prune(folder_, prefix_, suffix_, max_files_, file);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec)) {
    return std::unexpected(fmt::format("failed to create log directory: {}",
                                       std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  // Appending: a restart on the same day continues that day's file.
  std::FILE* probe = std::fopen(file.c_str(), "ab");
  if (probe == nullptr) return std::unexpected(fmt::format("failed to create log file: {}", std::strerror(errno)));
  std::fclose(probe);
  try {
    file_.open(file.string(), false);
  } catch (const spdlog::spdlog_ex& e) {
    return std::unexpected(fmt::format("failed to create log file: {}", e.what()));
  }
  current_ = day;
  return {};
}

void DailyFileSink::prune(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix,
                          std::uint64_t max_files, const std::filesystem::path& keep) {
  if (max_files == 0) return;
  struct Candidate {
    std::int64_t created;
    std::filesystem::path path;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return;
    std::fprintf(stderr, "Error reading the log directory/files: %s\n", ec.message().c_str());
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      std::fprintf(stderr, "Error reading the log directory/files: %s\n", ec.message().c_str());
      return;
    }
    const auto& entry = *it;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    if (entry.path().filename() == keep.filename()) continue;
    candidates.push_back({created_ns(entry.path()), entry.path()});
  }
  if (candidates.size() < max_files) return;
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.created != b.created) return a.created < b.created;
    return a.path.filename() < b.path.filename();
  });
  const std::size_t remove = candidates.size() - static_cast<std::size_t>(max_files - 1);
  for (std::size_t i = 0; i < remove; ++i) {
    std::error_code remove_ec;
    if (!std::filesystem::remove(candidates[i].path, remove_ec) && remove_ec) {
      std::fprintf(stderr, "Failed to remove old log file %s: %s\n", candidates[i].path.c_str(),
                   remove_ec.message().c_str());
    }
  }
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& message) {
  const auto day = std::chrono::floor<std::chrono::days>(message.time);
  const Days event_day{day.time_since_epoch()};
  if (event_day > attempted_) {
    // The first event after a UTC midnight switches the file; a failed switch keeps the old file
    // and is tried again after the next midnight.
    attempted_ = event_day;
    if (auto switched = open_day(event_day); !switched) {
      std::fprintf(stderr, "Couldn't create writer for logs: %s\n", switched.error().c_str());
    }
  }
  spdlog::memory_buf_t formatted;
  formatter_->format(message, formatted);
  try {
    file_.write(formatted);
    file_.flush();
  } catch (const spdlog::spdlog_ex& e) {
    std::fprintf(stderr, "Failed to write a log line: %s\n", e.what());
  }
}

void DailyFileSink::flush_() {
  try {
    file_.flush();
  } catch (const spdlog::spdlog_ex& e) {
    std::fprintf(stderr, "Failed to write a log line: %s\n", e.what());
  }
}

}  // namespace qv::engine::core::config
