/*
 * Appends log lines to the file of the current UTC day and deletes the oldest files as new days
 * begin. `open` prepares the first file through `open_day`; after that `sink_it_` compares the day
 * of each message with the last day tried and calls `open_day` again when a later one arrives. The
 * base class holds its mutex around `sink_it_` and `flush_`, so the day fields and the open file
 * need no lock of their own. Once the sink is open, failures go to standard error, as the log
 * itself may be what failed.
 */
#include "daily_file_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/common.h>

namespace qv::engine::core::config {

DailyFileSink::DailyFileSink(files::FileSystem& fs, std::filesystem::path folder, std::string prefix,
                             std::string suffix, std::uint64_t max_files)
    : fs_(fs), folder_(std::move(folder)), prefix_(std::move(prefix)), suffix_(std::move(suffix)), max_files_(max_files) {}

Result<std::shared_ptr<DailyFileSink>, std::string> DailyFileSink::open(files::FileSystem& fs, std::filesystem::path folder,
                                                                               std::string prefix,
                                                                               std::string suffix,
                                                                               std::uint64_t max_files, Days today) {
  // The constructor is private, which `std::make_shared` could not reach, hence the plain `new`.
  std::shared_ptr<DailyFileSink> sink(
      new DailyFileSink(fs, std::move(folder), std::move(prefix), std::move(suffix), max_files));
  if (auto opened = sink->open_day(today); !opened) return std::unexpected(opened.error());
  // Without this the first message would look like the start of a new day and open the file a
  // second time.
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

// After a failed switch this still names the earlier day's file, since `open_day` moves `current_`
// only on success.
std::filesystem::path DailyFileSink::current_file() const { return file_of(current_); }

Result<void, std::string> DailyFileSink::open_day(Days day) {
  const auto file = file_of(day);
  // Pruning comes before the day's file is created and leaves room for it. The file is passed as
  // the one to keep because after a restart it may already exist.
  prune(fs_, folder_, prefix_, suffix_, max_files_, file);
  if (auto info = fs_.stat(folder_); !info || info->kind != files::FileInfo::Kind::directory) {
    const std::string reason =
        info ? std::make_error_code(std::errc::not_a_directory).message() : info.error().reason();
    return std::unexpected(fmt::format("failed to create log directory: {}", reason));
  }
  // Appending: a restart on the same day continues that day's file.
  std::FILE* probe = std::fopen(file.c_str(), "ab");
  // The trial open yields the system's reason for a failure, and does so while the previous file
  // is still open: spdlog's helper closes its current file before it opens the next.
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

void DailyFileSink::prune(files::FileSystem& fs, const std::filesystem::path& folder, std::string_view prefix,
                          std::string_view suffix, std::uint64_t max_files, const std::filesystem::path& keep) {
  // Zero means no limit; returning here also keeps `max_files - 1` below from wrapping around.
  if (max_files == 0) return;
  struct Candidate {
    std::int64_t changed;
    std::string name;
  };
  auto names = fs.list(folder);
  if (!names) {
    if (names.error().code() == std::errc::no_such_file_or_directory) return;
    std::fprintf(stderr, "Error reading the log directory/files: %s\n", names.error().message().c_str());
    return;
  }
  std::vector<Candidate> candidates;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    if (name == keep.filename().string()) continue;
    auto info = fs.stat(folder / name);
    if (!info) {
      std::fprintf(stderr, "Error reading the log directory/files: %s\n", info.error().message().c_str());
      continue;
    }
    if (info->kind != files::FileInfo::Kind::regular) continue;
    candidates.push_back({info->modified_ns, name});
  }
  if (candidates.size() < max_files) return;
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Oldest first; for equal times the name decides, and the zero-padded dates in the names sort
    // by day.
    if (a.changed != b.changed) return a.changed < b.changed;
    return a.name < b.name;
  });
  // One place is reserved for `keep`, which is not among the candidates. With a limit of 3 and 4
  // candidates, 4 - 2 = 2 are removed, leaving 2 and `keep`. The early return above keeps this
  // subtraction from going below zero.
  const std::size_t remove = candidates.size() - static_cast<std::size_t>(max_files - 1);
  for (std::size_t i = 0; i < remove; ++i) {
    if (auto removed = fs.remove(folder / candidates[i].name); !removed) {
      std::fprintf(stderr, "Old log file kept: %s\n", removed.error().message().c_str());
    }
  }
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& message) {
  const auto day = std::chrono::floor<std::chrono::days>(message.time);
  const Days event_day{day.time_since_epoch()};
  // A message stamped with an earlier day, such as one delayed past midnight, goes into the open
  // file; the sink does not switch back.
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
    // Flushing after each line hands it to the operating system at once, so lines already written
    // survive a crash of the process.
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
